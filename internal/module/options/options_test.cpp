/*
 * Checks the options built for a module directory, the order in which validate reports blank
 * paths, and where the control API secret comes from. NewOptions reads the environment, so the
 * tests that depend on a variable pin it with ScopedEnv first.
 */
#include "internal/module/options/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/file.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using testutil::ScopedEnv;

TEST(NewOptionsTest, PathsFromTheLayout) {
  // Both variables are cleared because a TRAVOLEN_DEV_ROOT in the caller's environment would move
  // the four /dev/travolen paths expected below.
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", std::nullopt);
  ScopedEnv secret("TRAVOLEN_SERVICE_SECRET", std::nullopt);
  Options o = NewOptions("/m");
  EXPECT_EQ("/m", o.ModuleDir);
  EXPECT_EQ("/m/data/catalog", o.CatalogRoot);
  EXPECT_EQ("/m/config/module.json", o.ModuleConfig);
  EXPECT_EQ("/m/config/inbound/inbound.json", o.InboundConfig);
  EXPECT_EQ("/m/bin/sing-box", o.SingBoxPath);
  EXPECT_EQ("/m/config/singbox", o.SingBoxDir);
  EXPECT_EQ("/m/runtime", o.RuntimeDir);
  EXPECT_EQ("/m/logs", o.LogDir);
  EXPECT_EQ("/m/logs/service.log", o.WorkerLogFile);
  EXPECT_EQ("/dev/travolen/service.json", o.StateFile);
  EXPECT_EQ("/dev/travolen/subscriptions", o.ProgressDir);
  EXPECT_EQ("/dev/travolen/worker.pid", o.WorkerPIDFile);
  EXPECT_EQ("/dev/travolen/wifi_state", o.WiFiStateFile);
  EXPECT_EQ("127.0.0.1:9090", o.ServiceAddress);
  EXPECT_EQ(std::chrono::seconds(8), o.RequestTimeout);
  EXPECT_EQ("", o.ManagerVersion);
  EXPECT_EQ("", o.ManagerVersionCode);
  EXPECT_FALSE(o.TransferContext.has_value());
  EXPECT_TRUE(o.configEditors.empty());
  EXPECT_EQ(nullptr, o.networkEvaluation);
  EXPECT_EQ(nullptr, o.Telemetry);  // not the installed module directory
}

TEST(NewOptionsTest, BlankDirectoryIsRelativeAndDevRootFromEnvironment) {
  // The `..` is there to show that the root is cleaned: /tmp/x/../y becomes /tmp/y in the state
  // file's path.
  ScopedEnv dev("TRAVOLEN_DEV_ROOT", "/tmp/x/../y");
  Options o = NewOptions("  ");
  EXPECT_EQ(".", o.ModuleDir);
  // The directory "." leaves no "./" in front of the joined paths.
  EXPECT_EQ("data/catalog", o.CatalogRoot);
  EXPECT_EQ("config/singbox", o.SingBoxDir);
  EXPECT_EQ("/tmp/y/service.json", o.StateFile);
}

TEST(OptionsValidateTest, FirstBlankPathInOrder) {
  struct Case {
    const char* name;
    std::string module_config, catalog, inbound;
    std::string want;  // "" for success
  };
  // The second row blanks two paths and expects only the module message. The third leaves the
  // inbound path blank as well, so the catalog must be reported before it. Tabs and spaces count
  // as blank.
  const Case cases[] = {
      {"all set", "m", "c", "i", ""},
      {"module and inbound blank", "", "c", " ", "模块配置路径不能为空"},
      {"catalog blank", "m", "\t", "", "Catalog路径不能为空"},
      {"only inbound blank", "m", "c", "   ", "入站配置路径不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ModuleConfig = c.module_config;
    o.CatalogRoot = c.catalog;
    o.InboundConfig = c.inbound;
    base::Error e = o.validate();
    // A success prints as an empty string, so one `want` value covers both the text and, on the
    // next line, ok().
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_EQ(c.want.empty(), e.ok());
  }
}

TEST(ServiceSecretTest, SettingOverridesTheDefault) {
  testutil::TempDir dir;
  struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string(kDefaultServiceSecret)},
      {"   ", std::string(kDefaultServiceSecret)},
      {"fromenv", "fromenv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Scoped to one pass of the loop, so each case's setting is undone before the next is made.
    ScopedEnv secret("TRAVOLEN_SERVICE_SECRET", c.env);
    EXPECT_EQ(c.want, NewOptions(dir.path()).ServiceSecret);
  }
  EXPECT_EQ(7u, kDefaultServiceSecret.size());
}

}  // namespace
}  // namespace module
