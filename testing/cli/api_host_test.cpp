// The API host inside the background worker, as a user brings it up: "api
// init" and "api start" run a real worker from the module's bin directory,
// "api status" then finds it ready, and curl with the credentials of "api
// access" reaches the Android routes (the stand-in platform helper mounted
// over /system/bin) and the diagnostics download. Once the worker stops,
// nothing listens. Everything runs in a private network and mount
// namespace, so the fixed port 9091 and /system/bin are the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

constexpr char kApps[] =
    R"({"schema":1,"ok":true,"code":"platform.apps","message":"","data":{"apps":[{"package":"org.example","icon":"KEY"}]}})";
constexpr char kDelivered[] = R"({"schema":1,"ok":true,"code":"platform.delivered","message":""})";

class ApiHostTest : public CliTest {
 protected:
  std::string Field(const std::string& envelope, const std::string& name) const {
    auto v = base::json::Parse(envelope);
    if (!v.ok()) return "<" + envelope + ">";
    const base::json::Value* data = v->Find("data");
    if (data == nullptr || data->Find(name) == nullptr) return "";
    const base::json::Value* m = data->Find(name);
    return m->is_string() ? m->as_string() : base::json::Write(*m);
  }
  // curl against the host with the settings' certificate as its only
  // authority; the status line and the body.
  std::string Curl(const std::vector<std::string>& extra, const std::string& path) const {
    std::vector<std::string> argv{
        "/usr/bin/curl",   "-sS", "--cacert",    dir_.Join("cert.pem"), "-o",
        dir_.Join("body"), "-w",  "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:9091" + path);
    ::unlink(dir_.Join("body").c_str());
    auto r = testutil::Run(argv);
    return r.out + " " + testutil::ReadFile(dir_.Join("body"));
  }
};

