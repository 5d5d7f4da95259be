/*
 * Turns points in time into text and back, for two date formats and for calendar days at UTC+8.
 * Both parsers check a string's fixed layout, pull out the fields with Digits and ClockTime, and
 * hand them to FromCivil, which refuses impossible dates and counts seconds as if the fields were
 * UTC; an offset is subtracted afterwards. Formatting goes the other way, adding the offset and
 * splitting the sum into days and seconds of the day. Divisions round down instead of towards
 * zero, so instants before 1970 work the same way and nanos stays non-negative.
 */
#include "internal/telemetry/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "internal/base/civil.h"

namespace telemetry {
namespace {

constexpr int64_t kDay = 86400;
// A fixed shift, with no daylight saving; the UTC+8 day therefore begins at 16:00 UTC.
constexpr int32_t kShanghaiOffset = 8 * 3600;

// Reads exactly n decimal digits, so signs, blanks and short input fail. On failure out keeps its
// old value, which lets ParseHTTPDate try a second reading of the same field. Callers ask for at
// most four digits, far from overflowing int.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The month must be 1..12, since it indexes the table. Centuries are leap years only when
// divisible by 400: February has 28 days in 1900 and 29 in 2000.
int DaysIn(int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Time> FromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  // The month is tested before DaysIn uses it as an index, and this also catches the 0 that Month
  // returns for an unknown name. Negative times need no test because Digits yields none. A leap
  // second, :60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  Time t;
  t.unix_seconds =
      base::DaysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  return t;
}

int Month(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool DayName(std::string_view name, bool long_form) {
  static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kLong = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (size_t i = 0; i < 7; ++i) {
    if ((long_form ? kLong[i] : kShort[i]) == name) return true;
  }
  return false;
}

// "hh:mm:ss" at pos.
bool ClockTime(std::string_view s, size_t pos, int& h, int& m, int& sec) {
  // Digits has to succeed and the length has to be checked before the colons are indexed; a short
  // string ends the chain early.
  return Digits(s, pos, 2, h) && pos + 8 <= s.size() && s[pos + 2] == ':' &&
         Digits(s, pos + 3, 2, m) && s[pos + 5] == ':' && Digits(s, pos + 6, 2, sec);
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  // Rounding down keeps nanos in range before 1970: -1 ns becomes second -1 with nanos 999999999.
  out.unix_seconds = base::FloorDiv(ns, 1000000000);
  out.nanos = static_cast<int32_t>(ns - out.unix_seconds * 1000000000);
  return out;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  Time out = *this;
  // The remainder has the sign of d, so total lies between -1e9 and 2e9 and the carry is -1, 0 or
  // 1. Taking 200 ms from nanos 100000000 gives total -100000000: carry -1, nanos 900000000.
  int64_t total = static_cast<int64_t>(nanos) + ns % 1000000000;
  out.unix_seconds += ns / 1000000000 + base::FloorDiv(total, 1000000000);
  out.nanos = static_cast<int32_t>(total - base::FloorDiv(total, 1000000000) * 1000000000);
  return out;
}

Time Time::In(int32_t offset) const {
  Time out = *this;
  out.offset_seconds = offset;
  return out;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // One second below the limit, 9223372035, leaves room for the nanosecond difference added below.
  // Spans beyond roughly 292 years saturate.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t s = unix_seconds - o.unix_seconds;
  if (s > kMaxSeconds) return std::chrono::nanoseconds::max();
  if (s < -kMaxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(s * 1000000000 + (nanos - o.nanos));
}

std::string FormatRFC3339(const Time& t) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  // For second -1 at offset zero this gives day -1 and rest 86399, hence 1969-12-31T23:59:59.
  int64_t days = base::FloorDiv(local, kDay);
  int64_t rest = local - days * kDay;
  base::CivilDate d = base::CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day,
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    // Padding to nine digits comes before trimming: 120000000 ends as ".12" and 1 as ".000000001".
    // As nanos is not zero, the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) return out + "Z";
  int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  return out +
         fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test makes the fixed positions up to 19 readable; 20 characters is the shortest
  // form, ending in "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' ||
      !ClockTime(s, 11, hour, minute, second)) {
    return std::nullopt;
  }
  std::optional<Time> t = FromCivil(year, month, day, hour, minute, second);
  if (!t) return std::nullopt;
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t nanos = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not accumulated, so a long run cannot overflow
      // before the length is refused below.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t i = pos - start; i < 9; ++i) nanos *= 10;
    t->nanos = static_cast<int32_t>(nanos);
  }
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) return t;
  int oh, om;
  // The length is compared first, so a string that ends without a zone is refused before s[pos] is
  // read.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, oh) ||
      s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  int32_t off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  // The fields were counted as UTC, so the offset comes off: 09:02:03+08:00 becomes 01:02:03 UTC.
  t->unix_seconds -= off;
  t->offset_seconds = off;
  return t;
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  int day, year, hour, minute, second;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && DayName(s.substr(0, 3), false) && s[4] == ' ' &&
      Digits(s, 5, 2, day) && s[7] == ' ' && s[11] == ' ' && Digits(s, 12, 4, year) &&
      s[16] == ' ' && ClockTime(s, 17, hour, minute, second) && s.substr(25) == " GMT") {
    // Once the layout fits, this result is final, even nullopt for an unknown month or 31 Feb. The
    // weekday has to be a known name but is not compared with the date.
    return FromCivil(year, Month(s.substr(8, 3)), day, hour, minute, second);
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years 69..99 are 19xx.
  if (size_t comma = s.find(", ");
      comma != std::string_view::npos && DayName(s.substr(0, comma), true)) {
    std::string_view r = s.substr(comma + 2);
    if (r.size() == 22 && Digits(r, 0, 2, day) && r[2] == '-' && r[6] == '-' &&
        Digits(r, 7, 2, year) && r[9] == ' ' && ClockTime(r, 10, hour, minute, second) &&
        r.substr(18) == " GMT") {
      // 94 becomes 1994 and 24 becomes 2024.
      return FromCivil(year + (year >= 69 ? 1900 : 2000), Month(r.substr(3, 3)), day, hour, minute,
                       second);
    }
  }
  // "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && DayName(s.substr(0, 3), false) && s[3] == ' ' && s[7] == ' ' &&
      (Digits(s, 8, 2, day) || (s[8] == ' ' && Digits(s, 9, 1, day))) && s[10] == ' ' &&
      ClockTime(s, 11, hour, minute, second) && s[19] == ' ' && Digits(s, 20, 4, year)) {
    return FromCivil(year, Month(s.substr(4, 3)), day, hour, minute, second);
  }
  return std::nullopt;
}

std::string ShanghaiDate(const Time& t) {
  // The offset stored in t plays no part; two Times for the same instant give the same day.
  base::CivilDate d = base::CivilFromDays(base::FloorDiv(t.unix_seconds + kShanghaiOffset, kDay));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

Time NextShanghaiMidnight(const Time& t) {
  Time out;
  // Counts whole UTC+8 days, steps to the next and shifts back to UTC. An instant exactly at
  // midnight therefore yields the midnight a day later. The result has offset zero and no
  // nanoseconds.
  out.unix_seconds =
      (base::FloorDiv(t.unix_seconds + kShanghaiOffset, kDay) + 1) * kDay - kShanghaiOffset;
  return out;
}

}  // namespace telemetry
