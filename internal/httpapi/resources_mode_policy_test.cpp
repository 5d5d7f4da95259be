#include <gtest/gtest.h>

#include "internal/httpapi/resources.h"
#include "internal/httpapi/resources_test.h"
#include "internal/httpapi/result.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace httpapi {
namespace {

using testing::Answer;
using testing::ResourceServer;

const std::string kModeKeys = std::string(kQueryKeysMessage);
const std::string kModeStrict = std::string(kStrictMessage);

std::string Selection(const std::string& started, const std::string& group,
                      const std::string& member) {
  return R"({"core_started_at_millis":)" + started + R"(,"group_tag":")" + group +
         R"(","member_tag":")" + member + R"("})";
}

TEST(ResourceModeTest, ModeAndPolicyGroupsFromTheConfiguration) {
  ResourceServer srv;
  Answer mode = srv.Call("GET", "/api/v1/mode");
  ASSERT_EQ(200, mode.status) << mode.body;
  EXPECT_EQ("mode.current", mode.code);
  EXPECT_EQ("当前出站模式", mode.message);
  ASSERT_NE(nullptr, mode.data->Find("available")) << mode.body;

  // With the service stopped, both readings come from the configuration.
  Answer groups = srv.Call("GET", "/api/v1/policy-groups");
  ASSERT_EQ(200, groups.status) << groups.body;
  EXPECT_EQ("policy.groups", groups.code);
  EXPECT_EQ("策略组快照", groups.message);
  EXPECT_FALSE(groups.data->Find("live")->as_bool());
  ASSERT_EQ(1u, groups.data->Find("groups")->array().size()) << groups.body;
  Answer configured = srv.Call("GET", "/api/v1/policy-groups?source=config");
  ASSERT_EQ(200, configured.status) << configured.body;
  EXPECT_EQ(groups.data->Find("groups")->array()[0].Find("tag")->as_string(),
            configured.data->Find("groups")->array()[0].Find("tag")->as_string());

  srv.ExpectRefused({
      {"mode with a query", "GET", "/api/v1/mode?x=1", "", 400, "usage.invalid", kModeKeys},
      {"another source", "GET", "/api/v1/policy-groups?source=live", "", 400, "usage.invalid",
       "策略组来源无效"},
      {"an empty source", "GET", "/api/v1/policy-groups?source=", "", 400, "usage.invalid",
       "策略组来源无效"},
      {"another key", "GET", "/api/v1/policy-groups?group=proxy", "", 400, "usage.invalid",
       kModeKeys},
  });

  // A configuration the groups cannot be built from.
  testutil::WriteFile(paths::SingBoxConfig(srv.options().SingBoxDir),
                      R"({"outbounds":[{"type":"selector"}]})");
  Answer broken = srv.Call("GET", "/api/v1/policy-groups?source=config");
  EXPECT_EQ(422, broken.status) << broken.body;
  EXPECT_EQ("policy.config_invalid", broken.code);
}

class ResourceModePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(200, srv_.Call("GET", "/api/v1/catalog").status); }
  std::string Stored() {
    return testutil::ReadFile(paths::SingBoxConfig(srv_.options().SingBoxDir));
  }

  ResourceServer srv_;
};

TEST_F(ResourceModePolicyTest, ModeChange) {
  // The configuration declares the modes its rules name besides "Rule".
  testutil::WriteFile(
      paths::SingBoxConfig(srv_.options().SingBoxDir),
      R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true,)"
      R"("rules":[{"clash_mode":"Global","outbound":"direct"}]}})");
  srv_.ExpectRefused({
      {"blank mode", "PUT", "/api/v1/mode", R"({"mode":" \t"})", 400, "usage.invalid",
       "出站模式不能为空"},
      {"no mode", "PUT", "/api/v1/mode", "{}", 400, "usage.invalid", "出站模式不能为空"},
      {"a number", "PUT", "/api/v1/mode", R"({"mode":1})", 400, "usage.invalid", kModeStrict},
      {"a query", "PUT", "/api/v1/mode?mode=Rule", R"({"mode":"Rule"})", 400, "usage.invalid",
       kModeKeys},
  });
  const std::string before = Stored();
  Answer unknown = srv_.Call("PUT", "/api/v1/mode", R"({"mode":"Nowhere"})");
  EXPECT_EQ(422, unknown.status) << unknown.body;
  EXPECT_EQ("mode.invalid", unknown.code);
  EXPECT_EQ("配置中不存在出站模式: Nowhere", unknown.message);
  EXPECT_EQ(before, Stored());

  Answer current = srv_.Call("GET", "/api/v1/mode");
  ASSERT_EQ(200, current.status) << current.body;
  std::string other;
  for (const base::json::Value& m : current.data->Find("available")->array()) {
    if (m.as_string() != current.Str("mode")) other = m.as_string();
  }
  ASSERT_FALSE(other.empty()) << current.body;
  Answer changed = srv_.Call("PUT", "/api/v1/mode", R"({"mode":")" + other + R"("})");
  ASSERT_EQ(200, changed.status) << changed.body;
  EXPECT_EQ("mode.changed", changed.code);
  EXPECT_EQ("默认出站模式已保存", changed.message);
  EXPECT_EQ(other, changed.Str("mode"));
  EXPECT_EQ(other, srv_.Call("GET", "/api/v1/mode").Str("mode"));
  EXPECT_NE(before, Stored());
}

