#include "internal/service/status.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/inbound/testdoc.h"
#include "internal/service/mode.h"
#include "internal/service/operations.h"
#include "internal/service/state.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

constexpr const char* kConfig =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},"route":{"rules":[{"clash_mode":"Global","outbound":"x"}]}})";

// A module with a core configuration and a state file, and the package's
// operations restored after each test.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(dir.Join("config/singbox/config.json"), kConfig);
    opts.ConfigPath = dir.Join("config/singbox/config.json");
    opts.StateFile = dir.Join("dev/service.json");
    opts.SingBoxPath = dir.Join("bin/sing-box");
    opts.ProgressDir = dir.Join("dev/subscriptions");
    opts.WorkerPIDFile = dir.Join("dev/worker.pid");
    opts.ServiceAddress = "127.0.0.1:" + std::to_string(testutil::FreePort());  // nothing listens
    operations().find_process = [this](const std::string&, int64_t) { return found; };
    operations().now_unix = [] { return int64_t{1700001000}; };
  }
  void TearDown() override { operations() = Operations::Defaults(); }

  void Record(const std::string& body) { testutil::WriteFile(opts.StateFile, body); }

  testutil::TempDir dir;
  ControlOptions opts;
  pid_t found = 0;
};

TEST_F(StatusTest, FreshStatusJSON) {
  Status s;
  EXPECT_EQ(
      R"({"state":"","configured_backend":"","active_backend":null,"pid":null,"started_at":0,)"
      R"("core_started_at_millis":0,"ready_at":0,"uptime_seconds":0,"error":"","outbound_mode":"unknown",)"
      R"("configured_outbound_mode":"","available_outbound_modes":[],"memory_bytes":0,"process_cpu_ticks":0,)"
      R"("system_cpu_ticks":0,"cpu_count":1,"connections_in":0,"connections_out":0,"upload_total":0,)"
      R"("download_total":0,"worker_state":"stopped","worker_pid":null})",
      json::Write(ToJSON(s)));
}

TEST_F(StatusTest, DerivedFromRecordAndProcessTable) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // nullopt: no file
    pid_t found;
    std::string state;
    std::optional<int64_t> pid;
    std::string error;
    int64_t uptime;
    std::string outbound;
  } cases[] = {
      {"nothing recorded, nothing runs", std::nullopt, 0, "stopped", std::nullopt, "", 0, "Rule"},
      {"ready but gone", R"({"state":"ready","pid":4242,"ready_at":1700000900})", 0, "failed",
       std::nullopt, "sing-box 进程已退出", 0, "unknown"},
      {"stopped but a core runs", R"({"state":"stopped"})", 5151, "starting", 5151, "", 0,
       "unknown"},
      {"ready with another pid", R"({"state":"ready","pid":4242,"ready_at":1700000900})", 5151,
       "starting", 5151, "", 0, "unknown"},
      {"preparing before launch", R"({"state":"preparing"})", 0, "preparing", std::nullopt, "", 0,
       "unknown"},
      {"preparing with a pid, gone", R"({"state":"preparing","pid":7})", 0, "failed", std::nullopt,
       "sing-box 进程已退出", 0, "unknown"},
      {"stopping, gone", R"({"state":"stopping","pid":7})", 0, "failed", std::nullopt,
       "sing-box 进程已退出", 0, "unknown"},
      {"failed keeps its error", R"({"state":"failed","pid":7,"error":"启动失败"})", 0, "failed",
       std::nullopt, "启动失败", 0, "unknown"},
      {"starting, gone, recorded error kept", R"({"state":"starting","pid":7,"error":"x"})", 0,
       "failed", std::nullopt, "x", 0, "unknown"},
      {"ready and running", R"({"state":"ready","pid":4242,"ready_at":1700000900})", 4242, "ready",
       4242, "", 100, "unknown"},
      {"ready_at in the future", R"({"state":"ready","pid":4242,"ready_at":1700002000})", 4242,
       "ready", 4242, "", 0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(opts.StateFile.c_str());
    if (c.record) Record(*c.record);
    found = c.found;
    auto st = ReadStatus(base::Context::Background(), opts);
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    EXPECT_EQ(c.state, st->State);
    EXPECT_EQ(c.pid, st->PID);
    EXPECT_EQ(c.error, st->Error);
    EXPECT_EQ(c.uptime, st->UptimeSeconds);
    EXPECT_EQ(c.outbound, st->OutboundMode);
    EXPECT_EQ("Rule", st->ConfiguredOutboundMode);
    EXPECT_EQ((std::vector<std::string>{"Rule", "Global"}), st->AvailableOutboundModes);
    // Without a confirmed instance the live identity stays empty.
    EXPECT_EQ(std::nullopt, st->ActiveBackend);
    EXPECT_EQ(0, st->CoreStartedAtMillis);
    EXPECT_GE(st->CPUCount, 1);
  }
}

