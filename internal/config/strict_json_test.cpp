#include "internal/config/strict_json.h"

#include <gtest/gtest.h>

namespace config::strictjson {
namespace {

TEST(ScanTokensTest, FirstSyntaxErrorOrNullInTextOrder) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string want;  // "" ok, "null" for a null token, else the error text
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"stream of values", "{} [] 1 \"x\"", ""},
      {"truncated object ends the stream", "{\"a\":", ""},
      {"null member", R"({"a":1,"b":null})", "null"},
      {"null in list", R"({"a":[1,null]})", "null"},
      {"null before later syntax error", R"({"a":null,})", "null"},
      {"syntax error before null", R"({"a":1 "b":null})",
       "invalid character '\"' after object key:value pair"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"value after array element", "[1 2]", "invalid character '2' after array element"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"object start has no context", "{1}", "invalid character '1'"},
      {"bad literal", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"bad escape", R"(["\q"])", "invalid character 'q' in string escape code"},
      {"control in string", "[\"a\tb\"]", "invalid character '\\t' in string literal"},
      {"bad number", "[-x]", "invalid character 'x' in numeric literal"},
      {"bad fraction", "[1.e]", "invalid character 'e' after decimal point in numeric literal"},
      {"non-ASCII byte", "\xff", "invalid character '\u00ff' looking for beginning of value"},
      {"scalar cut at the end", "[tr", "unexpected EOF"},
      {"string cut at the end", "[\"ab", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = ScanTokens(c.text);
    std::string got = e.ok() ? "" : e.Is(kCodeNull) ? "null" : e.ToString();
    EXPECT_EQ(c.want, got);
  }
}

TEST(ParseDocumentTest, TreeKeepsOrderRepeatsAndDecodedText) {
  auto n = ParseDocument(R"( {"b":"\u00e9\ud83d\ude00\n","a":[1.5e3,true,null],"b":{}} )");
  ASSERT_TRUE(n.ok()) << n.error().ToString();
  ASSERT_EQ(3u, n->members.size());
  EXPECT_EQ("b", n->members[0].first);
  EXPECT_EQ("\u00e9\U0001F600\n", n->members[0].second.text);
  EXPECT_EQ("1.5e3", n->members[1].second.elements[0].text);
  EXPECT_EQ(Node::Kind::kNull, n->members[1].second.elements[2].kind);
  EXPECT_EQ("b", n->members[2].first);

  EXPECT_EQ("unexpected end of JSON input", ParseDocument("{\"a\":").error().ToString());
  EXPECT_EQ("invalid character 'x' after top-level value", ParseDocument("{} x").error().ToString());
}

}  // namespace
}  // namespace config::strictjson
