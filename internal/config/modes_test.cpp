#include "internal/config/modes.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/testutil/testutil.h"

namespace config {
namespace {

// A caller that already read the text as an object of raw members (texts
// that reading refuses never get that far) has the same answer from
// ModesOfObject.
void ExpectSameFromObject(const std::string& text, const base::Result<Modes>& want) {
  auto object = base::json::Parse(
      text, {.refuse_duplicate_names = true, .raw_members = true, .refuse_invalid_utf8 = true});
  if (!object.ok()) return;
  auto got = ModesOfObject(*object);
  ASSERT_EQ(want.ok(), got.ok());
  if (want.ok()) {
    EXPECT_EQ(*want, *got);
  } else {
    EXPECT_EQ(want.error().ToString(), got.error().ToString());
  }
}

TEST(ParseModesTest, ModeListTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string mode;
    std::vector<std::string> available;
  };
  const Case cases[] = {
      {"default put in front",
       R"({"route":{"rules":[{"clash_mode":"Global"},{"clash_mode":"Proxy"},{"clash_mode":"Global"}]}})",
       "Rule",
       {"Rule", "Proxy", "Global"}},
      {"configured default, route then dns",
       R"({"experimental":{"clash_api":{"default_mode":"Direct"}},
        "dns":{"rules":[{"clash_mode":"Direct"}]},"route":{"rules":[{"clash_mode":"Alpha"}]}})",
       "Direct",
       {"Alpha", "Direct"}},
      {"logical contributes only nested names",
       R"({"route":{"rules":[{"type":"logical","clash_mode":"Own",
        "rules":[{"clash_mode":"Beta"},{"type":"logical","rules":[{"clash_mode":["Gamma","Beta"]}]}]}]}})",
       "Rule",
       {"Rule", "Beta", "Gamma"}},
      {"nested rules of a default rule ignored",
       R"({"route":{"rules":[{"type":"default","clash_mode":"A","rules":[{"clash_mode":"B"}]}]}})",
       "Rule",
       {"Rule", "A"}},
      {"fixed names last in fixed order, others by bytes",
       R"({"route":{"rules":[{"clash_mode":["Direct","b","Global","Rule","B",""]}]},
        "dns":{"rules":[{"clash_mode":"a"}]}})",
       "Rule",
       {"B", "a", "b", "Rule", "Global", "Direct"}},
      {"empty default mode means Rule",
       R"({"experimental":{"clash_api":{"default_mode":""}}})",
       "Rule",
       {"Rule"}},
      {"unknown members and nulls ignored",
       R"({"log":{"level":"x"},"experimental":null,"route":{"rules":null,"final":"x"},"dns":null})",
       "Rule",
       {"Rule"}},
      // Only the members that name modes are read, from the texts of the
      // rules: names behind escapes, rules among many others, nested rules
      // and null rules must come out as a full reading gives them.
      {"escaped member names",
       R"({"route":{"rul\u0065s":[{"clash\u005fmode":"Esc"},{"t\u0079pe":"logical",
        "rules":[{"clash_mode":"Inner"}]}]}})",
       "Rule",
       {"Rule", "Esc", "Inner"}},
      {"mode rules among many others",
       R"({"route":{"final":"p","rules":[{"domain":["a.example"],"outbound":"p"},
        {"ip_cidr":["10.0.0.0/8"],"rule_set":["x"],"outbound":"d"},null,
        {"port":[443],"clash_mode":"Late","outbound":"p"}]},
        "dns":{"rules":[{"query_type":["A"],"server":"s"},{"clash_mode":["Dns"],"server":"s"}]}})",
       "Rule",
       {"Rule", "Dns", "Late"}},
      {"members named alike in values",
       R"({"route":{"rules":[{"domain":["clash_mode","type","rules"],"outbound":"x"}]}})",
       "Rule",
       {"Rule"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseModes(c.text);
    ASSERT_TRUE(m.ok()) << m.error().ToString();
    EXPECT_EQ(c.mode, m->Mode);
    EXPECT_EQ(c.available, m->Available);
    ExpectSameFromObject(c.text, m);
  }
}

TEST(ParseModesTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"null document", "null", "主配置必须是 JSON 对象"},
      {"unknown rule type", R"({"route":{"rules":[{"type":"foo"}]}})", "未知规则类型: foo"},
      {"unknown nested rule type",
       R"({"dns":{"rules":[{"type":"logical","rules":[{"type":"bar"}]}]}})", "未知规则类型: bar"},
      {"comments are not JSON", "// x\n{}", "第 1 行第 1 列: 此处应为 JSON 值，实际为 '/'"},
      {"repeated member", R"({"route":{},"route":{}})", "第 1 行第 13 列: 字段 route 重复"},
      {"repeated ignored member", R"({"log":{"a":1,"a":2}})", "第 1 行第 15 列: 字段 log.a 重复"},
      {"syntax error after a repeated member", R"({"a":1,"a":2,})",
       "第 1 行第 14 列: 对象最后一个成员后多了逗号"},
      {"invalid UTF-8", "{\"log\":\"\xff\"}", "第 1 行第 8 列: 字符串不是有效的 UTF-8 文本"},
      {"truncated", "{", "第 1 行第 2 列: JSON 内容不完整，意外结束"},
      {"clash_mode of wrong type", R"({"route":{"rules":[{"clash_mode":1}]}})",
       "route.rules[0].clash_mode: 应为字符串或字符串数组，实际为数字"},
      {"type read before clash_mode whatever the text order",
       R"({"route":{"rules":[{"clash_mode":1,"type":2}]}})",
       "route.rules[0].type: 应为字符串，实际为数字"},
      {"rules of another kind", R"({"dns":{"rules":"x"}})", "dns.rules: 应为数组，实际为字符串"},
      // The rule left unread before it still counts in the place named.
      {"rule of another kind", R"({"route":{"rules":[{"outbound":"x"},7]}})",
       "route.rules[1]: 应为对象，实际为数字"},
      {"section of another kind", R"({"route":[{"clash_mode":"A"}]})",
       "route: 应为对象，实际为数组"},
      {"nested rules of another kind",
       R"({"route":{"rules":[{"outbound":"x"},{"type":"logical","rules":{}}]}})",
       "route.rules[1].rules: 应为数组，实际为对象"},
      {"unknown type behind an escaped name",
       R"({"route":{"rules":[{"outbound":"x"},{"typ\u0065":"foo"}]}})", "未知规则类型: foo"},
      {"clash_mode element after rules left unread",
       R"({"dns":{"rules":[{"server":"a"},{"server":"b"},{"clash_mode":["A",2]}]}})",
       "dns.rules[2].clash_mode[1]: 应为字符串，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseModes(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(c.want, m.error().ToString());
    ExpectSameFromObject(c.text, m);
  }
}

TEST(LoadModesTest, ReadsTheFileAndWritesJSON) {
  testutil::TempDir dir;
  EXPECT_EQ("open " + dir.Join("c.json") + ": no such file or directory",
            LoadModes(dir.Join("c.json")).error().ToString());
  testutil::WriteFile(dir.Join("c.json"), R"({"route":{"rules":[{"clash_mode":"Proxy"}]}})");
  auto m = LoadModes(dir.Join("c.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(R"({"mode":"Rule","available":["Rule","Proxy"]})", base::json::Write(ToJSON(*m)));
}

}  // namespace
}  // namespace config
