/*
 * Checks updateSelectorDefault as a pure text transformation, with no files, locks or core.
 * Configurations go through configObject first, because the function expects its form of raw
 * top-level members.
 */
#include "internal/module/policy/policy_groups.h"

#include <gtest/gtest.h>

#include "internal/module/configapply/config_documents.h"
#include "internal/service/errors.h"

namespace module {
namespace {

TEST(UpdateSelectorDefaultTest, RewritesOnlyTheSelector) {
  // The numbers would change if they were decoded and printed again: 1.0 could become 1, and
  // 12345678901234567890 exceeds a signed 64-bit integer and has no exact double.
  const std::string config =
      R"({"route":{"z":1.0,"a":1e3},"outbounds":[{"type":"direct","tag":"a","n":12345678901234567890},)"
      R"({"tag":"S","type":"selector","outbounds":["a","b"],"default":"a"}],"dns":{"b":2,"a":1}})";
  auto object = configObject(config);
  ASSERT_TRUE(object.ok()) << object.error().ToString();
  auto out = updateSelectorDefault(*object, "S", "b");
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  ASSERT_TRUE(out->has_value());
  // The top-level names and the rewritten selector come out sorted. "dns" keeps "b" before "a",
  // and the direct entry keeps its own order.
  EXPECT_EQ(
      "{\n  \"dns\": {\n    \"b\": 2,\n    \"a\": 1\n  },\n  \"outbounds\": [\n    {\n      "
      "\"type\": \"direct\",\n"
      "      \"tag\": \"a\",\n      \"n\": 12345678901234567890\n    },\n    {\n      \"default\": "
      "\"b\",\n"
      "      \"outbounds\": [\n        \"a\",\n        \"b\"\n      ],\n      \"tag\": \"S\",\n"
      "      \"type\": \"selector\"\n    }\n  ],\n  \"route\": {\n    \"z\": 1.0,\n    \"a\": "
      "1e3\n  }\n}",
      **out);

  // The first call left `object` as it was, so its default is still "a" and nothing needs writing.
  auto same = updateSelectorDefault(*object, "S", "a");
  ASSERT_TRUE(same.ok()) << same.error().ToString();
  EXPECT_FALSE(same->has_value());
}

TEST(UpdateSelectorDefaultTest, Refusals) {
  // In "twice" the second selector already defaults to "b": the duplicate must be reported even
  // though that entry would need no change.
  struct Case {
    const char* name;
    std::string config;
    std::string code, message;
  } cases[] = {
      {"no outbounds", R"({})", "policy.group_not_found", "配置中没有这个策略组"},
      {"missing group", R"({"outbounds":[{"type":"selector","tag":"T"}]})",
       "policy.group_not_found", "配置中没有这个策略组"},
      {"urltest", R"({"outbounds":[{"type":"urltest","tag":"S"}]})", "policy.not_selectable",
       "只有 Selector 支持手动选择"},
      {"twice",
       R"({"outbounds":[{"type":"selector","tag":"S"},{"type":"selector","tag":"S","default":"b"}]})",
       "policy.config_invalid", "原生策略组标签重复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = configObject(c.config);
    ASSERT_TRUE(object.ok()) << object.error().ToString();
    auto out = updateSelectorDefault(*object, "S", "b");
    ASSERT_FALSE(out.ok());
    const service::Error* rec = out.error().As<service::Error>();
    ASSERT_NE(nullptr, rec) << out.error().ToString();
    EXPECT_EQ(c.code, rec->Code);
    EXPECT_EQ(c.message, rec->Message);
  }
  // A numeric tag fails while the entry is decoded, before tags are compared, so just the failure
  // is checked and no policy code.
  auto bad = configObject(R"({"outbounds":[{"tag":7}]})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(updateSelectorDefault(*bad, "S", "b").ok());
}

}  // namespace
}  // namespace module
