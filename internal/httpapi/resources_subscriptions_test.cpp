#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/fetch/testserver.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/resources_test.h"
#include "internal/httpapi/result.h"

namespace httpapi {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using testing::Answer;
using testing::Refusal;
using testing::ResourceServer;
using namespace std::chrono_literals;

constexpr char kID[] = "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";
constexpr char kUnknown[] = "0a1b2c3d-0000-4000-8000-000000000000";
const std::string kBase = std::string("/api/v1/subscriptions/") + kID;

// A scratch module with one URL subscription on a loopback origin and a
// local group, and a recorder of the deadlines the operations get.
class ResourceSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.WriteGroup("default", "本地", "local", catalog::fixture::Doc({"l1"}));
    WriteSubscription(kID, "Airport", origin_.Url("/s"));
    SubscriptionOperations& ops = subscriptionOperations();
    ops.update = [this](const base::Context& ctx, std::string_view id, const module::Options& o) {
      budgets_.push_back(Left(ctx));
      return SubscriptionOperations::Defaults().update(ctx, id, o);
    };
    ops.edit = [this](const base::Context& ctx, std::string_view id, const module::Options& o,
                      subscription::EditOptions e) {
      budgets_.push_back(Left(ctx));
      return SubscriptionOperations::Defaults().edit(ctx, id, o, std::move(e));
    };
  }
  void TearDown() override { subscriptionOperations() = SubscriptionOperations::Defaults(); }

  void WriteSubscription(const std::string& id, const std::string& name, const std::string& url,
                         int64_t timeout = 30) {
    srv_.WriteGroup(id, name, "subscription", std::nullopt, [&](catalog::Metadata& m) {
      m.url = url;
      m.user_agent = "agent/1";
      m.custom_headers = {{"X-A", "1"}};
      m.update_via_proxy = "never";
      m.update_interval = 3600;
      m.include = "a|b";
      m.timeout = timeout;
    });
  }
  catalog::Metadata Meta(const std::string& id = kID) {
    auto m = catalog::LoadMetadataLocked(srv_.root() + "/" + id + "/meta.json", id);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : catalog::Metadata{};
  }
  // Whole seconds left before the context's deadline.
  static int64_t Left(const base::Context& ctx) {
    auto d = ctx.Deadline();
    if (!d) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(*d - std::chrono::steady_clock::now())
        .count();
  }

  ResourceServer srv_;
  std::atomic<int> status_{200};
  TestServer origin_{[this](const SeenRequest&) {
    return Reply{.status = status_.load(), .body = catalog::fixture::Doc({"a", "b"})};
  }};
  std::vector<int64_t> budgets_;
};

