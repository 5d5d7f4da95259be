// "config validate|apply", "app" and "network evaluate" on the static
// program with the stand-in core running, in private network and mount
// namespaces (the control API address is fixed).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/testserver.h"
#include "internal/inbound/testdoc.h"
#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Modes Rule (default), Global and Direct, with the Direct route first.
using inbound::testdoc::ForBackend;

json::Value Envelope(const testutil::RunResult& r) {
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v.ok()) << r.out << r.err;
  return v.ok() ? *v : json::Value();
}

std::string Member(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  size_t start = 0;
  while (at != nullptr && start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string_view key =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    at = at->is_object() ? at->Find(key) : nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (at == nullptr) return "<absent>";
  return at->is_string() ? at->as_string() : json::Write(*at);
}

class ConfigApplyCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/inbound/inbound.json", ForBackend("tun"));
    WriteModuleFile("config/singbox/config.json", kMain);
    std::filesystem::create_directories(ModulePath("data/catalog"));
    core_ = ModulePath("bin/sing-box");
    ASSERT_TRUE(fakecore::Install(core_).ok());
    std::filesystem::create_directories(dir_.Join("tmp"));
    android_.SetOut(androidtools::FakeAndroid::PackageList(0), "package:a.b uid:10003\n");
    android_.SetOut(androidtools::FakeAndroid::PackageList(7),
                    "package:com.example.app uid:710002\n");
  }
  // travolenctl with its trial checks in a scratch temporary directory.
  testutil::RunResult Cmd(const std::vector<std::string>& args) const {
    return Run(args, {{"TMPDIR", dir_.Join("tmp")}});
  }
  void TearDown() override {
    if (started_) (void)Cmd({"service", "stop"});
  }
  // The core started through the program, in the namespaces of the test.
  bool StartCore(const std::string& scenario = "{}") {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    EXPECT_TRUE(fakecore::WriteScenario(core_, scenario).ok());
    auto r = Cmd({"service", "start"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    started_ = r.status == 0;
    return started_;
  }
  std::string Content(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    testutil::WriteFile(path, text);
    return path;
  }
  size_t Signals(std::string_view which) const {
    size_t n = 0;
    for (const auto& line : fakecore::RecordEvents(core_, "signal"))
      n += line.find(which) != std::string::npos;
    return n;
  }
  std::string CorePID() { return Member(Envelope(Cmd({"service"})), "data.pid"); }

  androidtools::FakeAndroid android_;
  std::string core_;
  bool started_ = false;
};

TEST_F(ConfigApplyCliTest, AppliesReloadSwitchAndRestoreTheRunningCore) {
  if (!StartCore()) return;
  const std::string inbound = ModulePath("config/inbound/inbound.json");
  const std::string runtime = ModulePath("runtime/config.json");

  // An edit of the inbound settings reloads the core in place.
  const std::string app = Content(
      "app.json",
      R"({"app":{"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]}})");
  auto r = Cmd({"config", "apply", "inbound/app", app});
  ASSERT_EQ(0, r.status) << r.out;
  json::Value e = Envelope(r);
  EXPECT_EQ("config.apply", Member(e, "code"));
  EXPECT_EQ("配置检查通过", Member(e, "message"));
  EXPECT_EQ("inbound/app", Member(e, "data.target"));
  EXPECT_EQ(Member(Envelope(Cmd({"config", "read", "inbound/app"})), "data.revision"),
            Member(e, "data.revision"));
  EXPECT_EQ(1u, Signals("SIGHUP"));

  // The same effective content again leaves the core alone.
  r = Cmd({"config", "apply", "inbound/app", app});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, Signals("SIGHUP"));

  // A validation changes nothing, whatever it is asked to check.
  const std::string stored = testutil::ReadFile(inbound);
  const std::string ebpf = Content("ebpf.json", ForBackend("ebpf"));
  r = Cmd({"config", "validate", "inbound", ebpf});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("config.validate", Member(Envelope(r), "code"));
  EXPECT_EQ(stored, testutil::ReadFile(inbound));
  EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));

  // A backend change stops the core and starts it on the new backend.
  const std::string pid = CorePID();
  r = Cmd({"config", "apply", "inbound", ebpf});
  ASSERT_EQ(0, r.status) << r.out;
  json::Value status = Envelope(Cmd({"service"}));
  EXPECT_EQ("ebpf", Member(status, "data.active_backend"));
  EXPECT_NE(pid, Member(status, "data.pid"));
  EXPECT_EQ(1u, Signals("SIGTERM"));

  // A start that fails puts the old file and runtime back.
  const std::string old_inbound = testutil::ReadFile(inbound);
  const std::string old_runtime = testutil::ReadFile(runtime);
  // Only the new configuration (TUN) fails to start; the old one (eBPF)
  // comes back up.
  ASSERT_TRUE(
      fakecore::WriteScenario(
          core_, R"({"run":{"fatal":"start service: no tun","only_with":"\"type\": \"tun\""}})")
          .ok());
  r = Cmd({"config", "apply", "inbound", Content("tun.json", ForBackend("tun"))});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, Member(Envelope(r), "message").rfind("配置应用失败: ", 0)) << r.out;
  EXPECT_EQ(old_inbound, testutil::ReadFile(inbound));
  EXPECT_EQ(old_runtime, testutil::ReadFile(runtime));
  EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
  status = Envelope(Cmd({"service"}));
  EXPECT_EQ("ready", Member(status, "data.state"));
  EXPECT_EQ("ebpf", Member(status, "data.active_backend"));
}

