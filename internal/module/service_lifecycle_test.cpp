#include "internal/module/service_lifecycle.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/catalog/fixture_test.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/core_failure.h"
#include "internal/module/lifecycle.h"
#include "internal/module/service_operations.h"
#include "internal/module/service_state.h"
#include "internal/paths/paths.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;

// A scratch module that Prepare accepts, with the stand-in core installed and
// every state write recorded as "state/pid".
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.ServiceSecret = "s3cret";
    opts.CatalogRoot = catalog.root;
    std::filesystem::create_directories(catalog.root);
    testutil::WriteFile(opts.ModuleConfig, "{}");
    inbound::testdoc::Doc doc;
    doc.backend = R"("tun")";
    testutil::WriteFile(opts.InboundConfig, doc.Text());
    testutil::WriteFile(paths::SingBoxConfig(opts.SingBoxDir), R"({"route":{"auto_detect_interface":true}})");
    ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    ServiceOperations& ops = serviceOperations();
    // Short limits keep a failing start or a core that will not stop from holding up the run.
    ops.ready_timeout = 3s;
    ops.stop_grace = 1s;
    ops.write_state = [this](const std::string& path, std::string_view state, int64_t pid, int64_t started_at,
                             int64_t ready_at, std::string_view text, const std::vector<ServiceIdentity>& id) {
      // The note is made before the write, so an attempt that fails is listed too. Only whether
      // the pid is positive is kept, because its value differs from run to run.
      writes.push_back(std::string(state) + (pid > 0 ? "/pid" : "/0"));
      return WriteServiceState(path, state, pid, started_at, ready_at, text, id);
    };
  }
  // The core is stopped first, while the test's hooks and time limits still apply. The result is
  // dropped because a test may have stopped its core already or never started one.
  void TearDown() override {
    (void)StopService(opts);
    // The table is shared by the whole process and its write_state hook captures this fixture, so
    // it must be reset before the fixture is destroyed.
    serviceOperations() = ServiceOperations::Defaults();
  }
  void Scenario(const std::string& json) { ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, json).ok()); }
  service::RecordedState State() const { return ReadServiceState(opts.StateFile).state; }
  bool Isolated() {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    return true;
  }
  // Returns the notes and empties the list, so each expectation covers only the writes since the
  // previous call.
  std::vector<std::string> Take() { return std::exchange(writes, {}); }

  testutil::TempDir dir;
  catalog::fixture::Catalog catalog;
  Options opts;
  std::vector<std::string> writes;
};

// The steps build on one another: the adopted start, the reload and the toggle all act on the core
// launched first. The spaces around " start " show that the action is trimmed before it is
// matched.
TEST_F(LifecycleTest, LaunchReloadToggleAndStopRecordEachStep) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  auto started = ManageService(base::Context::Background(), " start ", opts);
  ASSERT_TRUE(started.ok()) << started.error().ToString();
  EXPECT_EQ("start", started.value().Action);
  EXPECT_EQ((std::vector<std::string>{"preparing/0", "starting/pid", "ready/pid"}), Take());
  service::RecordedState ready = State();
  EXPECT_EQ("tun", ready.ActiveBackend);
  EXPECT_GT(ready.CoreStartedAtMillis, 0);
  EXPECT_TRUE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));

  // A second start adopts the same core and keeps its confirmed identity.
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  // Adopting a running core skips "preparing" and "starting", and ReadyAt must stay the same as
  // after the launch.
  EXPECT_EQ((std::vector<std::string>{"ready/pid"}), Take());
  EXPECT_EQ(ready.ActiveBackend, State().ActiveBackend);
  EXPECT_EQ(ready.ReadyAt, State().ReadyAt);

  std::this_thread::sleep_for(5ms);  // the renewed start time must differ
  auto reloaded = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().ToString();
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "ready/pid"}), Take());
  // A reload happens in place: the process stays the same while its recorded start time is
  // renewed.
  EXPECT_EQ(ready.PID, State().PID);
  EXPECT_NE(ready.CoreStartedAtMillis, State().CoreStartedAtMillis);
  // One signal in all means that the reload sent it and the second start sent none.
  EXPECT_EQ(1u, fakecore::RecordEvents(opts.SingBoxPath, "signal").size());

  auto toggled = ManageService(base::Context::Background(), "toggle", opts);
  ASSERT_TRUE(toggled.ok()) << toggled.error().ToString();
  // The result names the action that toggle chose, not "toggle" itself.
  EXPECT_EQ("stop", toggled.value().Action);
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "stopped/0"}), Take());
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));

  auto none = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("sing-box 未运行，无法重新加载", none.error().ToString());
  // A reload without a core is refused before any state is written, so the "stopped" record stays.
  EXPECT_TRUE(Take().empty());
}

