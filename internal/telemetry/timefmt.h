// Times of the telemetry state file and of the analytics service's replies.
// A Time counts seconds from the Unix epoch over the whole range the state
// file can name (the zero time, year 1, included) and remembers the zone
// offset it was written or read with, so that it is written back the same
// way. Comparisons look only at the instant.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

struct Time {
  int64_t unix_seconds = kZeroSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC; only for writing

  // 0001-01-01T00:00:00Z, which the state file uses for "at once".
  static constexpr int64_t kZeroSeconds = -62135596800;

  static Time FromSystem(std::chrono::system_clock::time_point t);
  bool IsZero() const { return unix_seconds == kZeroSeconds && nanos == 0; }
  Time Add(std::chrono::nanoseconds d) const;
  // The same instant written with another offset.
  Time In(int32_t offset_seconds) const;
  // this - o, saturating at the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& o) const;

  bool operator==(const Time& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos;
  }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = unix_seconds <=> o.unix_seconds; c != 0) return c;
    return nanos <=> o.nanos;
  }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and
// "Z" at offset zero, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339(const Time& t);
// Reads what FormatRFC3339 writes, any offset; nullopt for anything else.
std::optional<Time> ParseRFC3339(std::string_view s);

// The three date forms of HTTP: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<Time> ParseHTTPDate(std::string_view s);

// The calendar day of `t` in UTC+8, "2024-05-01".
std::string ShanghaiDate(const Time& t);
// The start of the UTC+8 day after the one `t` falls on.
Time NextShanghaiMidnight(const Time& t);

}  // namespace telemetry
