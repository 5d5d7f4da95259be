#include "internal/httpapi/resources.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/fetch/testserver.h"
#include "internal/httpapi/resources_test.h"
#include "internal/httpapi/result.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace httpapi {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using testing::Answer;
using testing::Refusal;
using testing::ResourceServer;
using namespace std::chrono_literals;

const std::string kGroupID = std::string(kGroupIDMessage);
const std::string kKeys = std::string(kQueryKeysMessage);
const std::string kStrict = std::string(kStrictMessage);

TEST(ResourceChecksTest, GroupIDs) {
  struct Case {
    std::string id;
    bool allow_empty;
    bool ok;
  } cases[] = {
      {"default", false, true},
      {"5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d", false, true},
      {"a.b_c-d", false, true},
      {"9", false, true},
      {"", true, true},
      {"", false, false},
      {"staging", false, false},
      {"staging2", false, true},
      {"a..b", false, false},
      {"-a", false, false},
      {".a", false, false},
      {"_a", false, false},
      {"a/b", false, false},
      {"a b", false, false},
      {"caf\xc3\xa9", false, false},
      {"\xc3\xa9t\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    base::Error e = resourceGroupID(c.id, c.allow_empty);
    EXPECT_EQ(c.ok, e.ok());
    if (!e.ok()) {
      EXPECT_EQ(kGroupID, e.ToString());
      EXPECT_EQ(400, failureStatus(e.code(), e));
    }
  }
  EXPECT_EQ(kGroupID, resourceNodeTarget("", "a").ToString());
  EXPECT_EQ("节点标签不能为空", resourceNodeTarget("default", " \t").ToString());
  EXPECT_TRUE(resourceNodeTarget("default", " a ").ok());
}

TEST(ResourceChecksTest, DownloadBudgets) {
  struct Case {
    int64_t timeout;
    int64_t budget;
  } cases[] = {{-5, 240}, {0, 240},   {1, 122},   {30, 180},
               {60, 240}, {239, 598}, {240, 600}, {1000, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(std::chrono::seconds(c.budget), resourceDownloadBudget(c.timeout));
  }
}

// Service routes run the real service manager on the stand-in core, in a
// private network namespace so that its control API port is free.
TEST(ResourceServiceTest, ActionsAndStatus) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ResourceServer srv;
  const module::Options& o = srv.options();
  ASSERT_TRUE(fakecore::Install(o.SingBoxPath).ok());
  ASSERT_TRUE(fakecore::WriteScenario(o.SingBoxPath, R"({"secret":"s3cret"})").ok());

  srv.ExpectRefused({
      {"status with a query", "GET", "/api/v1/service?verbose=1", "", 400, "usage.invalid", kKeys},
      {"start with a member", "POST", "/api/v1/service/start", R"({"force":true})", 400,
       "usage.invalid", kStrict},
      {"start with a list", "POST", "/api/v1/service/start", "[]", 400, "usage.invalid",
       "请求正文必须为 JSON 对象"},
      {"start with a query", "POST", "/api/v1/service/start?now=1", "", 400, "usage.invalid",
       kKeys},
      {"stop with a member", "POST", "/api/v1/service/stop", R"({"a":1})", 400, "usage.invalid",
       kStrict},
      {"no toggle", "POST", "/api/v1/service/toggle", "", 404, "api.not_found", "管理接口不存在"},
      {"no status action", "POST", "/api/v1/service/status", "", 404, "api.not_found",
       "管理接口不存在"},
  });
  EXPECT_TRUE(fakecore::RecordEvents(o.SingBoxPath, "start").empty());

  Answer reload = srv.Call("POST", "/api/v1/service/reload");
  EXPECT_EQ(500, reload.status);
  EXPECT_EQ("command.failed", reload.code);
  EXPECT_EQ("sing-box 未运行，无法重新加载", reload.message);

  Answer started = srv.Call("POST", "/api/v1/service/start", "{}");
  ASSERT_EQ(200, started.status) << started.body;
  EXPECT_EQ("service.start", started.code);
  EXPECT_EQ("服务操作完成", started.message);
  EXPECT_EQ("start", started.Str("action"));
  ASSERT_NE(nullptr, started.data->Find("status"));
  EXPECT_EQ("ready", started.data->Find("status")->Find("state")->as_string());

  Answer status = srv.Call("GET", "/api/v1/service");
  ASSERT_EQ(200, status.status) << status.body;
  EXPECT_EQ("service.status", status.code);
  EXPECT_EQ("服务状态", status.message);
  EXPECT_EQ("ready", status.Str("state"));
  EXPECT_EQ(started.data->Find("status")->Find("core_started_at_millis")->number_text(),
            status.data->Find("core_started_at_millis")->number_text());

  Answer stopped = srv.Call("POST", "/api/v1/service/stop");
  ASSERT_EQ(200, stopped.status) << stopped.body;
  EXPECT_EQ("service.stop", stopped.code);
  EXPECT_EQ("stop", stopped.Str("action"));
  EXPECT_EQ("stopped", stopped.data->Find("status")->Find("state")->as_string());
  EXPECT_EQ(1u, fakecore::RecordEvents(o.SingBoxPath, "signal").size());
}

TEST(ResourceCatalogTest, CatalogAndNodes) {
  ResourceServer srv;
  srv.WriteGroup("default", "本地", "local", catalog::fixture::Doc({"a", "b"}));
  srv.WriteGroup("5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d", "Airport", "subscription",
                 catalog::fixture::Doc({"s1"}),
                 [](catalog::Metadata& m) { m.url = "https://example.invalid/s"; });

  Answer cat = srv.Call("GET", "/api/v1/catalog");
  ASSERT_EQ(200, cat.status) << cat.body;
  EXPECT_EQ("catalog.groups", cat.code);
  EXPECT_EQ("Catalog 分组快照", cat.message);
  ASSERT_TRUE(cat.data->is_array());
  ASSERT_EQ(2u, cat.data->array().size());
  EXPECT_EQ("5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d", cat.data->array()[0].Find("id")->as_string());
  EXPECT_EQ("default", cat.data->array()[1].Find("id")->as_string());
  // The public summary never shows the address.
  EXPECT_EQ(std::string::npos, cat.body.find("example.invalid"));

  Answer all = srv.Call("GET", "/api/v1/nodes");
  ASSERT_EQ(200, all.status) << all.body;
  EXPECT_EQ("node.list", all.code);
  EXPECT_EQ("节点列表", all.message);
  ASSERT_EQ(2u, all.data->array().size());
  EXPECT_EQ(all.Data(), srv.Call("GET", "/api/v1/nodes?group_id=").Data());
  Answer one = srv.Call("GET", "/api/v1/nodes?group_id=default");
  ASSERT_EQ(1u, one.data->array().size());
  EXPECT_EQ(2u, one.data->array()[0].Find("nodes")->array().size());

  // The node's document is embedded as stored: compact, members in their
  // order (not sorted as the envelope's own maps are).
  Answer node = srv.Call("GET", "/api/v1/nodes/get?group_id=default&node_tag=b");
  ASSERT_EQ(200, node.status) << node.body;
  EXPECT_EQ("node.loaded", node.code);
  EXPECT_EQ("节点配置已读取", node.message);
  EXPECT_NE(std::string::npos,
            node.body.find(
                R"("data":{"outbounds":[{"type":"shadowsocks","tag":"b","server":"192.0.2.7")"))
      << node.body;

  Answer link = srv.Call("GET", "/api/v1/nodes/export?group_id=default&node_tag=a");
  ASSERT_EQ(200, link.status) << link.body;
  EXPECT_EQ("node.exported", link.code);
  EXPECT_EQ("节点分享链接已生成", link.message);
  EXPECT_EQ("a", link.Str("tag"));
  EXPECT_EQ(0u, link.Str("link").rfind("ss://", 0)) << link.body;

  // Typed failures at their statuses: an unknown tag has no code of its
  // own, a missing group is a missing file.
  Answer unknown = srv.Call("GET", "/api/v1/nodes/get?group_id=default&node_tag=zz");
  EXPECT_EQ(500, unknown.status);
  EXPECT_EQ("command.failed", unknown.code);
  EXPECT_EQ("未找到节点标签 \"zz\"", unknown.message);
  Answer missing = srv.Call("GET", "/api/v1/nodes/export?group_id=nobody&node_tag=a");
  EXPECT_EQ(404, missing.status) << missing.body;
  EXPECT_EQ("command.failed", missing.code);

  srv.ExpectRefused({
      {"catalog with a query", "GET", "/api/v1/catalog?all=1", "", 400, "usage.invalid", kKeys},
      {"nodes with another key", "GET", "/api/v1/nodes?group=default", "", 400, "usage.invalid",
       kKeys},
      {"nodes of a bad group", "GET", "/api/v1/nodes?group_id=a..b", "", 400, "usage.invalid",
       kGroupID},
      {"get without a tag", "GET", "/api/v1/nodes/get?group_id=default", "", 400, "usage.invalid",
       "节点标签不能为空"},
      {"get without a group", "GET", "/api/v1/nodes/get?node_tag=a", "", 400, "usage.invalid",
       kGroupID},
      {"export of staging", "GET", "/api/v1/nodes/export?group_id=staging&node_tag=a", "", 400,
       "usage.invalid", kGroupID},
      {"add to staging", "POST", "/api/v1/nodes", R"({"group_id":"staging","content":"x"})", 400,
       "usage.invalid", kGroupID},
      {"add to a dotted path", "POST", "/api/v1/nodes", R"({"group_id":"a..b","content":"x"})", 400,
       "usage.invalid", kGroupID},
      {"add to a dash", "POST", "/api/v1/nodes", R"({"group_id":"-a","content":"x"})", 400,
       "usage.invalid", kGroupID},
      {"add to a non-ASCII group", "POST", "/api/v1/nodes",
       R"({"group_id":"gr\u00fcn","content":"x"})", 400, "usage.invalid", kGroupID},
      {"add blank content", "POST", "/api/v1/nodes", R"({"content":" \n\t"})", 400, "usage.invalid",
       "节点内容不能为空"},
      {"add with an unknown member", "POST", "/api/v1/nodes", R"({"content":"x","tag":"a"})", 400,
       "usage.invalid", kStrict},
      {"add with a null", "POST", "/api/v1/nodes", R"({"content":null})", 400, "usage.invalid",
       "请求 JSON 无效，字段不能为 null"},
      {"add with a query", "POST", "/api/v1/nodes?group_id=default", R"({"content":"x"})", 400,
       "usage.invalid", kKeys},
      {"edit without a group", "PUT", "/api/v1/nodes", R"({"content":"x","node_tag":"a"})", 400,
       "usage.invalid", kGroupID},
      {"edit with a blank tag", "PUT", "/api/v1/nodes",
       R"({"group_id":"default","content":"x","node_tag":" "})", 400, "usage.invalid",
       "节点标签不能为空"},
      {"edit blank content", "PUT", "/api/v1/nodes",
       R"({"group_id":"default","content":"","node_tag":"a"})", 400, "usage.invalid",
       "节点内容不能为空"},
      {"remove with a body", "DELETE", "/api/v1/nodes?group_id=default&node_tag=a", R"({"x":1})",
       400, "usage.invalid", kStrict},
      {"remove without a tag", "DELETE", "/api/v1/nodes?group_id=default", "", 400, "usage.invalid",
       "节点标签不能为空"},
      {"import blank", "POST", "/api/v1/nodes/import", R"({"content":"  "})", 400, "usage.invalid",
       "导入内容不能为空"},
      {"import with a query", "POST", "/api/v1/nodes/import?x=1", R"({"content":"x"})", 400,
       "usage.invalid", kKeys},
      {"import with a group", "POST", "/api/v1/nodes/import",
       R"({"content":"x","group_id":"default"})", 400, "usage.invalid", kStrict},
      {"nodes by PATCH", "PATCH", "/api/v1/nodes", "", 405, "api.method_not_allowed",
       "此接口不支持该请求方法"},
  });
  EXPECT_EQ("GET, POST, PUT, DELETE", srv.Call("PATCH", "/api/v1/nodes").headers["allow"]);
}

TEST(ResourceCatalogTest, NodeChanges) {
  ResourceServer srv;
  srv.WriteGroup("default", "本地", "local", catalog::fixture::Doc({"a"}));

  // Without "group_id" the node goes to the local group.
  Answer added = srv.Call(
      "POST", "/api/v1/nodes",
      R"({"content":)" + base::json::Write(base::json::Value(catalog::fixture::Doc({"n1"}))) + "}");
  ASSERT_EQ(200, added.status) << added.body;
  EXPECT_EQ("node.added", added.code);
  EXPECT_EQ("节点已加入本地配置", added.message);
  EXPECT_EQ((std::vector<std::string>{"a", "n1"}),
            catalog::fixture::Tags(srv.root() + "/default/provider.json"));

  std::string edited_node =
      R"({"outbounds":[)" + catalog::fixture::Node("n1", "198.51.100.1") + "]}";
  Answer edited = srv.Call("PUT", "/api/v1/nodes",
                           R"({"group_id":"default","node_tag":"n1","content":)" +
                               base::json::Write(base::json::Value(edited_node)) + "}");
  ASSERT_EQ(200, edited.status) << edited.body;
  EXPECT_EQ("node.edited", edited.code);
  EXPECT_EQ("节点已更新", edited.message);
  EXPECT_NE(std::string::npos,
            testutil::ReadFile(srv.root() + "/default/provider.json").find("198.51.100.1"));

  Answer imported = srv.Call(
      "POST", "/api/v1/nodes/import",
      R"({"content":)" + base::json::Write(base::json::Value(catalog::fixture::Doc({"i1", "i2"}))) +
          R"(,"allow_insecure":false})");
  ASSERT_EQ(200, imported.status) << imported.body;
  EXPECT_EQ("node.imported", imported.code);
  EXPECT_EQ("文件节点已加入本地配置", imported.message);
  EXPECT_EQ(4u, catalog::fixture::Tags(srv.root() + "/default/provider.json").size());

  // A body of {} is no body at all to the removal.
  Answer removed = srv.Call("DELETE", "/api/v1/nodes?group_id=default&node_tag=a", "{}");
  ASSERT_EQ(200, removed.status) << removed.body;
  EXPECT_EQ("node.removed", removed.code);
  EXPECT_EQ("节点已删除", removed.message);
  EXPECT_EQ((std::vector<std::string>{"n1", "i1", "i2"}),
            catalog::fixture::Tags(srv.root() + "/default/provider.json"));
  ASSERT_TRUE(removed.data && removed.data->is_object()) << removed.body;

  // Content without a node the system can take is the client's fault, told
  // where it went wrong; the group stays as it was.
  const std::string bad_port =
      std::string(R"({"outbounds":[{"type":"socks","tag":"x","server":"s",)") + "\n" +
      R"("server_port":"1"}]})";
  const std::string bad_port_text =
      "no nodes found: 第 2 行第 1 列: outbounds[0].server_port: 应为整数，实际为字符串";
  const std::string body = base::json::Write(base::json::Value(bad_port));
  struct BadContent {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    std::string message;
  } bad[] = {
      {"add a document the reader refuses", "POST", "/api/v1/nodes", R"({"content":)" + body + "}",
       bad_port_text},
      {"edit with it", "PUT", "/api/v1/nodes",
       R"({"group_id":"default","node_tag":"n1","content":)" + body + "}", bad_port_text},
      {"import it", "POST", "/api/v1/nodes/import", R"({"content":)" + body + "}", bad_port_text},
      {"add a line that is no link", "POST", "/api/v1/nodes", R"({"content":"x"})",
       "no nodes found: missing URI scheme"},
  };
  for (const BadContent& c : bad) {
    SCOPED_TRACE(c.name);
    Answer a = srv.Call(c.method, c.target, c.body);
    EXPECT_EQ(400, a.status) << a.body;
    EXPECT_EQ("usage.invalid", a.code);
    EXPECT_EQ(c.message, a.message);
  }
  EXPECT_EQ((std::vector<std::string>{"n1", "i1", "i2"}),
            catalog::fixture::Tags(srv.root() + "/default/provider.json"));

  Answer gone = srv.Call("DELETE", "/api/v1/nodes?group_id=default&node_tag=a");
  EXPECT_EQ(500, gone.status) << gone.body;
  EXPECT_EQ("command.failed", gone.code);
  EXPECT_EQ("未找到节点标签 \"a\"", gone.message);
}

std::string GroupID(int i) { return "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5" + std::to_string(i); }

// Four subscription updates hang on an origin that never answers, holding
// every expensive slot; the routes that take none still get through.
TEST(ResourceSlotsTest, StopSelectionAndCancelPassFourExpensiveRequests) {
  ResourceServer srv;
  std::unique_ptr<TestServer> origin = std::make_unique<TestServer>(
      [](const SeenRequest&) { return Reply{.status = 200, .stall_before_headers = true}; });
  for (int i = 0; i < 5; i++) {
    srv.WriteGroup(GroupID(i), "Airport " + std::to_string(i), "subscription", std::nullopt,
                   [&](catalog::Metadata& m) {
                     m.url = origin->Url("/s" + std::to_string(i));
                     m.update_via_proxy = "never";
                   });
  }
  std::vector<std::future<Answer>> running;
  for (int i = 0; i < 4; i++) {
    running.push_back(std::async(std::launch::async, [&srv, i] {
      return srv.Call("POST", "/api/v1/subscriptions/" + GroupID(i) + "/update");
    }));
  }
  for (int i = 0; i < 2000 && origin->requests().size() < 4; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(4u, origin->requests().size());
  EXPECT_EQ(4, srv.served().server().expensive().used());

  // A fifth expensive request of any family is refused before it acts.
  auto disk = srv.Disk();
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/subscriptions/" + GroupID(4) + "/update", ""},
           {"POST", "/api/v1/nodes", R"({"content":"x"})"},
           {"POST", "/api/v1/service/start", ""},
           {"POST", "/api/v1/diagnostics/ebpf", ""},
           {"PUT", "/api/v1/mode", R"({"mode":"Rule"})"},
           {"POST", "/api/v1/subscriptions/update-all", ""},
       }) {
    SCOPED_TRACE(target);
    Answer busy = srv.Call(method, target, body);
    EXPECT_EQ(409, busy.status);
    EXPECT_EQ("api.busy", busy.code);
    EXPECT_EQ("操作正在进行，请稍后再试", busy.message);
  }
  EXPECT_EQ(disk, srv.Disk());
  EXPECT_EQ(4u, origin->requests().size());

  Answer stopped = srv.Call("POST", "/api/v1/service/stop");
  EXPECT_EQ(200, stopped.status) << stopped.body;
  EXPECT_EQ("service.stop", stopped.code);

  Answer selected =
      srv.Call("POST", "/api/v1/policy-groups/select",
               R"({"core_started_at_millis":0,"group_tag":"proxy","member_tag":"direct-b"})");
  EXPECT_EQ(200, selected.status) << selected.body;
  EXPECT_EQ("policy.selected", selected.code);

  // The cancel reaches the first update, which ends as cancelled.
  Answer cancel = srv.Call("POST", "/api/v1/subscriptions/" + GroupID(0) + "/cancel");
  ASSERT_EQ(200, cancel.status) << cancel.body;
  EXPECT_EQ("subscription.cancelled", cancel.code);
  Answer first = running[0].get();
  EXPECT_EQ(408, first.status) << first.body;
  EXPECT_EQ("subscription.cancelled", first.code);

  origin.reset();
  for (size_t i = 1; i < running.size(); i++) EXPECT_GE(running[i].get().status, 400);
}

}  // namespace
}  // namespace httpapi
