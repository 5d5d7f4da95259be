// Asking for help on the static program: every group, and every verb of it
// with a help word after the verb or last, answers the usage text and
// touches nothing — not the running stand-in core, not a file of the module
// or the runtime directory, not the service log. A help word that an option
// takes as its value is no request. Runs in private network and mount
// namespaces (the core's control API address is fixed).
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
  // The group alone with a help word, then each command with it after the
  // verb (where a group's options begin) and last.
  std::vector<Args> asked;
  for (const char* group : {"service", "catalog", "node", "policy", "sub", "mode", "network", "app",
                            "ebpf", "config", "logs", "api"}) {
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
    EXPECT_EQ(usage, r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ(service_log, testutil::ReadFile(ModulePath("logs/service.log")));
  const auto after = Tree(dir_.path());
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
