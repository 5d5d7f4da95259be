/*
 * Keeps the telemetry state as JSON text on disk and carries out the updates to it. An update runs
 * through modify, which holds the lock while it loads the state with read and parseState, hands it
 * to the caller's change, encodes the result and replaces the file. Writing and reading are
 * separate sets of functions that must agree on member names, since a name unknown to the reading
 * side makes the whole file count as damaged. append and dropExpired work on the state in memory
 * alone, so their effect lasts only if the caller gets it written.
 */
#include "internal/telemetry/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/processlock/processlock.h"
#include "internal/provider/write.h"

namespace telemetry {
namespace {

namespace json = base::json;
using json::Value;

// Used for a failed open. It shares its code with UnreadableOrTooLarge, so a caller can tell the
// two apart by the message text alone.
base::Error Unreadable(const base::Error& cause) {
  return cause.Wrap("统计状态不可读取", std::string(kCodeStateUnreadable));
}
base::Error UnreadableOrTooLarge(const base::Error& cause) {
  return cause.Wrap("统计状态不可读取或超过容量", std::string(kCodeStateUnreadable));
}
base::Error Damaged(const base::Error& cause) {
  return cause.Wrap("统计状态损坏，保留原文件", std::string(kCodeStateDamaged));
}

Value ObjectOf(std::vector<json::Member> members) { return Value(std::move(members)); }

// The order of the pushes is the order of the members in the output, which the tests compare as
// exact text. The two version texts and the two flags are written even when empty or false. The
// rest are skipped at their default value, and reading starts from the same default, so the
// omission loses nothing.
Value PropertiesValue(const properties& p) {
  std::vector<json::Member> m;
  auto text = [&](const char* key, const std::string& v, bool omit_empty) {
    if (!omit_empty || !v.empty()) m.push_back({key, Value(v)});
  };
  text("distinct_id", p.distinct_id, true);
  text("module_version", p.module_version, false);
  text("module_version_code", p.module_version_code, false);
  text("root_framework", p.root_framework, true);
  text("android_api", p.android_api, true);
  text("kernel_series", p.kernel_series, true);
  text("manufacturer", p.manufacturer, true);
  m.push_back({"$process_person_profile", Value(p.process_person_profile)});
  m.push_back({"$geoip_disable", Value(p.geoip_disable)});
  text("result", p.result, true);
  text("failure_stage", p.failure_stage, true);
  if (p.duration_ms != 0)
    m.push_back({"duration_ms", Value(static_cast<long long>(p.duration_ms))});
  return ObjectOf(std::move(m));
}

Value EventValue(const event& e) {
  return ObjectOf({{"uuid", Value(e.uuid)},
                   {"event", Value(e.event)},
                   {"timestamp", Value(FormatRFC3339(e.timestamp))},
                   {"properties", PropertiesValue(e.properties)}});
}

// A time member: a string in RFC 3339; null leaves it as it was.
base::Error ReadTime(const Value& v, Time& out, const json::Field& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(json::KindName(v), "time.Time", at);
  std::optional<Time> t = ParseRFC3339(v.as_string());
  if (!t)
    return base::Error::New(std::string(json::kCodeType),
                            "parsing time " + v.as_string() + " as RFC 3339");
  out = *t;
  return {};
}

// Fills p through one handler per member name. A member added to PropertiesValue needs a handler
// here too, or a file that holds it is refused on the next read.
base::Error ReadProperties(const Value& v, properties& p, const json::Field& at) {
  auto f = [&](std::string_view name) { return at.Member("properties", name); };
  return json::ReadObject(
      v,
      {
          {"distinct_id",
           [&](const Value& x) { return json::ReadString(x, p.distinct_id, f("distinct_id")); }},
          {"module_version",
           [&](const Value& x) {
             return json::ReadString(x, p.module_version, f("module_version"));
           }},
          {"module_version_code",
           [&](const Value& x) {
             return json::ReadString(x, p.module_version_code, f("module_version_code"));
           }},
          {"root_framework",
           [&](const Value& x) {
             return json::ReadString(x, p.root_framework, f("root_framework"));
           }},
          {"android_api",
           [&](const Value& x) { return json::ReadString(x, p.android_api, f("android_api")); }},
          {"kernel_series",
           [&](const Value& x) {
             return json::ReadString(x, p.kernel_series, f("kernel_series"));
           }},
          {"manufacturer",
           [&](const Value& x) { return json::ReadString(x, p.manufacturer, f("manufacturer")); }},
          {"$process_person_profile",
           [&](const Value& x) {
             return json::ReadBool(x, p.process_person_profile, f("$process_person_profile"));
           }},
          {"$geoip_disable",
           [&](const Value& x) { return json::ReadBool(x, p.geoip_disable, f("$geoip_disable")); }},
          {"result", [&](const Value& x) { return json::ReadString(x, p.result, f("result")); }},
          {"failure_stage",
           [&](const Value& x) {
             return json::ReadString(x, p.failure_stage, f("failure_stage"));
           }},
          {"duration_ms",
           [&](const Value& x) { return json::ReadInt(x, p.duration_ms, f("duration_ms")); }},
      },
      true, "telemetry.properties", at);
}

base::Error ReadEvent(const Value& v, event& e, const json::Field& at) {
  auto f = [&](std::string_view name) { return at.Member("event", name); };
  return json::ReadObject(
      v,
      {
          {"uuid", [&](const Value& x) { return json::ReadString(x, e.uuid, f("uuid")); }},
          {"event", [&](const Value& x) { return json::ReadString(x, e.event, f("event")); }},
          {"timestamp", [&](const Value& x) { return ReadTime(x, e.timestamp, f("timestamp")); }},
          {"properties",
           [&](const Value& x) { return ReadProperties(x, e.properties, f("properties")); }},
      },
      true, "telemetry.event", at);
}

// Null counts as an empty list. Reading stops at the first bad event and leaves out partly filled;
// parseState then discards the whole state. The events are all read with the same position, so an
// error does not carry the index of the bad one.
base::Error ReadPending(const Value& v, std::vector<event>& out, const json::Field& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return json::TypeError(json::KindName(v), "[]telemetry.event", at);
  out.assign(v.array().size(), event{});
  for (size_t i = 0; i < out.size(); ++i) {
    if (base::Error e = ReadEvent(v.array()[i], out[i], at); !e.ok()) return e;
  }
  return {};
}

}  // namespace

// Goes through the same EventValue as encodeState, so an event has the same form alone as inside
// the file.
std::string encodeEvent(const event& e) {
  return json::Write(EventValue(e), {.escape_html = true});
}

std::string encodeState(const state& s) {
  Value pending = Value::EmptyArray();
  for (const event& e : s.pending) pending.Push(EventValue(e));
  Value v = ObjectOf({{"active_day", Value(s.active_day)},
                      {"version", Value(s.version)},
                      {"version_code", Value(s.version_code)},
                      {"pending", std::move(pending)},
                      {"retry_count", Value(static_cast<long long>(s.retry_count))},
                      {"next_attempt", Value(FormatRFC3339(s.next_attempt))}});
  return json::Write(v, {.escape_html = true});
}

base::Result<state> parseState(std::string_view text) {
  // Repeated names are refused here, before any handler runs, so a second value cannot silently
  // replace the first.
  base::Result<Value> parsed = json::Parse(text, {.refuse_duplicate_names = true});
  if (!parsed.ok()) return Damaged(parsed.error());
  state s;
  auto f = [](std::string_view name) { return json::Field{}.Member("state", name); };
  base::Error e = json::ReadObject(
      parsed.value(),
      {
          {"active_day",
           [&](const Value& x) { return json::ReadString(x, s.active_day, f("active_day")); }},
          {"version", [&](const Value& x) { return json::ReadString(x, s.version, f("version")); }},
          {"version_code",
           [&](const Value& x) { return json::ReadString(x, s.version_code, f("version_code")); }},
          {"pending", [&](const Value& x) { return ReadPending(x, s.pending, f("pending")); }},
          {"retry_count",
           [&](const Value& x) {
             return json::ReadInt(x, s.retry_count, f("retry_count"), "int");
           }},
          {"next_attempt",
           [&](const Value& x) { return ReadTime(x, s.next_attempt, f("next_attempt")); }},
      },
      true, "telemetry.state", {});
  if (!e.ok()) return Damaged(e);
  // This limit and the next are checked on reading and not in modify, so a change must keep them
  // itself: a state saved with 65 events or a retry count of 4 would be refused as damaged from
  // then on.
  if (s.pending.size() > kMaxPending) {
    return Damaged(
        base::Error::New("pending holds " + std::to_string(s.pending.size()) + " events"));
  }
  if (s.retry_count < 0 || s.retry_count > kMaxRetryCount) {
    return Damaged(
        base::Error::New("retry_count " + std::to_string(s.retry_count) + " out of range"));
  }
  return s;
}

base::Result<state> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Just ENOENT stands for an empty state. Another failure, such as a missing permission, must
    // stay an error, or the next update would start from nothing and replace a file that still
    // holds events.
    if (errno == ENOENT) return state{};
    return Unreadable(base::OsError("open", path, errno));
  }
  base::UniqueFd owned(fd);
  std::string text;
  char buf[16384];
  // Reading goes on at exactly 65536 bytes, because only one more read tells a file that ends
  // there from a longer one. The text therefore stops growing at 65536 + 16384 = 81920 bytes at
  // most, however large the file is.
  while (text.size() <= kMaxStateBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UnreadableOrTooLarge(base::OsError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxStateBytes) {
    return UnreadableOrTooLarge(
        base::Error::New("more than " + std::to_string(kMaxStateBytes) + " bytes"));
  }
  return parseState(text);
}

