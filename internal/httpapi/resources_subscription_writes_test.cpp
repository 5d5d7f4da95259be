#include <gtest/gtest.h>

#include <filesystem>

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
using testing::ResourceServer;

constexpr char kID[] = "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";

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
