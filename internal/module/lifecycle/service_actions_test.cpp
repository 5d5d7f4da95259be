#include "internal/module/lifecycle/service_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/catalog/fixture_test.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/core/core_process.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/core_failure.h"
#include "internal/module/lifecycle/service_manager.h"
#include "internal/module/options/activity.h"
#include "internal/module/options/errors.h"
#include "internal/paths/paths.h"
#include "internal/service/process.h"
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
  // The paths all lie under a temporary directory, and the secret matches the "s3cret" in the
  // scenarios, so that a started core answers the readiness probe. A test that wants a refusal
  // changes one of these pieces afterwards.
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.ServiceSecret = "s3cret";
    opts.CatalogRoot = catalog.root;
    std::filesystem::create_directories(catalog.root);
    testutil::WriteFile(opts.ModuleConfig, "{}");
    // The inbound settings select the "tun" backend, which is the value the tests later expect as
    // ActiveBackend.
    testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));
    testutil::WriteFile(paths::SingBoxConfig(opts.SingBoxDir),
                        R"({"route":{"auto_detect_interface":true}})");
    ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    // This is a reference to a shared object, so the assignments below affect the code under test
    // directly and must be undone in TearDown.
    ServiceOperations& ops = serviceOperations();
    // The short limits bound the tests that wait for a failure. Scenario delays must stay below
    // them to count as success: the 1500 ms listen delay used further down fits into these 3 s.
    ops.ready_timeout = 3s;
    ops.stop_grace = 1s;
    // The recorder passes the write on to WriteServiceState, so the state file stays true and
    // State() can be compared with the list.
    ops.write_state = [this](const std::string& path, std::string_view state, int64_t pid,
                             int64_t started_at, int64_t ready_at, std::string_view text,
                             const std::vector<ServiceIdentity>& id) {
      // The pid is reduced to present or absent because its value differs from run to run: pid
      // 4211 in "starting" gives "starting/pid", pid 0 gives "starting/0".
      writes.push_back(std::string(state) + (pid > 0 ? "/pid" : "/0"));
      return WriteServiceState(path, state, pid, started_at, ready_at, text, id);
    };
  }
  // The stop comes before the reset because it still uses the recorder and the one-second grace.
  // Its result is ignored, since a test may have left no core at all or one that has to be killed.
  void TearDown() override {
    (void)StopService(opts);
    // The recorder captures this fixture, so leaving it installed would let a later test call into
    // a destroyed object.
    serviceOperations() = ServiceOperations::Defaults();
  }
  // Replaces the whole scenario rather than merging into it, so each text has to repeat the secret
  // when the core is to be probed. A running core picks up the new text at its next signal.
  void Scenario(const std::string& json) {
    ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, json).ok());
  }
  // Reads the file anew on every call, which also makes it usable for polling a start made by
  // another process.
  service::RecordedState State() const { return ReadServiceState(opts.StateFile).state; }
  // A false result means that the calling test must return at once, before it touches processes or
  // control groups. A failure to isolate the control groups is reported as a test failure, yet the
  // result is still true.
  bool Isolated() {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    return true;
  }
  // Returns the writes since the last call and empties the list, so that an expectation covers one
  // action and not the ones before it.
  std::vector<std::string> Take() { return std::exchange(writes, {}); }
  // The recording writer, which refuses every write of `state` ("<state>/refused").
  void RefuseWrite(const std::string& state) {
    // The current writer is copied before the slot is overwritten, and the new one holds that
    // copy. Capturing the slot by reference would make the new writer call itself.
    auto record = serviceOperations().write_state;
    serviceOperations().write_state =
        [this, state, record](const std::string& path, std::string_view s, int64_t pid,
                              int64_t started_at, int64_t ready_at, std::string_view text,
                              const std::vector<ServiceIdentity>& id) {
          // Other states still reach the previous writer and the file, so a launch runs normally
          // up to the refused record.
          if (s != state) return record(path, s, pid, started_at, ready_at, text, id);
          // The attempt is noted although nothing is stored, which lets a test tell a refused
          // write from one that was not tried.
          writes.push_back(std::string(s) + "/refused");
          return base::Error::New("disk full");
        };
  }
  // The root control group's file becomes a directory, which no pid can be
  // written to; and back.
  static void RefuseControlGroup() {
    // The regular file has to go first, as a directory cannot be created over it. Opening a
    // directory for writing fails whatever the user's rights, so this works for root too.
    std::filesystem::remove(std::string(kRootCgroupProcs));
    std::filesystem::create_directory(std::string(kRootCgroupProcs));
  }
  // Can be called whether or not the control group was refused: the removal takes a file or an
  // empty directory alike, and an empty file is put in its place.
  static void AllowControlGroup() {
    std::filesystem::remove(std::string(kRootCgroupProcs));
    testutil::WriteFile(std::string(kRootCgroupProcs), "");
  }
  // Looks the process up by its executable and not by the state file, so it shows what really runs
  // even when the record is wrong. Zero means that no such process was found.
  pid_t CorePid() const { return service::FindProcess(opts.SingBoxPath, 0); }
  // Returns the whole log gathered so far in this test, so a search can also match a line from an
  // earlier step.
  std::string ServiceLog() const {
    return testutil::ReadFile(paths::Join(opts.LogDir, "service.log"));
  }
  // A launch to "ready" with the writes taken.
  void Launch() {
    // An ASSERT that fails here leaves this helper but not the test that called it; the test is
    // marked as failed and goes on.
    auto started = ManageService(base::Context::Background(), "start", opts);
    ASSERT_TRUE(started.ok()) << started.error().ToString();
    ASSERT_EQ("ready", State().State);
    Take();
  }

  testutil::TempDir dir;
  catalog::fixture::Catalog catalog;
  Options opts;
  std::vector<std::string> writes;
};

