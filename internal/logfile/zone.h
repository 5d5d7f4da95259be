// The device's time zone, for the local times that log lines carry. The zone
// is named by the TZ environment variable or, on the phone, by the system
// property "persist.sys.timezone" (read with /system/bin/getprop), and loaded
// from the system's zone database: TZif files under a zoneinfo directory or
// Android's packed "tzdata" file. The program is static and runs where glibc
// has no zone files, so zone data is read here rather than through the C
// library. A Zone is immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace logfile {

// A zone name that may not be used (absolute, or climbing with "..").
inline constexpr std::string_view kCodeInvalidZone = "logfile.invalid_zone";
// No source of the zone database knows the name.
inline constexpr std::string_view kCodeUnknownZone = "logfile.unknown_zone";

class Zone {
 public:
  struct Offset {
    int seconds = 0;     // east of UTC
    std::string abbrev;  // "CST", "+08"; may be empty
    bool operator==(const Offset&) const = default;
  };

  // UTC: offset 0, name "UTC".
  static Zone UTC();
  // Reads TZif data (RFC 8536, versions 1 to 4, with the POSIX rule of the
  // footer for times after the last transition). Fails with a message naming
  // what is malformed.
  static base::Result<Zone> FromTZif(std::string name, std::string_view data);

  const std::string& name() const;
  // The offset in effect at `unix_seconds`.
  Offset Lookup(int64_t unix_seconds) const;

 private:
  struct Data;
  explicit Zone(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// A moment as a clock in some zone shows it.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
  int utc_offset_seconds = 0;
  std::string zone;  // the zone's name
};

// `t` in `zone`.
LocalTime InZone(const Zone& zone, std::chrono::system_clock::time_point t);
// "2024-03-05 07:08:09": zero-padded, 24-hour clock.
std::string FormatTimestamp(const LocalTime& t);

// Where zones come from. The defaults are the real places; tests point them
// at their own files.
struct ZoneSources {
  // Directories of TZif files, tried in order.
  std::vector<std::string> dirs = {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo",
                                   "/usr/lib/locale/TZ", "/etc/zoneinfo"};
  // Android's packed zone databases, tried after the directories.
  std::vector<std::string> packed = {"/apex/com.android.tzdata/etc/tz/tzdata",
                                     "/data/misc/zoneinfo/current/tzdata",
                                     "/system/usr/share/zoneinfo/tzdata"};
  // The tool that prints a system property.
  std::string getprop = "/system/bin/getprop";
  // How long the property read may take.
  std::chrono::milliseconds getprop_timeout{3000};
  // The process's own zone, used when nothing else names one.
  std::string local_zone_file = "/etc/localtime";
  // Reads an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const char*)> getenv = [](const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
};

// Loads the zone `name` from the sources' database. "" and "UTC" are UTC. A
// name that is absolute or contains ".." fails with kCodeInvalidZone
// ("time: invalid location name"); a name that no source holds fails with
// kCodeUnknownZone ("unknown time zone <name>").
base::Result<Zone> LoadZone(std::string_view name, const ZoneSources& sources = {});

// Decides the device's zone without caching: TZ when set (an empty value or
// "UTC" is UTC, one leading ":" is ignored), else (or when TZ names no zone)
// the trimmed output of `getprop persist.sys.timezone`, else the process's
// local zone file, else UTC. Blocks at most for the property read.
Zone ResolveDeviceZone(const ZoneSources& sources = {});

// The device's zone, resolved once per process with the default sources.
const Zone& DeviceZone();

// The current time in the device's zone.
LocalTime LocalNow();

}  // namespace logfile
