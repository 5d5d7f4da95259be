// The "service" group and the mode listing on the static program: with no
// state, with a ready stand-in core answering its control API, and with the
// core gone; every life-cycle verb, "config check" and the boot entry on the
// stand-in core, in private network and mount namespaces with the stand-in
// resetprop first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/inbound/testdoc.h"
#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

namespace json = base::json;

constexpr const char* kConfig =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},)"
    R"("route":{"auto_detect_interface":true,"rules":[{"clash_mode":"Global","outbound":"x"}]}})";

// The envelope's members, with the data parsed.
struct Envelope {
  json::Value all;
  std::string code;
  const json::Value* data = nullptr;
};

Envelope Parse(const std::string& line) {
  Envelope e;
  auto v = json::Parse(line);
  EXPECT_TRUE(v.ok()) << line;
  if (!v.ok()) return e;
  e.all = *v;
  if (const json::Value* c = e.all.Find("code")) e.code = c->as_string();
  e.data = e.all.Find("data");
  return e;
}

std::string Text(const json::Value* data, std::string_view key) {
  const json::Value* v = data ? data->Find(key) : nullptr;
  if (v == nullptr) return "<absent>";
  if (v->is_null()) return "null";
  if (v->is_string()) return v->as_string();
  return json::Write(*v);
}

class ServiceCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/singbox/config.json", kConfig);
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
  }
  std::string DevRoot() const { return dev_root_; }
  void Record(const std::string& body) const {
    testutil::WriteFile(dev_root_ + "/service.json", body);
  }
  // The files a start reads, beside the stand-in core as bin/sing-box
  // answering to `secret`.
  void InstallModule() {
    core_ = ModulePath("bin/sing-box");
    ASSERT_TRUE(fakecore::Install(core_).ok());
    Scenario(R"({"secret":"s3cret"})");
    WriteModuleFile("config/module.json", "{}");
    std::filesystem::create_directories(ModulePath("data/catalog"));
  }
  void Scenario(const std::string& json) const {
    ASSERT_TRUE(fakecore::WriteScenario(core_, json).ok());
  }
  // Runs with the core's secret.
  testutil::RunResult RunKeyed(const std::vector<std::string>& args) const {
    return Run(args, {{"TRAVOLEN_SERVICE_SECRET", "s3cret"}});
  }
  // The envelope of a successful run of `args`, and its status's "state".
  Envelope Succeed(const std::vector<std::string>& args) const {
    auto r = RunKeyed(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return Parse(r.out);
  }
  static std::string StateOf(const Envelope& e) {
    return Text(e.data ? e.data->Find("status") : nullptr, "state");
  }

  std::string core_;
};