// Follows one core through a complete cycle, each step relying on the state the previous one left.
TEST_F(LifecycleTest, LaunchReloadToggleAndStopRecordEachStep) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  // The blanks around the action are dropped before it is matched, and the result names the plain
  // action.
  auto started = ManageService(base::Context::Background(), " start ", opts);
  ASSERT_TRUE(started.ok()) << started.error().ToString();
  EXPECT_EQ("start", started.value().Action);
  // "preparing" carries no pid because the configuration is built and checked before the core is
  // launched; "starting" is the first record that can name the process.
  EXPECT_EQ((std::vector<std::string>{"preparing/0", "starting/pid", "ready/pid"}), Take());
  service::RecordedState ready = State();
  EXPECT_EQ("tun", ready.ActiveBackend);
  EXPECT_GT(ready.CoreStartedAtMillis, 0);
  EXPECT_TRUE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));

  // A second start adopts the same core and keeps its confirmed identity.
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  // An adoption writes "ready" straight away, with neither "preparing" nor "starting", because
  // nothing is launched.
  EXPECT_EQ((std::vector<std::string>{"ready/pid"}), Take());
  EXPECT_EQ(ready.ActiveBackend, State().ActiveBackend);
  EXPECT_EQ(ready.ReadyAt, State().ReadyAt);

  std::this_thread::sleep_for(5ms);  // the renewed start time must differ
  auto reloaded = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().ToString();
  // A reload works on a live core, so both records have a pid and there is no "preparing".
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "ready/pid"}), Take());
  // The pid cannot show that a reload took effect, as the process stays the same. The renewed
  // start time in milliseconds is what marks the new instance.
  EXPECT_EQ(ready.PID, State().PID);
  EXPECT_NE(ready.CoreStartedAtMillis, State().CoreStartedAtMillis);
  // One signal for the whole reload; the adoption before it sent none.
  EXPECT_EQ(1u, fakecore::RecordEvents(opts.SingBoxPath, "signal").size());

  // The recorded state is "ready" here, so the toggle resolves to a stop and the result carries
  // the resolved action.
  auto toggled = ManageService(base::Context::Background(), "toggle", opts);
  ASSERT_TRUE(toggled.ok()) << toggled.error().ToString();
  EXPECT_EQ("stop", toggled.value().Action);
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "stopped/0"}), Take());
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));

  // Without a core the reload is refused before its first write, so the state stays "stopped"
  // instead of turning into "failed".
  auto none = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("sing-box 未运行，无法重新加载", none.error().ToString());
  EXPECT_TRUE(Take().empty());
}

// Goes through three refusals at different depths: the core's check during a start, the comparison
// of settings before a reload, and a reload that was signalled but brought no new instance.
TEST_F(LifecycleTest, FailedStartsAndReloadsAreRecorded) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret","check":{"fatal":"decode config: bad outbound"}})");
  auto refused = ManageService(base::Context::Background(), "start", opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(refused.error()));
  // "failed" has no pid because the check ends the start before the launch.
  EXPECT_EQ((std::vector<std::string>{"preparing/0", "failed/0"}), Take());
  EXPECT_EQ("sing-box 配置检查失败: decode config: bad outbound", State().Error);
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));
  // The check itself runs the core's executable and leaves one "start" event; a second event would
  // mean that the core had been launched despite the refusal.
  EXPECT_TRUE(fakecore::RecordEvents(opts.SingBoxPath, "start").size() == 1)
      << "only the check ran";

  // With "keep" the core survives SIGHUP but holds on to its old start time, which the last part
  // of this test depends on.
  Scenario(R"({"secret":"s3cret","run":{"sighup":"keep"}})");
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  Take();
  // A backend switched in the settings needs a restart.
  testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("ebpf"));
  auto switched = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(switched.ok());
  EXPECT_TRUE(switched.error().Is("inbound.restart_required")) << switched.error().ToString();
  // The changed backend is noticed before "starting" is written, so the running core keeps its
  // "ready" record.
  EXPECT_TRUE(Take().empty());
  // The former backend is restored so that the next reload gets past that comparison and reaches
  // the signal.
  testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));

  auto unchanged = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(unchanged.ok());
  EXPECT_EQ("service.instance_unchanged", lifecycleFailureCode(unchanged.error()));
  // Here the signal was sent, so the failure is recorded, with the pid of the core that is still
  // there.
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "failed/pid"}), Take());
  // rfind with position 0 matches at the start of the text only, so 0 would mean that the prefix
  // is present. The prefix belongs to the returned error and is kept out of the state file.
  EXPECT_NE(0u, State().Error.rfind("原位重载未完成", 0))
      << "the record has no prefix: " << State().Error;
  EXPECT_EQ(0u, unchanged.error().ToString().find("原位重载未完成: "));
}

