#include "internal/module/core/core_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/text.h"
#include "internal/logfile/logfile.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/core_failure.h"
#include "internal/module/options/errors.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scratch module with the stand-in core installed; the life cycle's
// operations are put back afterwards.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    // Scenarios that should authenticate repeat this value as their "secret"; one that names
    // another secret makes the control API answer 401.
    opts.ServiceSecret = "s3cret";
    config = paths::SingBoxConfig(opts.SingBoxDir);
    testutil::WriteFile(config, "{}");
    ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
  }
  // Tests shorten the stop grace and install lambdas that capture the fixture. Without this reset
  // a later test would inherit them, and such a lambda would then point at a destroyed object.
  void TearDown() override { serviceOperations() = ServiceOperations::Defaults(); }

  // An ASSERT in a helper returns from the helper alone, so a failed write marks the test as
  // failed but the caller still runs on.
  void Scenario(const std::string& json) {
    ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, json).ok());
  }
  std::string CoreLog() const { return paths::Join(opts.LogDir, "sing-box.log"); }
  std::string ServiceLog() const {
    return testutil::ReadFile(paths::Join(opts.LogDir, "service.log"));
  }
  // Starts the stand-in as the service does, inside the test's network.
  std::unique_ptr<fakecore::RunningCore> Start() {
    // The core's log lies in this directory, which has to exist before the log can be opened
    // there.
    std::filesystem::create_directories(opts.LogDir);
    return std::make_unique<fakecore::RunningCore>(opts.SingBoxPath, config, CoreLog());
  }
  // Enters the private network and mount namespaces; false outside them.
  bool Isolated() {
    if (!testutil::InPrivateNetwork()) return false;
    // A failure here is recorded as an unexpected message but does not stop the test: the function
    // still returns true.
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    return true;
  }

  testutil::TempDir dir;
  Options opts;
  std::string config;
};

TEST_F(CoreTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string code;  // "" for success
    std::string text;
  } cases[] = {
      {"valid", "{}", "", ""},
      {"fatal line", R"({"check":{"fatal":"decode config: bad outbound"}})",
       "service.config_invalid", "sing-box 配置检查失败: decode config: bad outbound"},
      {"panic on standard error", R"({"check":{"panic":"runtime error: index out of range"}})",
       "service.config_invalid", "sing-box 配置检查失败: panic: runtime error: index out of range"},
      // The first 16 KiB hold only noise: the verdict falls back to the exit.
      {"fatal line after 20 KiB", R"({"check":{"noise_kib":20,"fatal":"late"}})",
       "service.config_invalid", "sing-box 配置检查失败: exit status 1"},
      {"bare exit status", R"({"check":{"exit":3}})", "service.config_invalid",
       "sing-box 配置检查失败: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(c.scenario);
    base::Error e = checkPreparedConfiguration(base::Context::Background(), config, opts);
    EXPECT_EQ(c.code, lifecycleFailureCode(e));
    EXPECT_EQ(c.text, e.ToString());
    if (!c.code.empty()) {
      // The text shows the fatal or panic line when one was found, yet the exit status stays
      // reachable in the error chain.
      EXPECT_TRUE(e.Is(base::kCodeExitStatus));
    }
  }
  // The cases differ in scenario but not in command line, so looking at the first recorded launch
  // is enough. The whole argument list is matched, which also fixes its order.
  std::vector<std::string> starts = fakecore::RecordEvents(opts.SingBoxPath, "start");
  ASSERT_FALSE(starts.empty());
  EXPECT_NE(std::string::npos,
            starts[0].find(R"("args":[")" + opts.SingBoxPath +
                           R"(","check","--disable-color","-c",")" + config + "\"]"));
  EXPECT_NE(std::string::npos, starts[0].find(R"("cwd":")" + opts.SingBoxDir + "\""));
}

