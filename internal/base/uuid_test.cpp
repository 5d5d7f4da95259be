#include "internal/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(UUIDTest, VersionFourInCanonicalFormAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(36u, id.size()) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ('-', id[j]) << id;
      } else {
        EXPECT_NE(std::string::npos, std::string("0123456789abcdef").find(id[j])) << id;
      }
    }
    EXPECT_EQ('4', id[14]) << id;
    EXPECT_NE(std::string::npos, std::string("89ab").find(id[19])) << id;
    seen.insert(id);
  }
  EXPECT_EQ(64u, seen.size());
}

}  // namespace
}  // namespace base