TEST_F(ServiceCliTest, StatusWithoutAState) {
  auto bare = Run({"service"});
  ASSERT_EQ(0, bare.status) << bare.out;
  EXPECT_EQ("", bare.err);
  Envelope e = Parse(bare.out);
  EXPECT_EQ("service.status", e.code);
  EXPECT_EQ("服务状态", Text(&e.all, "message"));
  ASSERT_NE(nullptr, e.data);
  // Every member, in order.
  std::vector<std::string> keys;
  for (const json::Member& m : e.data->object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"state",
                                      "configured_backend",
                                      "active_backend",
                                      "pid",
                                      "started_at",
                                      "core_started_at_millis",
                                      "ready_at",
                                      "uptime_seconds",
                                      "error",
                                      "outbound_mode",
                                      "configured_outbound_mode",
                                      "available_outbound_modes",
                                      "memory_bytes",
                                      "process_cpu_ticks",
                                      "system_cpu_ticks",
                                      "cpu_count",
                                      "connections_in",
                                      "connections_out",
                                      "upload_total",
                                      "download_total",
                                      "worker_state",
                                      "worker_pid"}),
            keys);
  EXPECT_EQ("stopped", Text(e.data, "state"));
  EXPECT_EQ("null", Text(e.data, "pid"));
  EXPECT_EQ("null", Text(e.data, "active_backend"));
  EXPECT_EQ("tun", Text(e.data, "configured_backend"));
  EXPECT_EQ("Rule", Text(e.data, "outbound_mode"));
  EXPECT_EQ(R"(["Rule","Global"])", Text(e.data, "available_outbound_modes"));
  EXPECT_EQ("stopped", Text(e.data, "worker_state"));
  EXPECT_EQ("null", Text(e.data, "worker_pid"));

  // "status" and further words read the same; no lock or state is written.
  auto status = Run({"service", "status", "now", "please"});
  ASSERT_EQ(0, status.status);
  EXPECT_EQ("stopped", Text(Parse(status.out).data, "state"));
  EXPECT_FALSE(testutil::Exists(dev_root_ + "/service.json"));
  EXPECT_FALSE(testutil::Exists(dev_root_ + "/service.lock.flock"));

  // The inbound settings are part of the status: without them it fails.
  std::filesystem::remove(ModulePath("config/inbound/inbound.json"));
  auto unread = Run({"service"});
  EXPECT_EQ(1, unread.status);
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"command.failed","message":"open )" +
                ModulePath("config/inbound/inbound.json") +
                R"(: no such file or directory","data":{}})"
                "\n",
            unread.out);
}

TEST_F(ServiceCliTest, RecordedCoreGone) {
  Record(
      R"({"schema":1,"state":"ready","pid":4242,"started_at":1700000000,"ready_at":1700000003})");
  auto r = Run({"service", "status"});
  ASSERT_EQ(0, r.status) << r.out;
  Envelope e = Parse(r.out);
  EXPECT_EQ("failed", Text(e.data, "state"));
  EXPECT_EQ("sing-box 进程已退出", Text(e.data, "error"));
  EXPECT_EQ("null", Text(e.data, "pid"));
  EXPECT_EQ("unknown", Text(e.data, "outbound_mode"));
  EXPECT_EQ("0", Text(e.data, "uptime_seconds"));

  Record(R"({"state":"bogus"})");
  r = Run({"service"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"command.failed","message":"服务状态记录无效","data":{}})"
      "\n",
      r.out);
}

TEST_F(ServiceCliTest, VerbsAndUsage) {
  auto bad = Run({"service", "Start"});
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"usage.invalid","message":"用法: travolenctl service status|start|stop|restart|reload|check|toggle"})"
      "\n",
      bad.out);
  auto start = Run({"service", "start"});
  EXPECT_EQ(1, start.status);
  // The module has no core executable: the path checks refuse before anything is recorded.
  EXPECT_NE(std::string::npos, start.out.find(R"("message":"sing-box 二进制不可用: stat )"))
      << start.out;
  EXPECT_FALSE(std::filesystem::exists(DevRoot() + "/service.json"))
      << "a refused start records nothing";
}

