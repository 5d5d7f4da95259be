#include <gtest/gtest.h>

#include "internal/httpapi/resources.h"
#include "internal/httpapi/resources_test.h"
#include "internal/httpapi/result.h"
#include "testing/fakecore/fakecore.h"

namespace httpapi {
namespace {

using testing::Answer;
using testing::ResourceServer;

const std::string kTarget = "singbox/config.json";
const std::string kBodyMessage = "必须提供读取时的 revision 与 content 字符串";

std::string Body(const std::string& revision, const std::string& content) {
  return R"({"revision":)" + base::json::Write(base::json::Value(revision)) + R"(,"content":)" +
         base::json::Write(base::json::Value(content)) + "}";
}

class ResourceConfigApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The candidate check works in $TMPDIR (each test runs in a process of
    // its own).
    std::filesystem::create_directories(srv_.dir() + "/tmp");
    ::setenv("TMPDIR", (srv_.dir() + "/tmp").c_str(), 1);
    ASSERT_TRUE(fakecore::Install(srv_.options().SingBoxPath).ok());
    Answer read = srv_.Call("GET", "/api/v1/config?target=" + kTarget);
    ASSERT_EQ(200, read.status) << read.body;
    revision_ = read.Str("revision");
  }
  std::string Stored() {
    return testutil::ReadFile(paths::SingBoxConfig(srv_.options().SingBoxDir));
  }

  ResourceServer srv_;
  std::string revision_;
};

TEST_F(ResourceConfigApplyTest, RefusedRequestsChangeNothing) {
  const std::string changed = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  for (std::string route : {"PUT /api/v1/config", "POST /api/v1/config/validate"}) {
    std::string method = route.substr(0, route.find(' '));
    std::string path = route.substr(route.find(' ') + 1);
    SCOPED_TRACE(route);
    srv_.ExpectRefused({
        {"no target", method, path, Body(revision_, changed), 400, "usage.invalid",
         "配置目标不能为空"},
        {"unknown target", method, path + "?target=nginx", Body(revision_, changed), 400,
         "usage.invalid", "配置目标无效"},
        {"another key", method, path + "?target=" + kTarget + "&force=1", Body(revision_, changed),
         400, "usage.invalid", std::string(kQueryKeysMessage)},
        {"blank revision", method, path + "?target=" + kTarget, Body(" \t", changed), 400,
         "usage.invalid", kBodyMessage},
        {"no content", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"("})", 400, "usage.invalid", kBodyMessage},
        {"no revision", method, path + "?target=" + kTarget, R"({"content":"{}"})", 400,
         "usage.invalid", kBodyMessage},
        {"a null content", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"(","content":null})", 400, "usage.invalid",
         std::string(kNullMessage)},
        {"an unknown member", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"(","content":"{}","force":true})", 400, "usage.invalid",
         std::string(kStrictMessage)},
    });
  }
}

TEST_F(ResourceConfigApplyTest, ValidateThenApply) {
  const std::string before = Stored();
  const std::string changed =
      R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["direct"],"default":"direct"},)"
      R"({"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true},"log":{"level":"warn"}})";

  // The inbound settings' checks of the candidate: a TUN backend needs the
  // interface detection.
  std::string looping = changed;
  looping.replace(looping.find("true"), 4, "false");
  Answer refused =
      srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget, Body(revision_, looping));
  EXPECT_EQ(422, refused.status) << refused.body;
  EXPECT_EQ("tun.interface_required", refused.code);
  ASSERT_TRUE(refused.data.has_value());
  EXPECT_NE(nullptr, refused.data->Find("diagnostics"));
  EXPECT_EQ(before, Stored());

  Answer validated =
      srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget, Body(revision_, changed));
  ASSERT_EQ(200, validated.status) << validated.body;
  EXPECT_EQ("config.validate", validated.code);
  EXPECT_EQ("配置检查通过", validated.message);
  EXPECT_EQ(kTarget, validated.Str("target"));
  EXPECT_EQ(64u, validated.Str("revision").size());
  EXPECT_EQ(before, Stored());

  Answer applied = srv_.Call("PUT", "/api/v1/config?target=" + kTarget, Body(revision_, changed));
  ASSERT_EQ(200, applied.status) << applied.body;
  EXPECT_EQ("config.apply", applied.code);
  EXPECT_EQ("配置检查通过", applied.message);
  EXPECT_EQ(kTarget, applied.Str("target"));
  EXPECT_NE(before, Stored());
  Answer reread = srv_.Call("GET", "/api/v1/config?target=" + kTarget);
  EXPECT_EQ(reread.Str("revision"), applied.Str("revision"));
  EXPECT_NE(revision_, applied.Str("revision"));

  // The revision read before the change no longer matches.
  Answer stale = srv_.Call("PUT", "/api/v1/config?target=" + kTarget, Body(revision_, before));
  EXPECT_EQ(409, stale.status) << stale.body;
  EXPECT_EQ("config.conflict", stale.code);

  // An empty content is the operation's to judge, not the route's.
  Answer empty = srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget,
                           Body(applied.Str("revision"), ""));
  EXPECT_NE(kBodyMessage, empty.message) << empty.body;
  EXPECT_NE(200, empty.status);
}

}  // namespace
}  // namespace httpapi