// A group directory without its pair, as an earlier version left it when a
// kill undid a new group's first commit (made here by hand, empty or with a
// history only), fails none of the commands that read the catalog: the
// first of them removes it.
TEST_F(ConfigApplyCliTest, GroupDirectoryWithoutItsPairFailsNoCommand) {
  if (!testutil::InPrivateNetwork()) return;
  EXPECT_EQ("", fakecore::IsolateControlGroups());
  const std::string sub = "8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";
  catalog::Metadata m = catalog::NewMetadata(sub, "Airport", "subscription", "http://192.0.2.1/s",
                                             std::chrono::system_clock::from_time_t(1700000000));
  auto meta = catalog::MarshalMetadata(m);
  ASSERT_TRUE(meta.ok());
  WriteModuleFile("data/catalog/" + sub + "/meta.json", *meta);
  WriteModuleFile("data/catalog/" + sub + "/provider.json", R"({"outbounds":[]})");
  const std::string leftover = "data/catalog/5e0c1a2b-0000-4000-8000-000000000001";
  for (bool with_history : {false, true}) {
    const std::string link =
        std::string("ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#") + (with_history ? "h" : "e");
    const std::vector<std::vector<std::string>> commands = {
        {"catalog", "list"},   {"sub", "list"},
        {"sub", "show", sub},  {"service", "check"},
        {"node", "add", link}, {"service", with_history ? "restart" : "start"},
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args) + (with_history ? " history only" : " empty"));
      std::filesystem::create_directories(ModulePath(leftover));
      if (with_history) WriteModuleFile(leftover + "/history.jsonl", "{}\n");
      auto r = Cmd(args);
      EXPECT_EQ(0, r.status) << r.out << r.err;
      EXPECT_FALSE(std::filesystem::exists(ModulePath(leftover)));
      started_ = started_ || (args[0] == "service" && r.status == 0 && args[1] != "check");
    }
  }
}

