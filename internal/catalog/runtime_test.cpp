#include "internal/catalog/runtime.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/text.h"
#include "internal/catalog/fixture_test.h"

namespace catalog {
namespace {

using fixture::Catalog;
using fixture::Doc;
using fixture::kBg;

void WithCount(const Catalog& c, const std::string& id, const std::string& name, int64_t count,
               const std::string& doc) {
  fixture::WriteGroup(c, id, name, "local", doc, [count](Metadata& m) { m.node_count = count; });
}

TEST(CatalogRuntimeTest, GroupsWithAndWithoutNodes) {
  Catalog c;
  WithCount(c, "default", std::string(kLocalGroupName), 3, Doc({"A", "B", "C", "D", "E"}));
  WithCount(c, "empty", "Empty", 0, Doc({}));
  WithCount(c, "empty2", std::string(kLocalGroupName), 0,
            Doc({}));  // a repeated name without nodes
  WithCount(c, "empty3", "bad/name", 0, Doc({}));
  WithCount(c, "sub", "Sub", 2, Doc({"X", "Y"}));

  base::Result<RuntimeResult> r = BuildRuntime(kBg, c.root + "/");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(2, r->group_count);
  EXPECT_EQ(5, r->node_count);  // from the metadata, not the files
  ASSERT_EQ(2u, r->providers.size());
  EXPECT_EQ(
      R"({"type":"local","tag":"本地配置","path":")" + c.root +
          R"(/default/provider.json","health_check":{"enabled":true,"url":"https://www.gstatic.com/generate_204","interval":"10m0s","timeout":"5s"}})",
      base::json::Write(r->providers[0]));
  EXPECT_NE(std::string::npos, base::json::Write(r->providers[1]).find(R"("tag":"Sub")"));
  EXPECT_EQ(R"({"group_count":2,"node_count":5})", base::json::Write(ToJSON(*r)));
}

TEST(CatalogRuntimeTest, NodeCountSumIsHeldAtTheLimit) {
  Catalog c;
  WithCount(c, "a", "A", std::numeric_limits<int64_t>::max() - 1, Doc({"A"}));
  WithCount(c, "b", "B", 5, Doc({"B"}));
  base::Result<RuntimeResult> r = BuildRuntime(kBg, c.root);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(2, r->group_count);
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), r->node_count);
}

TEST(CatalogRuntimeTest, NoGroupWithNodes) {
  Catalog c;
  WithCount(c, "a", "A", 0, Doc({"A"}));
  base::Result<RuntimeResult> r = BuildRuntime(kBg, c.root);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(0, r->group_count);
  EXPECT_EQ(0, r->node_count);
  EXPECT_TRUE(r->providers.empty());
}

TEST(CatalogRuntimeTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(const Catalog&)> setup;
    std::string root_suffix;
    std::string want;
  };
  const Case cases[] = {
      {"repeated name",
       [](const Catalog& c) {
         WithCount(c, "a", "Same", 1, Doc({"A"}));
         WithCount(c, "b", "Same", 1, Doc({"B"}));
       },
       "", "资源 Provider 名称 \"Same\" 无效或重复，请修改资源名称"},
      {"invalid name", [](const Catalog& c) { WithCount(c, "a", "a/b", 1, Doc({"A"})); }, "",
       "资源 Provider 名称 \"a/b\" 无效或重复，请修改资源名称"},
      {"broken metadata",
       [](const Catalog& c) { testutil::WriteFile(c.File("a", kMetaFile), "{"); }, "",
       "读取分组 a 元数据: 第 1 行第 2 列: JSON 内容不完整，意外结束"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c;
    tc.setup(c);
    base::Result<RuntimeResult> r = BuildRuntime(kBg, c.root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tc.want, r.error().ToString());
  }
  base::Result<RuntimeResult> blank = BuildRuntime(kBg, "");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ("Catalog 根目录不能为空", blank.error().ToString());
  Catalog c;
  base::Result<RuntimeResult> missing = BuildRuntime(kBg, c.root);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::kCodeNotFound));
}

}  // namespace
}  // namespace catalog
