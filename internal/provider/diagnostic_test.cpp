/*
 * Checks the JSON form of a finding in both directions and the capping of long lists. Both tests
 * run tables of cases, with a trace naming the case that failed. Expected JSON is compared as
 * exact text, so a change in member order fails as surely as a wrong value.
 */
#include "internal/provider/diagnostic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace provider {
namespace {

// The number goes into both message and node, so two findings of one list never compare equal and
// a shifted or reordered list is noticed.
Diagnostic Numbered(int i) {
  return {.index = 0,
          .source = "",
          .code = "provider.invalid",
          .message = "m" + std::to_string(i),
          .node = "outbounds[" + std::to_string(i) + "]",
          .path = "bogus"};
}

// A finding's JSON leaves out what it does not say, and reads back whole.
TEST(DiagnosticTest, JSONFormAndReadingBack) {
  struct Case {
    Diagnostic d;
    std::string json;
  } cases[] = {
      {{.index = 2, .source = "ss://...", .code = "link.invalid", .message = "m"},
       R"({"index":2,"source":"ss://...","code":"link.invalid","message":"m"})"},
      {{.code = "json.invalid", .message = "m", .node = "[3]", .path = "tls.enabled"},
       R"({"code":"json.invalid","node":"[3]","path":"tls.enabled","message":"m"})"},
      {{.code = "provider.invalid", .message = "m", .node = "endpoints[0]"},
       R"({"code":"provider.invalid","node":"endpoints[0]","message":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.json, base::json::Write(ToJSON(c.d)));
    // Starts from defaults, so members missing from the text must compare equal to the ones left
    // out on writing.
    Diagnostic back;
    auto parsed = base::json::Parse(c.json);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(ReadDiagnostic(*parsed, back, {}).ok());
    EXPECT_EQ(c.d, back);
  }
}

// Up to the bound every finding is kept; past it the first ones are kept
// and one more finding counts the rest.
TEST(DiagnosticTest, BoundKeepsTheFirstAndCountsTheRest) {
  // At 101 found the size stays 101, but the last finding gives way to one that counts 1.
  struct Case {
    size_t found;
    size_t kept;
    std::string last_code;
    std::string last_message;
  } cases[] = {
      {0, 0, "", ""},
      {1, 1, "provider.invalid", "m0"},
      {kMaxDiagnostics, kMaxDiagnostics, "provider.invalid", "m99"},
      {kMaxDiagnostics + 1, kMaxDiagnostics + 1, "diagnostics.more", "另有 1 条诊断未列出"},
      {5000, kMaxDiagnostics + 1, "diagnostics.more", "另有 4900 条诊断未列出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    std::vector<Diagnostic> list;
    for (size_t i = 0; i < c.found; ++i) list.push_back(Numbered(static_cast<int>(i)));
    // Passes a copy, which leaves the full list to compare against.
    std::vector<Diagnostic> bounded = BoundDiagnostics(list);
    ASSERT_EQ(c.kept, bounded.size());
    if (bounded.empty()) continue;
    // Leaves the counting finding out of the comparison: 5000 found compares 100, 1 found compares
    // 1.
    const size_t listed = std::min(c.found, kMaxDiagnostics);
    EXPECT_TRUE(std::equal(bounded.begin(), bounded.begin() + static_cast<std::ptrdiff_t>(listed),
                           list.begin()));
    EXPECT_EQ(c.last_code, bounded.back().code);
    EXPECT_EQ(c.last_message, bounded.back().message);
  }
}

}  // namespace
}  // namespace provider