// Needs no isolation, as both actions are turned down before a core would be launched. The state
// is seeded through WriteServiceState itself, past the recorder, which is why the list must still
// be empty at the end.
TEST_F(LifecycleTest, ToggleRefusesATransitionAndUnknownActionsFail) {
  ASSERT_TRUE(WriteServiceState(opts.StateFile, "starting", 0, 0, 0, "").ok());
  auto toggled = ManageService(base::Context::Background(), "toggle", opts);
  ASSERT_FALSE(toggled.ok());
  EXPECT_EQ("服务正在切换 (starting)", toggled.error().ToString());
  // Action names are compared with their case, so "Start" is not taken for "start".
  auto unknown = ManageService(base::Context::Background(), "Start", opts);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ("未知服务操作: Start", unknown.error().ToString());
  EXPECT_TRUE(writes.empty());
}

// Covers both ways a check can fail, by the core's verdict and earlier by Prepare, since the
// scratch directory must be gone after either.
TEST_F(LifecycleTest, CheckWritesNothingAndLeavesNoScratchDirectory) {
  if (!Isolated()) return;
  Scenario(R"({"check":{"fatal":"decode config: nope"}})");
  base::Error refused = CheckService(base::Context::Background(), opts);
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(refused));
  testutil::WriteFile(opts.InboundConfig, "{not json");
  EXPECT_FALSE(CheckService(base::Context::Background(), opts).ok()) << "Prepare refuses";
  EXPECT_TRUE(writes.empty());
  EXPECT_FALSE(std::filesystem::exists(opts.RuntimeDir + "/config.json"));
  // The state file lives in "dev", and scratch directories are made beside it, so this is the
  // place where a leftover would show.
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("dev"))) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("config-check-")) << e.path();
  }
}

// The core outlives the one-second grace and is then killed. The stop counts as failed although
// the process ends, and its last record keeps the pid.
TEST_F(LifecycleTest, AStopOfACoreIgnoringSigtermIsForced) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret","run":{"sigterm":"ignore"}})");
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  Take();
  auto stopped = ManageService(base::Context::Background(), "stop", opts);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ("service.stop_failed", lifecycleFailureCode(stopped.error()));
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "failed/pid"}), Take());
}

