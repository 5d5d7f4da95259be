#include "internal/module/lifecycle/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/catalog/fixture_test.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/lifecycle/service_actions.h"
#include "internal/paths/paths.h"
#include "internal/service/process.h"
#include "testing/androidtools/fake_android.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kBootWait = {"-w", "sys.boot_completed", "0"};

// A scratch module that Prepare accepts, the stand-in core installed, the
// stand-in resetprop first on PATH, and the boot's two hooks replaced: the
// worker start counts its calls and fails, and the firewall repair takes a
// while before it notes that it ended.
class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.ServiceSecret = "s3cret";
    opts.CatalogRoot = catalog.root;
    std::filesystem::create_directories(catalog.root);
    testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));
    testutil::WriteFile(paths::SingBoxConfig(opts.SingBoxDir),
                        R"({"route":{"auto_detect_interface":true}})");
    ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, R"({"secret":"s3cret"})").ok());
    ServiceOperations& ops = serviceOperations();
    ops.ready_timeout = 3s;
    ops.stop_grace = 1s;
    ops.ensure_worker = [this](const base::Context&, const Options&) {
      ++worker_starts;
      return base::Error::New("worker refused");
    };
    ops.repair_google_connectivity = [this](const base::Context&, const Options&) {
      repair_started = true;
      std::this_thread::sleep_for(300ms);
      repair_ended = true;
    };
  }
  void TearDown() override {
    serviceOperations() = ServiceOperations::Defaults();
    (void)StopService(opts);
  }
  std::string ServiceLog() const {
    return testutil::ReadFile(paths::Join(opts.LogDir, "service.log"));
  }
  bool Logged(const std::string& line) const {
    return ServiceLog().find(line) != std::string::npos;
  }

  testutil::TempDir dir;
  catalog::fixture::Catalog catalog;
  Options opts;
  int worker_starts = 0;
  std::atomic<bool> repair_started{false};
  std::atomic<bool> repair_ended{false};
};

// Without the boot wait nothing else starts.
TEST_F(BootTest, AFailedBootWaitStartsNothing) {
  testutil::TempDir empty;
  base::Error missing;
  {
    testutil::ScopedEnv no_tools("PATH", empty.path());
    missing = Boot(base::Context::Background(), opts);
  }
  EXPECT_EQ(
      "等待系统启动完成失败: 找不到 resetprop 命令；开机流程由 Root "
      "框架的开机脚本在手机上运行，resetprop 由 Root 框架提供",
      missing.ToString());
  EXPECT_TRUE(missing.Is(base::kCodeExecNotFound));

  androidtools::FakeAndroid android;
  android.SetStatus("resetprop", kBootWait, 1);
  base::Error failed = Boot(base::Context::Background(), opts);
  EXPECT_EQ("等待系统启动完成失败: exit status 1", failed.ToString());
  EXPECT_EQ((std::vector<std::string>{"[-w][sys.boot_completed][0]"}), android.Calls("resetprop"));

  EXPECT_EQ(0, worker_starts);
  EXPECT_FALSE(repair_started);
  EXPECT_TRUE(Logged("[INFO] [service] [module.boot] [waiting] [-] 等待 Android 启动完成"));
  EXPECT_FALSE(Logged("[module.boot] [ready]"));
  EXPECT_FALSE(std::filesystem::exists(opts.StateFile));
}

// Past the wait: the worker start is tried first, the settings decide the
// start, and whatever happens the boot ends after the repair.
TEST_F(BootTest, EveryLaterPathWaitsForTheRepair) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  androidtools::FakeAndroid android;
  android.SetStatus("resetprop", kBootWait, 0);
  struct Case {
    const char* name;
    const char* module_json;  // nullptr: no file
    const char* check_fatal;  // the core's check refuses with this line
    const char* error;        // the boot's failure, "" for success
    const char* state;        // recorded afterwards
    int worker_starts;
    std::vector<std::string> lines;
  } cases[] = {
      {"auto start off",
       R"({"auto_start":false})",
       nullptr,
       "",
       "stopped",
       1,
       {"[INFO] [service] [service.start] [skipped] [-] 开机自启动已禁用，跳过启动"}},
      {"auto start on",
       R"({"auto_start":true})",
       nullptr,
       "",
       "ready",
       2,
       {"[INFO] [service] [service.start] [success] [-] sing-box 已就绪"}},
      {"a failing start",
       R"({"auto_start":true})",
       "decode config: bad outbound",
       "",
       "failed",
       1,
       {"[WARN] [service] [service.start] [failed] [-] "
        "代理服务开机启动失败，可在导入节点或修正配置后手动启动: "
        "sing-box 配置检查失败: decode config: bad outbound"}},
      {"broken module.json", R"({"auto_start":)", nullptr, "加载模块配置失败: ", "stopped", 1, {}},
      {"missing module.json", nullptr, nullptr, "加载模块配置失败: open ", "stopped", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opts.ModuleConfig);
    if (c.module_json) testutil::WriteFile(opts.ModuleConfig, c.module_json);
    std::string scenario = R"({"secret":"s3cret")";
    if (c.check_fatal) scenario += R"(,"check":{"fatal":")" + std::string(c.check_fatal) + R"("})";
    ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, scenario + "}").ok());
    worker_starts = 0;
    repair_started = repair_ended = false;

    base::Error err = Boot(base::Context::Background(), opts);
    EXPECT_TRUE(repair_ended) << "the boot returned before the repair ended";
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.ToString();
      EXPECT_TRUE(Logged("[INFO] [service] [module.boot] [success] [-] 开机服务流程结束"));
    } else {
      EXPECT_EQ(0u, err.ToString().find(c.error)) << err.ToString();
      EXPECT_FALSE(Logged("开机服务流程结束"));
    }
    EXPECT_EQ(c.worker_starts, worker_starts);
    EXPECT_EQ(c.state, ReadServiceState(opts.StateFile).state.State);
    EXPECT_TRUE(Logged("[INFO] [service] [module.boot] [ready] [-] Android 启动完成"));
    EXPECT_TRUE(
        Logged("[WARN] [service] [worker.start] [failed] [-] 后台 Worker 启动失败，可稍后手动重试: "
               "worker refused"));
    for (const std::string& line : c.lines)
      EXPECT_TRUE(Logged(line)) << line << "\n" << ServiceLog();

    (void)StopService(opts);
    std::filesystem::remove(opts.StateFile);
    std::filesystem::remove(paths::Join(opts.LogDir, "service.log"));
  }
}

}  // namespace
}  // namespace module
