// Usage telemetry as the installed module sees it: a program built without
// analytics settings never touches the telemetry files, even at the
// installed module path; one built with loopback settings records the day's
// activity after a command, and nothing after help or a usage error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/cli/blackbox.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

constexpr char kLiveModule[] = "/data/adb/modules/travolen";

class TelemetryCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(module_ + "/bin");
    std::filesystem::create_directories(dev_root_);
    std::filesystem::create_directories(root_);
    WriteModuleFile("module.prop", "id=travolen\nversion=1.4.2\nversionCode=142\n");
  }

  // Installs `program` as bin/travolenctl of the scratch module, mounts the
  // module at the installed path in a private root and runs each command
  // there. One line per command: its exit status and whether the state file
  // exists afterwards.
  std::string RunInstalled(const std::string& program, const std::vector<std::vector<std::string>>& commands) {
    std::filesystem::copy_file(program, module_ + "/bin/travolenctl",
                               std::filesystem::copy_options::overwrite_existing);
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
      std::string entered = testutil::EnterPrivateRoot(root_, {{module_, kLiveModule}});
      if (!entered.empty()) return entered;
      std::string report;
      for (const auto& args : commands) {
        std::vector<std::string> argv = {"travolenctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        Spawned r = Spawn(std::string(kLiveModule) + "/bin/travolenctl", argv,
                          {"PATH=/usr/bin:/bin", "TZ=UTC", "TRAVOLEN_DEV_ROOT=" + dev_root_});
        report += std::to_string(r.status) + (testutil::Exists(State()) ? " recorded\n" : " nothing\n");
      }
      return report;
    });
    EXPECT_EQ(0, child.status) << child.report;
    return child.report;
  }

  std::string State() const { return std::string(kLiveModule) + "/config/telemetry/state.json"; }

  std::string root_ = dir_.Join("root");
};

TEST_F(TelemetryCliTest, WithoutSettingsNothingIsRecorded) {
  std::string report = RunInstalled(bin_, {{"catalog", "list"}, {"logs", "show"}});
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(std::string::npos, report.find("recorded")) << report;
  EXPECT_FALSE(testutil::Exists(ModulePath("config/telemetry")));
  EXPECT_FALSE(testutil::Exists(dev_root_ + "/telemetry.lock.flock"));
}

TEST_F(TelemetryCliTest, ACommandRecordsTheDaysActivityOnce) {
  const std::string loopback = std::filesystem::path(bin_).parent_path() / "travolenctl-telemetry-loopback";
  ASSERT_TRUE(testutil::Exists(loopback)) << "build the release programs first";
  std::string report = RunInstalled(loopback, {{"help"}, {"catalog", "--no-such-flag"}, {"catalog", "list"},
                                               {"catalog", "list"}});
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // "catalog list" fails on an empty module; a failed command is activity too.
  EXPECT_EQ("0 nothing\n2 nothing\n1 recorded\n1 recorded\n", report);
  const std::string state = testutil::ReadFile(ModulePath("config/telemetry/state.json"));
  // One activity event, for the module version of module.prop; nothing of
  // the device in it.
  EXPECT_TRUE(state.starts_with(R"({"active_day":")")) << state;
  EXPECT_NE(std::string::npos, state.find(R"("version":"1.4.2","version_code":"142","pending":[{"uuid":")")) << state;
  EXPECT_NE(std::string::npos, state.find(R"("event":"module_active")")) << state;
  EXPECT_EQ(state.find(R"("event")"), state.rfind(R"("event")")) << state;
  EXPECT_EQ(std::string::npos, state.find("distinct_id")) << state;
  EXPECT_TRUE(testutil::Exists(dev_root_ + "/telemetry.lock.flock"));
}

}  // namespace
}  // namespace blackbox