TEST_F(ServiceCliTest, ReadyStandInCore) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  std::string core_path = ModulePath("bin/sing-box");
  ASSERT_TRUE(fakecore::Install(core_path).ok());
  ASSERT_TRUE(fakecore::WriteScenario(core_path, R"({"secret":"s3cret","mode":"Global",)"
                                                 R"("run":{"started_at":1700000000123},)"
                                                 R"("status":{"memory":2048,"connections_in":1}})")
                  .ok());
  fakecore::RunningCore core(core_path, ModulePath("config/singbox/config.json"),
                             dir_.Join("core.log"));
  ASSERT_TRUE(core.error().ok());
  ASSERT_TRUE(core.WaitListening());
  Record(R"({"schema":1,"state":"ready","pid":)" + std::to_string(core.pid()) +
         R"(,"started_at":1700000000,"ready_at":1700000003,"error":"","updated_at":1700000003,)"
         R"("active_backend":"tun","core_started_at_millis":1700000000123})");
  std::map<std::string, std::optional<std::string>> env{{"TRAVOLEN_SERVICE_SECRET", "s3cret"}};

  auto r = Run({"service"}, env);
  ASSERT_EQ(0, r.status) << r.out;
  Envelope e = Parse(r.out);
  EXPECT_EQ("ready", Text(e.data, "state"));
  EXPECT_EQ(std::to_string(core.pid()), Text(e.data, "pid"));
  EXPECT_EQ("tun", Text(e.data, "active_backend"));
  EXPECT_EQ("1700000000123", Text(e.data, "core_started_at_millis"));
  EXPECT_EQ("Global", Text(e.data, "outbound_mode"));
  EXPECT_EQ("2048", Text(e.data, "memory_bytes"));
  EXPECT_EQ("1", Text(e.data, "connections_in"));

  auto mode = Run({"mode"}, env);
  ASSERT_EQ(0, mode.status) << mode.out;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","runtime_mode":"Global","available":["Rule","Global"]}})"
      "\n",
      mode.out);

  // With the wrong secret the core's figures stay out, but the status stands.
  r = Run({"service", "status"});
  ASSERT_EQ(0, r.status) << r.out;
  e = Parse(r.out);
  EXPECT_EQ("ready", Text(e.data, "state"));
  EXPECT_EQ("unknown", Text(e.data, "outbound_mode"));
  EXPECT_EQ("null", Text(e.data, "active_backend"));

  // The core gone: the recorded "ready" reads as failed, and the listing
  // has no running mode.
  core.Stop();
  r = Run({"service"}, env);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("failed", Text(Parse(r.out).data, "state"));
  mode = Run({"mode"}, env);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","available":["Rule","Global"]}})"
      "\n",
      mode.out);
}

TEST_F(ServiceCliTest, EveryVerbOnTheStandInCore) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();

  // The checks write no state.
  Envelope check = Succeed({"service", "check"});
  EXPECT_EQ("service.check", check.code);
  EXPECT_EQ("check", Text(check.data, "action"));
  EXPECT_EQ("stopped", StateOf(check));
  auto config = RunKeyed({"config", "check"});
  EXPECT_EQ(0, config.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"config.checked","message":"sing-box 配置检查通过","data":{}})"
      "\n",
      config.out);
  EXPECT_FALSE(testutil::Exists(DevRoot() + "/service.json"));

  Envelope started = Succeed({"service", "start"});
  EXPECT_EQ("service.start", started.code);
  EXPECT_EQ("服务操作完成", Text(&started.all, "message"));
  EXPECT_EQ("start", Text(started.data, "action"));
  EXPECT_EQ("ready", StateOf(started));
  const json::Value* status = started.data->Find("status");
  EXPECT_EQ("tun", Text(status, "active_backend"));
  EXPECT_EQ("tun", Text(status, "configured_backend"));
  const std::string pid = Text(status, "pid");
  const std::string instance = Text(status, "core_started_at_millis");

  Envelope read = Succeed({"service", "status"});
  EXPECT_EQ("ready", Text(read.data, "state"));
  EXPECT_EQ(pid, Text(read.data, "pid"));

  // A backend switched in the settings needs a restart, not a reload.
  WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::Doc().Text());
  auto switched = RunKeyed({"service", "reload"});
  EXPECT_EQ(1, switched.status);
  Envelope refused = Parse(switched.out);
  EXPECT_EQ("inbound.restart_required", refused.code);
  EXPECT_EQ("运行后端与配置不同，请通过入站设置切换或重启服务", Text(&refused.all, "message"));
  WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));

  Envelope reloaded = Succeed({"service", "reload"});
  EXPECT_EQ("service.reload", reloaded.code);
  EXPECT_EQ("ready", StateOf(reloaded));
  EXPECT_EQ(pid, Text(reloaded.data->Find("status"), "pid")) << "reloaded in place";
  EXPECT_NE(instance, Text(reloaded.data->Find("status"), "core_started_at_millis"));

  Envelope restarted = Succeed({"service", "restart"});
  EXPECT_EQ("restart", Text(restarted.data, "action"));
  EXPECT_EQ("ready", StateOf(restarted));
  EXPECT_NE(pid, Text(restarted.data->Find("status"), "pid"));

  Envelope off = Succeed({"service", "toggle"});
  EXPECT_EQ("service.toggle", off.code);
  EXPECT_EQ("stop", Text(off.data, "action"));
  EXPECT_EQ("stopped", StateOf(off));
  Envelope on = Succeed({"service", "toggle"});
  EXPECT_EQ("start", Text(on.data, "action"));
  EXPECT_EQ("ready", StateOf(on));

  Envelope stopped = Succeed({"service", "stop"});
  EXPECT_EQ("service.stop", stopped.code);
  EXPECT_EQ("stopped", StateOf(stopped));
  EXPECT_EQ("null", Text(stopped.data->Find("status"), "pid"));

  // No core to reload.
  auto none = RunKeyed({"service", "reload"});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"command.failed","message":"sing-box 未运行，无法重新加载","data":{}})"
      "\n",
      none.out);

  // A check that the command's time-out cuts short.
  const std::string recorded = testutil::ReadFile(DevRoot() + "/service.json");
  Scenario(R"({"secret":"s3cret","check":{"sleep_ms":20000}})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--timeout", "1", "config", "check"},
        std::vector<std::string>{"--timeout=1s", "service", "check"}}) {
    SCOPED_TRACE(args[2]);
    auto cut = RunKeyed(args);
    EXPECT_EQ(124, cut.status);
    EXPECT_EQ(
        R"({"schema":1,"ok":false,"code":"command.timeout","message":"命令执行超时","data":{}})"
        "\n",
        cut.out);
  }
  EXPECT_EQ(recorded, testutil::ReadFile(DevRoot() + "/service.json"))
      << "no check records anything";
}

