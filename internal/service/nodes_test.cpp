#include "internal/service/nodes.h"

#include <gtest/gtest.h>

#include "internal/catalog/mutation.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

TEST(ReadNodesTest, GroupsWithTheirNodes) {
  testutil::TempDir dir;
  ControlOptions opts{.CatalogRoot = dir.Join("catalog"), .ProgressDir = dir.Join("progress")};
  for (const char* id : {"a", "b"}) {
    catalog::MutationOptions m;
    m.group_id = id;
    m.group_dir = opts.CatalogRoot + "/" + id;
    auto added = catalog::AppendNodeContent(
        base::Context::Background(),
        R"({"outbounds":[{"type":"shadowsocks","tag":"n1","server":"192.0.2.7","server_port":8388,)"
        R"("method":"aes-128-gcm","password":"pw"}]})",
        m);
    ASSERT_TRUE(added.ok()) << added.error().ToString();
  }
  auto all = ReadNodes(base::Context::Background(), "  ", opts);
  ASSERT_TRUE(all.ok()) << all.error().ToString();
  ASSERT_EQ(2u, all->size());
  EXPECT_EQ("a", (*all)[0].group.id);
  ASSERT_EQ(1u, (*all)[0].nodes.size());
  EXPECT_EQ("n1", (*all)[0].nodes[0].tag);

  auto one = ReadNodes(base::Context::Background(), "b", opts);
  ASSERT_TRUE(one.ok()) << one.error().ToString();
  ASSERT_EQ(1u, one->size());
  EXPECT_EQ("b", (*one)[0].group.id);

  auto none = ReadNodes(base::Context::Background(), "c", opts);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("分组不存在: c", none.error().ToString());

  opts.CatalogRoot = " ";
  auto blank = ReadNodes(base::Context::Background(), "", opts);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ("Catalog 根目录不能为空", blank.error().ToString());
}

}  // namespace
}  // namespace service
