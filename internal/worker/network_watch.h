// The network watcher: learns of every network change from the kernel, waits
// until the changes settle, reads the network state and hands a state that
// differs from the last one evaluated to the policy callback. One evaluation
// runs at a time; a change during one leaves exactly one more pending. Not
// ready networks are waited out, other read failures are logged the first and
// every hundredth time in a row, and cancellation is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/worker/network_state.h"
#include "internal/worker/options.h"

namespace worker {

// The three members joined by NUL bytes; equal fingerprints, same network.
std::string Fingerprint(const NetworkState& s);

using NetworkEvaluate = std::function<base::Error(const base::Context& ctx, const std::string& type,
                                                  const std::string& ssid)>;
// One log line of the worker: level, event, result, message.
using WatchLog = std::function<void(std::string_view level, std::string_view event,
                                    std::string_view result, const std::string& message)>;

// Read failures of one watcher in a row: the first and every hundredth of the
// same text are logged, and the first success after repeats says how many
// were kept quiet.
struct NetworkReadFailures {
  std::string key;  // context, NUL, error text of the last failure
  int count = 0;    // failures in a row with that key

  void record(const WatchLog& log, const std::string& context, const base::Error& err);
  void recovered(const WatchLog& log);
};

// The time the watcher waits by: the source's restart back-off and the quiet
// period after a change. Tests replace it so that they need not sleep through
// seconds of real time.
struct WatchClock {
  using time_point = base::Context::Clock::time_point;
  std::function<time_point()> now = [] { return base::Context::Clock::now(); };
  // Waits `d` or until `ctx` ends (then its error).
  std::function<base::Error(const base::Context&, base::Context::Clock::duration)> sleep =
      [](const base::Context& ctx, base::Context::Clock::duration d) { return ctx.SleepFor(d); };
  // Waits on `cv` with `lock` held until `deadline` by `now`; may return
  // earlier (a notify or spuriously), so the caller looks again.
  std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&, time_point)>
      wait_until = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      time_point deadline) { cv.wait_until(lock, deadline); };
};

struct NetworkWatch {
  NetworkStateReader reader;              // absent: ReadNetworkState
  NetworkEventSource source;              // absent: defaultNetworkEventSource
  NetworkEvaluate evaluate;               // absent: states are read but nothing is decided
  WatchLog log;                           // required
  std::chrono::milliseconds debounce{0};  // zero or less: 1 s
  WatchClock clock;                       // the restart waits and the quiet period
};

// nl80211's "mlme" and "config" groups, then route, link and address changes
// of rtnetlink (existing entries are not listed). Fails before watching
// routing when nl80211 or both of its groups are missing.
base::Error defaultNetworkEventSource(const base::Context& ctx,
                                      const std::function<void()>& notify);
// Only the routing half of the default source.
base::Error routingEventSource(const base::Context& ctx, const std::function<void()>& notify);

// Runs `source` again and again until `ctx` ends, logging each failure or end
// and waiting 1, 2, 4 … 30 s between quick failures (1 s after a run of 30 s
// or more).
void runNetworkEventSource(const base::Context& ctx, const NetworkEventSource& source,
                           const std::function<void()>& notify, const WatchLog& log,
                           const WatchClock& clock = {});

// Watches until `ctx` ends; returns after every task it started has ended.
void runNetworkWatcher(const base::Context& ctx, const NetworkWatch& watch);

// The watcher as the scheduler runs it: the options' reader, source,
// evaluation callback and debounce interval (their defaults where absent),
// its lines written through `logger` with logWorker.
void runNetworkWatcher(const base::Context& ctx, const Logger& logger, const Options& o);

}  // namespace worker