// The life-cycle's refusals name the failed system call with the same
// lower-case errno text as every other message of the program.
TEST_F(ServiceCliTest, LifeCycleFailuresUseTheLowerCaseErrnoText) {
  InstallModule();
  struct Case {
    std::string label;
    std::string rel;
  } cases[] = {
      {"sing-box 二进制", "bin/sing-box"},
      {"sing-box 主配置", "config/singbox/config.json"},
      {"Catalog", "data/catalog"},
      {"入站配置", "config/inbound/inbound.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = ModulePath(c.rel);
    std::filesystem::rename(path, path + ".away");
    for (const char* verb : {"start", "check", "reload"}) {
      SCOPED_TRACE(verb);
      auto r = RunKeyed({"service", verb});
      EXPECT_EQ(1, r.status) << r.out << r.err;
      Envelope e = Parse(r.out);
      EXPECT_EQ(c.label + "不可用: stat " + path + ": no such file or directory",
                Text(&e.all, "message"));
    }
    std::filesystem::rename(path + ".away", path);
  }
  EXPECT_FALSE(std::filesystem::exists(DevRoot() + "/service.json"))
      << "a refused start records nothing";
}

// A core that is a wrapper script starts the real work as its child; when
// the command's time-out cuts the check or the self-test short, that child
// must end with it.
TEST_F(ServiceCliTest, ATimedOutCheckEndsWhatTheCoreStarted) {
  const std::string helpers = dir_.Join("helpers");
  const std::string core = ModulePath("bin/sing-box");
  testutil::WriteFile(core, "#!/bin/sh\nsleep 300 &\necho $! > " + helpers + "\nwait\n");
  ::chmod(core.c_str(), 0755);
  WriteModuleFile("config/module.json", "{}");
  std::filesystem::create_directories(ModulePath("data/catalog"));
  // Alive: listed and not a zombie waiting for its parent.
  auto alive = [](pid_t pid) {
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  const std::vector<std::string> cases[] = {
      {"--timeout", "1", "config", "check"},
      {"--timeout", "1", "service", "check"},
      {"--timeout", "1", "ebpf", "status"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[2]);
    std::filesystem::remove(helpers);
    auto r = Run(args);
    EXPECT_EQ(124, r.status) << r.out << r.err;
    const pid_t helper = static_cast<pid_t>(std::atoi(testutil::ReadFile(helpers).c_str()));
    ASSERT_GT(helper, 0) << "the core never started its helper";
    for (int i = 0; i < 100 && alive(helper); i++) ::usleep(20000);
    EXPECT_FALSE(alive(helper)) << "the core's helper outlived the time-out";
    ::kill(helper, SIGKILL);
  }
}

// A check killed while the core checks leaves its scratch directory, which
// holds the whole effective configuration. It carries the killed process's
// pid, and the next check removes it; a directory of a check whose process
// still lives stays.
TEST_F(ServiceCliTest, NextCheckRemovesWhatAKilledCheckLeft) {
  if (!testutil::InPrivateNetwork()) return;
  InstallModule();
  Scenario(R"({"secret":"s3cret","check":{"sleep_ms":3000}})");
  // The program is killed once the core's check has begun: the stand-in
  // records the check's start with its parent, the program (under qemu-user
  // the emulator's process, which is the program's). A fixed delay instead
  // would sometimes kill it before the check on a loaded machine.
  testutil::RunResult killed;
  std::thread checking([&] {
    killed = Run({"service", "check"}, {{"TRAVOLEN_SERVICE_SECRET", "s3cret"}});
  });
  pid_t checker = 0;
  for (int i = 0; i < 3000 && checker == 0; ++i) {
    std::vector<std::string> begun = fakecore::RecordEvents(core_, "start");
    if (!begun.empty()) {
      auto event = json::Parse(begun[0]);
      if (event.ok()) checker = std::atoi(Text(&*event, "ppid").c_str());
    }
    if (checker == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (checker > 0) ::kill(checker, SIGKILL);
  checking.join();
  ASSERT_GT(checker, 0) << killed.out << killed.err;
  ASSERT_EQ(128 + SIGKILL, killed.status) << killed.out << killed.err;
  auto leftovers = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(DevRoot())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("config-check-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> left = leftovers();
  ASSERT_EQ(1u, left.size());
  // The core's check was the killed program's child: its parent's pid is the
  // one in the name.
  std::vector<std::string> starts = fakecore::RecordEvents(core_, "start");
  ASSERT_EQ(1u, starts.size());
  auto start = json::Parse(starts[0]);
  ASSERT_TRUE(start.ok()) << starts[0];
  EXPECT_EQ("config-check-" + Text(&*start, "ppid") + "-",
            left[0].substr(0, left[0].rfind('-') + 1));
  EXPECT_TRUE(testutil::Exists(DevRoot() + "/" + left[0] + "/config.json"));

  const std::string living = "config-check-" + std::to_string(::getpid()) + "-busy";
  std::filesystem::create_directories(DevRoot() + "/" + living);
  Scenario(R"({"secret":"s3cret"})");
  Envelope check = Succeed({"service", "check"});
  EXPECT_EQ("service.check", check.code);
  EXPECT_EQ(std::vector<std::string>{living}, leftovers());
}

TEST_F(ServiceCliTest, BootEntry) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  std::map<std::string, std::optional<std::string>> env{{"TRAVOLEN_SERVICE_SECRET", "s3cret"}};

  // Without resetprop the boot fails before it starts anything.
  testutil::TempDir empty;
  env["PATH"] = empty.path();
  auto missing = Run({"__internal", "boot", "--module-dir", ModulePath("")}, env);
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.out);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"command.failed","message":"等待系统启动完成失败: 找不到 resetprop 命令；开机流程由 Root 框架的开机脚本在手机上运行，resetprop 由 Root 框架提供"})"
      "\n",
      missing.err);

  androidtools::FakeAndroid android;  // resetprop first on PATH from here on
  env.erase("PATH");
  android.SetStatus("resetprop", {"-w", "sys.boot_completed", "0"}, 0);
  WriteModuleFile("config/module.json", R"({"auto_start":true})");
  auto booted = Run({"__internal", "boot", "--module-dir", ModulePath(""), "ignored"}, env);
  EXPECT_EQ(0, booted.status) << booted.err;
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"module.booted","message":"开机服务流程完成"})"
            "\n",
            booted.out);
  EXPECT_EQ((std::vector<std::string>{"[-w][sys.boot_completed][0]"}), android.Calls("resetprop"));
  Envelope after = Succeed({"service"});
  EXPECT_EQ("ready", Text(after.data, "state"));

  // A start that fails is no failure of the boot.
  Succeed({"service", "stop"});
  Scenario(R"({"secret":"s3cret","check":{"fatal":"decode config: bad outbound"}})");
  auto refused = Run({"__internal", "boot", "--module-dir", ModulePath("")}, env);
  EXPECT_EQ(0, refused.status) << refused.err;
  EXPECT_EQ("failed", Text(Succeed({"service"}).data, "state"));
  std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_NE(
      std::string::npos,
      log.find("代理服务开机启动失败，可在导入节点或修正配置后手动启动: sing-box 配置检查失败: "
               "decode config: bad outbound"));

  // A broken module.json fails it.
  WriteModuleFile("config/module.json", "{");
  auto broken = Run({"__internal", "boot", "--module-dir", ModulePath("")}, env);
  EXPECT_EQ(1, broken.status);
  EXPECT_NE(std::string::npos,
            broken.err.find(R"("code":"command.failed","message":"加载模块配置失败: )"))
      << broken.err;
}