TEST_F(ConfigApplyCliTest, RefusalsAndAppVerbs) {
  const std::string any = Content("any.json", "{}");
  auto r = Cmd({"config", "apply", "runtime/config.json", any});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("运行时配置只读", Member(Envelope(r), "message"));

  r = Cmd({"config", "apply", "--revision", std::string(64, '0'), "inbound/app",
           Content("app.json", R"({"app":{"enabled":false,"mode":"blacklist"}})")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("config.conflict", Member(Envelope(r), "code"));
  EXPECT_EQ("<absent>", Member(Envelope(r), "data"));

  r = Cmd({"config", "apply", "inbound/app"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("config 操作需要目标和内容文件", Member(Envelope(r), "message"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, data;
  };
  const std::vector<Case> cases = {
      {{"app"},
       0,
       "app.list",
       R"({"enabled":false,"mode":"blacklist","proxy_apps":"","bypass_apps":""})"},
      {{"app", "mode", "Blacklist"}, 1, "app.mode_invalid", "<absent>"},
      {{"app", "add"}, 1, "app.package_invalid", "<absent>"},
      {{"app", "mode", "whitelist"},
       0,
       "app.mode",
       R"({"enabled":true,"mode":"whitelist","proxy_apps":"","bypass_apps":""})"},
      {{"app", "add", "007:com.example.app"},
       0,
       "app.add",
       R"({"enabled":true,"mode":"whitelist","proxy_apps":"7:com.example.app","bypass_apps":""})"},
      {{"app", "disable", "extra", "words"},
       0,
       "app.disable",
       R"({"enabled":false,"mode":"whitelist","proxy_apps":"7:com.example.app","bypass_apps":""})"},
      {{"app", "frobnicate"}, 1, "app.update_failed", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = Cmd(c.args);
    EXPECT_EQ(c.status, r.status) << r.out;
    json::Value env = Envelope(r);
    EXPECT_EQ(c.code, Member(env, "code"));
    EXPECT_EQ(c.data, Member(env, "data"));
  }
}

TEST_F(ConfigApplyCliTest, NetworkEvaluateEnforcesOnTheCore) {
  if (!StartCore()) return;
  const std::string state = dev_root_ + "/wifi_state";
  testutil::WriteFile(state, "bypassed\n");
  // The start left the core in "Rule"; the saved default becomes "Global".
  std::string main = kMain;
  const std::string rule = "\"default_mode\":\"Rule\"";
  main.replace(main.find(rule), rule.size(), "\"default_mode\":\"Global\"");
  WriteModuleFile("config/singbox/config.json", main);

  // Policy off: the core goes to the default mode, its connections are
  // closed and the state file goes.
  auto r = Cmd({"network", "evaluate"});
  ASSERT_EQ(0, r.status) << r.out;
  json::Value e = Envelope(r);
  EXPECT_EQ("network.evaluated", Member(e, "code"));
  EXPECT_EQ("WiFi 自动切换未启用", Member(e, "message"));
  EXPECT_EQ(
      R"({"enabled":false,"network_type":"not_wifi","target":"proxying","desired_mode":"Global","runtime_mode":"Global","changed":true,"reason":"WiFi 自动切换未启用"})",
      Member(e, "data"));
  EXPECT_FALSE(std::filesystem::exists(state));
  bool closed = false;
  for (const auto& line : fakecore::RecordEvents(core_, "request")) {
    closed = closed || line.find("CloseAllConnections") != std::string::npos;
  }
  EXPECT_TRUE(closed);

  // A whitelist that does not name the network: bypass in Direct, which
  // turns the DNS handling off and so reloads the core.
  // The policy arrives through the apply: the running core's mode is
  // recorded and the policy applied; the phone's network is not ready in
  // this namespace, so nothing more happens yet.
  r = Cmd(
      {"config", "apply", "module",
       Content(
           "module.json",
           R"({"wifi":{"enabled":true,"mode":"whitelist","whitelist":[],"blacklist":[],"proxy_on_non_wifi":true}})")});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(Member(Envelope(Cmd({"config", "read", "module"})), "data.revision"),
            Member(Envelope(r), "data.revision"));
  EXPECT_EQ(0u, Signals("SIGHUP"));
  r = Cmd({"network", "evaluate", "--type", "WiFi", "--ssid", "Home"});
  ASSERT_EQ(0, r.status) << r.out;
  e = Envelope(r);
  EXPECT_EQ("已切换为绕过代理", Member(e, "message"));
  EXPECT_EQ("Direct", Member(e, "data.runtime_mode"));
  EXPECT_EQ("wifi", Member(e, "data.network_type"));
  EXPECT_EQ(1u, Signals("SIGHUP"));
  EXPECT_EQ("bypassed\n", testutil::ReadFile(state));

  // Again: nothing to change.
  r = Cmd({"network", "evaluate", "--type", "wifi", "--ssid", "Home"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("网络策略未变化", Member(Envelope(r), "message"));
  EXPECT_EQ(1u, Signals("SIGHUP"));

  r = Cmd({"network", "evaluate", "--type", "cable"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("网络类型必须是 wifi 或 not_wifi", Member(Envelope(r), "message"));
}

// The app verbs write the policy as every other writer of the settings does,
// so a verb changes no more of the file than what it changes. (No
// "config apply inbound/app" here: a test that kills such a command may run
// beside this one.)
TEST_F(ConfigApplyCliTest, AppVerbsChangeOnlyWhatTheyChange) {
  // The settings with their members in the order that the writers keep.
  auto settings = [](const std::string& app) {
    return R"({"app":)" + app + R"(,"backend":"tun","ebpf":)" + inbound::testdoc::kEBPF +
           R"(,"root_policy":"default","tun":)" + inbound::testdoc::kTUN + "}";
  };
  // The text without its layout, members in the order written.
  auto compact = [](const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? json::Write(*v) : text;
  };
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::string> verb;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"an app that is listed already",
       R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]})",
       {"app", "add", "0:a.b"},
       R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]})"},
      {"a mode that holds already",
       R"({"enabled":true,"mode":"whitelist","proxy_apps":["0:a.b"],"bypass_apps":[]})",
       {"app", "mode", "whitelist"},
       R"({"enabled":true,"mode":"whitelist","proxy_apps":["0:a.b"],"bypass_apps":[]})"},
      {"a new app",
       R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]})",
       {"app", "add", "7:com.example.app"},
       R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b","7:com.example.app"]})"},
      {"disable",
       R"({"enabled":true,"mode":"whitelist","proxy_apps":["0:a.b"],"bypass_apps":[]})",
       {"app", "disable"},
       R"({"enabled":false,"mode":"whitelist","proxy_apps":["0:a.b"],"bypass_apps":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModuleFile("config/inbound/inbound.json", settings(c.before));
    auto r = Cmd(c.verb);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(compact(settings(c.after)),
              compact(testutil::ReadFile(ModulePath("config/inbound/inbound.json"))));
  }
}

// Whether the process `pid` runs `program`: natively its executable is the
// program; under qemu-user it is the emulator, and the program's path is the
// first word of its command line after the emulator's own (and after "-0
// <argv0>" when given).
bool RunsProgram(const std::string& pid, const std::string& program) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
  if (ec) return false;
  if (exe == std::filesystem::path(program)) return true;
  std::vector<std::string> emulator = Emulator();
  if (emulator.empty() || exe != std::filesystem::canonical(emulator[0], ec)) return false;
  std::vector<std::string> words;
  std::istringstream in(testutil::ReadFile("/proc/" + pid + "/cmdline"));
  for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
  size_t at = 1;
  if (words.size() > 2 && words[1] == "-0") at = 3;
  return at < words.size() && words[at] == program;
}