TEST_F(StatusTest, FailuresOfTheSources) {
  Record(R"({"state":"nonsense"})");
  auto st = ReadStatus(base::Context::Background(), opts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("服务状态记录无效", st.error().ToString());

  Record(R"({"state":"stopped"})");
  testutil::WriteFile(opts.ConfigPath, "{");
  st = ReadStatus(base::Context::Background(), opts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("第 1 行第 2 列: JSON 内容不完整，意外结束", st.error().ToString());

  testutil::WriteFile(opts.ConfigPath, kConfig);
  opts.InboundConfig = dir.Join("config/inbound/inbound.json");
  operations().inbound_backend = [](const std::string& path) -> base::Result<std::string> {
    return base::Error::New("读取入站配置失败: " + path);
  };
  st = ReadStatus(base::Context::Background(), opts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("读取入站配置失败: " + opts.InboundConfig, st.error().ToString());

  operations().inbound_backend = [](const std::string&) -> base::Result<std::string> {
    return std::string("ebpf");
  };
  st = ReadStatus(base::Context::Background(), opts);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ("ebpf", st->ConfiguredBackend);

  // The real reader: the settings' own backend, and a missing file is the
  // read's failure.
  operations().inbound_backend = Operations::Defaults().inbound_backend;
  testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));
  st = ReadStatus(base::Context::Background(), opts);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ("tun", st->ConfiguredBackend);
  opts.InboundConfig = dir.Join("config/inbound/missing.json");
  st = ReadStatus(base::Context::Background(), opts);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is("os.not_found")) << st.error().ToString();
  opts.InboundConfig = dir.Join("config/inbound/inbound.json");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  st = ReadStatus(ctx, opts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("context canceled", st.error().ToString());
}

TEST_F(StatusTest, WorkerPart) {
  struct Case {
    const char* name;
    base::Result<WorkerState> answer;
    std::string state;
    std::optional<int64_t> pid;
  } cases[] = {
      {"running", WorkerState{"running", 77}, "running", 77},
      {"running without a pid", WorkerState{"running", 0}, "running", std::nullopt},
      {"stopped with a stale pid", WorkerState{"stopped", 77}, "stopped", std::nullopt},
      {"unreadable", base::Error::New("pid file"), "stopped", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operations().worker_status = [&](const base::Context&,
                                     const ControlOptions& o) -> base::Result<WorkerState> {
      EXPECT_EQ(opts.WorkerPIDFile, o.WorkerPIDFile);
      return c.answer;
    };
    auto st = ReadStatus(base::Context::Background(), opts);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(c.state, st->WorkerState);
    EXPECT_EQ(c.pid, st->WorkerPID);
  }
}

// Against the stand-in core on 127.0.0.1:9090 in a private network.
class LiveStatusTest : public StatusTest {
 protected:
  bool StartCore(const std::string& scenario) {
    std::string isolated = fakecore::IsolateControlGroups();
    EXPECT_EQ("", isolated);
    base::Error e = fakecore::Install(opts.SingBoxPath);
    EXPECT_TRUE(e.ok()) << e.ToString();
    e = fakecore::WriteScenario(opts.SingBoxPath, scenario);
    EXPECT_TRUE(e.ok()) << e.ToString();
    core = std::make_unique<fakecore::RunningCore>(opts.SingBoxPath, opts.ConfigPath,
                                                   dir.Join("core.log"));
    EXPECT_TRUE(core->error().ok()) << core->error().ToString();
    opts.ServiceAddress = "127.0.0.1:9090";
    opts.ServiceSecret = "s3cret";
    operations() = Operations::Defaults();
    operations().now_unix = [] { return int64_t{1700001000}; };
    return isolated.empty() && core->WaitListening();
  }
  std::unique_ptr<fakecore::RunningCore> core;
};

TEST_F(LiveStatusTest, ReadyCoreGivesLiveFigures) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore(R"({"secret":"s3cret","mode":"Global","run":{"started_at":1700000000123},)"
                        R"("status":{"memory":1048576,"connections_in":4,"connections_out":6,)"
                        R"("uplink_total":111,"downlink_total":222}})"));
  std::string pid = std::to_string(core->pid());
  struct Case {
    const char* name;
    std::string record;
    std::optional<std::string> backend;
    int64_t millis;
  } cases[] = {
      {"confirmed instance",
       R"({"state":"ready","pid":)" + pid +
           R"(,"ready_at":1700000990,"active_backend":"tun","core_started_at_millis":1700000000123})",
       "tun", 1700000000123},
      {"another instance recorded",
       R"({"state":"ready","pid":)" + pid +
           R"(,"ready_at":1700000990,"active_backend":"tun","core_started_at_millis":1700000000999})",
       std::nullopt, 0},
      {"no backend recorded",
       R"({"state":"ready","pid":)" + pid +
           R"(,"ready_at":1700000990,"core_started_at_millis":1700000000123})",
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.record);
    auto st = ReadStatus(base::Context::Background(), opts);
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    EXPECT_EQ("ready", st->State);
    EXPECT_EQ(core->pid(), st->PID);
    EXPECT_EQ(c.backend, st->ActiveBackend);
    EXPECT_EQ(c.millis, st->CoreStartedAtMillis);
    EXPECT_EQ(10, st->UptimeSeconds);
    EXPECT_EQ("Global", st->OutboundMode);
    EXPECT_EQ(1048576u, st->MemoryBytes);
    EXPECT_EQ(4, st->ConnectionsIn);
    EXPECT_EQ(6, st->ConnectionsOut);
    EXPECT_EQ(111, st->UploadTotal);
    EXPECT_EQ(222, st->DownloadTotal);
  }

  auto modes = ReadMode(base::Context::Background(), opts);
  ASSERT_TRUE(modes.ok()) << modes.error().ToString();
  EXPECT_EQ((ModeState{"Rule", "Global", {"Rule", "Global"}}), *modes);
  EXPECT_EQ(R"({"mode":"Rule","runtime_mode":"Global","available":["Rule","Global"]})",
            json::Write(ToJSON(*modes)));

  base::Error e = SetMode(base::Context::Background(), "Rule", opts);
  EXPECT_TRUE(e.ok()) << e.ToString();
  auto running = ReadRuntimeMode(base::Context::Background(), opts);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ("Rule", *running);
  // The stand-in, like the core, ignores a mode it does not declare.
  e = SetMode(base::Context::Background(), "Direct", opts);
  EXPECT_EQ("核心模式未生效: 期望 Direct，实际 Rule", e.ToString());
  EXPECT_TRUE(CloseAllConnections(base::Context::Background(), opts).ok());

  opts.ServiceSecret = "wrong";
  Record(cases[0].record);
  auto st = ReadStatus(base::Context::Background(), opts);
  ASSERT_TRUE(st.ok())
      << "an API that refuses the secret leaves the live figures at their defaults";
  EXPECT_EQ("ready", st->State);
  EXPECT_EQ("unknown", st->OutboundMode);
  EXPECT_EQ(std::nullopt, st->ActiveBackend);
  EXPECT_EQ(0u, st->MemoryBytes);
}