// Adoption: the identity is carried over only for the recorded pid and
// instance with a recorded backend; a core that cannot be probed or moved
// into the root control group is recorded as failed and keeps running.
TEST_F(LifecycleTest, AdoptionKeepsOnlyAConfirmedIdentity) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  Launch();
  const service::RecordedState launched = State();

  // The shifts are added to the values of the real launch. For example, a millis_shift of -1
  // records a start one millisecond earlier, which is enough to make it another instance although
  // the pid agrees.
  struct Case {
    const char* name;
    int64_t pid_shift;
    int64_t millis_shift;
    const char* backend;
    int64_t ready_at;
    bool confirmed;
  } cases[] = {
      {"same pid and instance", 0, 0, "tun", 1700000003, true},
      {"another instance", 0, -1, "tun", 1700000003, false},
      {"another pid", 1, 0, "tun", 0, false},
      {"no recorded backend", 0, 0, "", 1700000003, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServiceIdentity> id;
    // An empty backend leaves the identity list empty, so the record has no start time in
    // milliseconds either.
    if (*c.backend != '\0')
      id.push_back({c.backend, launched.CoreStartedAtMillis + c.millis_shift});
    // Written past the recorder, so the list compared below holds the adoption's own write alone.
    ASSERT_TRUE(WriteServiceState(opts.StateFile, "ready", launched.PID + c.pid_shift,
                                  launched.StartedAt, c.ready_at, "", id)
                    .ok());
    auto adopted = ManageService(base::Context::Background(), "start", opts);
    ASSERT_TRUE(adopted.ok()) << adopted.error().ToString();
    EXPECT_EQ((std::vector<std::string>{"ready/pid"}), Take());
    service::RecordedState now = State();
    EXPECT_EQ(launched.PID, now.PID);
    // The seconds value is taken from the running core's start in milliseconds by whole division,
    // so 1700000003456 gives 1700000003.
    EXPECT_EQ(launched.CoreStartedAtMillis / 1000, now.StartedAt);
    EXPECT_EQ("", now.Error);
    // A recorded ready time survives even when the identity is not confirmed, as in the "another
    // instance" row. With 0 in the record a new time is set, which cannot lie before the first
    // launch.
    if (c.ready_at > 0) {
      EXPECT_EQ(c.ready_at, now.ReadyAt) << "the earlier ready time stays";
    } else {
      EXPECT_GE(now.ReadyAt, launched.ReadyAt);
    }
    EXPECT_EQ(c.confirmed ? "tun" : "", now.ActiveBackend);
    // Backend and start time stand or fall together: an unconfirmed adoption clears both, so the
    // record does not pair a live pid with a guessed backend.
    EXPECT_EQ(c.confirmed ? launched.CoreStartedAtMillis : 0, now.CoreStartedAtMillis);
  }
  EXPECT_NE(std::string::npos,
            ServiceLog().find(
                "[WARN] [service] [service.start] [already-running] [-] sing-box 已在运行 (PID: " +
                std::to_string(launched.PID) + ")"));

  // A core that refuses the secret: "failed", and it still runs.
  opts.ServiceSecret = "wrong";
  auto unanswered = ManageService(base::Context::Background(), "start", opts);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ("service.api_auth", lifecycleFailureCode(unanswered.error()));
  EXPECT_EQ((std::vector<std::string>{"failed/pid"}), Take());
  EXPECT_EQ(0u, State().Error.find("已有 sing-box 进程，但")) << State().Error;
  // A failed adoption must not end a process that this start did not launch.
  EXPECT_EQ(launched.PID, CorePid());
  opts.ServiceSecret = "s3cret";

  // The root control group refuses the core: "failed" with the fixed text.
  RefuseControlGroup();
  auto refused = ManageService(base::Context::Background(), "start", opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(0u, refused.error().ToString().find(
                    "sing-box 无法加入 root cgroup: 打开 root cgroup 控制文件失败: "))
      << refused.error().ToString();
  EXPECT_EQ((std::vector<std::string>{"failed/pid"}), Take());
  // The state file holds the fixed sentence alone, while the returned error and the log line also
  // carry the reason from the failed open.
  EXPECT_EQ("sing-box 无法加入 root cgroup", State().Error);
  EXPECT_EQ(launched.PID, State().PID);
  EXPECT_EQ(launched.PID, CorePid());
  EXPECT_NE(std::string::npos,
            ServiceLog().find(
                "[ERROR] [service] [service.cgroup] [failed] [-] sing-box 无法加入 root cgroup: "));
}

// Each failure of a launch is recorded as "failed" with its code and the
// pid reached; the core is gone and its runtime configuration removed.
TEST_F(LifecycleTest, LaunchFailuresAreRecorded) {
  if (!Isolated()) return;
  // The expected writes show how far a launch came: "failed/0" means that no process existed yet,
  // "preparing/0" followed by "failed/pid" that it was launched but stopped at the control group,
  // and "starting/pid" that it got past that point.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    const char* text;
    std::vector<std::string> writes;
  } cases[] = {
      {"core log not opening",
       [&] { std::filesystem::create_directories(coreLogPath(opts)); },
       "service.launch_failed",
       "无法打开内核日志: ",
       {"preparing/0", "failed/0"}},
      {"control group refused",
       [] { RefuseControlGroup(); },
       "service.cgroup_failed",
       "sing-box 无法加入 root cgroup: 打开 root cgroup 控制文件失败: ",
       {"preparing/0", "failed/pid"}},
      {"core dying with a fatal line",
       [&] {
         Scenario(
             R"({"secret":"s3cret","run":{"fatal":"start service: start inbound/tun: permission denied"}})");
       },
       "service.core_fatal",
       "start service: start inbound/tun: permission denied",
       {"preparing/0", "starting/pid", "failed/pid"}},
      {"mode sync failing",
       [] {
         // The hook fails after the core has become ready, so this row proves that a core which
         // already serves is taken down again when a later step of the launch fails.
         serviceOperations().sync_configured_mode =
             [](const base::Context&, const Options&) -> base::Result<NetworkEvaluation> {
           return base::Error::New("clash mode refused");
         };
       },
       "service.mode_sync_failed",
       "运行时出站模式同步失败: clash mode refused",
       {"preparing/0", "starting/pid", "failed/pid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The working scenario is written before the row's own arrangement, so a row that needs a
    // different one can overwrite it.
    Scenario(R"({"secret":"s3cret"})");
    c.arrange();
    auto started = ManageService(base::Context::Background(), "start", opts);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(c.code, lifecycleFailureCode(started.error())) << started.error().ToString();
    EXPECT_EQ(c.writes, Take());
    service::RecordedState failed = State();
    EXPECT_EQ("failed", failed.State);
    // Searched for anywhere in the text, because the record may put other words around the reason.
    EXPECT_NE(std::string::npos, failed.Error.find(c.text)) << failed.Error;
    EXPECT_EQ(0, CorePid()) << "the launched core is gone";
    EXPECT_FALSE(std::filesystem::exists(paths::RuntimeConfig(opts.RuntimeDir)));
    EXPECT_NE(std::string::npos, ServiceLog().find("[ERROR] [service] [service.start] [failed] [" +
                                                   std::string(c.code) + "] "));

    // Removes the directory of the first row, or the ordinary log of the others, so that the next
    // launch can create its log afresh.
    std::filesystem::remove_all(coreLogPath(opts));
    AllowControlGroup();
    serviceOperations().sync_configured_mode = ServiceOperations::Defaults().sync_configured_mode;
  }

  // When even the "failed" write fails, the state file goes: it reads as
  // stopped instead of an outdated "preparing".
  Scenario(R"({"secret":"s3cret","check":{"fatal":"decode config: bad"}})");
  // The fixture's writer is still the one being wrapped, so "preparing" is stored for real and
  // there is an outdated record to get rid of.
  RefuseWrite("failed");
  auto unrecorded = ManageService(base::Context::Background(), "start", opts);
  ASSERT_FALSE(unrecorded.ok());
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(unrecorded.error()));
  // The failed write is added to the error's text, but the code remains that of the original
  // cause.
  EXPECT_NE(std::string::npos, unrecorded.error().ToString().find("disk full"));
  EXPECT_EQ((std::vector<std::string>{"preparing/0", "failed/refused"}), Take());
  EXPECT_FALSE(std::filesystem::exists(opts.StateFile));
  EXPECT_EQ("stopped", State().State);
}

// One core serves the first three reloads, since none of them ends it; the last one kills it. Each
// new scenario takes effect when the core reads it again on the signal.
TEST_F(LifecycleTest, ReloadOutcomes) {
  if (!Isolated()) return;
  // A late renewal is still a new instance.
  Scenario(R"({"secret":"s3cret","run":{"sighup_delay_ms":700}})");
  Launch();
  const service::RecordedState launched = State();
  auto late = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_TRUE(late.ok()) << late.error().ToString();
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "ready/pid"}), Take());
  service::RecordedState renewed = State();
  EXPECT_EQ(launched.PID, renewed.PID);
  // The reload has to keep probing past the first answers: for about 700 ms the core still reports
  // its old start time, which must not be taken for a refusal.
  EXPECT_GT(renewed.CoreStartedAtMillis, launched.CoreStartedAtMillis);
  EXPECT_EQ(renewed.CoreStartedAtMillis / 1000, renewed.StartedAt);
  EXPECT_EQ("tun", renewed.ActiveBackend);
  EXPECT_NE(std::string::npos,
            ServiceLog().find(
                "[INFO] [service] [service.reload] [success] [-] sing-box 已应用新配置，PID " +
                std::to_string(launched.PID)));

  // A mode sync failing after the renewal: "failed", the core still runs.
  Scenario(R"({"secret":"s3cret"})");
  // Placed after the renewal, this failure finds a core that already runs the new configuration,
  // so the reload reports it without stopping the process, unlike a launch.
  serviceOperations().sync_configured_mode = [](const base::Context&,
                                                const Options&) -> base::Result<NetworkEvaluation> {
    return base::Error::New("clash mode refused");
  };
  auto unsynced = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(unsynced.ok());
  EXPECT_EQ("service.mode_sync_failed", lifecycleFailureCode(unsynced.error()));
  EXPECT_EQ("原位重载未完成: clash mode refused", unsynced.error().ToString());
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "failed/pid"}), Take());
  EXPECT_EQ("clash mode refused", State().Error);
  EXPECT_EQ(launched.PID, CorePid());
  EXPECT_NE(std::string::npos,
            ServiceLog().find("[ERROR] [service] [service.reload] [failed] "
                              "[service.mode_sync_failed] 重新加载 sing-box失败："))
      << ServiceLog();
  serviceOperations().sync_configured_mode = ServiceOperations::Defaults().sync_configured_mode;

  // The next reload does not look at the "failed" name. Then a core that
  // dies on SIGHUP with a fatal line.
  ASSERT_TRUE(ManageService(base::Context::Background(), "reload", opts).ok());
  // Clears the records of the successful reload, which also put the state back to "ready" before
  // the fatal case.
  Take();
  Scenario(
      R"({"secret":"s3cret","run":{"sighup":"fatal","sighup_fatal":"start service: initialize router: bad rule"}})");
  auto fatal = ManageService(base::Context::Background(), "reload", opts);
  ASSERT_FALSE(fatal.ok());
  EXPECT_EQ("service.core_fatal", lifecycleFailureCode(fatal.error())) << fatal.error().ToString();
  EXPECT_NE(std::string::npos,
            fatal.error().ToString().find("start service: initialize router: bad rule"));
  // The pid is still the one that was signalled, although that process has ended by the time the
  // record is written.
  EXPECT_EQ((std::vector<std::string>{"starting/pid", "failed/pid"}), Take());
  EXPECT_EQ(0, CorePid());
}

