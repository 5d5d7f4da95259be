#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/catalog/layout.h"
#include "internal/catalog/mutation.h"
#include "internal/httpapi/server.h"
#include "internal/processlock/processlock.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

class CatalogSummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
    ASSERT_TRUE(config.ok());
    options = module::NewOptions(dir.path());
    auto s = Server::New(*config, options);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    server = std::move(*s);
  }
  void Group(const std::string& id, const std::string& type) {
    catalog::GroupOptions g;
    g.root = options.CatalogRoot;
    g.id = id;
    g.name = "n-" + id;
    g.type = type;
    if (type == "subscription") g.url = "https://example.invalid/" + id;
    base::Error e = catalog::InitializeGroup(base::Context::Background(), g);
    ASSERT_TRUE(e.ok()) << e.ToString();
  }
  testutil::TempDir dir;
  module::Options options;
  std::unique_ptr<Server> server;
};

TEST_F(CatalogSummariesTest, EveryGroupOfEveryTypeInCatalogOrderWithProgress) {
  Group("zeta", "local");
  Group("alpha", "subscription");
  Group("mid", "local");
  std::filesystem::create_directories(options.ProgressDir);
  auto progress = catalog::ProgressPath(options.ProgressDir, "alpha");
  ASSERT_TRUE(progress.has_value());
  testutil::WriteFile(*progress, R"({"stage":"download","percent":5})");
  // The update that writes it is this process, which holds its update lock.
  const std::string lock_dir = catalog::UpdateLockDir(options.CatalogRoot, "alpha");
  testutil::WriteFile(lock_dir + "/pid", std::to_string(::getpid()) + "\n");
  auto lock = processlock::TryAcquire(lock_dir + ".flock");
  ASSERT_TRUE(lock.ok()) << lock.error().ToString();

  auto got = server->catalogSummaries(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  ASSERT_EQ(3u, got->size());
  EXPECT_EQ("alpha", (*got)[0].id);
  EXPECT_EQ("subscription", (*got)[0].type);
  EXPECT_EQ("n-alpha", (*got)[0].name);
  EXPECT_EQ("mid", (*got)[1].id);
  EXPECT_EQ("zeta", (*got)[2].id);
  EXPECT_EQ("local", (*got)[2].type);
  EXPECT_EQ(R"({"stage":"download","percent":5})", base::json::Write((*got)[0].progress));
  EXPECT_TRUE((*got)[1].progress.is_null());
}

TEST_F(CatalogSummariesTest, ScanErrorsComeBackAsTheyAre) {
  // No catalog at all: the directory read's own error.
  auto missing = server->catalogSummaries(base::Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("os.not_found")) << missing.error().ToString();

  Group("good", "local");
  Group("bad", "local");
  testutil::WriteFile(options.CatalogRoot + "/bad/meta.json", "{");
  auto broken = server->catalogSummaries(base::Context::Background());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(0u, broken.error().ToString().find("读取分组 bad 元数据: "))
      << broken.error().ToString();
}

}  // namespace
}  // namespace httpapi