TEST_F(LiveStatusTest, SilentCoreAPIIsBounded) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore(R"({"secret":"s3cret","run":{"started_at":1700000000123},"api":{)"
                        R"("GetStartedAt":{"hang":true},"GetClashModeStatus":{"hang":true},)"
                        R"("SubscribeStatus":{"hang":true}}})"));
  Record(
      R"({"state":"ready","pid":)" + std::to_string(core->pid()) +
      R"(,"ready_at":1700000990,"active_backend":"tun","core_started_at_millis":1700000000123})");
  opts.RequestTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto st = ReadStatus(base::Context::Background(), opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ("unknown", st->OutboundMode);
  EXPECT_EQ(std::nullopt, st->ActiveBackend);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s) << "bounded by the request time-out, not by the silent core";

  start = std::chrono::steady_clock::now();
  auto modes = ReadMode(base::Context::Background(), opts);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(modes.ok()) << modes.error().ToString();
  EXPECT_EQ("", modes->RuntimeMode);
  EXPECT_EQ("Rule", modes->Mode);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 4s) << "bounded by the mode read's own 500 ms";

  auto running = ReadRuntimeMode(base::Context::Background(), opts);
  ASSERT_FALSE(running.ok());
  EXPECT_TRUE(running.error().Is(base::kCodeDeadlineExceeded)) << running.error().ToString();
}

TEST_F(StatusTest, ModesWithoutACore) {
  auto modes = ReadMode(base::Context::Background(), opts);
  ASSERT_TRUE(modes.ok());
  EXPECT_EQ(R"({"mode":"Rule","available":["Rule","Global"]})", json::Write(ToJSON(*modes)));
  opts.ConfigPath = dir.Join("missing.json");
  modes = ReadMode(base::Context::Background(), opts);
  ASSERT_FALSE(modes.ok());
  EXPECT_TRUE(modes.error().Is(base::kCodeNotFound));
}

}  // namespace
}  // namespace service
