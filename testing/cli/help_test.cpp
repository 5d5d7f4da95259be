// Asking for help on the static program: every group, and every verb of it
// with a help form after the verb or last, answers the group's own usage
// text and touches nothing — not the stand-in core, running or stopped, not
// a file of the module or the runtime directory, not the service log. A help
// word that an option takes as its value, or that follows "--", is no
// request. Runs in private network and mount namespaces (the core's control
// API address is fixed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/fetch/testserver.h"
#include "internal/inbound/testdoc.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

using Args = std::vector<std::string>;

constexpr char kOtherLink[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.13:8388#second";

// Every file, directory and link under `root` with its content (files), its
// target (links) and its modification time, so that a rewrite with the same
// bytes, or a lock made and removed again, shows as a change too.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  auto note = [&tree](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += "\n" + testutil::ReadFile(p.string());
    if (S_ISLNK(st.st_mode)) entry += " -> " + std::filesystem::read_symlink(p).string();
    tree[p.string()] = std::move(entry);
  };
  note(root);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) note(e.path());
  return tree;
}

// Reports every path that `after` removed, changed or added against `before`.
void ExpectSameTree(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << "removed: " << path;
    } else if (it->second != entry) {
      ADD_FAILURE() << "changed: " << path;
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) ADD_FAILURE() << "created: " << path;
  }
}

constexpr const char* kGroups[] = {"service", "catalog", "node", "policy", "sub",  "mode",
                                   "network", "app",     "ebpf", "config", "logs", "api"};

std::string Code(const testutil::RunResult& r) {
  auto v = base::json::Parse(r.out);
  if (!v.ok() || !v->is_object() || v->Find("code") == nullptr) {
    return "<no envelope> " + r.out + r.err;
  }
  return v->Find("code")->as_string();
}

class HelpCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
    WriteModuleFile("config/singbox/config.json", kMain);
    std::filesystem::create_directories(ModulePath("data/catalog"));
    std::filesystem::create_directories(dir_.Join("tmp"));
    core_ = ModulePath("bin/sing-box");
  }
  void TearDown() override {
    if (started_) (void)Cmd({"service", "stop"});
  }
  // travolenctl with the core's trial checks in the scratch directory.
  testutil::RunResult Cmd(const Args& args) const {
    return Run(args, {{"TMPDIR", dir_.Join("tmp")}});
  }
  // A module with a running core, a node in the local group and one
  // subscription group "Airport"; false outside the namespaces (the case
  // then runs inside them in a child).
  bool StartModule() {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    EXPECT_TRUE(fakecore::Install(core_).ok());
    EXPECT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
    auto started = Cmd({"service", "start"});
    EXPECT_EQ(0, started.status) << started.out << started.err;
    started_ = started.status == 0;
    origin_ = std::make_unique<fetch::testing::TestServer>([](const fetch::testing::SeenRequest&) {
      return fetch::testing::Reply{.status = 200, .body = SocksNodes(2)};
    });
    EXPECT_EQ("node.added", Code(Cmd({"node", "add", kLink})));
    auto added = Cmd({"sub", "add", "--via-proxy", "never", "Airport", origin_->Url("/s")});
    EXPECT_EQ("subscription.added", Code(added));
    auto v = base::json::Parse(added.out);
    if (v.ok() && v->Find("data") && v->Find("data")->Find("group_id")) {
      sub_id_ = v->Find("data")->Find("group_id")->as_string();
    }
    return started_ && !sub_id_.empty();
  }

  std::string core_;
  bool started_ = false;
  std::unique_ptr<fetch::testing::TestServer> origin_;
  std::string sub_id_;
};