// A core that ignores SIGTERM is killed after the grace period; the
// envelope says its clean-up is unconfirmed.
TEST_F(ServiceCliTest, AStopOfACoreIgnoringSigtermIsUnconfirmed) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  Scenario(R"({"secret":"s3cret","run":{"sigterm":"ignore"}})");
  Envelope started = Succeed({"service", "start"});
  ASSERT_EQ("ready", StateOf(started));
  auto stopped = RunKeyed({"service", "stop"});
  EXPECT_EQ(1, stopped.status);
  Envelope e = Parse(stopped.out);
  EXPECT_EQ("inbound.cleanup_unconfirmed", e.code);
  EXPECT_EQ(0u, Text(&e.all, "message").find("sing-box 进程停止失败: ")) << stopped.out;
  Envelope after = Succeed({"service"});
  EXPECT_EQ("failed", Text(after.data, "state"));
  EXPECT_EQ("null", Text(after.data, "pid")) << "the core was killed";
}

// A probe that keeps running out of its own time, while the command has all
// of its own: the start reports why readiness failed, as the state and the
// log record it, not a time-out of the command.
TEST_F(ServiceCliTest, AReadinessProbeThatKeepsTimingOutIsReportedWithItsReason) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  Scenario(R"({"secret":"s3cret","api":{"GetVersion":{"hang":true}}})");
  auto start = RunKeyed({"service", "start"});
  const std::string reason = "等待内核就绪超时，最后一次探测：控制接口请求超时";
  EXPECT_EQ(1, start.status);
  EXPECT_EQ(Failed(reason), start.out);
  Envelope after = Succeed({"service"});
  EXPECT_EQ("failed", Text(after.data, "state"));
  EXPECT_EQ(reason, Text(after.data, "error"));
  EXPECT_NE(
      std::string::npos,
      testutil::ReadFile(ModulePath("logs/service.log")).find("[service.api_timeout] " + reason));
}