TEST_F(LifecycleTest, FailedStartsAndReloadsAreRecorded) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret","check":{"fatal":"decode config: bad outbound"}})");
  auto refused = ManageService(base::Context::Background(), "start", opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(refused.error()));
  EXPECT_EQ((std::vector<std::string>{"preparing/0", "failed/0"}), Take());
  EXPECT_EQ("sing-box 配置检查失败: decode config: bad outbound", State().Error);
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));
  EXPECT_TRUE(fakecore::RecordEvents(opts.SingBoxPath, "start").size() == 1) << "only the check ran";

  Scenario(R"({"secret":"s3cret","run":{"sighup":"keep"}})");
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  // Drops the notes of the successful start so that the next expectation sees only the reload.
  Take();
  // A backend switched in the settings needs a restart.
  inbound::testdoc::Doc doc;
  doc.backend = R"("ebpf")";
  testutil::WriteFile(opts.InboundConfig, doc.Text());
  auto switched = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(switched.ok());
  EXPECT_TRUE(switched.error().Is("inbound.restart_required")) << switched.error().ToString();
  // The changed backend is refused before the first state write, so the record of the running core
  // is left alone.
  EXPECT_TRUE(Take().empty());
  // The first backend is put back, or the next reload would be refused for the same reason and
  // never reach the core.
  doc.backend = R"("tun")";
  testutil::WriteFile(opts.InboundConfig, doc.Text());

  auto unchanged = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(unchanged.ok());
  // With "sighup" set to "keep" the core goes on as the same instance, which the reload must
  // report as a failure although the process is still alive.
  EXPECT_EQ("service.instance_unchanged", lifecycleFailureCode(unchanged.error()));
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "failed/pid"}), Take());
  // rfind from position 0 gives 0 only when the text starts with the prefix. The stored record
  // must lack it, while the returned error must begin with it.
  EXPECT_NE(0u, State().Error.rfind("原位重载未完成", 0)) << "the record has no prefix: " << State().Error;
  EXPECT_EQ(0u, unchanged.error().ToString().find("原位重载未完成: "));

}

TEST_F(LifecycleTest, ToggleRefusesATransitionAndUnknownActionsFail) {
  // Writes the record directly instead of through the hook, so the list of notes stays empty
  // unless an action adds to it.
  ASSERT_TRUE(WriteServiceState(opts.StateFile, "starting", 0, 0, 0, "").ok());
  auto toggled = ManageService(base::Context::Background(), "toggle", opts);
  ASSERT_FALSE(toggled.ok());
  EXPECT_EQ("服务正在切换 (starting)", toggled.error().ToString());
  // Action names are case-sensitive: "Start" is unknown although " start " is accepted.
  auto unknown = ManageService(base::Context::Background(), "Start", opts);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ("未知服务操作: Start", unknown.error().ToString());
  EXPECT_TRUE(writes.empty());
}

// Covers two refusals, one from the core's own check and one from an inbound document that does
// not parse, and looks for leftovers after both.
TEST_F(LifecycleTest, CheckWritesNothingAndLeavesNoScratchDirectory) {
  if (!Isolated()) return;
  Scenario(R"({"check":{"fatal":"decode config: nope"}})");
  base::Error refused = CheckService(base::Context::Background(), opts);
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(refused));
  testutil::WriteFile(opts.InboundConfig, "{not json");
  EXPECT_FALSE(CheckService(base::Context::Background(), opts).ok()) << "Prepare refuses";
  EXPECT_TRUE(writes.empty());
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("dev"))) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("config-check-")) << e.path();
  }
}

// The core ignores the signal, so the stop has to outlast the one-second grace set in the fixture.
TEST_F(LifecycleTest, AStopOfACoreIgnoringSigtermIsForced) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret","run":{"sigterm":"ignore"}})");
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  Take();
  auto stopped = ManageService(base::Context::Background(), "stop", opts);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ("service.stop_failed", lifecycleFailureCode(stopped.error()));
  // A stop that had to be forced counts as failed, and its last record still carries a pid.
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "failed/pid"}), Take());
}

}  // namespace
}  // namespace module
