/*
 * These tests run Filter over small documents and compare either the tags that remain or the error
 * text. One helper builds the input and another flattens the result into a single list, so one
 * comparison covers which nodes stay, their order and the list they are in.
 */
#include "internal/provider/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace provider {
namespace {

// The type and options are fixed because Filter looks only at the tag.
Document Nodes(std::vector<std::string> outbound_tags,
               std::vector<std::string> endpoint_tags = {}) {
  Document doc;
  for (std::string& t : outbound_tags) {
    doc.outbounds.push_back(
        {.type = "tor", .tag = std::move(t), .options = base::json::Value::EmptyObject()});
  }
  for (std::string& t : endpoint_tags) {
    doc.endpoints.push_back(
        {.type = "wireguard", .tag = std::move(t), .options = base::json::Value::EmptyObject()});
  }
  return doc;
}

std::vector<std::string> Tags(const Document& doc) {
  std::vector<std::string> tags;
  for (const auto& n : doc.outbounds) tags.push_back(n.tag);
  // The bar separates the two lists, so a node that landed in the wrong one would fail the
  // comparison.
  tags.push_back("|");
  for (const auto& n : doc.endpoints) tags.push_back(n.tag);
  return tags;
}

TEST(ProviderFilterTest, KeepsIncludedAndDropsExcludedTags) {
  struct Case {
    const char* name;
    const char* include;
    const char* exclude;
    std::vector<std::string> want;  // outbound tags, "|", endpoint tags
  } cases[] = {
      {"anchored include and unanchored exclude", "^HK", "test", {"HK-1", "|", "HK-wg"}},
      {"no patterns keep everything", "", "", {"HK-1", "HK-test", "JP-1", "|", "HK-wg", "JP-wg"}},
      {"exclude alone", "", "wg$", {"HK-1", "HK-test", "JP-1", "|"}},
      {"unicode class", "^\\p{Lu}{2}-\\d$", "", {"HK-1", "JP-1", "|"}},
  };
  // One document serves every case, since Filter takes it as const and returns a new one. In the
  // last case "\d$" refuses "HK-test" and both "-wg" tags.
  Document doc = Nodes({"HK-1", "HK-test", "JP-1"}, {"HK-wg", "JP-wg"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> kept = Filter(doc, c.include, c.exclude);
    ASSERT_TRUE(kept.ok()) << kept.error().ToString();
    EXPECT_EQ(c.want, Tags(*kept));
  }
}

// Nothing can be left for two reasons: no tag matches "^US", or the exclude "-1" is found in both
// tags. Both give the same error.
TEST(ProviderFilterTest, Failures) {
  Document doc = Nodes({"HK-1", "JP-1"});
  base::Result<Document> none = Filter(doc, "^US", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("all nodes were removed by filters", none.error().ToString());
  base::Result<Document> all_excluded = Filter(doc, "", "-1");
  ASSERT_FALSE(all_excluded.ok());
  EXPECT_EQ("all nodes were removed by filters", all_excluded.error().ToString());

  base::Result<Document> bad_include = Filter(doc, "(", "");
  ASSERT_FALSE(bad_include.ok());
  // Searching backwards from position 0 gives 0 only if the text starts with the prefix, so RE2's
  // own wording is not pinned.
  EXPECT_EQ(0u, bad_include.error().ToString().rfind("invalid include expression: ", 0))
      << bad_include.error().ToString();
  EXPECT_GT(bad_include.error().ToString().size(),
            std::string("invalid include expression: ").size());
  // The include pattern is valid here, so the error can only come from the reversed range in the
  // exclude pattern.
  base::Result<Document> bad_exclude = Filter(doc, "HK", "[z-a]");
  ASSERT_FALSE(bad_exclude.ok());
  EXPECT_EQ(0u, bad_exclude.error().ToString().rfind("invalid exclude expression: ", 0))
      << bad_exclude.error().ToString();
  // Backreferences are not RE2 syntax: a pattern that would need backtracking
  // is refused rather than run.
  EXPECT_FALSE(Filter(doc, "(a)\\1", "").ok());
}

}  // namespace
}  // namespace provider