TEST_F(ResourceSubscriptionTest, UpdateHistoryProgressCancelAndShow) {
  Answer updated = srv_.Call("POST", kBase + "/update", "{}");
  ASSERT_EQ(200, updated.status) << updated.body;
  EXPECT_EQ("subscription.updated", updated.code);
  EXPECT_EQ("订阅更新完成", updated.message);
  EXPECT_EQ(kID, updated.Str("group_id"));
  EXPECT_EQ(2, *updated.data->Find("node_count")->as_int64());
  // The stored time-out of 30 s gives a budget of 180 s.
  ASSERT_EQ(1u, budgets_.size());
  EXPECT_GT(budgets_[0], 170);
  EXPECT_LE(budgets_[0], 180);

  // History records are embedded as stored, in their member order.
  Answer history = srv_.Call("GET", kBase + "/history");
  ASSERT_EQ(200, history.status) << history.body;
  EXPECT_EQ("subscription.history", history.code);
  EXPECT_EQ("订阅更新历史", history.message);
  std::string line = testutil::ReadFile(srv_.root() + "/" + kID + "/history.jsonl");
  ASSERT_FALSE(line.empty());
  line.pop_back();
  EXPECT_NE(std::string::npos, history.body.find("\"data\":[" + line + "]")) << history.body << "\n"
                                                                             << line;

  Answer progress = srv_.Call("GET", kBase + "/progress");
  ASSERT_EQ(200, progress.status) << progress.body;
  EXPECT_EQ("subscription.progress", progress.code);
  EXPECT_EQ("订阅更新进度", progress.message);
  EXPECT_EQ(std::string(R"({"id":")") + kID + R"(","progress":null})", progress.Data());

  Answer cancelled = srv_.Call("POST", kBase + "/cancel");
  ASSERT_EQ(200, cancelled.status) << cancelled.body;
  EXPECT_EQ("subscription.cancelled", cancelled.code);
  EXPECT_EQ("已请求取消订阅更新", cancelled.message);
  EXPECT_EQ(std::string(R"({"id":")") + kID + R"("})", cancelled.Data());

  Answer shown = srv_.Call("GET", kBase);
  ASSERT_EQ(200, shown.status) << shown.body;
  EXPECT_EQ("subscription.show", shown.code);
  EXPECT_EQ("订阅详情", shown.message);
  EXPECT_EQ(kID, shown.data->Find("group")->Find("id")->as_string());
  EXPECT_EQ(2u, shown.data->Find("nodes")->array().size());
  EXPECT_EQ(std::string::npos, shown.body.find("agent/1"));
  EXPECT_EQ(shown.Data(), srv_.Call("GET", kBase + "?private=false").Data());

  // The private form shows every stored setting, members in file order.
  Answer full = srv_.Call("GET", kBase + "?private=true");
  ASSERT_EQ(200, full.status) << full.body;
  EXPECT_EQ("subscription.show", full.code);
  EXPECT_EQ("agent/1", full.Str("user_agent"));
  EXPECT_EQ(origin_.Url("/s"), full.Str("url"));
  EXPECT_NE(std::string::npos,
            full.body.find(std::string(R"("data":{"schema":1,"id":")") + kID + "\""))
      << full.body;

  // Any group shows without "private"; only URL subscriptions with it.
  Answer local = srv_.Call("GET", "/api/v1/subscriptions/default");
  ASSERT_EQ(200, local.status) << local.body;
  EXPECT_EQ("default", local.data->Find("group")->Find("id")->as_string());
  Answer read_only = srv_.Call("GET", "/api/v1/subscriptions/default?private=true");
  EXPECT_EQ(422, read_only.status);
  EXPECT_EQ("subscription.read_only", read_only.code);
  EXPECT_EQ("目标不是 URL 订阅", read_only.message);

  Answer list = srv_.Call("GET", "/api/v1/subscriptions");
  ASSERT_EQ(200, list.status) << list.body;
  EXPECT_EQ("subscription.list", list.code);
  EXPECT_EQ("订阅列表", list.message);
  ASSERT_EQ(2u, list.data->array().size());
  EXPECT_EQ(kID, list.data->array()[0].Find("id")->as_string());
  EXPECT_EQ("default", list.data->array()[1].Find("id")->as_string());
}

TEST_F(ResourceSubscriptionTest, AnEditWithOnlyANameKeepsTheRest) {
  catalog::Metadata before = Meta();
  Answer edited = srv_.Call("PUT", kBase, R"({"name":"Renamed"})");
  ASSERT_EQ(200, edited.status) << edited.body;
  EXPECT_EQ("subscription.edited", edited.code);
  EXPECT_EQ("订阅设置已更新", edited.message);
  EXPECT_TRUE(edited.data->Find("name_changed")->as_bool());
  EXPECT_FALSE(edited.data->Find("requires_update")->as_bool());
  catalog::Metadata after = Meta();
  EXPECT_EQ("Renamed", after.name);
  EXPECT_EQ(before.url, after.url);
  EXPECT_EQ(before.user_agent, after.user_agent);
  EXPECT_EQ(before.custom_headers, after.custom_headers);
  EXPECT_EQ(before.auto_update, after.auto_update);
  EXPECT_EQ(before.update_interval, after.update_interval);
  EXPECT_EQ(before.update_via_proxy, after.update_via_proxy);
  EXPECT_EQ(before.include, after.include);
  EXPECT_EQ(before.exclude, after.exclude);
  EXPECT_EQ(before.allow_insecure, after.allow_insecure);
  EXPECT_EQ(before.timeout, after.timeout);
  EXPECT_TRUE(origin_.requests().empty());
  // The budget follows the stored time-out (30 s).
  ASSERT_EQ(1u, budgets_.size());
  EXPECT_GT(budgets_[0], 170);
  EXPECT_LE(budgets_[0], 180);

  // A new address and time-out download at once, under the new budget.
  Answer moved = srv_.Call("PUT", kBase,
                           R"({"url":")" + origin_.Url("/moved") + R"(","download_timeout":1000})");
  ASSERT_EQ(200, moved.status) << moved.body;
  EXPECT_TRUE(moved.data->Find("requires_update")->as_bool());
  EXPECT_EQ(2, *moved.data->Find("node_count")->as_int64());
  ASSERT_EQ(1u, origin_.requests().size());
  EXPECT_EQ("/moved", origin_.requests()[0].target);
  EXPECT_EQ(1000, Meta().timeout);
  ASSERT_EQ(2u, budgets_.size());
  EXPECT_GT(budgets_[1], 590);
  EXPECT_LE(budgets_[1], 600);
}

TEST_F(ResourceSubscriptionTest, RefusedRequestsChangeNothing) {
  srv_.ExpectRefused({
      {"edit with an unknown member", "PUT", kBase, R"({"name":"x","interval":5})", 400,
       "usage.invalid", std::string(kStrictMessage)},
      {"edit with a null", "PUT", kBase, R"({"name":null})", 400, "usage.invalid",
       std::string(kNullMessage)},
      {"edit with a header that is no text", "PUT", kBase, R"({"custom_headers":{"X":1}})", 400,
       "usage.invalid", std::string(kStrictMessage)},
      {"edit with a text interval", "PUT", kBase, R"({"update_interval":"3600"})", 400,
       "usage.invalid", std::string(kStrictMessage)},
      {"edit with a query", "PUT", kBase + "?name=x", R"({"name":"x"})", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"edit of a bad id", "PUT", "/api/v1/subscriptions/a..b", R"({"name":"x"})", 400,
       "usage.invalid", std::string(kGroupIDMessage)},
      {"edit of staging", "PUT", "/api/v1/subscriptions/staging", R"({"name":"x"})", 400,
       "usage.invalid", std::string(kGroupIDMessage)},
      {"update with a member", "POST", kBase + "/update", R"({"force":true})", 400, "usage.invalid",
       std::string(kStrictMessage)},
      {"update with a query", "POST", kBase + "/update?force=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"cancel with a member", "POST", kBase + "/cancel", R"({"a":"b"})", 400, "usage.invalid",
       std::string(kStrictMessage)},
      {"history with a query", "GET", kBase + "/history?n=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"progress with a query", "GET", kBase + "/progress?n=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"list with a query", "GET", "/api/v1/subscriptions?all=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"private neither true nor false", "GET", kBase + "?private=yes", "", 400, "usage.invalid",
       "private 必须为 true 或 false"},
      {"private empty", "GET", kBase + "?private=", "", 400, "usage.invalid",
       "private 必须为 true 或 false"},
      {"private in capitals", "GET", kBase + "?private=TRUE", "", 400, "usage.invalid",
       "private 必须为 true 或 false"},
      {"show of a bad id", "GET", "/api/v1/subscriptions/-x", "", 400, "usage.invalid",
       std::string(kGroupIDMessage)},
  });

  // The settings checks are the edit's own: they fail before anything of
  // the group is saved (the operation log still records the failure).
  struct Typed {
    std::string body;
    std::string code, message;
  } typed[] = {
      {R"({"update_interval":60})", "subscription.interval_too_short", "更新周期不能少于 15 分钟"},
      {R"({"update_via_proxy":"sometimes"})", "subscription.proxy_mode_invalid",
       "订阅更新代理模式无效"},
      {R"({"download_timeout":0})", "subscription.timeout_invalid", "下载超时必须大于 0"},
  };
  auto catalog_before = catalog::fixture::Tree(srv_.root());
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.body);
    Answer a = srv_.Call("PUT", kBase, t.body);
    EXPECT_EQ(422, a.status) << a.body;
    EXPECT_EQ(t.code, a.code);
    EXPECT_EQ(t.message, a.message);
  }
  EXPECT_EQ(catalog_before, catalog::fixture::Tree(srv_.root()));
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(ResourceSubscriptionTest, UnknownSubscriptionsAndUpdateAll) {
  // A show reads the catalog and finds no group: its own 404. The path of
  // the update-all route is a show of the group "update-all".
  for (std::string path : {std::string("/api/v1/subscriptions/") + kUnknown,
                           std::string("/api/v1/subscriptions/update-all")}) {
    SCOPED_TRACE(path);
    Answer a = srv_.Call("GET", path);
    EXPECT_EQ(404, a.status);
    EXPECT_EQ("subscription.not_found", a.code);
    EXPECT_EQ("订阅不存在", a.message);
  }
  // Every route that needs the metadata fails on its missing file.
  std::string base = std::string("/api/v1/subscriptions/") + kUnknown;
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", base + "?private=true", ""}, {"PUT", base, R"({"name":"x"})"},
      {"POST", base + "/update", ""},      {"GET", base + "/history", ""},
      {"GET", base + "/progress", ""},     {"POST", base + "/cancel", ""},
  };
  auto disk = srv_.Disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = srv_.Call(c.method, c.target, c.body);
    EXPECT_EQ(404, a.status) << a.body;
    EXPECT_EQ("command.failed", a.code);
    EXPECT_NE(std::string::npos, a.message.find("no such file or directory")) << a.message;
  }
  EXPECT_EQ(disk, srv_.Disk());
  EXPECT_TRUE(budgets_.empty());
}

