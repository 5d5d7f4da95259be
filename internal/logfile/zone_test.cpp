#include "internal/logfile/zone.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace logfile {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Sources that read only the test's files and an environment of its own.
ZoneSources TestSources(std::map<std::string, std::string> env = {}) {
  ZoneSources s;
  s.packed.clear();
  s.getprop.clear();
  s.local_zone_file.clear();
  s.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(ZoneTest, OffsetsFromTheDatabase) {
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    int offset;
    const char* abbrev;
  } cases[] = {
      {"Asia/Shanghai", 1704067200, 8 * 3600, "CST"},
      {"America/New_York", 1705276800, -5 * 3600, "EST"},
      {"America/New_York", 1719792000, -4 * 3600, "EDT"},
      // The change to daylight time, from the transition table...
      {"America/New_York", 1710053999, -5 * 3600, "EST"},
      {"America/New_York", 1710054000, -4 * 3600, "EDT"},
      // ...and past the table's end, from the zone's rule.
      {"America/New_York", 4108690799, -5 * 3600, "EST"},
      {"America/New_York", 4108690800, -4 * 3600, "EDT"},
      {"America/New_York", 4118083200, -4 * 3600, "EDT"},
      {"Australia/Sydney", 4103654400, 11 * 3600, "AEDT"},
      {"Australia/Sydney", 4118083200, 10 * 3600, "AEST"},
      {"Asia/Kolkata", 1704067200, 5 * 3600 + 1800, "IST"},
      {"UTC", 1704067200, 0, "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_seconds));
    auto zone = LoadZone(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.error().ToString();
    EXPECT_EQ(c.zone, zone.value().name());
    EXPECT_EQ((Zone::Offset{c.offset, c.abbrev}), zone.value().Lookup(c.unix_seconds));
  }
}

TEST(ZoneTest, RefusedAndUnknownNames) {
  struct Case {
    const char* name;
    std::string_view code;
    const char* message;
  } cases[] = {
      {"/usr/share/zoneinfo/Asia/Tokyo", kCodeInvalidZone, "时区名称无效"},
      {"../zoneinfo/Asia/Tokyo", kCodeInvalidZone, "时区名称无效"},
      {"Asia/../../../etc/localtime", kCodeInvalidZone, "时区名称无效"},
      {"No/Such_Zone", kCodeUnknownZone, "unknown time zone No/Such_Zone"},
      {"Asia", kCodeUnknownZone, "unknown time zone Asia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = LoadZone(c.name);
    ASSERT_FALSE(zone.ok());
    EXPECT_EQ(c.message, zone.error().ToString());
    EXPECT_TRUE(zone.error().Is(c.code));
  }
}

TEST(ZoneTest, MalformedData) {
  std::string good = testutil::ReadFile("/usr/share/zoneinfo/Asia/Tokyo");
  ASSERT_FALSE(good.empty());
  for (std::string bad :
       {std::string("TZif"), good.substr(0, 60), std::string("XXXX") + good.substr(4)}) {
    auto zone = Zone::FromTZif("Bad/Zone", bad);
    ASSERT_FALSE(zone.ok());
    EXPECT_EQ("malformed time zone information for Bad/Zone", zone.error().ToString());
  }
}

// Android keeps every zone in one packed file; build one from the host's
// zone files.
std::string PackTZData(const std::vector<std::string>& names) {
  std::string index, data;
  for (const std::string& name : names) {
    std::string tzif = testutil::ReadFile("/usr/share/zoneinfo/" + name);
    std::string entry = name;
    entry.resize(40, '\0');
    auto be32 = [](uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    index += entry + be32(data.size()) + be32(tzif.size()) + be32(0);
    data += tzif;
  }
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string header = std::string("tzdata2024a", 11) + '\0';
  uint32_t index_off = 24, data_off = 24 + index.size();
  return header + be32(index_off) + be32(data_off) + be32(data_off + data.size()) + index + data;
}

TEST(ZoneTest, AndroidPackedDatabase) {
  testutil::TempDir dir;
  std::string db = dir.Join("tzdata");
  testutil::WriteFile(db, PackTZData({"Europe/Berlin", "Asia/Tokyo", "America/New_York"}));
  ZoneSources sources = TestSources();
  sources.dirs.clear();
  sources.packed = {dir.Join("missing"), db};
  auto tokyo = LoadZone("Asia/Tokyo", sources);
  ASSERT_TRUE(tokyo.ok()) << tokyo.error().ToString();
  EXPECT_EQ((Zone::Offset{9 * 3600, "JST"}), tokyo.value().Lookup(1704067200));
  auto ny = LoadZone("America/New_York", sources);
  ASSERT_TRUE(ny.ok());
  EXPECT_EQ(-4 * 3600, ny.value().Lookup(4118083200).seconds);
  auto paris = LoadZone("Europe/Paris", sources);
  ASSERT_FALSE(paris.ok());
  EXPECT_TRUE(paris.error().Is(kCodeUnknownZone));
  EXPECT_FALSE(LoadZone("Europe", sources).ok());
}

TEST(ZoneTest, LocalTimeText) {
  auto shanghai = LoadZone("Asia/Shanghai");
  ASSERT_TRUE(shanghai.ok());
  LocalTime t = InZone(shanghai.value(), At(1704067200) + std::chrono::milliseconds(250));
  EXPECT_EQ("2024-01-01 08:00:00", FormatTimestamp(t));
  EXPECT_EQ(250000000, t.nanosecond);
  EXPECT_EQ(8 * 3600, t.utc_offset_seconds);
  EXPECT_EQ("1969-12-31 23:59:59", FormatTimestamp(InZone(Zone::UTC(), At(-1))));
  EXPECT_EQ("2100-02-28 23:00:00", FormatTimestamp(InZone(Zone::UTC(), At(4107538800))));
}

// The device zone: TZ first, then the system property, then the process's
// own zone, then UTC.
TEST(ResolveDeviceZoneTest, Order) {
  testutil::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir.Join(name);
    testutil::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  };
  std::string tokyo =
      script("getprop-tokyo", "[ \"$1\" = persist.sys.timezone ] && printf '  Asia/Tokyo\\n'\n");
  std::string escape = script("getprop-escape", "echo ../../../etc/localtime\n");
  std::string blank = script("getprop-blank", "echo '   '\n");
  std::string failing = script("getprop-fail", "echo Asia/Tokyo; exit 1\n");
  std::string local = dir.Join("localtime");
  testutil::WriteFile(local, testutil::ReadFile("/usr/share/zoneinfo/Europe/Berlin"));

  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::string getprop;
    std::string local;
    std::string want;
  } cases[] = {
      {"TZ with a colon", ":Asia/Shanghai", tokyo, local, "Asia/Shanghai"},
      {"TZ plain", "America/New_York", tokyo, local, "America/New_York"},
      {"TZ empty", "", tokyo, local, "UTC"},
      {"TZ UTC", "UTC", tokyo, local, "UTC"},
      {"TZ unknown: the property decides", "Mars/Olympus", tokyo, local, "Asia/Tokyo"},
      {"TZ absolute is refused", "/usr/share/zoneinfo/Asia/Shanghai", tokyo, local, "Asia/Tokyo"},
      {"TZ climbing is refused", ":../zoneinfo/Asia/Shanghai", tokyo, local, "Asia/Tokyo"},
      {"no TZ", std::nullopt, tokyo, local, "Asia/Tokyo"},
      {"property climbing is refused", std::nullopt, escape, local, "Local"},
      {"property blank", std::nullopt, blank, local, "Local"},
      {"property tool fails", std::nullopt, failing, local, "Local"},
      {"no property tool", std::nullopt, dir.Join("missing"), local, "Local"},
      {"nothing at all", std::nullopt, dir.Join("missing"), dir.Join("missing"), "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    if (c.tz) env["TZ"] = *c.tz;
    ZoneSources sources = TestSources(env);
    sources.getprop = c.getprop;
    sources.local_zone_file = c.local;
    Zone zone = ResolveDeviceZone(sources);
    EXPECT_EQ(c.want, zone.name());
    if (c.want == "Local") {
      EXPECT_EQ(3600, zone.Lookup(1704067200).seconds);
    }
  }
}

TEST(ResolveDeviceZoneTest, ReadsTheRealEnvironment) {
  const char* old = getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", ":Asia/Shanghai", 1);
  ZoneSources sources;
  sources.getprop.clear();
  Zone zone = ResolveDeviceZone(sources);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  EXPECT_EQ("Asia/Shanghai", zone.name());
  EXPECT_EQ("2024-01-01 08:00:00", FormatTimestamp(InZone(zone, At(1704067200))));
}

// The real fixed path /system/bin/getprop: a child process builds a root of
// its own in a private mount namespace (a tmpfs with the host's /usr, /dev,
// /proc and more bound in and a stand-in getprop mounted over /system/bin), enters
// it, and resolves the zone with the default sources.
TEST(ResolveDeviceZoneTest, SystemPropertyThroughFixedPath) {
  testutil::TempDir dir;
  std::string bin = dir.Join("bin");
  std::string getprop = bin + "/getprop";
  testutil::WriteFile(getprop,
                      "#!/bin/sh\n[ \"$1\" = persist.sys.timezone ] && echo Asia/Kolkata\n");
  chmod(getprop.c_str(), 0755);
  std::string root = dir.Join("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));

  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    std::string entered = testutil::EnterPrivateRoot(root, {{bin, "/system/bin"}});
    if (!entered.empty()) return entered;
    unsetenv("TZ");
    Zone zone = ResolveDeviceZone();
    return zone.name() + " " + std::to_string(zone.Lookup(1704067200).seconds);
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: "))
    GTEST_SKIP() << "no mount namespaces here: " << child.report;
  EXPECT_EQ("Asia/Kolkata 19800", child.report);
}

}  // namespace
}  // namespace logfile