TEST_F(CoreTest, CheckCutByTheContext) {
  Scenario(R"({"check":{"sleep_ms":60000}})");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = Clock::now();
  base::Error e = checkPreparedConfiguration(ctx, config, opts);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ("service.config_check_cancelled", lifecycleFailureCode(e));
  EXPECT_EQ("sing-box 配置检查失败: context deadline exceeded", e.ToString());
  EXPECT_TRUE(e.Is(base::kCodeDeadlineExceeded));

  // Failing to launch at all is filed under the same code as a rejected configuration, and the
  // text carries the system's reason. The context here never ends, so cancellation plays no part.
  opts.SingBoxPath = dir.Join("missing/sing-box");
  e = checkPreparedConfiguration(base::Context::Background(), config, opts);
  EXPECT_EQ("service.config_invalid", lifecycleFailureCode(e));
  EXPECT_EQ("sing-box 配置检查失败: fork/exec " + opts.SingBoxPath + ": no such file or directory",
            e.ToString());
}

TEST(ServiceProcessAliveTest, States) {
  EXPECT_TRUE(serviceProcessAlive(::getpid()));
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so a bare
  // signal probe could report both as alive. They must be refused as process ids.
  EXPECT_FALSE(serviceProcessAlive(0));
  EXPECT_FALSE(serviceProcessAlive(-1));
  // 1073741823 lies above the largest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(serviceProcessAlive(0x3fffffff));
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (child == 0) ::_exit(0);
  // Unreaped, the child stays a zombie: gone for the life cycle.
  bool alive = true;
  // The child may not have exited yet when first looked at, so it gets up to 400 tries of 5 ms,
  // about 2 s.
  for (int i = 0; i < 400 && alive; ++i) {
    alive = serviceProcessAlive(child);
    if (alive) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(alive);
  // The entry still being there shows that the answer came from the process's state and not from
  // its absence. This has to come before waitpid, which removes the entry.
  EXPECT_TRUE(testutil::Exists("/proc/" + std::to_string(child)));
  ::waitpid(child, nullptr, 0);
}

TEST(MoveProcessToRootCgroupTest, ControlFile) {
  testutil::TempDir dir;
  // A missing control file counts as success, and neither the file nor its directory is created.
  EXPECT_TRUE(moveProcessToRootCgroup(123, dir.Join("absent/cgroup.procs")).ok());
  EXPECT_FALSE(testutil::Exists(dir.Join("absent")));
  testutil::WriteFile(dir.Join("cgroup.procs"), "");
  EXPECT_TRUE(moveProcessToRootCgroup(123, dir.Join("cgroup.procs")).ok());
  EXPECT_EQ("123\n", testutil::ReadFile(dir.Join("cgroup.procs")));
  EXPECT_EQ("无效的 sing-box PID: 0",
            moveProcessToRootCgroup(0, dir.Join("cgroup.procs")).ToString());
  // Opening a directory for writing fails, which exercises the open error without depending on
  // file permissions.
  EXPECT_EQ("打开 root cgroup 控制文件失败: open " + dir.path() + ": is a directory",
            moveProcessToRootCgroup(1, dir.path()).ToString());
}

TEST_F(CoreTest, ReadinessAgainstTheStandIn) {
  if (!Isolated()) return;
  const int64_t started = 1700000000123;
  struct Case {
    const char* name;
    std::string scenario;
    // The start time reported by the instance before a reload, 0 for a first start. A core that
    // still reports this value is not ready: 1 differs from 1700000000123 and passes, while an
    // equal value runs into the timeout.
    int64_t previous;
    std::string code;  // "" when ready
    std::string text;
    // Cases that can only run out of time use the short default; those that should become ready
    // get 10 s of slack, so a slow machine does not fail them.
    std::chrono::nanoseconds timeout = 1s;
  } cases[] = {
      {"refused, then ready",
       R"({"secret":"s3cret","run":{"listen_delay_ms":500,"started_at":1700000000123}})", 0, "", "",
       10s},
      {"a new instance after a reload", R"({"secret":"s3cret","run":{"started_at":1700000000123}})",
       1, "", "", 10s},
      {"401 throughout", R"({"secret":"other","run":{"started_at":1700000000123}})", 0,
       "service.api_auth", "等待内核就绪超时，最后一次探测：控制接口返回 HTTP 401（认证失败）"},
      {"unchanged instance", R"({"secret":"s3cret","run":{"started_at":1700000000123}})", started,
       "service.instance_unchanged",
       "等待内核就绪超时，最后一次探测：控制接口仍报告重载前的内核实例"},
      {"never listens", R"({"run":{"listen_delay_ms":60000}})", 0, "service.api_refused",
       "等待内核就绪超时，最后一次探测：控制接口拒绝连接"},
      {"dies with a fatal line",
       R"({"run":{"listen_delay_ms":300,"fatal":"start service: bad config"}})", 0,
       "service.core_exit", "sing-box 进程在就绪前退出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(c.scenario);
    // The cases share one log file, so the checkpoint must be taken before the launch. Taken
    // later, it could miss the core's last words; left out, lines of an earlier case could be read
    // as this one's.
    coreLogCheckpoint cp = checkpointCoreLog(CoreLog());
    auto core = Start();
    ASSERT_TRUE(core->error().ok());
    auto begin = Clock::now();
    auto ready =
        waitForServiceReady(base::Context::Background(), core->pid(), c.timeout, c.previous, opts);
    auto took = Clock::now() - begin;
    if (c.code.empty()) {
      ASSERT_TRUE(ready.ok()) << ready.error().ToString();
      // Success yields the start time that the core reported, in milliseconds.
      EXPECT_EQ(started, *ready);
    } else {
      ASSERT_FALSE(ready.ok());
      EXPECT_EQ(c.code, lifecycleFailureCode(ready.error()));
      EXPECT_EQ(c.text, ready.error().ToString());
      EXPECT_LT(took, 8s);
    }
    if (c.code == "service.core_exit") {
      // The start reads the core's last words after its checkpoint.
      base::Error f = cp.failure(CoreLog(), ready.error());
      // The fatal line found in the log replaces the general exit code with a more exact one and
      // is put in front of the readiness text.
      EXPECT_EQ("service.core_fatal", lifecycleFailureCode(f));
      EXPECT_EQ("start service: bad config；sing-box 进程在就绪前退出", f.ToString());
    }
  }
}

// The 30 s limit is far away in each part, so what ends the wait is the caller or the missing
// process. An explicit cancel and an expired deadline give different codes: service.cancelled and
// service.api_timeout.
TEST_F(CoreTest, ReadinessEndsWithTheCaller) {
  if (!Isolated()) return;
  Scenario(R"({"run":{"listen_delay_ms":60000}})");
  auto core = Start();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto ready = waitForServiceReady(ctx, core->pid(), 30s, 0, opts);
    // Joined before the assertions: an ASSERT that returned with the thread still joinable would
    // end the whole test program.
    canceller.join();
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ("service.cancelled", lifecycleFailureCode(ready.error()));
    EXPECT_EQ("已取消就绪检查", ready.error().ToString());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto ready = waitForServiceReady(ctx, core->pid(), 30s, 0, opts);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ("service.api_timeout", lifecycleFailureCode(ready.error()));

  core->Stop();
  ready = waitForServiceReady(base::Context::Background(), 0x3fffffff, 30s, 0, opts);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ("sing-box 进程在就绪前退出", ready.error().ToString());
  EXPECT_EQ(0u, ready.error().Causes().size()) << "gone before the first probe: no cause";
}

// Another program that answers on the control API's address is not the
// launched core, however well it answers; the sockets tell them apart.
TEST_F(CoreTest, ReadinessCountsOnlyTheCoresOwnListener) {
  if (!Isolated()) return;
  const std::string other = dir.Join("other/sing-box");
  ASSERT_TRUE(fakecore::Install(other).ok());
  ASSERT_TRUE(
      fakecore::WriteScenario(other, R"({"secret":"s3cret","run":{"started_at":1600000000123}})")
          .ok());
  fakecore::RunningCore squatter(other, config, dir.Join("other.log"));
  // The other program must hold the address before the core is launched, or the first probe could
  // be refused instead of answered.
  ASSERT_TRUE(squatter.WaitListening());

  // The core listens on another address and not before 500 ms. An answer within 400 ms therefore
  // cannot have waited for the core's own listener.
  Scenario(R"({"secret":"s3cret","listen":"::1:9092","run":{"listen_delay_ms":500}})");
  auto core = Start();
  ASSERT_TRUE(core->error().ok());
  auto begin = Clock::now();
  auto ready = waitForServiceReady(base::Context::Background(), core->pid(), 10s, 0, opts);
  ASSERT_FALSE(ready.ok()) << "ready with " << *ready;
  EXPECT_LT(Clock::now() - begin, 400ms) << "decided at the first answer";
  EXPECT_EQ("service.address_in_use", lifecycleFailureCode(ready.error()));
  EXPECT_EQ("控制接口地址 127.0.0.1:9090 已被其他进程占用", ready.error().ToString());
  // The IPv6 rows below need the core's socket to be open.
  ASSERT_TRUE(core->WaitListening());

  struct Case {
    const char* name;
    pid_t pid;
    std::string host, port;
    // The expected answer. A literal address has to match along with the port, while for a host
    // name the port alone decides, as the localhost row shows.
    bool owned;
  } cases[] = {
      {"the address itself", squatter.pid(), "127.0.0.1", "9090", true},
      {"a host name: the port tells", squatter.pid(), "localhost", "9090", true},
      {"another address on the port", squatter.pid(), "127.0.0.2", "9090", false},
      {"another port", squatter.pid(), "127.0.0.1", "9091", false},
      {"another process", core->pid(), "127.0.0.1", "9090", false},
      {"an IPv6 listener", core->pid(), "::1", "9092", true},
      {"another IPv6 address", core->pid(), "::2", "9092", false},
      {"IPv4 is not IPv6", core->pid(), "127.0.0.1", "9092", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = serviceListenerOwnedBy(c.pid, c.host, c.port);
    ASSERT_TRUE(owned.ok()) << owned.error().ToString();
    EXPECT_EQ(c.owned, *owned);
  }
  // A process that is gone gives an error and not a plain "not owned", so a caller can tell the
  // two apart. 0x3fffffff appears in decimal in the path.
  auto gone = serviceListenerOwnedBy(0x3fffffff, "127.0.0.1", "9090");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ("open /proc/1073741823/net/tcp: no such file or directory", gone.error().ToString());
}

TEST_F(CoreTest, Termination) {
  if (!Isolated()) return;
  // This is the least time a core that ignores SIGTERM survives, and the lower bound checked below
  // relies on the same 300 ms.
  serviceOperations().stop_grace = 300ms;

  Scenario(R"({"run":{"started_at":1}})");
  auto core = Start();
  ASSERT_TRUE(core->WaitListening());
  base::Error e = terminateService(core->pid(), opts);
  EXPECT_TRUE(e.ok()) << e.ToString();
  EXPECT_FALSE(serviceProcessAlive(core->pid()));
  EXPECT_EQ(1u, fakecore::RecordEvents(opts.SingBoxPath, "signal").size());
  // In core = Start() the new runner is built before the old one is destroyed, so the old run is
  // stopped by hand first.
  core->Stop();

  // A core that ignores SIGTERM is killed, and the kill is reported.
  std::filesystem::remove(fakecore::RecordPath(opts.SingBoxPath));
  Scenario(R"({"run":{"sigterm":"ignore"}})");
  core = Start();
  ASSERT_TRUE(core->WaitListening());
  auto begin = Clock::now();
  e = terminateService(core->pid(), opts);
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_TRUE(e.Is(ErrCoreForceKilled())) << e.ToString();
  EXPECT_EQ(ErrCoreForceKilled().ToString(), e.ToString())
      << "it vanished at once, so nothing is joined";
  EXPECT_FALSE(serviceProcessAlive(core->pid()));
  EXPECT_NE(std::string::npos, ServiceLog().find("[WARN] [service] [service.stop] [forced] [-] "
                                                 "sing-box 未在限定时间内退出，改用 SIGKILL"));
  core->Stop();

  // A zombie counts as gone: no signal is sent.
  std::filesystem::remove(fakecore::RecordPath(opts.SingBoxPath));
  Scenario(R"({"run":{"fatal":"x"}})");
  core = Start();
  // Waits up to about 2 s for the core to die by itself, so that terminateService meets a process
  // that has already ended.
  for (int i = 0; i < 400 && serviceProcessAlive(core->pid()); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(terminateService(core->pid(), opts).ok());
  EXPECT_TRUE(fakecore::RecordEvents(opts.SingBoxPath, "signal").empty());
  EXPECT_TRUE(terminateService(0, opts).ok());

  // The test's own process is certain to outlive the wait, which forces the timeout. It also shows
  // that waiting alone sends no fatal signal.
  EXPECT_EQ("sing-box 未在限定时间内退出: " + std::to_string(::getpid()),
            waitServiceExit(::getpid(), 150ms).ToString());
}

TEST_F(CoreTest, StartedAtProbeFailures) {
  // The path is refused as an address error and not as a failed connection, so this test needs no
  // private network.
  opts.ServiceAddress = "http://127.0.0.1:1/path";
  auto r = serviceStartedAtMillis(base::Context::Background(), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("Service API address must not contain a path", r.error().ToString());
}

// The secret matches and the core answers, so the refusal comes from the value alone: a negative
// start time counts as no active instance.
TEST_F(CoreTest, StartedAtProbeRefusesNegativeTimes) {
  if (!Isolated()) return;
  Scenario(R"({"secret":"s3cret","run":{"started_at":-5}})");
  auto core = Start();
  ASSERT_TRUE(core->WaitListening());
  auto r = serviceStartedAtMillis(base::Context::Background(), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(serviceapi::ErrNoActiveInstance())) << r.error().ToString();
}

// The recording of a failed start, through the replaceable operations.
class FailStartTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // 4242 is a made-up pid. Recording the call instead of signalling keeps the tests from
    // touching an unrelated process that happens to have that number.
    serviceOperations().terminate = [this](pid_t pid, const Options&) {
      terminated.push_back(pid);
      return terminate_result;
    };
    testutil::WriteFile(paths::RuntimeConfig(opts.RuntimeDir), "{}");
    // A start in progress is already on disk, so each test can tell whether its failure replaced,
    // removed or left that state.
    ASSERT_TRUE(WriteServiceState(opts.StateFile, "starting", 4242, 1700000000, 0, "").ok());
  }
  std::vector<pid_t> terminated;
  // Success by default; a test sets it to make the termination step report a problem.
  base::Error terminate_result;
};

TEST_F(FailStartTest, RecordsFailedWithTheInnerCode) {
  base::Error cause = readyFailure(base::Error::WithRecord(
      serviceapi::HTTPError{401, ""}, "serviceapi.http", "Service API HTTP 401: "));
  // The code passed in is only a fallback. The cause already carries service.api_auth, which wins
  // over service.ready_failed, and the step text is put in front of the cause.
  base::Error e =
      failServiceStart(4242, 1700000000, "service.ready_failed", "等待就绪", cause, opts);
  EXPECT_EQ("service.api_auth", lifecycleFailureCode(e));
  EXPECT_EQ("等待就绪: 控制接口返回 HTTP 401（认证失败）", e.ToString());
  EXPECT_EQ(std::vector<pid_t>{4242}, terminated);
  EXPECT_FALSE(testutil::Exists(paths::RuntimeConfig(opts.RuntimeDir)));
  auto st = ReadServiceState(opts.StateFile);
  EXPECT_EQ("failed", st.state.State);
  // The failed state keeps the pid and start time of the attempt, while the ready time stays 0.
  EXPECT_EQ(4242, st.state.PID);
  EXPECT_EQ(1700000000, st.state.StartedAt);
  EXPECT_EQ(0, st.state.ReadyAt);
  EXPECT_EQ("等待就绪: 控制接口返回 HTTP 401（认证失败）", st.state.Error);
  std::string log = ServiceLog();
  EXPECT_NE(std::string::npos, log.find("[ERROR] [service] [service.start] [failed] "
                                        "[service.api_auth] 等待就绪: 控制接口返回 HTTP 401"));
  EXPECT_EQ(std::string::npos, log.find("service.cleanup_failed"));
}

TEST_F(FailStartTest, FailedWriteRemovesTheStateFile) {
  // SetUp has already written the "starting" state, so the file exists when the replacement write
  // fails. Removing it matters because it would otherwise go on claiming a start in progress;
  // without the file the state reads as "stopped".
  serviceOperations().write_state =
      [](const std::string&, std::string_view, int64_t, int64_t, int64_t, std::string_view,
         const std::vector<ServiceIdentity>&) { return base::Error::New("disk full"); };
  terminate_result = base::Error::Join({ErrCoreForceKilled()});
  // With an empty step text no prefix is added, and a cause without a code of its own takes the
  // fallback.
  base::Error e = failServiceStart(4242, 1700000000, "service.launch_failed", "",
                                   base::Error::New("token=abcdef123456 refused"), opts);
  EXPECT_EQ("service.launch_failed", lifecycleFailureCode(e));
  EXPECT_TRUE(e.Is(ErrCoreForceKilled()));
  // The parts are joined one per line in the order cause, termination, state write, and the
  // token's value is masked.
  EXPECT_EQ("token=*** refused\n" + ErrCoreForceKilled().ToString() + "\ndisk full", e.ToString());
  EXPECT_FALSE(testutil::Exists(opts.StateFile));
  EXPECT_EQ("stopped", ReadServiceState(opts.StateFile).state.State);
  EXPECT_NE(std::string::npos,
            ServiceLog().find("[WARN] [service] [service.start] [failed] [service.cleanup_failed] "
                              "启动失败后清理未完成: "));
}

TEST_F(FailStartTest, StateWriteAndReloadVariants) {
  // The state's name goes into the message. With pid 0 there is no process to end, so the
  // terminate operation must not be called.
  base::Error e = failServiceStateWrite(0, 0, "ready", base::Error::New("rename failed"), opts);
  EXPECT_EQ("service.state_write", lifecycleFailureCode(e));
  EXPECT_EQ("写入 sing-box ready 状态失败: rename failed", e.ToString());
  EXPECT_TRUE(terminated.empty()) << "no pid, no termination";

  // Put in place anew so that the later check really shows the reload path leaving the file alone.
  testutil::WriteFile(paths::RuntimeConfig(opts.RuntimeDir), "{}");
  e = restoreReloadState(4242, 1700000000, "service.reload_signal",
                         base::Error::New("kill: no such process"), opts);
  EXPECT_EQ("service.reload_signal", lifecycleFailureCode(e));
  EXPECT_EQ("原位重载未完成: kill: no such process", e.ToString());
  auto st = ReadServiceState(opts.StateFile);
  EXPECT_EQ("failed", st.state.State);
  // The state file records the bare cause, while the returned error adds the reload text in front
  // of it.
  EXPECT_EQ("kill: no such process", st.state.Error);
  EXPECT_TRUE(testutil::Exists(paths::RuntimeConfig(opts.RuntimeDir)))
      << "a reload leaves the core and its files";
  EXPECT_TRUE(terminated.empty());

  // Cleaning up twice must succeed, since files that are already missing are no failure.
  EXPECT_TRUE(cleanupRuntimeFiles(opts).ok());
  EXPECT_TRUE(cleanupRuntimeFiles(opts).ok()) << "already gone";
}

}  // namespace
}  // namespace module