// The stop without a core, with an unreadable state file, and of a core that
// ignores SIGTERM during an unfinished configuration transaction; the
// recovery after a clean stop runs even in a cancelled command.
TEST_F(LifecycleTest, StopOutcomes) {
  if (!Isolated()) return;
  int recoveries = 0;
  bool recovery_ctx_alive = false;
  // The context's state is read during the call, because the reference need not be valid later.
  // The counter is set back before each stop, so 0 and 1 refer to that stop alone.
  serviceOperations().recover_config_apply = [&](const base::Context& ctx, const Options&) {
    ++recoveries;
    recovery_ctx_alive = ctx.Err().ok();
    return base::Error();
  };

  auto nothing = ManageService(base::Context::Background(), "stop", opts);
  ASSERT_TRUE(nothing.ok()) << nothing.error().ToString();
  // A stop with nothing to end still writes both records and succeeds, which makes it repeatable.
  EXPECT_EQ((std::vector<std::string>{"stopping/0", "stopped/0"}), Take());
  EXPECT_NE(std::string::npos,
            ServiceLog().find("[INFO] [service] [service.stop] [success] [-] sing-box 服务已停止"));
  EXPECT_EQ(1, recoveries);

  Scenario(R"({"secret":"s3cret"})");
  Launch();
  recoveries = 0;
  testutil::WriteFile(opts.StateFile, "{not json");
  // The context is cancelled before the stop begins, so the later expectations show that ending
  // the core does not depend on it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto unreadable = ManageService(ctx, "stop", opts);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(0u, unreadable.error().ToString().find("停止 sing-box 已完成，但服务状态写入失败: "))
      << unreadable.error().ToString();
  // The pid in "stopping" comes from the process lookup, as the damaged file could not supply one.
  // The "stopped" write replaces that file with a readable one, yet the action still reports the
  // failure.
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "stopped/0"}), Take());
  EXPECT_EQ(0, CorePid()) << "found by its executable alone";
  EXPECT_EQ("stopped", State().State);
  EXPECT_NE(std::string::npos,
            ServiceLog().find("[ERROR] [service] [service.stop] [failed] [service.state_write] "
                              "核心已退出，但无法确认服务状态已保存: "));
  EXPECT_EQ(0, recoveries) << "a stop that failed runs no recovery";

  // A clean stop in a cancelled command still runs the recovery, with a
  // context of its own; the status read after it reports the cancellation.
  Launch();
  recoveries = 0;
  // Uses the context cancelled above. This time the state file is intact, so the stop itself
  // succeeds and the recovery is due.
  auto cancelled = ManageService(ctx, "stop", opts);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ("context canceled", cancelled.error().ToString());
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "stopped/0"}), Take());
  EXPECT_EQ(1, recoveries);
  EXPECT_TRUE(recovery_ctx_alive);

  Scenario(R"({"secret":"s3cret","run":{"sigterm":"ignore"}})");
  Launch();
  recoveries = 0;
  int marked = 0;
  // Stands for a configuration transaction left unfinished: the stop gets back a callback, which
  // it has to invoke when the core could not be ended cleanly.
  serviceOperations().mark_config_apply_stopped = [&](const Options&) {
    ServiceOperations::StoppedApply apply;
    apply.mark_cleanup_failed = [&] {
      ++marked;
      return base::Error();
    };
    return apply;
  };
  auto forced = ManageService(base::Context::Background(), "stop", opts);
  ASSERT_FALSE(forced.ok());
  // The error keeps the forced kill recognisable as its cause, while the failure code groups it
  // with the other failed stops.
  EXPECT_TRUE(forced.error().Is(ErrCoreForceKilled())) << forced.error().ToString();
  EXPECT_EQ("service.stop_failed", lifecycleFailureCode(forced.error()));
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "failed/pid"}), Take());
  EXPECT_EQ(0u, State().Error.find("sing-box 进程停止失败: ")) << State().Error;
  EXPECT_EQ(1, marked);
  EXPECT_EQ(0, recoveries);
  EXPECT_EQ(0, CorePid()) << "killed";
}