// Whether the process is gone: no entry, or a zombie that nobody reaped yet.
bool Gone(int64_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Ends a launched stand-in that a failed expectation left running, so that
// it does not outlive the test.
struct KillOnExit {
  int64_t pid;
  ~KillOnExit() {
    if (pid > 0 && !Gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// Another program answers on the control API's address before the launched
// core binds it: its answer is not the core's readiness.
TEST_F(ServiceCliTest, AControlAddressHeldByAnotherProcessFailsTheStart) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  const std::string other = dir_.Join("other/sing-box");
  ASSERT_TRUE(fakecore::Install(other).ok());
  ASSERT_TRUE(
      fakecore::WriteScenario(other, R"({"secret":"s3cret","run":{"started_at":1600000000123}})")
          .ok());
  testutil::WriteFile(dir_.Join("other/config.json"), "{}");
  fakecore::RunningCore squatter(other, dir_.Join("other/config.json"),
                                 dir_.Join("other/core.log"));
  ASSERT_TRUE(squatter.WaitListening());

  Scenario(R"({"secret":"s3cret","run":{"listen_delay_ms":500}})");
  auto start = RunKeyed({"service", "start"});
  const std::string taken = "控制接口地址 127.0.0.1:9090 已被其他进程占用";
  EXPECT_EQ(1, start.status);
  EXPECT_EQ(Failed(taken), start.out);
  // The launched core, recorded with the failure, was stopped before it
  // could fail on the address (perhaps before it had even begun to run).
  auto recorded = json::Parse(testutil::ReadFile(DevRoot() + "/service.json"));
  ASSERT_TRUE(recorded.ok());
  const int64_t launched = recorded->Find("pid")->as_int64().value_or(0);
  KillOnExit reap{launched};
  ASSERT_GT(launched, 0);
  EXPECT_TRUE(Gone(launched));
  EXPECT_TRUE(fakecore::RecordEvents(core_, "listen").empty());
  Envelope after = Succeed({"service"});
  EXPECT_EQ("failed", Text(after.data, "state"));
  EXPECT_EQ(taken, Text(after.data, "error"));
  EXPECT_NE(
      std::string::npos,
      testutil::ReadFile(ModulePath("logs/service.log")).find("[service.address_in_use] " + taken));
  EXPECT_TRUE(fakecore::RecordEvents(other, "signal").empty()) << "the other program is left alone";
}

// The pid of the stand-in's "run" process from its start records; 0 when
// none started.
int64_t RunPid(const std::string& core) {
  for (const std::string& line : fakecore::RecordEvents(core, "start")) {
    auto v = json::Parse(line);
    if (!v.ok() || line.find(R"(,"run",)") == std::string::npos) continue;
    if (const json::Value* pid = v->Find("pid")) return pid->as_int64().value_or(0);
  }
  return 0;
}

// A full runtime directory leaves no room for the lifecycle lock's marker:
// the stop still ends the core, and the marker's failure is logged once.
TEST_F(ServiceCliTest, AFullRuntimeDirectoryStillLetsTheCoreStop) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  ScopedTmpfs dev(DevRoot(), "64k");
  ASSERT_TRUE(dev.mounted());
  ASSERT_EQ("ready", StateOf(Succeed({"service", "start"})));
  const int64_t launched = RunPid(core_);
  KillOnExit reap{launched};
  ASSERT_NE(0, launched);
  ASSERT_NO_FATAL_FAILURE(dev.Fill("filler"));

  auto stop = RunKeyed({"service", "stop"});
  EXPECT_EQ(1, stop.status) << "the state cannot be recorded either";
  Envelope stopped = Parse(stop.out);
  EXPECT_EQ(0u, Text(&stopped.all, "message").find("停止 sing-box 已完成，但服务状态写入失败: "))
      << stop.out;
  EXPECT_EQ((std::vector<std::string>{R"({"event":"signal","signal":"SIGTERM"})"}),
            fakecore::RecordEvents(core_, "signal"));
  EXPECT_TRUE(Gone(launched));
  EXPECT_FALSE(testutil::Exists(DevRoot() + "/service.lock")) << "the marker is gone with the lock";

  const std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  const std::string marker =
      "[WARN] [service] [service.lock] [degraded] [service.lock_marker] "
      "服务锁标记写入失败，仍持有锁继续执行: ";
  size_t first = log.find(marker);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(marker, first + 1)) << "logged once";
  EXPECT_NE(std::string::npos, log.find("no space left on device", first)) << log;
}

// A restart on a full runtime directory ends the core and cannot record
// that; it starts a new one all the same, reports the record's failure and
// leaves one core serving.
TEST_F(ServiceCliTest, ARestartOnAFullRuntimeDirectoryLeavesACoreServing) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  ScopedTmpfs dev(DevRoot(), "64k");
  ASSERT_TRUE(dev.mounted());
  ASSERT_EQ("ready", StateOf(Succeed({"service", "start"})));
  const int64_t launched = RunPid(core_);
  KillOnExit reap{launched};
  ASSERT_NE(0, launched);
  ASSERT_NO_FATAL_FAILURE(dev.Fill("filler"));

  auto restart = RunKeyed({"service", "restart"});
  EXPECT_EQ(1, restart.status) << "the state cannot be recorded";
  Envelope restarted = Parse(restart.out);
  EXPECT_EQ(0u, Text(&restarted.all, "message").find("停止 sing-box 已完成，但服务状态写入失败: "))
      << restart.out;
  EXPECT_TRUE(Gone(launched));
  std::vector<int64_t> serving;
  for (const std::string& line : fakecore::RecordEvents(core_, "start")) {
    auto v = json::Parse(line);
    if (!v.ok() || line.find(R"(,"run",)") == std::string::npos) continue;
    const int64_t pid = v->Find("pid")->as_int64().value_or(0);
    if (pid != launched && !Gone(pid)) serving.push_back(pid);
  }
  ASSERT_EQ(1u, serving.size()) << restart.out;
  KillOnExit reap_again{serving.front()};

  std::filesystem::remove(DevRoot() + "/filler");
  EXPECT_EQ(0, RunKeyed({"service", "stop"}).status);
  EXPECT_TRUE(Gone(serving.front()));
}

