#include "internal/catalog/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/catalog/fixture_test.h"

namespace catalog {
namespace {

using fixture::Catalog;

base::Context ShortContext(base::CancelFunc& cancel) {
  auto r = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  cancel = r.cancel;
  return r.ctx;
}

TEST(CatalogLockTest, LockPaths) {
  auto p = [](std::string_view root, std::string_view name) {
    base::Result<std::string> r = catalogLockPath(root, name);
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    return r.ok() ? *r : std::string();
  };
  EXPECT_EQ(p("/x/data/catalog/", "root"), p("/x/data/catalog", "root"));
  EXPECT_EQ(p("/x/data/./catalog", "root"), p("/x/data/catalog", "root"));
  const std::string digits(16, '#');
  EXPECT_TRUE(fixture::HexShape(p("/x/data/catalog", "root"),
                                "/x/data/.catalog.travolen-" + digits + ".lock"));
  // SHA-256 over the absolute root, a zero byte and the lock name.
  EXPECT_EQ("/x/data/.catalog.travolen-495b585b8eab09c1.lock", p("/x/data/catalog", "root"));
  EXPECT_TRUE(fixture::HexShape(p("/", "root"), "/.catalog.travolen-" + digits + ".lock"));
  EXPECT_TRUE(
      fixture::HexShape(p("/x/nodes", "group-default"), "/x/.nodes.travolen-" + digits + ".lock"));
  EXPECT_NE(p("/x/data/catalog", "root"), p("/x/data/catalog", "group-default"));
  EXPECT_NE(p("/x/data/catalog", "root"), p("/y/data/catalog", "root"));

  // A relative root is taken against the working directory.
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(p(std::string(cwd) + "/rel/catalog", "root"), p("rel/catalog", "root"));

  for (const char* blank : {"", "  ", "\t\n"}) {
    base::Result<std::string> r = catalogLockPath(blank, "root");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ("Catalog 根目录不能为空", r.error().ToString());
  }
}

TEST(CatalogLockTest, LocksExcludeEachOtherAndAreReleasedRootFirst) {
  Catalog c;
  base::Result<HeldLocks> held = acquireCatalogMutation(base::Context::Background(), c.root, "g");
  ASSERT_TRUE(held.ok()) << held.error().ToString();

  // Within one process too: each acquisition opens its lock file anew.
  for (const char* what : {"root", "group", "other group"}) {
    SCOPED_TRACE(what);
    base::CancelFunc cancel;
    base::Context ctx = ShortContext(cancel);
    base::Result<HeldLocks> again = std::string(what) == "root"    ? AcquireRoot(ctx, c.root)
                                    : std::string(what) == "group" ? Acquire(ctx, c.root, "g")
                                                                   : Acquire(ctx, c.root, "h");
    if (std::string(what) == "other group") {
      EXPECT_TRUE(again.ok());
    } else {
      ASSERT_FALSE(again.ok());
      EXPECT_TRUE(again.error().Is(base::kCodeDeadlineExceeded)) << again.error().ToString();
    }
    cancel();
  }
  held->Release();
  held->Release();  // harmless
  base::Result<HeldLocks> after = acquireCatalogMutation(base::Context::Background(), c.root, "g");
  EXPECT_TRUE(after.ok());
}

// A catalog lock file that is a symbolic link is refused: neither the root
// lock nor a group lock is taken through it, and nothing is made where it
// points.
TEST(CatalogLockTest, LockFileThatIsALinkIsRefused) {
  for (std::string_view name : {std::string_view("root"), std::string_view("group-g")}) {
    SCOPED_TRACE(name);
    Catalog c;
    base::Result<std::string> path = catalogLockPath(c.root, name);
    ASSERT_TRUE(path.ok()) << path.error().ToString();
    const std::string outside = c.dir.Join("outside.lock");
    std::filesystem::create_symlink(outside, *path);
    base::Result<HeldLocks> held = acquireCatalogMutation(fixture::kBg, c.root, "g");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ("open " + *path + ": too many levels of symbolic links", held.error().ToString());
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

TEST(CatalogLockTest, InvalidGroupIDIsRefusedBeforeLocking) {
  Catalog c;
  base::Result<HeldLocks> r = Acquire(base::Context::Background(), c.root, "../x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("非法 Catalog 分组 ID: ../x", r.error().ToString());
}

TEST(CatalogLockTest, FailedRecoveryReleasesTheLocks) {
  Catalog c;
  const std::string tx = c.root + "/staging/catalog-1";
  testutil::WriteFile(tx + "/journal", "");
  testutil::WriteFile(tx + "/meta.json.bak", "m");
  base::Result<HeldLocks> r = acquireCatalogMutation(base::Context::Background(), c.root, "g");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("Catalog 事务日志不完整", r.error().ToString());

  base::CancelFunc cancel;
  base::Context ctx = ShortContext(cancel);
  EXPECT_TRUE(AcquireRoot(ctx, c.root).ok());
  EXPECT_TRUE(Acquire(ctx, c.root, "g").ok());
  cancel();
}

}  // namespace
}  // namespace catalog