// A start whose volatile directory has no room for its first record
// launches the core all the same, with every later record (the service
// states, the Wi-Fi state) as best effort, and names each one it could not
// write. Any other failure of the first record refuses the start.
TEST_F(LifecycleTest, AStartWithoutRoomForItsRecordsLeavesTheCoreServing) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  // Wi-Fi handling is switched on so that the start also tries to write the Wi-Fi state, one of
  // the records that may fail without failing the launch.
  testutil::WriteFile(opts.ModuleConfig,
                      R"({"wifi":{"enabled":true,"mode":"blacklist","whitelist":[],)"
                      R"("blacklist":[],"proxy_on_non_wifi":true}})");
  // A fixed answer keeps the test independent of the machine's real network.
  opts.NetworkStateReader = [](const base::Context&) -> base::Result<worker::NetworkState> {
    return worker::NetworkState{.NetworkType = "not_wifi"};
  };
  // A plain file takes the place of the Wi-Fi state's parent directory, so creating that directory
  // fails with "not a directory".
  testutil::WriteFile(dir.Join("blocked"), "");
  opts.WiFiStateFile = dir.Join("blocked/wifi_state");
  // ENOSPC on the first record is what separates the two rows; the same refusal with another error
  // ends the start at "preparing".
  const base::Error no_room = base::OsError("write", opts.StateFile, ENOSPC);
  struct Case {
    const char* name;
    base::Error refusal;
    bool serving;
    std::vector<std::string> writes;
    std::string error;
  };
  // The failures are joined by line breaks in the order in which they happened, so the Wi-Fi state
  // appears between "starting" and "ready".
  const std::string unwritten = "启动 sing-box 已完成，但服务状态写入失败: ";
  const Case cases[] = {
      {"no room",
       no_room,
       true,
       {"preparing/refused", "starting/refused", "ready/refused"},
       unwritten + "写入 sing-box preparing 状态失败: " + no_room.ToString() +
           "\n写入 sing-box starting 状态失败: " + no_room.ToString() +
           "\nWiFi 状态记录写入失败: mkdir " + dir.Join("blocked") +
           ": not a directory\n写入 sing-box ready 状态失败: " + no_room.ToString()},
      {"another failure", base::Error::New("read-only"), false, {"preparing/refused"}, "read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike RefuseWrite, this refuses all states and stores nothing, so the file stays as it was
    // before the start.
    serviceOperations().write_state = [&](const std::string&, std::string_view s, int64_t, int64_t,
                                          int64_t, std::string_view,
                                          const std::vector<ServiceIdentity>&) {
      writes.push_back(std::string(s) + "/refused");
      return c.refusal;
    };
    auto started = ManageService(base::Context::Background(), "start", opts);
    // The action fails even in the row where the core serves: the caller learns of the lost
    // records, and the lookup below tells the two rows apart.
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(c.error, started.error().ToString());
    EXPECT_EQ(c.writes, Take());
    const pid_t serving = CorePid();
    EXPECT_EQ(c.serving, serving > 0);
    // Holds for both rows: with no file yet the state reads as "stopped", and the second row finds
    // the record left by the stop that ended the first.
    EXPECT_EQ("stopped", State().State) << "nothing was recorded";

    // The default writer is needed for the stop, which could not save its own records otherwise.
    serviceOperations().write_state = ServiceOperations::Defaults().write_state;
    ASSERT_TRUE(StopService(opts).ok());
    EXPECT_EQ(0, CorePid());
  }
  EXPECT_NE(std::string::npos,
            ServiceLog().find("[WARN] [service] [service.state] [degraded] [service.state_write] "
                              "sing-box 已启动，但服务状态写入失败: 写入 sing-box preparing"))
      << ServiceLog();
}