TEST_F(ResourceSubscriptionTest, MetadataOfAnotherGroupIsRefused) {
  constexpr char kOther[] = "9d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";
  srv_.WriteGroup(kOther, "Copy", "subscription", std::nullopt, [&](catalog::Metadata& m) {
    m.id = kID;
    m.url = origin_.Url("/s");
  });
  // The catalog's lock file beside the root comes with the first reading.
  ASSERT_EQ(200, srv_.Call("GET", "/api/v1/catalog").status);
  auto disk = srv_.Disk();
  std::string base = std::string("/api/v1/subscriptions/") + kOther;
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", base + "?private=true"},
                                                        {"POST", base + "/update"},
                                                        {"POST", base + "/cancel"}}) {
    SCOPED_TRACE(method + " " + target);
    Answer a = srv_.Call(method, target);
    EXPECT_EQ(500, a.status) << a.body;
    EXPECT_EQ("subscription.metadata_read_failed", a.code);
    EXPECT_EQ("订阅元数据 ID 与分组不一致", a.message);
  }
  EXPECT_EQ(disk, srv_.Disk());
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(ResourceSubscriptionTest, FailedDownloadsKeepTheirCodes) {
  status_ = 503;
  Answer failed = srv_.Call("POST", kBase + "/update");
  EXPECT_EQ(500, failed.status) << failed.body;
  EXPECT_EQ("subscription.convert_failed", failed.code);
  EXPECT_EQ(0, Meta().node_count);
}

class ResourceSubscriptionWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.WriteGroup("default", "本地", "local", catalog::fixture::Doc({"l1"}));
    srv_.WriteGroup(kID, "Airport", "subscription", std::nullopt, [&](catalog::Metadata& m) {
      m.url = origin_.Url("/s");
      m.update_via_proxy = "never";
    });
    // The catalog's lock file beside the root comes with the first reading.
    ASSERT_EQ(200, srv_.Call("GET", "/api/v1/catalog").status);
  }
  std::vector<std::string> Groups() {
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(srv_.root())) {
      if (e.path().filename() != "staging") ids.push_back(e.path().filename());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  ResourceServer srv_;
  std::atomic<int> status_{200};
  TestServer origin_{[this](const SeenRequest&) {
    return Reply{.status = status_.load(), .body = catalog::fixture::Doc({"a", "b"})};
  }};
};

TEST_F(ResourceSubscriptionWritesTest, Add) {
  const std::string url = origin_.Url("/new");
  srv_.ExpectRefused({
      {"no url", "POST", "/api/v1/subscriptions", R"({"name":"x"})", 400, "usage.invalid",
       "订阅 URL 不能为空"},
      {"blank url", "POST", "/api/v1/subscriptions", R"({"url":" \t"})", 400, "usage.invalid",
       "订阅 URL 不能为空"},
      {"null url", "POST", "/api/v1/subscriptions", R"({"url":null})", 400, "usage.invalid",
       std::string(kNullMessage)},
      {"unknown member", "POST", "/api/v1/subscriptions",
       R"({"url":")" + url + R"(","interval":1})", 400, "usage.invalid",
       std::string(kStrictMessage)},
      {"a query", "POST", "/api/v1/subscriptions?url=x", R"({"url":")" + url + R"("})", 400,
       "usage.invalid", std::string(kQueryKeysMessage)},
  });
  Answer short_interval = srv_.Call("POST", "/api/v1/subscriptions",
                                    R"({"url":")" + url + R"(","update_interval":60})");
  EXPECT_EQ(422, short_interval.status) << short_interval.body;
  EXPECT_EQ("subscription.interval_too_short", short_interval.code);
  EXPECT_EQ((std::vector<std::string>{kID, "default"}), Groups());
  EXPECT_TRUE(origin_.requests().empty());

  // Without "auto_update" scheduled updates are on; a given interval is the
  // user's.
  Answer added =
      srv_.Call("POST", "/api/v1/subscriptions",
                R"({"url":")" + url + R"(","update_interval":7200,"update_via_proxy":"never"})");
  ASSERT_EQ(200, added.status) << added.body;
  EXPECT_EQ("subscription.added", added.code);
  EXPECT_EQ("订阅已添加", added.message);
  EXPECT_EQ(2, *added.data->Find("node_count")->as_int64());
  std::string id = added.Str("group_id");
  std::vector<std::string> want{kID, id, "default"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, Groups());
  auto meta = catalog::LoadMetadataLocked(srv_.root() + "/" + id + "/meta.json", id);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->auto_update);
  EXPECT_EQ(7200, meta->update_interval);
  EXPECT_EQ("user", meta->interval_source);
  EXPECT_EQ(60, meta->timeout);
  EXPECT_EQ(url, meta->url);
  EXPECT_EQ("127.0.0.1", meta->name);
  ASSERT_EQ(1u, origin_.requests().size());
  EXPECT_EQ("/new", origin_.requests()[0].target);
}