base::Error modify(const StateFiles& files, const Change& change) {
  base::Result<std::unique_ptr<processlock::Lock>> lock = processlock::TryAcquire(files.lock_path);
  if (!lock.ok()) return lock.error();
  // The steps sit in a lambda so that each early return still reaches the Release below.
  base::Error err = [&]() -> base::Error {
    base::Result<state> s = read(files.state_path);
    if (!s.ok()) return s.error();
    base::Result<bool> changed = change(s.value());
    if (!changed.ok()) return changed.error();
    // Nothing is written here, so a change that alters the state but answers false loses what it
    // did.
    if (!changed.value()) return {};
    // The zero time is skipped because it means "at once" and has to stay recognisable as zero
    // after the next read.
    if (files.zone_offset && !s.value().next_attempt.IsZero()) {
      s.value().next_attempt =
          s.value().next_attempt.In(files.zone_offset(s.value().next_attempt.unix_seconds));
    }
    std::string bytes = encodeState(s.value());
    // Checked before the file is touched, so the last good state stays in place.
    if (bytes.size() > kMaxStateBytes) {
      return base::Error::New(std::string(kCodeStateTooLarge), "统计状态超过容量");
    }
    return provider::WriteAtomic(files.state_path, bytes, 0600);
  }();
  // A failed release is reported even when the write went through, so an error from modify does
  // not prove that the file is unchanged.
  base::Error released = lock.value()->Release();
  return base::Error::Join({err, released});
}