TEST_F(HelpCliTest, EveryVerbAnswersTheUsageAndChangesNothing) {
  if (!StartModule()) return;
  const std::string usage = Cmd({"help"}).out;
  ASSERT_EQ(2313u, usage.size());
  const std::string content = dir_.Join("content.json");
  testutil::WriteFile(content, R"({"route":{"auto_detect_interface":true}})");
  const std::string import = dir_.Join("import.txt");
  testutil::WriteFile(import, kOtherLink);

  // Each group's verbs, with arguments that would make them act.
  const std::vector<Args> commands = {
      {"service", "status"},
      {"service", "start"},
      {"service", "stop"},
      {"service", "restart"},
      {"service", "reload"},
      {"service", "check"},
      {"service", "toggle"},
      {"mode", "Global"},
      {"policy", "groups"},
      {"policy", "select", "proxy", "direct"},
      {"policy", "delay", "proxy"},
      {"network", "evaluate", "--type", "wifi", "--ssid", "home"},
      {"network", "wifi-list"},
      {"app", "list"},
      {"app", "mode", "whitelist"},
      {"app", "add", "0:a.b"},
      {"app", "remove", "0:a.b"},
      {"app", "enable"},
      {"app", "disable"},
      {"ebpf", "status", "all", "--raw"},
      {"catalog", "list"},
      {"catalog", "show", "default"},
      {"node", "list"},
      {"node", "show", "default"},
      {"node", "get", "default/first"},
      {"node", "export", "default/first"},
      {"node", "add", "--allow-insecure", kOtherLink},
      {"node", "import", import},
      {"node", "edit", "default/first", kOtherLink},
      {"node", "remove", "default/first"},
      {"sub", "list"},
      {"sub", "show", "Airport"},
      {"sub", "add", "--name", "Other", origin_->Url("/t")},
      {"sub", "edit", "--interval", "2h", "Airport"},
      {"sub", "update", "Airport"},
      {"sub", "update-all"},
      {"sub", "remove", sub_id_},
      {"sub", "history", "Airport"},
      {"sub", "cancel", "Airport"},
      {"config", "list"},
      {"config", "read", "singbox/config.json"},
      {"config", "check"},
      {"config", "validate", "singbox/config.json", content},
      {"config", "apply", "singbox/config.json", content},
      {"logs", "show"},
      {"logs", "clear", "core"},
      {"logs", "export", dir_.Join("diag.tar.gz")},
      {"api", "init"},
      {"api", "start"},
      {"api", "status"},
      {"api", "access"},
  };
  // Each group's own usage text, which its verbs answer too.
  std::map<std::string, std::string> usage_of;
  for (const char* group : kGroups) {
    usage_of[group] = Cmd({group, "--help"}).out;
    EXPECT_TRUE(usage_of[group].starts_with(std::string("Travolen 管理命令：") + group + "（"))
        << usage_of[group];
  }
  // The group alone with a help word, then each command with it after the
  // verb (where a group's options begin) and last.
  std::vector<Args> asked;
  for (const char* group : kGroups) {
    for (const char* word : {"--help", "-h", "help"}) asked.push_back({group, word});
  }
  for (const Args& c : commands) {
    for (const char* word : {"--help", "-h", "help"}) {
      for (size_t at : {size_t{2}, c.size()}) {
        Args args = c;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), word);
        if (std::find(asked.begin(), asked.end(), args) == asked.end()) {
          asked.push_back(std::move(args));
        }
      }
    }
  }

  const std::string service_log = testutil::ReadFile(ModulePath("logs/service.log"));
  ASSERT_FALSE(service_log.empty()) << "the start was logged";
  const auto before = Tree(dir_.path());
  for (const Args& args : asked) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Cmd(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(usage_of[args[0]], r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ(service_log, testutil::ReadFile(ModulePath("logs/service.log")));
  ExpectSameTree(before, Tree(dir_.path()));
}

// The top-level text stays the overview; a group's text names its verbs with
// their arguments and the options its parser reads, with their defaults.
TEST_F(HelpCliTest, EachGroupHasItsOwnUsage) {
  const std::string usage = Cmd({"help"}).out;
  ASSERT_EQ(2313u, usage.size());
  std::map<std::string, std::string> seen;
  for (const char* group : kGroups) {
    SCOPED_TRACE(group);
    auto r = Cmd({group, "--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(usage, r.out);
    for (const auto& [other, text] : seen) EXPECT_NE(text, r.out) << "same as " << other;
    seen[group] = r.out;
  }
  struct Shows {
    std::string group;
    std::vector<std::string> lines;
  };
  const Shows shows[] = {
      {"sub",
       {"sub add [名称] <URL>", "sub edit <订阅>", "sub show <订阅> [--private]",
        "sub remove <资源 ID>", "--name <名称>", "--url <URL>", "--via-proxy <auto|never|always>",
        "--interval <时长>", "更新周期，默认 24h", "--headers-file <文件>", "--user-agent",
        "--hwid", "--auto-update", "--include", "--exclude", "--allow-insecure",
        "--download-timeout <秒>"}},
      {"logs",
       {"logs export [路径]", "默认 /sdcard/Download/travolen-diagnostics.tar.gz", "--lines <行数>",
        "--format <json|text>", "--output <路径>", "--manager-version", "--manager-version-code"}},
      {"node", {"node add <内容> [分组]", "node import <文件>", "--allow-insecure"}},
      {"network", {"--type <wifi|not_wifi>", "--ssid <名称>"}},
      {"config", {"config apply <目标> <内容文件>", "--revision <值>"}},
      {"ebpf", {"ebpf [status] [configured|all|local|shared] [--raw]"}},
      {"policy", {"policy select <策略组标签> <成员标签>"}},
      {"app", {"app add <用户>:<包名>"}},
  };
  for (const Shows& s : shows) {
    for (const std::string& line : s.lines) {
      EXPECT_NE(std::string::npos, seen[s.group].find(line)) << s.group << ": " << line;
    }
  }
}

// Every way of asking for help, with or without a value and behind the
// global options, on the commands that would act: the core keeps running
// (or stays stopped), no file of the module or runtime directory changes,
// and the answer is the group's usage.
TEST_F(HelpCliTest, EveryHelpFormOnActingCommandsChangesNothing) {
  if (!StartModule()) return;
  // Each form bare and with a value (whatever the value says).
  std::vector<std::string> forms;
  const char* const values[] = {"=1", "=false", "=yes"};
  size_t n = 0;
  for (const char* form : {"help", "-h", "-help", "--h", "--help"}) {
    forms.push_back(form);
    forms.push_back(form + std::string(values[n++ % std::size(values)]));
  }
  // Where the verb stands; the form goes after it and last.
  struct Command {
    Args args;
    size_t verb_end;
  };
  const Command commands[] = {
      {{"service", "stop"}, 2},
      {{"service", "start"}, 2},
      {{"service", "toggle"}, 2},
      {{"service", "reload"}, 2},
      {{"service", "check"}, 2},
      {{"app", "disable"}, 2},
      {{"--timeout", "5", "app", "disable"}, 4},
      {{"mode"}, 1},
      {{"mode", "Global"}, 1},
      {{"catalog", "show", "default"}, 2},
      {{"ebpf", "status", "all"}, 2},
      {{"policy", "groups"}, 2},
      {{"api", "status"}, 2},
      {{"sub"}, 1},
      {{"sub", "remove", sub_id_}, 2},
      {{"logs"}, 1},
      {{"node", "remove", "default/first"}, 2},
      {{"config", "apply", "module", dir_.Join("absent.json")}, 2},
  };
  std::map<std::string, std::string> usage_of;
  for (const char* group : kGroups) usage_of[group] = Cmd({group, "--help"}).out;

  // The core's process and its recorded start, which no request may change.
  auto core = [&] {
    auto v = base::json::Parse(Cmd({"service", "status"}).out);
    const base::json::Value* data = v.ok() ? v->Find("data") : nullptr;
    if (data == nullptr) return std::string("<no status>");
    std::string seen;
    for (const char* member : {"state", "pid", "core_started_at_millis"}) {
      seen +=
          base::json::Write(data->Find(member) ? *data->Find(member) : base::json::Value()) + " ";
    }
    return seen;
  };
  auto ask_all = [&] {
    const std::string status = core();
    const auto before = Tree(dir_.path());
    for (const Command& c : commands) {
      const auto group = std::find_if(c.args.begin(), c.args.end(),
                                      [&](const std::string& a) { return usage_of.contains(a); });
      ASSERT_NE(c.args.end(), group);
      // Each form bare and with a value, one right after the verb and the
      // other last, which place changing from form to form.
      for (size_t i = 0; i < forms.size(); ++i) {
        Args args = c.args;
        const size_t at = (i + i / 2) % 2 == 0 ? c.verb_end : c.args.size();
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), forms[i]);
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = Cmd(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(usage_of[*group], r.out);
        EXPECT_EQ("", r.err);
      }
    }
    const auto after = Tree(dir_.path());
    EXPECT_EQ(status, core());
    ExpectSameTree(before, after);
  };
  ask_all();
  // Stopped, nothing may start it either.
  auto stopped = Cmd({"service", "stop"});
  ASSERT_EQ(0, stopped.status) << stopped.out << stopped.err;
  started_ = false;
  ask_all();
}

// Where a help word is an option's value, the command runs with it.
TEST_F(HelpCliTest, AHelpWordAsAnOptionValueIsNoRequest) {
  if (!StartModule()) return;
  struct Case {
    Args args;
    std::string code;
  };
  const Case cases[] = {
      {{"sub", "edit", "--name", "help", "Airport"}, "subscription.edited"},
      {{"network", "evaluate", "--type", "wifi", "--ssid", "-h"}, "network.evaluated"},
      {{"config", "read", "--revision", "--help", "singbox/config.json"}, "config.read"},
      {{"logs", "show", "--format", "help", "--lines", "1"}, "logs.show"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Cmd(c.args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(c.code, Code(r));
  }
  // The rename took the value as the group's new name.
  auto shown = Cmd({"sub", "show", sub_id_});
  EXPECT_NE(std::string::npos, shown.out.find(R"("name":"help")")) << shown.out;
}

}  // namespace
}  // namespace blackbox
