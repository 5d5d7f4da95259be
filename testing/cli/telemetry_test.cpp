// Usage telemetry as the installed module sees it: a program built without
// analytics settings never touches the telemetry files, even at the
// installed module path; one built with loopback settings records the day's
// activity after a command, and nothing after help or a usage error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fetch/testpki.h"
#include "internal/fetch/testserver.h"
#include "testing/androidtools/fake_android.h"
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
  // What else the private root holds and the commands see, and a last step
  // run there (its text ends the report).
  struct Extras {
    std::vector<std::pair<std::string, std::string>> overlays;
    std::vector<std::string> env;
    std::function<std::string()> after;
  };

  std::string RunInstalled(const std::string& program,
                           const std::vector<std::vector<std::string>>& commands,
                           const Extras& extras = {}) {
    InstallProgram(program, module_ + "/bin/travolenctl");
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
      std::vector<std::pair<std::string, std::string>> overlays = {{module_, kLiveModule}};
      overlays.insert(overlays.end(), extras.overlays.begin(), extras.overlays.end());
      std::string entered = testutil::EnterPrivateRoot(root_, overlays);
      if (!entered.empty()) return entered;
      std::string report;
      for (const auto& args : commands) {
        Spawned r = RunLive(args, extras.env);
        report +=
            std::to_string(r.status) + (testutil::Exists(State()) ? " recorded\n" : " nothing\n");
      }
      if (extras.after) report += extras.after();
      return report;
    });
    EXPECT_EQ(0, child.status) << child.report;
    return child.report;
  }

  // Runs the installed program inside the private root.
  Spawned RunLive(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {"travolenctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC",
                                    "TRAVOLEN_DEV_ROOT=" + dev_root_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string installed = std::string(kLiveModule) + "/bin/travolenctl";
    // Under an emulator the installed file is the script that hands the
    // program over (with itself as argv[0], which natively the program
    // finds through /proc/self/exe).
    if (Emulated()) return testutil::Exec(installed, argv, env, {});
    return Spawn(installed, argv, env);
  }

  std::string LoopbackProgram() const {
    return std::filesystem::path(bin_).parent_path() / "travolenctl-telemetry-loopback";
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
  const std::string loopback = LoopbackProgram();
  ASSERT_TRUE(testutil::Exists(loopback)) << "build the release programs first";
  // A recorded command also starts the worker; it must not outlive the
  // private root it runs in.
  Extras extras;
  extras.after = [&]() -> std::string {
    return "stop " + std::to_string(RunLive({"__internal", "worker", "stop"}).status) + "\n";
  };
  std::string report = RunInstalled(
      loopback, {{"help"}, {"catalog", "--no-such-flag"}, {"catalog", "list"}, {"catalog", "list"}},
      extras);
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // "catalog list" fails on an empty module; a failed command is activity too.
  EXPECT_EQ("0 nothing\n2 nothing\n1 recorded\n1 recorded\nstop 0\n", report);
  const std::string state = testutil::ReadFile(ModulePath("config/telemetry/state.json"));
  // One activity event, for the module version of module.prop; nothing of
  // the device in it.
  EXPECT_TRUE(state.starts_with(R"({"active_day":")")) << state;
  EXPECT_NE(std::string::npos,
            state.find(R"("version":"1.4.2","version_code":"142","pending":[{"uuid":")"))
      << state;
  EXPECT_NE(std::string::npos, state.find(R"("event":"module_active")")) << state;
  EXPECT_EQ(state.find(R"("event")"), state.rfind(R"("event")")) << state;
  EXPECT_EQ(std::string::npos, state.find("distinct_id")) << state;
  EXPECT_TRUE(testutil::Exists(dev_root_ + "/telemetry.lock.flock"));
}

// The whole way of an event: a command records the day's activity and starts
// the worker, whose upload loop sends the batch to the analytics service (a
// loopback HTTPS server on the settings' 127.0.0.1:9443 in a private network,
// its authority trusted through the system's certificate directory) and
// empties the state file.
TEST_F(TelemetryCliTest, TheWorkerUploadsWhatACommandRecorded) {
  if (!testutil::InPrivateNetwork()) return;
  const std::string loopback = LoopbackProgram();
  ASSERT_TRUE(testutil::Exists(loopback)) << "build the release programs first";

  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"IP:127.0.0.1"});
  fetch::testing::TestServer server(
      [](const fetch::testing::SeenRequest&) {
        return fetch::testing::Reply{.status = 200, .body = R"({"status":1})"};
      },
      &pki, 9443);
  testutil::WriteFile(dir_.Join("cacerts/test-authority.pem"), pki.ca_pem);
  androidtools::FakeAndroid android;
  android.SetToolOut("settings", {"--user", "0", "get", "secure", "android_id"},
                     "9774d56d682e549c\n");
  android.SetToolOut("getprop", {"ro.build.version.sdk"}, "34\n");
  android.SetToolOut("uname", {"-r"}, "5.10.198-android12-9\n");
  android.SetToolOut("getprop", {"ro.product.manufacturer"}, "Redmi\n");

  Extras extras;
  extras.overlays = {{androidtools::FakeAndroid::SystemBinDir(), "/system/bin"},
                     {dir_.Join("cacerts"), "/system/etc/security/cacerts"}};
  extras.env = {"TRAVOLEN_FAKE_ANDROID=" + android.fixture_dir()};
  extras.after = [&]() -> std::string {
    // The worker runs on in the private root: wait for its upload to empty
    // the state file, then stop it there.
    std::string state;
    for (int i = 0; i < 1500; i++) {
      state = testutil::ReadFile(State());
      if (state.find(R"("pending":[])") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Spawned stop = RunLive({"__internal", "worker", "stop"}, extras.env);
    return "stop " + std::to_string(stop.status) + "\n" + state;
  };
  std::string report = RunInstalled(loopback, {{"catalog", "list"}}, extras);
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_TRUE(report.starts_with("1 recorded\nstop 0\n")) << report;
  EXPECT_NE(std::string::npos, report.find(R"("pending":[])")) << report;

  std::vector<fetch::testing::SeenRequest> seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("/batch/", seen[0].target);
  EXPECT_NE(std::string::npos, seen[0].body.find(R"("event":"module_active")")) << seen[0].body;
  EXPECT_TRUE(seen[0].body.starts_with(R"({"token":"tst_)")) << seen[0].body;
  EXPECT_NE(std::string::npos, seen[0].body.find(R"("manufacturer":"xiaomi")")) << seen[0].body;
  // The device id is sent only as its salted hash.
  EXPECT_EQ(std::string::npos, seen[0].body.find("9774d56d682e549c")) << seen[0].body;
}

}  // namespace
}  // namespace blackbox