TEST_F(ResourceSubscriptionWritesTest, Remove) {
  const std::string target = std::string("/api/v1/subscriptions/") + kID;
  srv_.ExpectRefused({
      {"a body with members", "DELETE", target, R"({"force":true})", 400, "usage.invalid",
       std::string(kStrictMessage)},
      {"a query", "DELETE", target + "?force=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"a bad id", "DELETE", "/api/v1/subscriptions/a..b", "", 400, "usage.invalid",
       std::string(kGroupIDMessage)},
      {"the local group", "DELETE", "/api/v1/subscriptions/default", "", 422,
       "subscription.read_only", "目标不是 URL 订阅"},
  });
  Answer unknown =
      srv_.Call("DELETE", "/api/v1/subscriptions/0a1b2c3d-0000-4000-8000-000000000000");
  EXPECT_EQ(404, unknown.status) << unknown.body;
  EXPECT_EQ("command.failed", unknown.code);

  Answer removed = srv_.Call("DELETE", target, "{}");
  ASSERT_EQ(200, removed.status) << removed.body;
  EXPECT_EQ("subscription.removed", removed.code);
  EXPECT_EQ("订阅已删除", removed.message);
  EXPECT_EQ(std::string(R"({"id":")") + kID + R"("})", removed.Data());
  EXPECT_EQ((std::vector<std::string>{"default"}), Groups());
}

TEST_F(ResourceSubscriptionWritesTest, UpdateAll) {
  srv_.ExpectRefused({
      {"a query", "POST", "/api/v1/subscriptions/update-all?force=1", "", 400, "usage.invalid",
       std::string(kQueryKeysMessage)},
      {"a body with members", "POST", "/api/v1/subscriptions/update-all", R"({"force":true})", 400,
       "usage.invalid", std::string(kStrictMessage)},
  });
  EXPECT_TRUE(origin_.requests().empty());

  Answer all = srv_.Call("POST", "/api/v1/subscriptions/update-all", "{}");
  ASSERT_EQ(200, all.status) << all.body;
  EXPECT_EQ("subscription.updated_all", all.code);
  EXPECT_EQ("全部订阅更新完成", all.message);
  EXPECT_EQ(std::string(R"({"updated":[")") + kID + R"("],"failed":[],"nearest":0})", all.Data());
  EXPECT_EQ(1u, origin_.requests().size());

  // The first failure is the answer.
  status_ = 503;
  Answer failed = srv_.Call("POST", "/api/v1/subscriptions/update-all");
  EXPECT_EQ(500, failed.status) << failed.body;
  EXPECT_EQ("subscription.convert_failed", failed.code);

  // Its path under GET is still the show of a group of that id.
  Answer shown = srv_.Call("GET", "/api/v1/subscriptions/update-all");
  EXPECT_EQ(404, shown.status);
  EXPECT_EQ("subscription.not_found", shown.code);
}

}  // namespace
}  // namespace httpapi