TEST_F(ApiHostTest, WorkerHostsTheApiUntilItStops) {
  if (!testutil::InPrivateNetwork()) return;
  androidtools::FakeAndroid android;
  const std::string key(64, 'a');
  const std::string icon = std::string("\x89PNG\r\n", 6) + "icon bytes";
  std::string apps = kApps;
  apps.replace(apps.find("KEY"), 3, key);
  testutil::WriteFile(android.fixture_dir() + "/app_process.apps.out", apps);
  testutil::WriteFile(android.fixture_dir() + "/app_process.apps.icon", icon);
  testutil::WriteFile(android.fixture_dir() + "/app_process.apps.icon.name", key + "\n");
  testutil::WriteFile(android.fixture_dir() + "/app_process.provision.out", kDelivered);
  // The worker starts from the module's own bin directory.
  std::filesystem::create_directories(ModulePath("bin"));
  InstallReleaseProgram(kTravolenctl, ModulePath("bin/travolenctl"));
  const std::string sysbin = androidtools::FakeAndroid::SystemBin(
      dir_.Join("sysbin"),
      {{"app_process", androidtools::FakeAndroid::ToolsDir() + "/app_process"}});
  ASSERT_FALSE(sysbin.empty());
  std::filesystem::create_directories(dir_.Join("root"));

  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    std::string entered = testutil::EnterPrivateRoot(
        dir_.Join("root"),
        {{sysbin, "/system/bin"},
         {androidtools::FakeAndroid::ToolsDir(), androidtools::FakeAndroid::ToolsDir()}});
    if (!entered.empty()) return entered;
    // The build tree is out of sight in the private root. The module's copy
    // is run as the worker's start runs it: directly, since under an emulator
    // it is already the script that hands the program to the emulator.
    bin_ = ModulePath("bin/travolenctl");
    auto run = [this](const std::vector<std::string>& args) { return RunNative(bin_, args); };
    std::ostringstream report;
    auto init = run({"api", "init"});
    report << "init " << init.status << "\n";
    auto start = run({"api", "start"});
    report << "start " << start.status << " " << Field(start.out, "platform") << start.err << "\n";
    const std::string instance = Field(start.out, "instance_id");
    auto status = run({"api", "status"});
    report << "status " << Field(status.out, "state") << " same-instance "
           << (instance.size() == 32 && Field(status.out, "instance_id") == instance) << "\n";
    auto access = run({"api", "access"});
    const std::string secret = Field(access.out, "secret");
    auto settings = base::json::Parse(testutil::ReadFile(ModulePath("config/api.json")));
    if (!settings.ok()) return report.str() + "no settings";
    testutil::WriteFile(dir_.Join("cert.pem"), settings->Find("certificate")->as_string());
    const std::string auth = "Authorization: Bearer " + secret;

    report << "apps " << Curl({"-H", auth}, "/api/v1/android/apps") << "\n";
    report << "icon " << Curl({"-H", auth}, "/api/v1/android/icons/" + key) << "\n";
    report << "icon-again "
           << Curl({"-H", auth, "-H", "If-None-Match: \"" + key + "\""},
                   "/api/v1/android/icons/" + key)
           << "\n";
    report << "provision " << Curl({"-X", "POST"}, "/api/v1/auth/provision") << "\n";
    report << "provision-input-has-secret "
           << (testutil::ReadFile(android.fixture_dir() + "/app_process.input").find(secret) !=
               std::string::npos)
           << "\n";
    std::string archive = Curl({"-H", auth}, "/api/v1/diagnostics/export?manager_version=9.9");
    report << "diagnostics " << archive.substr(0, 4)
           << (archive.substr(4, 2) == "\x1f\x8b" ? "gzip" : "not gzip") << "\n";
    report << "range " << Curl({"-H", auth, "-r", "0-1"}, "/api/v1/diagnostics/export").substr(0, 4)
           << "\n";
    report << "no-secret " << Curl({}, "/api/v1/android/apps").substr(0, 4) << "\n";

    auto stop = run({"__internal", "worker", "stop"});
    report << "stop " << stop.status << "\n";
    auto after = run({"api", "status"});
    report << "after " << Field(after.out, "state") << "\n";
    auto refused =
        testutil::Run({"/usr/bin/curl", "-sS", "--cacert", dir_.Join("cert.pem"), "-o", "/dev/null",
                       "-w", "%{http_code}", "https://127.0.0.1:9091/api/v1/info"});
    report << "connect " << refused.out << "\n";
    return report.str();
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: ")) GTEST_SKIP() << "no mount namespaces: " << child.report;
  std::string expected_apps =
      R"(200 {"schema":1,"ok":true,"code":"android.apps","message":"Android 应用","data":)" +
      apps.substr(apps.find("{\"apps\"")) + "\n";
  EXPECT_EQ(
      "init 0\n"
      "start 0 android\n"
      "status ready same-instance 1\n"
      "apps " +
          expected_apps +
          "\n"
          "icon 200 " +
          icon +
          "\n"
          "icon-again 304 \n"
          "provision 200 " +
          R"({"schema":1,"ok":true,"code":"api.provisioned","message":"连接资料已交付到官方管理器","data":{"delivered":true}})" +
          "\n\n"
          "provision-input-has-secret 1\n"
          "diagnostics 200 gzip\n"
          "range 206 \n"
          "no-secret 401 \n"
          "stop 0\n"
          "after unavailable\n"
          "connect 000\n",
      child.report);
  std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_EQ(std::string::npos, log.find("api.listen")) << log;
}

TEST_F(ApiHostTest, AHostThatCannotComeUpLogsOnce) {
  // No settings: the worker runs on and its supervisor reports the failed
  // load once, however often it retries.
  HandOverThroughModule();
  auto started = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, started.status) << started.out << started.err;
  const std::string line =
      "] [ERROR] [api] [api.listen] [failed] [api.unavailable] 读取 API 配置失败: lstat " +
      ModulePath("config/api.json") + ": no such file or directory\n";
  std::string log;
  for (int i = 0; i < 500 && log.find(line) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = testutil::ReadFile(ModulePath("logs/service.log"));
  }
  // Each start wakes the worker, which loads the settings again at once.
  for (int i = 0; i < 2; i++) EXPECT_EQ(0, Run({"__internal", "worker", "start"}).status);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log = testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_EQ(0, Run({"__internal", "worker", "stop"}).status);
  size_t first = log.find(line);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(line, first + 1)) << log;
}

}  // namespace
}  // namespace blackbox