bool dropExpired(state& s, const Time& now) {
  const Time oldest = now.Add(-kMaxEventAge);
  size_t before = s.pending.size();
  // The comparison is strict: with now at 16 December 10:00:00, an event of 9 December 10:00:00
  // stays and one of 09:59:59 goes. The remaining events keep their order.
  std::erase_if(s.pending, [&](const event& e) { return e.timestamp < oldest; });
  return s.pending.size() != before;
}

bool append(state& s, std::string_view name, const Time& now, properties props,
            const std::string& version, const std::string& version_code) {
  // These three overwrite whatever the caller put in props.
  props.module_version = version;
  props.module_version_code = version_code;
  props.geoip_disable = true;
  // The offset is set to 0, so the event is stored in UTC whatever offset now carries.
  event e{base::NewUUID(), std::string(name), Time{now.unix_seconds, now.nanos, 0},
          std::move(props)};
  // Expired events go first, so that a live one is not removed while an expired one still takes up
  // room.
  dropExpired(s, now);
  while (s.pending.size() >= kMaxPending) {
    // The list is ordered oldest first, so the first match is the oldest event of another kind.
    auto victim = std::find_if(s.pending.begin(), s.pending.end(),
                               [](const event& p) { return p.event != kEventActive; });
    if (victim == s.pending.end()) {
      if (name != kEventActive) return false;
      victim = s.pending.begin();
    }
    s.pending.erase(victim);
  }
  s.pending.push_back(std::move(e));
  return true;
}

}  // namespace telemetry
