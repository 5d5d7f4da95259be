#include "internal/module/config_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "internal/config/editor.h"
#include "internal/module/lifecycle_lock.h"
#include "internal/module/service_operations.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;

// Whether another holder could take the editor lock of `file` right now.
bool Free(const std::string& file) {
  auto t = base::WithTimeout(base::Context::Background(), 50ms);
  auto lock = config::Lock(t.ctx, file);
  t.cancel();
  return lock.ok();
}

Options ModuleIn(const testutil::TempDir& dir) {
  Options o;
  o.ModuleConfig = dir.Join("config/module.json");
  o.InboundConfig = dir.Join("config/inbound/inbound.json");
  o.SingBoxDir = dir.Join("config/singbox");
  o.RuntimeDir = dir.Join("runtime");
  o.StateFile = dir.Join("dev/service.json");
  std::filesystem::create_directories(dir.Join("config/inbound"));
  std::filesystem::create_directories(o.SingBoxDir);
  return o;
}

TEST(ConfigLocksTest, UniquePathsDropBlanksAndCleanedRepeats) {
  EXPECT_EQ((std::vector<std::string>{"/a/b", "/c", "x"}),
            uniqueConfigPaths({"", "  ", "/a/b", "/a//b/", "/a/./b", "/c", "/a/../c", "x", "./x"}));
}

TEST(ConfigLocksTest, TakesEachFileOnceSkipsHeldOnesAndReleasesOnlyItsOwn) {
  testutil::TempDir dir;
  std::string a = dir.Join("a.json"), b = dir.Join("b.json"), c = dir.Join("c.json");
  auto outer = lockConfigFiles(base::Context::Background(), {b}, Options{});
  ASSERT_TRUE(outer.ok()) << outer.error().ToString();

  auto inner = lockConfigFiles(base::Context::Background(), {c, " ", a, b, dir.Join("./c.json")}, outer.value().opts);
  ASSERT_TRUE(inner.ok()) << inner.error().ToString();
  EXPECT_EQ((std::vector<std::string>{a, b, c}), [&] {
    std::vector<std::string> held;
    for (const auto& [path, lock] : inner.value().opts.configEditors) held.push_back(path);
    return held;
  }());
  EXPECT_FALSE(Free(a));
  EXPECT_FALSE(Free(c));
  // The caller's record is its own: the outer options still hold only b.
  EXPECT_EQ(1u, outer.value().opts.configEditors.size());

  inner.value().release();
  inner.value().release();  // a second call frees nothing twice
  EXPECT_TRUE(Free(a));
  EXPECT_TRUE(Free(c));
  EXPECT_FALSE(Free(b)) << "the outer lock was released by the inner call";
  outer.value().release();
  EXPECT_TRUE(Free(b));
}

TEST(ConfigLocksTest, AFileHeldElsewhereEndsTheWaitAndFreesWhatWasTaken) {
  testutil::TempDir dir;
  std::string a = dir.Join("a.json"), b = dir.Join("b.json");
  auto other = config::Lock(base::Context::Background(), b);
  ASSERT_TRUE(other.ok());
  auto t = base::WithTimeout(base::Context::Background(), 100ms);
  auto locks = lockConfigFiles(t.ctx, {b, a}, Options{});
  t.cancel();
  ASSERT_FALSE(locks.ok());
  EXPECT_TRUE(Free(a)) << "a was taken first and must be freed again";
}

TEST(ConfigLocksTest, ModeLocksHoldTheLifecycleLockAndTheThreeFilesInOrder) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  auto locks = lockModeConfig(base::Context::Background(), opts);
  ASSERT_TRUE(locks.ok()) << locks.error().ToString();
  EXPECT_EQ(3u, locks.value().opts.configEditors.size());
  EXPECT_FALSE(Free(opts.ModuleConfig));
  // Tried by another thread: the holder never takes the lock again.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 return acquireLifecycleLock(opts.StateFile).ok();
               }).get());
  locks.value().release();
  EXPECT_TRUE(Free(opts.ModuleConfig));
  EXPECT_TRUE(Free(opts.SingBoxDir + "/config.json"));
  EXPECT_TRUE(acquireLifecycleLock(opts.StateFile).ok());
}

TEST(ConfigLocksTest, AFailedRecoveryFreesTheLifecycleLockAndTakesNoFile) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  // A journal that cannot be read stops every locked operation.
  testutil::WriteFile(dir.Join("runtime/.config-apply/journal.json"), "{");
  auto locks = lockModeConfig(base::Context::Background(), opts);
  ASSERT_FALSE(locks.ok());
  EXPECT_EQ(0u, locks.error().ToString().rfind("读取配置应用事务失败: ", 0)) << locks.error().ToString();
  EXPECT_TRUE(Free(opts.ModuleConfig));
  EXPECT_TRUE(acquireLifecycleLock(opts.StateFile).ok());
}

}  // namespace
}  // namespace module
