#include "internal/catalog/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace catalog {
namespace {

TEST(CatalogGroupIDTest, ValidIDs) {
  for (const char* id :
       {"a", "0", "a.b-c_d", "A-", "Staging", "default", "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(isValidGroupID(id));
  }
  for (const char* id : {"", "-a", ".a", "_a", "a..b", "staging", "a/b", "a b", "\xc3\xa4", "abc\n",
                         "..", "a\\b", "a:b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(isValidGroupID(id));
  }
  EXPECT_FALSE(isValidGroupID(std::string_view("a\0b", 3)));
}

TEST(CatalogGroupIDTest, OnlyRealDirectoriesWithValidNamesAreGroups) {
  std::string pattern = ::testing::TempDir() + "layout-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern.data());
  ASSERT_EQ(0, mkdir((root / "g1").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root / "staging").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root / "-bad").c_str(), 0700));
  std::ofstream(root / "file");
  ASSERT_EQ(0, symlink((root / "g1").c_str(), (root / "link").c_str()));

  std::map<std::string, bool> got;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    got[entry.path().filename()] = isGroupDir(entry);
  }
  std::map<std::string, bool> want = {
      {"g1", true}, {"staging", false}, {"-bad", false}, {"file", false}, {"link", false}};
  EXPECT_EQ(want, got);
  std::filesystem::remove_all(root);
}

TEST(CatalogGroupIDTest, PathsAreBuiltOnlyFromValidIDs) {
  EXPECT_EQ("/r/g1", GroupDir("/r", "g1"));
  EXPECT_EQ("/r/g1", GroupDir("/r/", "g1"));
  EXPECT_EQ(std::optional<std::string>("/p/g1.progress.json"), ProgressPath("/p", "g1"));
  for (const char* id : {"../../etc/x", "a/b", "", "..", "staging"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(std::nullopt, ProgressPath("/p", id));
  }
}

}  // namespace
}  // namespace catalog