// The worker is made sure of after a start, a restart and a toggle that
// starts, never after a stop or reload, and its failure fails nothing.
TEST_F(LifecycleTest, AFailingWorkerStartFailsNoAction) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  int calls = 0;
  // Returns an error on every call, so any action that passed it on would fail the loop below.
  serviceOperations().ensure_worker = [&](const base::Context&, const Options&) {
    ++calls;
    return base::Error::New("worker refused");
  };
  // The steps form a chain and cannot be reordered: the first toggle stops because the restart
  // left "ready", the second starts because the first left "stopped", and the reload needs the
  // core of the step before it.
  struct Step {
    const char* action;
    const char* resolved;
    int calls;
  } steps[] = {{"start", "start", 1}, {"reload", "reload", 0}, {"restart", "restart", 1},
               {"toggle", "stop", 0}, {"toggle", "start", 1},  {"stop", "stop", 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    calls = 0;
    std::this_thread::sleep_for(5ms);  // a reload's renewed start time must differ
    auto r = ManageService(base::Context::Background(), step.action, opts);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(step.resolved, r.value().Action);
    EXPECT_EQ(step.calls, calls);
  }
  EXPECT_NE(
      std::string::npos,
      ServiceLog().find(
          "[WARN] [service] [worker.start] [failed] [-] 后台 Worker 启动失败: worker refused"));
}

// The start's telemetry record: the stage a launch reached, or nothing.
TEST_F(LifecycleTest, TelemetryRecordsTheStageALaunchReached) {
  if (!Isolated()) return;
  // Collects the starts as "stage/ok" or "stage/failed". The other overrides satisfy the interface
  // and do nothing.
  struct FakeReporter : TelemetryReporter {
    base::Result<bool> RecordActive(std::chrono::system_clock::time_point) override {
      return false;
    }
    void Notify() override {}
    base::Error RecordStart(std::chrono::system_clock::time_point,
                            std::chrono::nanoseconds duration, std::string_view stage,
                            bool success) override {
      EXPECT_GE(duration.count(), 0);
      starts.push_back(std::string(stage) + (success ? "/ok" : "/failed"));
      // The returned error must not reach the result of the start; the "ready" row succeeds in
      // spite of it.
      return base::Error::New("a failing record changes nothing");
    }
    void Run(const base::Context&, const std::function<bool()>&,
             const std::function<void()>&) override {}
    std::vector<std::string> starts;
  };
  auto reporter = std::make_shared<FakeReporter>();
  opts.Telemetry = reporter;
  // Once cancelled this context stays cancelled, so the row that uses it stands last in the table.
  base::WithCancelResult ending = base::WithCancel(base::Context::Background());
  const base::Context& ended = ending.ctx;

  // kPrepared enters at the launch sequence and skips the configuration check. The check runs the
  // same executable, so with the execute bits removed a full start would end there and not reach
  // the "launch" stage.
  enum class Run { kStart, kPrepared, kEndsWhileReady };
  // An empty list means that no record is made, either because the start ended before the process
  // launch or because its context was over by the end.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Run run;
    std::vector<std::string> recorded;
    bool succeeds;
  } cases[] = {
      {"ready", [] {}, Run::kStart, {"state/ok"}, true},
      {"process not started",
       [&] { ::chmod(opts.SingBoxPath.c_str(), 0644); },
       Run::kPrepared,
       {"launch/failed"},
       false},
      {"control group refused",
       [] { RefuseControlGroup(); },
       Run::kStart,
       {"cgroup/failed"},
       false},
      {"starting not recorded",
       [&] { RefuseWrite("starting"); },
       Run::kStart,
       {"state/failed"},
       false},
      {"readiness failed",
       [&] { Scenario(R"({"secret":"s3cret","run":{"fatal":"start service: boom"}})"); },
       Run::kStart,
       {"ready/failed"},
       false},
      {"mode sync failed",
       [] {
         serviceOperations().sync_configured_mode =
             [](const base::Context&, const Options&) -> base::Result<NetworkEvaluation> {
           return base::Error::New("clash mode refused");
         };
       },
       Run::kStart,
       {"mode/failed"},
       false},
      {"ready not recorded", [&] { RefuseWrite("ready"); }, Run::kStart, {"state/failed"}, false},
      {"core log not opened",
       [&] { std::filesystem::create_directories(coreLogPath(opts)); },
       Run::kStart,
       {},
       false},
      {"check refused",
       [&] { Scenario(R"({"secret":"s3cret","check":{"fatal":"decode config: bad"}})"); },
       Run::kStart,
       {},
       false},
      {"context ended by the launch's end",
       [&] {
         // Cancels the start's context in the last step but one, then does the real work with a
         // fresh one. Passing the cancelled context on would fail the sync, and the row could no
         // longer show a successful start that goes unrecorded.
         serviceOperations().sync_configured_mode = [&](const base::Context&, const Options& o) {
           ending.cancel();
           return ServiceOperations::Defaults().sync_configured_mode(base::Context::Background(),
                                                                     o);
         };
       },
       Run::kEndsWhileReady,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(R"({"secret":"s3cret"})");
    c.arrange();
    base::Error err;
    if (c.run == Run::kPrepared) {
      // Done by hand here because startPreparedService takes a configuration that has already been
      // built.
      auto prepared = Prepare(base::Context::Background(), opts);
      ASSERT_TRUE(prepared.ok()) << prepared.error().ToString();
      err = startPreparedService(base::Context::Background(), prepared.value(), opts);
    } else {
      // StartService expects its caller to hold this lock, which ManageService would otherwise
      // take.
      auto lock = acquireLifecycleLock(opts.StateFile);
      ASSERT_TRUE(lock.ok());
      err = StartService(c.run == Run::kEndsWhileReady ? ended : base::Context::Background(), opts);
    }
    EXPECT_EQ(c.succeeds, err.ok()) << err.ToString();
    // Taking the list also empties it, so a row cannot inherit the record of the one before.
    EXPECT_EQ(c.recorded, std::exchange(reporter->starts, {}));

    (void)StopService(opts);
    ::chmod(opts.SingBoxPath.c_str(), 0755);
    std::filesystem::remove_all(coreLogPath(opts));
    AllowControlGroup();
    // Sets the default writer and not the fixture's recorder; from the second row on this test
    // gathers no state writes, and it compares none.
    serviceOperations().write_state = ServiceOperations::Defaults().write_state;
    serviceOperations().sync_configured_mode = ServiceOperations::Defaults().sync_configured_mode;
  }

  // An adoption records nothing.
  Launch();
  // Launch has just recorded its own start, which must not be mistaken for a record of the
  // adoption.
  reporter->starts.clear();
  ASSERT_TRUE(ManageService(base::Context::Background(), "start", opts).ok());
  EXPECT_TRUE(reporter->starts.empty());
}

