#include "internal/module/configapply/rule_set_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/paths/paths.h"
#include "testing/fakecore/fakecore.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

TEST(RuleSetSourceTest, ReaderAcceptsTheFormatAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* want_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"rules":[{"domain_suffix":"example.com"}]})", ""},
      {R"({"version":3,"rules":[{"domain":["a.com","b.com"],"port":[443,80],"invert":true}]})", ""},
      {R"({"version":2,"rules":[{"type":"logical","mode":"or","rules":[{"ip_cidr":"10.0.0.0/8"},)"
       R"({"query_type":["A",28]}]}]})",
       ""},
      {R"({"version":2})", ""},
      {R"({"rules":[]})", "version"},
      {R"({"version":4,"rules":[]})", "未知的规则集版本: 4"},
      {R"({"version":"1"})", "\"version\""},
      {R"({"version":1,"rules":[{"domian":"x"}]})", "rules[0]: 未知字段 domian"},
      {R"({"version":1,"extra":1})", "未知字段 extra"},
      {R"({"version":1,"rules":[{"port":70000}]})", "\"port\""},
      {R"({"version":1,"rules":[{"domain":[1]}]})", "\"domain\""},
      {R"({"version":1,"rules":[{"invert":true}]})", "匹配条件"},
      {R"({"version":1,"rules":[{"type":"logical","mode":"xor","rules":[{"domain":"a"}]}]})",
       "xor"},
      {R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[{"nope":1}]}]})",
       "未知字段 nope"},
      {R"({"version":1,"rules":{}})", "\"rules\""},
      {R"({"version":1,"version":2})", "第 1 行第 14 列: 字段 version 重复"},
      {R"([1])", "rule set"},
  };
  for (const auto& c : cases) {
    base::Error err = decodeRuleSetSource(c.text);
    if (std::string(c.want_part).empty()) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.ToString();
    } else {
      EXPECT_NE(err.ToString().find(c.want_part), std::string::npos)
          << c.text << ": " << err.ToString();
    }
  }
}

class RuleSetCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    opts_ = NewOptions(dir_.path() + "/module");
    ASSERT_TRUE(fakecore::Install(opts_.SingBoxPath).ok());
    candidate_ = dir_.path() + "/candidate.json";
  }
  base::Error Check(const std::string& content) {
    testutil::WriteFile(candidate_, content);
    return validateRuleSetCandidate(base::Context::Background(), candidate_, content, opts_);
  }
  testutil::TempDir dir_;
  Options opts_;
  std::string candidate_;
};

TEST_F(RuleSetCheckTest, FormatThenTheCoresVerdict) {
  EXPECT_EQ(Check("{").ToString(), "配置不是有效 JSON");
  base::Error format = Check(R"({"version":1,"rules":[{"domian":"x"}]})");
  EXPECT_TRUE(format.ToString().starts_with("规则集格式无效: ")) << format.ToString();

  const std::string good = R"({"version":1,"rules":[{"domain":"a.com"}]})";
  ASSERT_TRUE(Check(good).ok());
  // The core was handed a configuration on its standard input that loads the
  // candidate by path.
  const std::string record =
      testutil::ReadFile(paths::Dir(opts_.SingBoxPath) + "/fakecore-record.jsonl");
  EXPECT_NE(record.find("\"stdin\""), std::string::npos) << record;

  ASSERT_TRUE(
      fakecore::WriteScenario(opts_.SingBoxPath, R"({"check":{"fatal":"rule-set[0]: bad"}})").ok());
  base::Error refused = Check(good);
  EXPECT_TRUE(refused.Is("service.config_invalid")) << refused.ToString();
  EXPECT_TRUE(refused.ToString().starts_with("规则集检查失败: ")) << refused.ToString();
  EXPECT_NE(refused.ToString().find("rule-set[0]: bad"), std::string::npos) << refused.ToString();
}

}  // namespace
}  // namespace module
