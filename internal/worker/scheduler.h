// The worker's main loop. Each pass switches the network watcher on or off
// by the module settings' Wi-Fi policy, updates the subscription groups whose
// time has come (one after another, through the options' group update),
// reads the schedule again and sleeps until the nearest due time, a wake, or
// the end of its context. A group that fails is retried after a back-off of
// its own, kept in memory only, which overrides the catalog's time for that
// group in both directions; a pass that cannot read the schedule backs off
// as a whole. The loop ends by itself when nothing needs a worker: no
// scheduled group, no watcher, no telemetry and no API settings path.
//
// Back-off after the n-th consecutive failure: min(cap, base * 2^(n-1)),
// permanent failures 15 min up to 6 h, transient ones 1 min up to 1 h.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/worker/channel.h"
#include "internal/worker/options.h"

namespace worker {

// The result of updating all subscriptions.
struct Summary {
  std::vector<std::string> Updated;
  std::vector<std::string> Failed;
  int64_t Nearest = 0;
};
base::json::Value ToJSON(const Summary& s);

// Runs the loop until ctx ends or nothing needs a worker; nil then. Fails
// only with validateOptions' failure, before logging anything. `wake` gets
// one value per wake-up. Without a logger lines go to standard error.
base::Error Run(const base::Context& ctx, const Channel& wake, Logger logger, const Options& o);

// The nearest scheduled update of the catalog at `root` (Unix seconds; 0
// when none), at `t` (the epoch means now). In-memory retries play no part.
base::Result<int64_t> NextUpdate(const base::Context& ctx, const std::string& root,
                                 std::chrono::system_clock::time_point t);

// --- the loop's parts, exposed for tests ---

// A group's back-off state after failed automatic updates.
struct subscriptionRetry {
  int attempt = 0;    // consecutive failures
  int64_t epoch = 0;  // Unix seconds before which the group is not retried
  bool operator==(const subscriptionRetry&) const = default;
};
using RetryMap = std::map<std::string, subscriptionRetry>;

struct ScheduleOutcome {
  int64_t nearest = 0;
  std::vector<std::string> due;  // ascending byte order
  std::map<std::string, int64_t> at;
};
// The catalog's schedule with the retries applied; retries of groups that
// left the schedule are dropped.
base::Result<ScheduleOutcome> subscriptionSchedule(const base::Context& ctx,
                                                   const std::string& root, int64_t now,
                                                   RetryMap& retries);

struct DueOutcome {
  std::vector<std::string> updated;
  std::vector<std::string> failed;
  int64_t nearest = 0;
  base::Error error;  // a schedule failure or the context's end
};
DueOutcome runDue(const base::Context& ctx, std::chrono::system_clock::time_point now,
                  const Logger& logger, RetryMap& retries, const Options& o);

// Whether a failure is worth a quick retry (true) or a slow one.
bool classifyWorkerError(const base::Error& err);
// The back-off after the n-th consecutive failure of a class.
std::chrono::seconds backoffDelay(bool transient, int n);

// The clock the scheduler sleeps on. Its times are times of day, and a phone
// spends most of the day suspended: the monotonic clock stands still then,
// and a sleep measured on it would end later by every suspended hour. The
// boot clock counts the suspended stretch, so a sleep that ran out while
// the phone slept ends at the first moment it is awake again.
inline constexpr clockid_t kSleepClock = CLOCK_BOOTTIME;

// A one-shot timer of `d` on `clock` (a timerfd).
std::unique_ptr<Timer> newClockTimer(clockid_t clock, std::chrono::nanoseconds d);
// The options' NewTimer, or hooks().clock_timer on kSleepClock.
std::unique_ptr<Timer> newTimer(std::chrono::nanoseconds d, const Options& o);
// Stops `t` and drains a fire that was already pending.
void stopTimer(Timer* t);

}  // namespace worker
