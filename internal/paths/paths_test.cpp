#include "internal/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/testutil/testutil.h"

namespace paths {
namespace {

using testutil::ScopedEnv;

TEST(PathsCleanTest, GoRules) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../../x/..", "../.."},
      {"/tmp/x/../y", "/tmp/y"},
      {" a ", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, Clean(c.in));
  }
  EXPECT_EQ("data/catalog", Join(".", "data/catalog"));
  EXPECT_EQ("/a/b", Dir("/a/b/c"));
  EXPECT_EQ(".", Dir("abc"));
  EXPECT_EQ("/", Dir("/abc"));
}

TEST(PathsAbsTest, RelativePathsJoinTheWorkingDirectory) {
  testutil::TempDir dir;
  // The working directory changes only in a child.
  testutil::ChildResult r = testutil::RunInChild([&]() -> std::string {
    if (::chdir(dir.path().c_str()) != 0) return "chdir failed";
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return "getcwd failed";
    const std::string cwd = buf;
    struct {
      const char* in;
      std::string want;
    } cases[] = {
        {"", cwd},
        {".", cwd},
        {"a/../b", cwd + "/b"},
        {"./x/", cwd + "/x"},
        {"/abs/./y", "/abs/y"},
        {"../up", Dir(cwd) + "/up"},
    };
    std::string out;
    for (const auto& c : cases) {
      auto got = Abs(c.in);
      std::string text = got.ok() ? *got : got.error().ToString();
      if (text != c.want) out += std::string(c.in) + ": " + text + " != " + c.want + "\n";
    }
    // A working directory that is gone cannot anchor a relative path.
    const std::string removed = cwd + "/gone";
    if (::mkdir(removed.c_str(), 0700) != 0 || ::chdir(removed.c_str()) != 0 ||
        ::rmdir(removed.c_str()) != 0) {
      return out + "setup of a removed directory failed";
    }
    auto gone = Abs("x");
    out += gone.ok() ? "removed directory: " + *gone : gone.error().ToString();
    auto rooted = Abs("/x");
    if (!rooted.ok() || *rooted != "/x") out += "\nan absolute path needs no working directory";
    return out;
  });
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("getwd: no such file or directory", r.report);
}

TEST(PathsLayoutTest, ModuleDirFromEnvironment) {
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", std::nullopt);
  {
    ScopedEnv m("TRAVOLEN_MODULE_DIR", "/data/adb/modules/travolen/");
    Layout l = Default();
    EXPECT_EQ("/data/adb/modules/travolen", l.ModuleDir);
    EXPECT_TRUE(l.IsLive());
  }
  {
    // An empty value behaves as unset: the executable's grandparent.
    ScopedEnv m("TRAVOLEN_MODULE_DIR", "");
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Dir(Dir(std::string(buf, n))), Root());
    EXPECT_FALSE(Default().IsLive());
  }
}

TEST(PathsLayoutTest, BlankModuleDirIsRelative) {
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", std::nullopt);
  // The blank test is Unicode's: no-break and ideographic spaces count.
  for (const char* blank : {"", "  \t", "\u00a0", "\u3000\n\u2028"}) {
    SCOPED_TRACE(blank);
    Layout l = New(blank);
    EXPECT_EQ(".", l.ModuleDir);
    EXPECT_EQ("data/catalog", l.Catalog());
    EXPECT_EQ("config/singbox/config.json", SingBoxConfig(l.SingBoxDir()));
  }
  // A non-blank value is cleaned as it is, spaces included.
  EXPECT_EQ(" m /x", New(" m /x/").ModuleDir);
}

TEST(PathsLayoutTest, EveryPath) {
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", std::nullopt);
  Layout l = New("/m");
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {l.Bin(), "/m/bin"},
      {l.Config(), "/m/config"},
      {l.Data(), "/m/data"},
      {l.Logs(), "/m/logs"},
      {l.Runtime(), "/m/runtime"},
      {l.Catalog(), "/m/data/catalog"},
      {l.ModuleConfig(), "/m/config/module.json"},
      {l.APIConfig(), "/m/config/api.json"},
      {l.InboundConfig(), "/m/config/inbound/inbound.json"},
      {l.SingBoxDir(), "/m/config/singbox"},
      {l.TelemetryState(), "/m/config/telemetry/state.json"},
      {l.AndroidPlatformDEX(), "/m/bin/android-platform.dex"},
      {l.AndroidIcons(), "/m/data/cache/android-icons"},
      {l.SingBox(), "/m/bin/sing-box"},
      {l.Executable(), "/m/bin/travolenctl"},
      {l.ServiceLog(), "/m/logs/service.log"},
      {l.ModuleProp(), "/m/module.prop"},
      {l.ServiceState(), "/dev/travolen/service.json"},
      {l.ProgressDir(), "/dev/travolen/subscriptions"},
      {l.WorkerPID(), "/dev/travolen/worker.pid"},
      {l.WiFiState(), "/dev/travolen/wifi_state"},
      {l.TelemetryLock(), "/dev/travolen/telemetry.lock.flock"},
      {l.APITempDir(), "/dev/travolen/http"},
      {RuntimeConfig(l.Runtime()), "/m/runtime/config.json"},
      {SingBoxRulesDir(l.SingBoxDir()), "/m/config/singbox/rules"},
      {SingBoxLocalRulesDir(l.SingBoxDir()), "/m/config/singbox/rules/local"},
      {SingBoxRemoteRulesDir(l.SingBoxDir()), "/m/config/singbox/rules/remote"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(PathsLayoutTest, DevRootIsCleaned) {
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", "/tmp/x/../y");
  EXPECT_EQ("/tmp/y/service.json", New("/m").ServiceState());
}

}  // namespace
}  // namespace paths
