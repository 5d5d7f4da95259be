#include "internal/logfile/zone.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/civil.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace logfile {
namespace {

using base::CivilFromDays;
using base::DaysFromCivil;
using base::FloorDiv;

// Zone files are a few kilobytes and Android's packed database about a
// megabyte; anything far larger is not a zone database.
constexpr size_t kMaxZoneFileBytes = 10 << 20;

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// One date of a POSIX TZ rule.
struct RuleDate {
  enum class Kind { kJulian, kZeroBased, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;  // kJulian 1..365, kZeroBased 0..365
  int month = 0, week = 0, weekday = 0;
  int time_seconds = 7200;  // local time of the change
};

// The rule of a TZif footer ("CST6CDT,M3.2.0,M11.1.0"). Offsets are east of
// UTC, the opposite sign of the text.
struct PosixRule {
  std::string std_abbrev, dst_abbrev;
  int std_offset = 0;
  int dst_offset = 0;
  bool has_dst = false;
  RuleDate start, end;
};

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<PosixRule> Parse() {
    PosixRule r;
    if (!Name(&r.std_abbrev)) return std::nullopt;
    std::optional<int> off = Offset();
    if (!off) return std::nullopt;
    r.std_offset = -*off;
    if (AtEnd()) return r;
    r.has_dst = true;
    if (!Name(&r.dst_abbrev)) return std::nullopt;
    r.dst_offset = r.std_offset + 3600;
    if (!AtEnd() && Peek() != ',') {
      off = Offset();
      if (!off) return std::nullopt;
      r.dst_offset = -*off;
    }
    if (AtEnd()) {
      // A zone with daylight time but no rule follows the US rule, as the
      // C library does.
      r.start = {.kind = RuleDate::Kind::kMonthWeekDay, .month = 3, .week = 2, .weekday = 0};
      r.end = {.kind = RuleDate::Kind::kMonthWeekDay, .month = 11, .week = 1, .weekday = 0};
      return r;
    }
    if (!Eat(',') || !Date(&r.start) || !Eat(',') || !Date(&r.end) || !AtEnd()) {
      return std::nullopt;
    }
    return r;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  bool Eat(char c) {
    if (AtEnd() || Peek() != c) return false;
    pos_++;
    return true;
  }

  bool Name(std::string* out) {
    if (Eat('<')) {
      size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      *out = std::string(s_.substr(pos_, close - pos_));
      pos_ = close + 1;
      return !out->empty();
    }
    size_t start = pos_;
    while (!AtEnd()) {
      char c = Peek();
      if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') break;
      pos_++;
    }
    *out = std::string(s_.substr(start, pos_ - start));
    return out->size() >= 3;
  }

  std::optional<int> Number(int min, int max) {
    size_t start = pos_;
    int v = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (Peek() - '0');
      if (v > max) return std::nullopt;
      pos_++;
    }
    if (pos_ == start || v < min) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as RFC 8536 allows.
  std::optional<int> Offset() {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    std::optional<int> h = Number(0, 167);
    if (!h) return std::nullopt;
    int secs = *h * 3600;
    if (Eat(':')) {
      std::optional<int> m = Number(0, 59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (Eat(':')) {
        std::optional<int> sec = Number(0, 60);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    return sign * secs;
  }

  bool Date(RuleDate* d) {
    if (Eat('J')) {
      std::optional<int> n = Number(1, 365);
      if (!n) return false;
      d->kind = RuleDate::Kind::kJulian;
      d->day = *n;
    } else if (Eat('M')) {
      std::optional<int> m = Number(1, 12);
      if (!m || !Eat('.')) return false;
      std::optional<int> w = Number(1, 5);
      if (!w || !Eat('.')) return false;
      std::optional<int> wd = Number(0, 6);
      if (!wd) return false;
      d->kind = RuleDate::Kind::kMonthWeekDay;
      d->month = *m;
      d->week = *w;
      d->weekday = *wd;
    } else {
      std::optional<int> n = Number(0, 365);
      if (!n) return false;
      d->kind = RuleDate::Kind::kZeroBased;
      d->day = *n;
    }
    d->time_seconds = 7200;
    if (Eat('/')) {
      std::optional<int> t = Offset();
      if (!t) return false;
      d->time_seconds = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Days since the epoch of a rule date in `year`.
int64_t RuleDay(int64_t year, const RuleDate& d) {
  int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (d.kind) {
    case RuleDate::Kind::kJulian: {
      int64_t doy = d.day - 1;
      if (IsLeap(year) && d.day >= 60) doy++;
      return jan1 + doy;
    }
    case RuleDate::Kind::kZeroBased:
      return jan1 + d.day;
    case RuleDate::Kind::kMonthWeekDay: {
      int64_t first = DaysFromCivil(year, d.month, 1);
      int first_wday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
      int day = (d.weekday - first_wday + 7) % 7 + (d.week - 1) * 7;
      if (day >= DaysInMonth(year, d.month)) day -= 7;
      return first + day;
    }
  }
  return jan1;
}

Zone::Offset RuleLookup(const PosixRule& r, int64_t t) {
  if (!r.has_dst) return {r.std_offset, r.std_abbrev};
  const int64_t year = CivilFromDays(FloorDiv(t + r.std_offset, kSecondsPerDay)).year;
  // The start is given in standard local time, the end in daylight time.
  int64_t start = RuleDay(year, r.start) * kSecondsPerDay + r.start.time_seconds - r.std_offset;
  int64_t end = RuleDay(year, r.end) * kSecondsPerDay + r.end.time_seconds - r.dst_offset;
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? Zone::Offset{r.dst_offset, r.dst_abbrev} : Zone::Offset{r.std_offset, r.std_abbrev};
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view d) : d_(d) {}
  bool Has(uint64_t n) const { return pos_ <= d_.size() && n <= d_.size() - pos_; }
  uint64_t BE(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + i]);
    pos_ += width;
    return v;
  }
  std::string_view Take(size_t n) {
    std::string_view v = d_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  size_t pos() const { return pos_; }
  std::string_view rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

base::Error Malformed(std::string_view name) {
  return base::Error::New("malformed time zone information for " + std::string(name));
}

}  // namespace

struct Zone::Data {
  std::string name;
  std::vector<int64_t> times;  // transitions, ascending
  std::vector<uint8_t> index;  // type after each transition
  std::vector<Offset> types;
  std::optional<PosixRule> rule;  // after the last transition
};

Zone Zone::UTC() {
  auto d = std::make_shared<Data>();
  d->name = "UTC";
  d->types.push_back({0, "UTC"});
  return Zone(std::move(d));
}

base::Result<Zone> Zone::FromTZif(std::string name, std::string_view data) {
  ByteReader r(data);
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  auto header = [&](Counts* c, char* version) -> bool {
    if (!r.Has(44) || r.Take(4) != "TZif") return false;
    *version = r.Take(1)[0];
    r.Take(15);
    c->isut = r.BE(4);
    c->isstd = r.BE(4);
    c->leap = r.BE(4);
    c->time = r.BE(4);
    c->type = r.BE(4);
    c->chars = r.BE(4);
    return c->type > 0;
  };
  auto block_size = [](const Counts& c, int time_width) {
    return c.time * time_width + c.time + c.type * 6 + c.chars + c.leap * (time_width + 4) +
           c.isstd + c.isut;
  };
  Counts c;
  char version;
  if (!header(&c, &version)) return Malformed(name);
  int width = 4;
  if (version >= '2') {
    if (!r.Has(block_size(c, 4))) return Malformed(name);
    r.Take(block_size(c, 4));
    char v2;
    if (!header(&c, &v2)) return Malformed(name);
    width = 8;
  }
  if (!r.Has(block_size(c, width))) return Malformed(name);

  auto d = std::make_shared<Data>();
  d->name = std::move(name);
  d->times.reserve(c.time);
  for (uint64_t i = 0; i < c.time; i++) {
    uint64_t raw = r.BE(width);
    d->times.push_back(width == 4 ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw));
  }
  for (uint64_t i = 0; i < c.time; i++) {
    uint8_t idx = static_cast<uint8_t>(r.BE(1));
    if (idx >= c.type) return Malformed(d->name);
    d->index.push_back(idx);
  }
  std::vector<uint8_t> desig;
  for (uint64_t i = 0; i < c.type; i++) {
    int32_t off = static_cast<int32_t>(r.BE(4));
    r.BE(1);  // isdst: the abbreviation and offset say all a log line needs
    desig.push_back(static_cast<uint8_t>(r.BE(1)));
    d->types.push_back({off, ""});
  }
  std::string_view chars = r.Take(c.chars);
  for (uint64_t i = 0; i < c.type; i++) {
    if (desig[i] >= chars.size() && !(chars.empty() && desig[i] == 0)) return Malformed(d->name);
    std::string_view rest = chars.substr(std::min<size_t>(desig[i], chars.size()));
    d->types[i].abbrev = std::string(rest.substr(0, rest.find('\0')));
  }
  r.Take(c.leap * (width + 4) + c.isstd + c.isut);
  if (!std::is_sorted(d->times.begin(), d->times.end())) return Malformed(d->name);
  if (width == 8) {
    std::string_view footer = r.rest();
    if (footer.size() >= 2 && footer[0] == '\n') {
      size_t nl = footer.find('\n', 1);
      if (nl != std::string_view::npos && nl > 1) {
        d->rule = RuleParser(footer.substr(1, nl - 1)).Parse();
      }
    }
  }
  return Zone(std::move(d));
}

const std::string& Zone::name() const { return d_->name; }

Zone::Offset Zone::Lookup(int64_t t) const {
  const Data& d = *d_;
  if (d.times.empty()) {
    if (d.rule) return RuleLookup(*d.rule, t);
    return d.types.front();
  }
  if (t < d.times.front()) return d.types.front();
  if (t >= d.times.back() && d.rule) return RuleLookup(*d.rule, t);
  size_t i = std::upper_bound(d.times.begin(), d.times.end(), t) - d.times.begin() - 1;
  return d.types[d.index[i]];
}

LocalTime InZone(const Zone& zone, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1000000000);
  LocalTime lt;
  lt.nanosecond = ns - secs * 1000000000;
  Zone::Offset off = zone.Lookup(secs);
  lt.utc_offset_seconds = off.seconds;
  lt.zone = zone.name();
  int64_t local = secs + off.seconds;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  const base::CivilDate c = CivilFromDays(days);
  lt.year = static_cast<int>(c.year);
  lt.month = c.month;
  lt.day = c.day;
  lt.hour = static_cast<int>(rem / 3600);
  lt.minute = static_cast<int>(rem / 60 % 60);
  lt.second = static_cast<int>(rem % 60);
  return lt;
}

std::string FormatTimestamp(const LocalTime& t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return buf;
}

namespace {

// The TZif data of `name` inside an Android packed zone database: a header
// ("tzdata" and the release, then the offsets of the index, the data and the
// zone table), an index of 52-byte entries (a NUL-padded name of 40 bytes, the
// entry's offset from the data and its length) and the TZif data.
std::optional<std::string_view> FindPacked(std::string_view db, std::string_view name) {
  constexpr size_t kHeader = 24, kNameSize = 40, kEntrySize = 52;
  if (db.size() < kHeader || db.substr(0, 6) != "tzdata") return std::nullopt;
  ByteReader h(db.substr(12));
  uint64_t index = h.BE(4), data = h.BE(4);
  if (index < kHeader || data < index || data > db.size()) return std::nullopt;
  for (uint64_t e = index; e + kEntrySize <= data; e += kEntrySize) {
    std::string_view entry_name = db.substr(e, kNameSize);
    entry_name = entry_name.substr(0, entry_name.find('\0'));
    if (entry_name != name) continue;
    ByteReader f(db.substr(e + kNameSize));
    uint64_t off = f.BE(4), len = f.BE(4);
    if (off > db.size() - data || len > db.size() - data - off) return std::nullopt;
    return db.substr(data + off, len);
  }
  return std::nullopt;
}

bool ValidZoneName(std::string_view name) {
  return name.find("..") == std::string_view::npos && name[0] != '/' && name[0] != '\\';
}

}  // namespace

base::Result<Zone> LoadZone(std::string_view name, const ZoneSources& sources) {
  if (name.empty() || name == "UTC") return Zone::UTC();
  // The name comes from the environment or a system property: it may only
  // select a file inside the zone database, never point elsewhere.
  if (!ValidZoneName(name)) {
    return base::Error::New(std::string(kCodeInvalidZone), "时区名称无效");
  }
  base::Error first_err;
  for (const std::string& dir : sources.dirs) {
    auto data = base::ReadFile(dir + "/" + std::string(name), kMaxZoneFileBytes);
    if (!data.ok()) continue;
    auto zone = Zone::FromTZif(std::string(name), data.value());
    if (zone.ok()) return zone;
    if (first_err.ok()) first_err = zone.error();
  }
  for (const std::string& db_path : sources.packed) {
    auto db = base::ReadFile(db_path, kMaxZoneFileBytes);
    if (!db.ok()) continue;
    std::optional<std::string_view> tzif = FindPacked(db.value(), name);
    if (!tzif) continue;
    auto zone = Zone::FromTZif(std::string(name), *tzif);
    if (zone.ok()) return zone;
    if (first_err.ok()) first_err = zone.error();
  }
  if (!first_err.ok()) return first_err;
  return base::Error::New(std::string(kCodeUnknownZone), "unknown time zone " + std::string(name));
}

Zone ResolveDeviceZone(const ZoneSources& sources) {
  if (std::optional<std::string> tz = sources.getenv("TZ")) {
    std::string_view name = *tz;
    if (name.empty() || name == "UTC") return Zone::UTC();
    if (name[0] == ':') name.remove_prefix(1);
    auto zone = LoadZone(name, sources);
    if (zone.ok()) return zone.value();
  }
  if (!sources.getprop.empty()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), sources.getprop_timeout);
    auto out = base::Run(
        ctx, {.argv = {sources.getprop, "persist.sys.timezone"}, .max_output_bytes = 4096});
    cancel();
    if (out.ok() && out.value().status.Success()) {
      std::string_view name = base::TrimSpace(out.value().std_out);
      if (!name.empty()) {
        auto zone = LoadZone(name, sources);
        if (zone.ok()) return zone.value();
      }
    }
  }
  if (!sources.local_zone_file.empty()) {
    auto data = base::ReadFile(sources.local_zone_file, kMaxZoneFileBytes);
    if (data.ok()) {
      auto zone = Zone::FromTZif("Local", data.value());
      if (zone.ok()) return zone.value();
    }
  }
  return Zone::UTC();
}

const Zone& DeviceZone() {
  // Never destroyed, so a line logged while the process exits still has it.
  static const Zone* const zone = new Zone(ResolveDeviceZone());
  return *zone;
}

LocalTime LocalNow() { return InZone(DeviceZone(), std::chrono::system_clock::now()); }

}  // namespace logfile
