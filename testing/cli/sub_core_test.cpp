// Subscription and node changes with a running core: the static release
// program starts the stand-in core ("service start"), and every change that
// gives a group its first node, renames or removes one reloads it, after
// which the core's own view of the group's nodes is checked. Runs in private
// network and mount namespaces (the control API's address is fixed).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/fetch/testserver.h"
#include "internal/inbound/testdoc.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

constexpr char kLinkA[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a";
constexpr char kLinkB[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.13:8388#b";
constexpr char kLinkC[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.14:8388#c";

class SubCoreTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
    Config("");
    std::filesystem::create_directories(ModulePath("data/catalog"));
    core_ = ModulePath("bin/sing-box");
  }
  void TearDown() override {
    if (started_) (void)Run({"service", "stop"});
  }
  // The user's configuration: a TUN core needs its route's interface
  // detection; `members` adds further top-level members.
  void Config(const std::string& members) {
    WriteModuleFile("config/singbox/config.json", R"({"route":{"auto_detect_interface":true})" +
                                                      (members.empty() ? "" : "," + members) + "}");
  }
  // Starts the stand-in through the program; false outside the namespaces
  // (the case then runs inside them in a child).
  bool StartCore() {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    EXPECT_TRUE(fakecore::Install(core_).ok());
    EXPECT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
    auto started = Run({"service", "start"});
    EXPECT_EQ(0, started.status) << started.out << started.err;
    started_ = started.status == 0;
    return started_;
  }
  size_t Reloads() const { return fakecore::RecordEvents(core_, "signal").size(); }
  testutil::RunResult Cmd(std::vector<std::string> args) {
    return Run(args, {{"SUB_RUNTIME_DIR", dir_.Join("p")}});
  }
  static Value Envelope(const testutil::RunResult& r) {
    auto v = base::json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() ? *v : Value();
  }
  static std::string Member(const Value& v, std::string_view path) {
    const Value* cur = &v;
    for (size_t start = 0; cur != nullptr;) {
      size_t dot = path.find('.', start);
      cur = cur->Find(
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (cur == nullptr) return "<missing>";
    return cur->is_string() ? cur->as_string() : base::json::Write(*cur);
  }
  // The first group's id in "sub list".
  std::vector<std::string> SubIDs() {
    std::vector<std::string> ids;
    Value l = Envelope(Cmd({"sub", "list"}));
    if (const Value* d = l.Find("data"); d && d->is_array()) {
      for (const Value& g : d->array()) ids.push_back(g.Find("id")->as_string());
    }
    return ids;
  }

  std::string core_;
  bool started_ = false;
  int status_ = 200;
  TestServer origin_{
      [this](const SeenRequest&) { return Reply{.status = status_, .body = SocksNodes(3)}; }};
};

TEST_F(SubCoreTest, AddShowRenameAndRemoveWithARunningCore) {
  if (!StartCore()) return;
  const size_t at_start = Reloads();

  // The first nodes reach the core: reloaded, then found in its outbounds.
  auto added = Cmd({"sub", "add", "--via-proxy", "never", "--user-agent", "ua-secret", "Airport",
                    origin_.Url("/s")});
  ASSERT_EQ(0, added.status) << added.out << added.err;
  Value a = Envelope(added);
  EXPECT_EQ(Member(a, "code"), "subscription.added");
  EXPECT_EQ(Member(a, "data.node_count"), "3");
  EXPECT_EQ(Member(a, "data.persisted"), "true");
  EXPECT_EQ(Member(a, "data.runtime_synced"), "true");
  EXPECT_EQ(Member(a, "data.runtime_sync_state"), "applied");
  EXPECT_EQ(Member(a, "data.runtime_sync_pending"), "false");
  EXPECT_EQ(Reloads(), at_start + 1);
  const std::string id = Member(a, "data.group_id");

  // A failed first download keeps the empty group and says it persisted.
  status_ = 500;
  auto failed = Cmd({"sub", "add", "--via-proxy", "never", origin_.Url("/broken")});
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ(Member(Envelope(failed), "data.persisted"), "true") << failed.out;
  EXPECT_EQ(SubIDs().size(), 2u);
  EXPECT_EQ(Reloads(), at_start + 1);

  // Private settings only on request.
  auto show = Cmd({"sub", "show", "Airport"});
  ASSERT_EQ(0, show.status) << show.out;
  EXPECT_EQ(show.out.find("ua-secret"), std::string::npos);
  EXPECT_NE(show.out.find("\"node_count\":3"), std::string::npos) << show.out;
  auto priv = Cmd({"sub", "show", "Airport", "--private"});
  EXPECT_EQ(Member(Envelope(priv), "data.user_agent"), "ua-secret");

  // A selector naming the provider blocks both the rename and the removal.
  Config(R"("outbounds":[{"type":"selector","tag":"pick","providers":["Airport"]}])");
  auto rename_refused = Cmd({"sub", "edit", "--name", "Renamed", "Airport"});
  EXPECT_EQ(1, rename_refused.status);
  EXPECT_EQ(Member(Envelope(rename_refused), "code"), "catalog.provider_in_use");
  auto remove_refused = Cmd({"sub", "remove", id});
  EXPECT_EQ(1, remove_refused.status);
  EXPECT_EQ(Member(Envelope(remove_refused), "code"), "catalog.provider_in_use");
  EXPECT_EQ(Reloads(), at_start + 1);

  // Without the reference the rename reloads the core under the new tag.
  Config("");
  auto renamed = Cmd({"sub", "edit", "--name", "Renamed", "Airport"});
  ASSERT_EQ(0, renamed.status) << renamed.out;
  EXPECT_EQ(Member(Envelope(renamed), "data.runtime_sync_state"), "applied");
  EXPECT_EQ(Member(Envelope(renamed), "data.runtime_synced"), "true");
  EXPECT_EQ(Reloads(), at_start + 2);
  EXPECT_NE(testutil::ReadFile(ModulePath("runtime/config.json")).find("\"Renamed\""),
            std::string::npos);

  auto removed = Cmd({"sub", "remove", id});
  ASSERT_EQ(0, removed.status) << removed.out;
  EXPECT_EQ(
      removed.out,
      R"({"schema":1,"ok":true,"code":"subscription.removed","message":"订阅已删除","data":{"id":")" +
          id + "\"}}\n");
  EXPECT_EQ(Reloads(), at_start + 3);
  EXPECT_FALSE(std::filesystem::exists(ModulePath("data/catalog/" + id)));
  EXPECT_EQ(testutil::ReadFile(ModulePath("runtime/config.json")).find("\"Renamed\""),
            std::string::npos);

  // The local group is no subscription.
  auto local = Cmd({"sub", "remove", "default"});
  EXPECT_EQ(1, local.status);
  EXPECT_EQ(Member(Envelope(local), "message"), "目标不是 URL 订阅");
}

TEST_F(SubCoreTest, UpdateAllPartialFailure) {
  if (!StartCore()) return;
  ASSERT_EQ(0, Cmd({"sub", "add", "--via-proxy", "never", "One", origin_.Url("/one")}).status);
  ASSERT_EQ(0, Cmd({"sub", "add", "--via-proxy", "never", "Two", origin_.Url("/two")}).status);
  auto all = Cmd({"sub", "update-all"});
  ASSERT_EQ(0, all.status) << all.out;
  Value v = Envelope(all);
  EXPECT_EQ(Member(v, "code"), "subscription.updated_all");
  EXPECT_EQ(v.Find("data")->Find("updated")->array().size(), 2u);
  EXPECT_EQ(Member(v, "data.failed"), "[]");
  EXPECT_EQ(Member(v, "data.nearest"), "0");

  status_ = 502;
  auto partial = Cmd({"sub", "update-all"});
  EXPECT_EQ(1, partial.status);
  EXPECT_EQ(Member(Envelope(partial), "code"), "subscription.convert_failed");
  const std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_NE(log.find("[subscription.update-all] [failed] [subscription.convert_failed] 已完成 0 "
                     "个，失败 2 个；首个错误："),
            std::string::npos)
      << log;
}

// A fresh install has no catalog root yet: nothing to update, no failure.
TEST_F(SubCoreTest, UpdateAllOnAFreshInstall) {
  std::filesystem::remove_all(ModulePath("data"));
  auto r = Cmd({"sub", "update-all"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(
      r.out,
      R"({"schema":1,"ok":true,"code":"subscription.updated_all","message":"全部订阅更新完成",)"
      R"("data":{"updated":[],"failed":[],"nearest":0}})"
      "\n");
  EXPECT_NE(testutil::ReadFile(ModulePath("logs/service.log"))
                .find("[subscription.update-all] [success] [-] 全部订阅更新"),
            std::string::npos);
  auto blank = Cmd({"sub", "add", "   "});
  EXPECT_EQ(1, blank.status);
  EXPECT_EQ(Member(Envelope(blank), "message"), "订阅 URL 不能为空");
}

TEST_F(SubCoreTest, NodeVerbsReloadOnlyForTheFirstAndLastNode) {
  if (!StartCore()) return;
  const size_t at_start = Reloads();
  auto first = Cmd({"node", "add", kLinkA});
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_EQ(Member(Envelope(first), "data.structure_changed"), "true");
  EXPECT_EQ(Reloads(), at_start + 1);
  ASSERT_EQ(0, Cmd({"node", "add", kLinkB}).status);
  WriteModuleFile("links.txt", std::string(kLinkC) + "\n");
  ASSERT_EQ(0, Cmd({"node", "import", ModulePath("links.txt")}).status);
  ASSERT_EQ(0, Cmd({"node", "edit", "default/b", kLinkB}).status);
  ASSERT_EQ(0, Cmd({"node", "remove", "default/b"}).status);
  EXPECT_EQ(Reloads(), at_start + 1) << "changes inside a listed provider need no reload";
  auto list = Cmd({"node", "list"});
  ASSERT_EQ(0, list.status);
  EXPECT_EQ(Member(Envelope(list), "code"), "node.list");

  // Removing the last nodes with a core that refuses the new configuration:
  // the group's files come back and the answer says so.
  ASSERT_EQ(0, Cmd({"node", "remove", "default/c"}).status);
  const std::string provider = ModulePath("data/catalog/default/provider.json");
  const std::string meta = ModulePath("data/catalog/default/meta.json");
  const std::string provider_before = testutil::ReadFile(provider);
  const std::string meta_before = testutil::ReadFile(meta);
  ASSERT_TRUE(
      fakecore::WriteScenario(core_, R"({"check":{"fatal":"decode config: refused"}})").ok());
  auto last = Cmd({"node", "remove", "default/a"});
  EXPECT_EQ(1, last.status);
  Value l = Envelope(last);
  EXPECT_EQ(Member(l, "code"), "node.runtime_sync_failed") << last.out;
  EXPECT_EQ(Member(l, "message"), "资源变更失败，已恢复原有配置和节点");
  EXPECT_EQ(Member(l, "data"), R"({"persisted":false,"rolled_back":true})");
  EXPECT_EQ(testutil::ReadFile(provider), provider_before);
  EXPECT_EQ(testutil::ReadFile(meta), meta_before);
  EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
  ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
  EXPECT_EQ(Member(Envelope(Cmd({"service", "status"})), "data.state"), "ready");
}

}  // namespace
}  // namespace blackbox
