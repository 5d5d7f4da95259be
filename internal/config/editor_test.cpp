#include "internal/config/editor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/testutil/testutil.h"

namespace config {
namespace {

TEST(EditorLockTest, SecondWriterWaitsUntilRelease) {
  testutil::TempDir dir;
  const std::string file = dir.Join("config/module.json");
  auto first = Lock(base::Context::Background(), file);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(file + ".lock", (*first)->path());

  auto waiting = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto second = Lock(waiting.ctx, file);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(base::kCodeDeadlineExceeded)) << second.error().ToString();

  EXPECT_TRUE((*first)->Release().ok());
  auto third = Lock(base::Context::Background(), file);
  ASSERT_TRUE(third.ok()) << third.error().ToString();
  // The lock file stays; only the lock goes.
  EXPECT_TRUE(testutil::Exists(file + ".lock"));
}

}  // namespace
}  // namespace config