// Two processes: the second service action fails at once, writes nothing,
// and leaves the first one to finish.
TEST_F(LifecycleTest, ASecondActionInAnotherProcessFailsAtOnce) {
  if (!Isolated()) return;
  // The delay keeps the first start in "starting" for about 1.5 s, long enough to try the other
  // actions and still within the three-second ready limit.
  Scenario(R"({"secret":"s3cret","run":{"listen_delay_ms":1500}})");
  // After the fork the two processes have separate copies of the list of writes and share the
  // state file and the lock. The parent's list therefore shows its own actions alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must leave by _exit, or it would go on through the rest of the test and run
    // TearDown, stopping the core the parent is watching.
    auto started = ManageService(base::Context::Background(), "start", opts);
    ::_exit(started.ok() ? 0 : 1);
  }
  // The child's start is under way once it has recorded "starting".
  for (int i = 0; i < 1000 && State().State != "starting"; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for at most 1000 times 10 ms, about ten seconds, so a start that never
  // gets there fails here instead of hanging.
  ASSERT_EQ("starting", State().State);
  Take();
  // Even "check", which writes no state, needs the lock and is refused like the rest.
  for (const char* action : {"stop", "start", "toggle", "reload", "check"}) {
    SCOPED_TRACE(action);
    auto second = ManageService(base::Context::Background(), action, opts);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ("已有服务操作正在执行", second.error().ToString());
  }
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ("starting", State().State) << "the first action is still running";
  int status = 0;
  // Waits for the child to finish its start, so that the final state is read after its last write.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("ready", State().State);
}

// Toggle goes by the recorded state alone; restart is the stop's sequence,
// then the start's.
TEST_F(LifecycleTest, ToggleFromEachRecordedStateAndRestart) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret"})");
  // The states are recorded with pid 0 and no core runs, so the outcome can come from the recorded
  // name alone. That is why "ready" resolves to a stop that finds nothing and writes "stopping/0".
  struct Case {
    const char* recorded;  // nullptr: no state file
    const char* resolved;  // nullptr: refused
    std::vector<std::string> writes;
  } cases[] = {
      {nullptr, "start", {"preparing/0", "starting/pid", "ready/pid"}},
      {"stopped", "start", {"preparing/0", "starting/pid", "ready/pid"}},
      {"failed", "start", {"preparing/0", "starting/pid", "ready/pid"}},
      {"ready", "stop", {"stopping/0", "stopped/0"}},  // the core is gone: nothing to end
      {"preparing", nullptr, {}},
      {"starting", nullptr, {}},
      {"stopping", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded ? c.recorded : "no state file");
    std::filesystem::remove(opts.StateFile);
    if (c.recorded) {
      ASSERT_TRUE(WriteServiceState(opts.StateFile, c.recorded, 0, 0, 0, "").ok());
    }
    auto toggled = ManageService(base::Context::Background(), "toggle", opts);
    if (c.resolved == nullptr) {
      ASSERT_FALSE(toggled.ok());
      // Building the string needs a recorded name, so a refused row must not leave it null.
      EXPECT_EQ("服务正在切换 (" + std::string(c.recorded) + ")", toggled.error().ToString());
    } else {
      ASSERT_TRUE(toggled.ok()) << toggled.error().ToString();
      EXPECT_EQ(c.resolved, toggled.value().Action);
    }
    EXPECT_EQ(c.writes, Take());
    (void)StopService(opts);
    // Drops the writes of the clean-up stop, which would otherwise be counted for the next row.
    Take();
  }

  Launch();
  const pid_t first = State().PID;
  auto restarted = ManageService(base::Context::Background(), "restart", opts);
  ASSERT_TRUE(restarted.ok()) << restarted.error().ToString();
  EXPECT_EQ("restart", restarted.value().Action);
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "stopped/0", "preparing/0", "starting/pid",
                                      "ready/pid"}),
            Take());
  // A restart launches a new process, unlike a reload, which keeps the pid.
  EXPECT_NE(first, State().PID);

  // A restart whose stop fails starts nothing
  // (the stand-in reads its scenario again on each signal).
  Scenario(R"({"secret":"s3cret","run":{"sigterm":"ignore"}})");
  auto unstopped = ManageService(base::Context::Background(), "restart", opts);
  ASSERT_FALSE(unstopped.ok());
  // The list ends with the stop's failure; a "preparing/0" after it would mean that the start had
  // run regardless.
  EXPECT_EQ((std::vector<std::string>{"stopping/pid", "failed/pid"}), Take());
}

}  // namespace
}  // namespace module
