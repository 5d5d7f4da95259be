// The telemetry state file, config/telemetry/state.json: the day and module
// version of the last activity event, the events not yet uploaded (oldest
// first) and the upload back-off. Every process of the module records into
// it; it changes only through modify, under the telemetry lock taken with a
// single try, so two updates never interleave and a busy lock costs the
// event of that moment rather than a wait. The file is read strictly and a
// damaged one is never repaired or replaced: every update fails until it is
// removed by other means. The device id and the compatibility values are
// never stored here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/telemetry/timefmt.h"

namespace telemetry {

inline constexpr size_t kMaxStateBytes = 65536;
inline constexpr size_t kMaxPending = 64;
inline constexpr int64_t kMaxRetryCount = 3;
inline constexpr std::chrono::seconds kMaxEventAge{604800};

inline constexpr std::string_view kEventActive = "module_active";
inline constexpr std::string_view kEventStart = "service_start_result";

inline constexpr std::string_view kCodeStateUnreadable = "telemetry.state_unreadable";
inline constexpr std::string_view kCodeStateDamaged = "telemetry.state_damaged";
inline constexpr std::string_view kCodeStateTooLarge = "telemetry.state_too_large";

// An event's properties; the members marked are left out when empty, false
// or zero. The identity and compatibility members are filled only in the
// uploaded copy.
struct properties {
  std::string distinct_id;  // omitted when empty
  std::string module_version;
  std::string module_version_code;
  std::string root_framework;  // omitted when empty
  std::string android_api;     // omitted when empty
  std::string kernel_series;   // omitted when empty
  std::string manufacturer;    // omitted when empty
  bool process_person_profile = false;
  bool geoip_disable = false;
  std::string result;         // omitted when empty
  std::string failure_stage;  // omitted when empty
  int64_t duration_ms = 0;    // omitted when 0
  bool operator==(const properties&) const = default;
};

struct event {
  std::string uuid;
  std::string event;
  Time timestamp;
  struct properties properties;
  bool operator==(const struct event&) const = default;
};

struct state {
  std::string active_day;  // UTC+8 date of the last module_active event
  std::string version;
  std::string version_code;
  std::vector<struct event> pending;  // oldest first
  int64_t retry_count = 0;
  Time next_attempt;  // the zero time: at once
  bool operator==(const state&) const = default;
};

// The deterministic compact encoding, members in declared order.
std::string encodeState(const state& s);
std::string encodeEvent(const event& e);

// Reads the state file: a missing file is the empty state. Failures:
// "统计状态不可读取" (cannot be opened), "统计状态不可读取或超过容量" (read failure
// or more than kMaxStateBytes), both kCodeStateUnreadable; "统计状态损坏，保留原文件"
// (kCodeStateDamaged) for an unknown, repeated or mistyped member, more than
// kMaxPending events or a retry count outside 0..kMaxRetryCount.
base::Result<state> read(const std::string& path);
// Parses the text of a state file as read does.
base::Result<state> parseState(std::string_view text);

// Where the state lives and how a written next attempt gets its zone offset.
struct StateFiles {
  std::string state_path;
  std::string lock_path;
  std::function<int32_t(int64_t unix_seconds)> zone_offset;  // null: UTC
};

// What a change does to the state: whether anything changed, or a failure.
using Change = std::function<base::Result<bool>(state&)>;

// Takes the lock by a single try (processlock's busy error when another
// holds it), reads the state, applies `change`, and when it changed writes
// the state atomically with mode 0600 ("统计状态超过容量", kCodeStateTooLarge,
// when the encoding is over kMaxStateBytes; nothing is written then).
base::Error modify(const StateFiles& files, const Change& change);

// Adds an event named `name` at `now` with `props`: sets the module version
// texts and "$geoip_disable", draws a random version-4 UUID, drops events
// more than seven days older than `now`, makes room among 64 events by
// removing the oldest that is not a module_active event (when all are, the
// oldest goes for a new module_active event and a new event of another kind
// is dropped), and appends. Whether the event was added.
bool append(state& s, std::string_view name, const Time& now, properties props,
            const std::string& version, const std::string& version_code);

// Removes the events more than seven days older than `now`; whether any went.
bool dropExpired(state& s, const Time& now);

}  // namespace telemetry