// A start on a full runtime directory cannot record "preparing" or any later
// state; it launches the core all the same, names each record it could not
// write, and the status finds the core by its process.
TEST_F(ServiceCliTest, AStartOnAFullRuntimeDirectoryLeavesTheCoreServing) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  InstallModule();
  ScopedTmpfs dev(DevRoot(), "64k");
  ASSERT_TRUE(dev.mounted());
  ASSERT_EQ(0, RunKeyed({"service", "stop"}).status);
  ASSERT_NO_FATAL_FAILURE(dev.Fill("filler"));

  auto start = RunKeyed({"service", "start"});
  EXPECT_EQ(1, start.status) << "the state cannot be recorded";
  const Envelope started = Parse(start.out);
  const std::string message = Text(&started.all, "message");
  EXPECT_EQ(0u, message.find("启动 sing-box 已完成，但服务状态写入失败: "
                             "写入 sing-box preparing 状态失败: "))
      << start.out;
  for (const std::string record : {"starting", "ready"}) {
    EXPECT_NE(std::string::npos, message.find("\n写入 sing-box " + record + " 状态失败: "))
        << record << ": " << start.out;
  }
  const int64_t launched = RunPid(core_);
  KillOnExit reap{launched};
  ASSERT_NE(0, launched) << start.out;
  EXPECT_FALSE(Gone(launched));
  Envelope status = Succeed({"service", "status"});
  EXPECT_EQ(std::to_string(launched), Text(status.data, "pid")) << json::Write(status.all);
  auto recorded = json::Parse(testutil::ReadFile(DevRoot() + "/service.json"));
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ("stopped", Text(&*recorded, "state")) << "the record is behind, as the start said";

  std::filesystem::remove(DevRoot() + "/filler");
  EXPECT_EQ(0, RunKeyed({"service", "stop"}).status);
  EXPECT_TRUE(Gone(launched));
}

}  // namespace
}  // namespace blackbox