// The pids of the living processes of `program` whose arguments hold `word`
// (a zombie has no executable left to name).
std::vector<pid_t> FindPrograms(const std::string& program, const std::string& word) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  std::vector<pid_t> found;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!RunsProgram(name, program)) continue;
    std::string cmdline = testutil::ReadFile("/proc/" + name + "/cmdline");
    if (cmdline.find(word) != std::string::npos) found.push_back(std::stoi(name));
  }
  ::closedir(d);
  return found;
}

// The pid of a running travolenctl of this build whose arguments hold `word`.
pid_t FindProgram(const std::string& program, const std::string& word) {
  std::vector<pid_t> found = FindPrograms(program, word);
  return found.empty() ? 0 : found.back();
}

// The stand-in cores that serve ("run", not "check").
std::vector<pid_t> ServingCores(const std::string& core) {
  return FindPrograms(core, std::string("\0run\0", 5));
}

TEST_F(ConfigApplyCliTest, KilledDuringAReloadIsUndoneByTheNextLockedCommand) {
  // The core takes a reload signal but never reports a new instance.
  if (!StartCore(R"({"run":{"sighup":"keep"}})")) return;
  const std::string inbound = ModulePath("config/inbound/inbound.json");
  const std::string old_inbound = testutil::ReadFile(inbound);
  const std::string old_runtime = testutil::ReadFile(ModulePath("runtime/config.json"));
  const std::string app = Content(
      "app.json",
      R"({"app":{"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]}})");

  testutil::RunResult applied;
  std::thread apply([&] { applied = Cmd({"config", "apply", "inbound/app", app}); });
  for (int i = 0; i < 3000 && Signals("SIGHUP") == 0; ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = Signals("SIGHUP") == 1 ? FindProgram(bin_, "inbound/app") : 0;
  if (pid > 0) ::kill(pid, SIGKILL);
  apply.join();
  ASSERT_GT(pid, 0) << applied.out;
  EXPECT_NE(0, applied.status);
  EXPECT_TRUE(std::filesystem::exists(ModulePath("runtime/.config-apply")));

  // Any locked command first restores the files and brings the old runtime
  // back into a core.
  ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
  auto r = Cmd({"network", "evaluate"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(old_inbound, testutil::ReadFile(inbound));
  EXPECT_EQ(old_runtime, testutil::ReadFile(ModulePath("runtime/config.json")));
  EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
  EXPECT_EQ("ready", Member(Envelope(Cmd({"service"})), "data.state"));
}

// A mode change killed while the core checks its candidate, or refused by a
// full runtime directory, must not part the saved default from the core's
// mode: the next locked command finishes the change, a core serves, and the
// saved default is the running mode and a declared one. (The saved default
// is "Rule", which only the default declares.)
TEST_F(ConfigApplyCliTest, AnInterruptedModeChangeLeavesTheCoreOnTheSavedDefault) {
  if (Emulated()) GTEST_SKIP() << "the program's own pid is needed";
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ScopedTmpfs dev(dev_root_, "64k");
  ASSERT_TRUE(dev.mounted());
  if (!StartCore()) return;

  auto checks = [this] {
    std::vector<int64_t> pids;
    for (const std::string& line : fakecore::RecordEvents(core_, "start")) {
      auto v = json::Parse(line);
      if (!v.ok() || line.find(R"(,"check",)") == std::string::npos) continue;
      if (const json::Value* pid = v->Find("pid")) pids.push_back(pid->as_int64().value_or(0));
    }
    return pids;
  };
  auto killed_in_check = [&] {
    const size_t before = checks().size();
    ASSERT_TRUE(fakecore::WriteScenario(core_, R"({"check":{"sleep_ms":120000}})").ok());
    testutil::RunResult changed;
    std::thread change([&] { changed = Cmd({"mode", "Direct"}); });
    int64_t check = 0;
    for (int i = 0; i < 3000 && check == 0; ++i) {
      if (std::vector<int64_t> now = checks(); now.size() > before) {
        check = now.back();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    const pid_t pid = check > 0 ? FindProgram(bin_, "Direct") : 0;
    if (pid > 0) ::kill(pid, SIGKILL);
    // The check runs in a process group of its own, which the kill spares.
    if (check > 0) ::kill(-static_cast<pid_t>(check), SIGKILL);
    change.join();
    ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
    ASSERT_GT(pid, 0) << changed.out << changed.err;
    EXPECT_EQ(128 + SIGKILL, changed.status);
  };
  auto refused_when_full = [&] {
    ASSERT_NO_FATAL_FAILURE(dev.Fill("filler"));
    auto refused = Cmd({"mode", "Direct"});
    std::filesystem::remove(dev_root_ + "/filler");
    EXPECT_EQ(1, refused.status) << refused.out;
  };
  struct Trigger {
    std::string name;
    std::function<void()> interrupt;
    std::vector<std::string> next;
  };
  const std::vector<Trigger> triggers = {
      {"killed while its candidate is checked", killed_in_check, {"network", "evaluate"}},
      {"refused on a full runtime directory", refused_when_full, {"service", "start"}},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    // Each trigger from the same start, whatever the one before left.
    (void)Cmd({"service", "stop"});
    WriteModuleFile("config/singbox/config.json", kMain);
    ASSERT_EQ(0, Cmd({"service", "start"}).status);
    ASSERT_NO_FATAL_FAILURE(t.interrupt());
    auto next = Cmd(t.next);
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
    EXPECT_EQ(1u, ServingCores(core_).size());
    json::Value mode = Envelope(Cmd({"mode"}));
    const std::string saved = Member(mode, "data.mode");
    EXPECT_EQ("Rule", saved);
    EXPECT_EQ(saved, Member(mode, "data.runtime_mode"));
    EXPECT_NE(std::string::npos, Member(mode, "data.available").find('"' + saved + '"'))
        << Member(mode, "data.available");
  }
}

// A change that a full runtime directory refuses (the core's new state cannot
// be recorded) leaves a core serving on the runtime configuration it had.
// Off Wi-Fi with the policy on, the network evaluation wants Direct, whose
// reload is refused so; the restore's mode then wants a Wi-Fi state that
// cannot be written either, which must not stop the restored core.
TEST_F(ConfigApplyCliTest, AChangeRefusedByAFullRuntimeDirectoryKeepsTheCoreServing) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ScopedTmpfs dev(dev_root_, "64k");
  ASSERT_TRUE(dev.mounted());
  // An app is listed while the policy is off: turning it on changes what the
  // core gets.
  inbound::testdoc::Doc doc;
  doc.backend = R"("tun")";
  doc.app = R"({"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]})";
  WriteModuleFile("config/inbound/inbound.json", doc.Text());
  if (!StartCore()) return;
  const std::string runtime = ModulePath("runtime/config.json");
  const std::vector<std::vector<std::string>> changes = {
      {"config", "apply", "inbound/root_policy",
       Content("root_policy.json", R"({"root_policy":"exclude"})")},
      {"app", "enable"},
      {"mode", "Direct"},
      {"network", "evaluate", "--type", "not_wifi"},
  };
  const std::string wifi_on =
      R"({"wifi":{"enabled":true,"mode":"blacklist","whitelist":[],"blacklist":[],"proxy_on_non_wifi":false}})";
  // Each refused command logs the records it could not write once.
  auto unrecorded = [this] {
    const std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
    const std::string line = "[service.state_write] 服务状态写入失败，仍继续恢复旧运行实例: ";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (const std::vector<std::string>& args : changes) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::string before = testutil::ReadFile(runtime);
    ASSERT_NE("", before);
    const size_t logged = unrecorded();
    if (args[0] == "network") WriteModuleFile("config/module.json", wifi_on);
    ASSERT_NO_FATAL_FAILURE(dev.Fill("filler"));
    auto r = Cmd(args);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("no space left on device")) << r.out;
    EXPECT_EQ(1u, ServingCores(core_).size());
    EXPECT_EQ(before, testutil::ReadFile(runtime));
    EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
    EXPECT_EQ(logged + 1, unrecorded());
    EXPECT_FALSE(std::filesystem::exists(dev_root_ + "/wifi_state"));
    EXPECT_EQ("Rule", Member(Envelope(Cmd({"mode"})), "data.runtime_mode"));
    std::filesystem::remove(dev_root_ + "/filler");
  }
}