TEST_F(ResourceModePolicyTest, SelectionWhileStopped) {
  const std::string before = Stored();
  srv_.ExpectRefused({
      {"no core start time", "POST", "/api/v1/policy-groups/select",
       R"({"group_tag":"proxy","member_tag":"direct"})", 400, "policy.invalid",
       "必须提供核心实例标识，停服时为 0"},
      {"a text start time", "POST", "/api/v1/policy-groups/select",
       Selection(R"("0")", "proxy", "direct-b"), 400, "usage.invalid", kModeStrict},
      {"a query", "POST", "/api/v1/policy-groups/select?group_tag=proxy",
       Selection("0", "proxy", "direct-b"), 400, "usage.invalid", kModeKeys},
      {"an unknown member", "POST", "/api/v1/policy-groups/select",
       R"({"core_started_at_millis":0,"group_tag":"proxy","member_tag":"direct-b","save":true})",
       400, "usage.invalid", kModeStrict},
  });

  struct Typed {
    std::string name, body;
    int status;
    std::string code;
  } typed[] = {
      {"no such group", Selection("0", "nowhere", "direct"), 404, "policy.group_not_found"},
      {"no such member", Selection("0", "proxy", "direct-c"), 404, "policy.member_not_found"},
      {"not a selector", Selection("0", "direct", "direct-b"), 422, "policy.not_selectable"},
      {"a live core that is not there", Selection("1700000000000", "proxy", "direct-b"), 409,
       "policy.core_changed"},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.name);
    Answer a = srv_.Call("POST", "/api/v1/policy-groups/select", t.body);
    EXPECT_EQ(t.status, a.status) << a.body;
    EXPECT_EQ(t.code, a.code);
  }
  EXPECT_EQ(before, Stored());

  // With the service stopped, a start time of 0 changes the configuration.
  Answer selected =
      srv_.Call("POST", "/api/v1/policy-groups/select", Selection("0", "proxy", "direct-b"));
  ASSERT_EQ(200, selected.status) << selected.body;
  EXPECT_EQ("policy.selected", selected.code);
  EXPECT_EQ("策略组选择已确认", selected.message);
  EXPECT_FALSE(selected.data->Find("live")->as_bool());
  EXPECT_NE(before, Stored());
  EXPECT_NE(std::string::npos, Stored().find(R"("default": "direct-b")")) << Stored();
}

TEST_F(ResourceModePolicyTest, LatencyTestNeedsALiveCore) {
  srv_.ExpectRefused({
      {"an unknown member", "POST", "/api/v1/policy-groups/delay",
       R"({"group_tag":"proxy","member_tag":"x"})", 400, "usage.invalid", kModeStrict},
      {"a query", "POST", "/api/v1/policy-groups/delay?x=1", R"({"group_tag":"proxy"})", 400,
       "usage.invalid", kModeKeys},
  });
  // Without a start time the service layer refuses it (0 means no core).
  Answer none = srv_.Call("POST", "/api/v1/policy-groups/delay", R"({"group_tag":"proxy"})");
  EXPECT_EQ(400, none.status) << none.body;
  EXPECT_EQ("policy.invalid", none.code);
  EXPECT_EQ("必须提供策略组标签及核心实例标识", none.message);
  Answer stale = srv_.Call("POST", "/api/v1/policy-groups/delay",
                           R"({"core_started_at_millis":1700000000000,"group_tag":"proxy"})");
  EXPECT_EQ(409, stale.status) << stale.body;
  EXPECT_EQ("policy.core_changed", stale.code);
}

TEST(ResourceLivePolicyTest, LatencyTestOfTheRunningCore) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ResourceServer srv_;
  const module::Options& o = srv_.options();
  ASSERT_TRUE(fakecore::Install(o.SingBoxPath).ok());
  ASSERT_TRUE(fakecore::WriteScenario(o.SingBoxPath, R"({"secret":"s3cret"})").ok());
  Answer started = srv_.Call("POST", "/api/v1/service/start");
  ASSERT_EQ(200, started.status) << started.body;
  const std::string millis =
      started.data->Find("status")->Find("core_started_at_millis")->number_text();

  Answer delay = srv_.Call("POST", "/api/v1/policy-groups/delay",
                           R"({"core_started_at_millis":)" + millis + R"(,"group_tag":"proxy"})");
  EXPECT_EQ(200, delay.status) << delay.body;
  EXPECT_EQ("policy.delay_requested", delay.code) << delay.body;
  EXPECT_EQ(millis, delay.data->Find("core_started_at_millis")->number_text());
  bool asked = false;
  for (const std::string& line : fakecore::RecordEvents(o.SingBoxPath, "request")) {
    asked = asked || line.find("\"procedure\":\"URLTest\"") != std::string::npos;
  }
  EXPECT_TRUE(asked) << "the core was asked for the group's delays";
  EXPECT_EQ(200, srv_.Call("POST", "/api/v1/service/stop").status);
}

}  // namespace
}  // namespace httpapi