// A phone whose storage is almost full: the whole module directory on one
// small file system with only a few pages left. Whatever a change gets to
// before the room runs out, the next locked command works on the disk as
// full as the change left it, one core serves, and once there is room again
// the change goes through. (The stand-in core lies on another file system:
// its own records are no part of the module.)
struct NearlyFullChange {
  const char* name;
  std::vector<std::string> change, undo;
};

void PrintTo(const NearlyFullChange& c, std::ostream* os) { *os << c.name; }

class NearlyFullModuleTest : public ConfigApplyCliTest,
                             public testing::WithParamInterface<NearlyFullChange> {};

TEST_P(NearlyFullModuleTest, ARefusedChangeLeavesTheModuleWorking) {
  if (!testutil::InPrivateNetwork()) return;
  const std::string bin = dir_.Join("corebin");
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(fakecore::Install(bin + "/sing-box").ok());
  ScopedTmpfs module(module_, "1m");
  ASSERT_TRUE(module.mounted());
  std::filesystem::create_directories(ModulePath("bin"));
  ASSERT_EQ(0, ::mount(bin.c_str(), ModulePath("bin").c_str(), nullptr, MS_BIND, nullptr));
  inbound::testdoc::Doc doc;
  doc.backend = R"("tun")";
  doc.app = R"({"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]})";
  WriteModuleFile("config/inbound/inbound.json", doc.Text());
  WriteModuleFile("config/module.json", "{}");
  WriteModuleFile("config/singbox/config.json", kMain);
  std::filesystem::create_directories(ModulePath("data/catalog"));
  // The core stops while the module is still mounted.
  struct atExit {
    std::function<void()> run;
    ~atExit() { run(); }
  } stop_first{[this] {
    if (started_) (void)Cmd({"service", "stop"});
    started_ = false;
  }};
  if (!StartCore()) return;

  int nodes = 2;
  fetch::testing::TestServer origin([&nodes](const fetch::testing::SeenRequest&) {
    return fetch::testing::Reply{.status = 200, .body = SocksNodes(nodes)};
  });
  // "@" and a text: a file holding that text.
  auto args = [this](std::vector<std::string> words) {
    for (std::string& w : words) {
      if (w.starts_with("@"))
        w = Content("content-" + std::to_string(w.size()) + ".json", w.substr(1));
    }
    return words;
  };
  const std::vector<std::string> change = args(GetParam().change);
  if (change[0] == "sub") {
    ASSERT_EQ(0, Cmd({"sub", "add", "--via-proxy", "never", "Airport", origin.Url("/s")}).status);
  }
  for (int free_pages = 1; free_pages <= 10; ++free_pages) {
    SCOPED_TRACE(std::to_string(free_pages) + " pages free");
    ++nodes;
    ASSERT_NO_FATAL_FAILURE(module.Fill("filler", free_pages));
    auto changed = Cmd(change);
    auto check = Cmd({"service", "check"});
    EXPECT_EQ(0, check.status) << changed.out << check.out;
    EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
    EXPECT_EQ(1u, ServingCores(core_).size());
    std::filesystem::remove(ModulePath("filler"));
    if (changed.status != 0) {
      auto again = Cmd(change);
      EXPECT_EQ(0, again.status) << changed.out << again.out;
    }
    if (!GetParam().undo.empty()) {
      auto undone = Cmd(args(GetParam().undo));
      EXPECT_EQ(0, undone.status) << undone.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NearlyFullModuleTest,
    testing::Values(
        NearlyFullChange{"Mode", {"mode", "Direct"}, {"mode", "Global"}},
        NearlyFullChange{"ConfigApply",
                         {"config", "apply", "singbox/log", R"(@{"log":{"level":"warn"}})"},
                         {"config", "apply", "singbox/log", "@{}"}},
        NearlyFullChange{"AppEnable", {"app", "enable"}, {"app", "disable"}},
        NearlyFullChange{"NodeAdd", {"node", "add", kLink}, {"node", "remove", "default/first"}},
        NearlyFullChange{"SubUpdate", {"sub", "update", "Airport"}, {}}),
    [](const testing::TestParamInfo<NearlyFullChange>& info) { return info.param.name; });

// An apply killed while the core checks its candidate leaves the candidate
// beside the target and the check directory in TMPDIR, both with the whole
// document in them. Their names carry the killed program's pid: the next
// command that takes the configuration locks removes them, and leaves the
// files of a program that still runs.
TEST_F(ConfigApplyCliTest, TheNextLockedCommandRemovesWhatAKilledApplyLeft) {
  if (Emulated()) GTEST_SKIP() << "the program's own pid is needed";
  const std::string tmp = dir_.Join("tmp");
  const std::string app =
      R"({"app":{"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:a.b"]}})";
  struct Case {
    const char* name;
    std::string target;
    std::string content;
    std::string beside;  // the target's directory, under the module
    std::string check_prefix;
    std::vector<std::string> next;
  };
  const std::string log = Content("log.json", R"({"log":{"level":"warn"}})");
  const Case cases[] = {
      {"main configuration, then an apply",
       "singbox/log",
       log,
       "config/singbox",
       "travolen-config-check-",
       {"config", "apply", "singbox/log", log}},
      {"inbound trial, then a validation",
       "inbound/app",
       Content("app.json", app),
       "config/inbound",
       "travolen-inbound-check-",
       {"config", "validate", "singbox/log", log}},
      {"main configuration, then a stop",
       "singbox/log",
       log,
       "config/singbox",
       "travolen-config-check-",
       {"service", "stop"}},
  };
  auto named = [](const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string beside = ModulePath(c.beside);
    ASSERT_TRUE(fakecore::WriteScenario(core_, R"({"check":{"sleep_ms":5000}})").ok());
    testutil::RunResult applied;
    std::thread apply([&] { applied = Cmd({"config", "apply", c.target, c.content}); });
    // Killed while the core checks.
    for (int i = 0; i < 3000 && named(tmp, c.check_prefix).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    pid_t pid = named(tmp, c.check_prefix).empty() ? 0 : FindProgram(bin_, c.target);
    if (pid > 0) ::kill(pid, SIGKILL);
    apply.join();
    ASSERT_GT(pid, 0) << applied.out << applied.err;
    ASSERT_EQ(128 + SIGKILL, applied.status) << applied.out;
    // Both carry the killed program's pid.
    const std::string killed = std::to_string(pid) + "-";
    ASSERT_EQ(1u, named(beside, ".config-candidate-" + killed).size());
    ASSERT_EQ(1u, named(tmp, c.check_prefix + killed).size());

    // The files of a writer that still lives.
    const std::string mine = std::to_string(::getpid()) + "-busy";
    testutil::WriteFile(beside + "/.config-candidate-" + mine, "{}");
    std::filesystem::create_directories(tmp + "/" + c.check_prefix + mine);

    ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
    auto r = Cmd(c.next);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::vector<std::string>{".config-candidate-" + mine},
              named(beside, ".config-candidate-"));
    EXPECT_EQ(std::vector<std::string>{c.check_prefix + mine}, named(tmp, c.check_prefix));
    std::filesystem::remove(beside + "/.config-candidate-" + mine);
    std::filesystem::remove(tmp + "/" + c.check_prefix + mine);
  }
}

}  // namespace
}  // namespace blackbox
