#include "internal/module/configapply/config_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/config/editor.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;

// Whether another thread could take the lifecycle lock right now; the
// holder's own thread never tries, since it would wait on itself.
bool LifecycleFree(const std::string& state) {
  return std::async(std::launch::async, [&] { return acquireLifecycleLock(state).ok(); }).get();
}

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

  auto inner = lockConfigFiles(base::Context::Background(), {c, " ", a, b, dir.Join("./c.json")},
                               outer.value().opts);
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
  EXPECT_FALSE(LifecycleFree(opts.StateFile));
  locks.value().release();
  EXPECT_TRUE(Free(opts.ModuleConfig));
  EXPECT_TRUE(Free(opts.SingBoxDir + "/config.json"));
  EXPECT_TRUE(LifecycleFree(opts.StateFile));
}

TEST(ConfigLocksTest, AFailedRecoveryFreesTheLifecycleLockAndTakesNoFile) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  // A journal that cannot be read stops every locked operation.
  testutil::WriteFile(dir.Join("runtime/.config-apply/journal.json"), "{");
  auto locks = lockModeConfig(base::Context::Background(), opts);
  ASSERT_FALSE(locks.ok());
  EXPECT_EQ(0u, locks.error().ToString().rfind("读取配置应用事务失败: ", 0))
      << locks.error().ToString();
  EXPECT_TRUE(Free(opts.ModuleConfig));
  EXPECT_TRUE(LifecycleFree(opts.StateFile));
}

TEST(ConfigLocksTest, ApplyLocksTakeTheTargetWithTheThreeFilesAndTheLifecycleLock) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  const std::string rules = opts.SingBoxDir + "/rules/local/a.json";
  struct Case {
    const char* name;
    std::string target;
    bool validate_only;
    size_t files;
    bool lifecycle;
  } cases[] = {
      {"apply of a rule set", rules, false, 4, true},
      {"apply of the main configuration", opts.SingBoxDir + "/./config.json", false, 3, true},
      {"validation only", rules, true, 4, false},
      {"no target", "", false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto locks = lockConfigApply(base::Context::Background(), c.target, c.validate_only, opts);
    ASSERT_TRUE(locks.ok()) << locks.error().ToString();
    EXPECT_EQ(c.files, locks.value().opts.configEditors.size());
    if (!c.target.empty()) {
      EXPECT_FALSE(Free(c.target));
    }
    EXPECT_FALSE(Free(opts.InboundConfig));
    EXPECT_EQ(!c.lifecycle, LifecycleFree(opts.StateFile))
        << "the lifecycle lock is held only when applying";
    locks.value().release();
    if (!c.target.empty()) {
      EXPECT_TRUE(Free(c.target));
    }
    EXPECT_TRUE(Free(opts.InboundConfig));
    EXPECT_TRUE(LifecycleFree(opts.StateFile));
  }
}

TEST(ConfigLocksTest, ApplyLocksRunTheRecoveryOnlyWhenApplying) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  int recoveries = 0;
  const ServiceOperations saved = serviceOperations();
  serviceOperations().recover_config_apply = [&](const base::Context&, const Options& o) {
    ++recoveries;
    // The recovery runs under the lifecycle lock and before any file lock.
    EXPECT_FALSE(LifecycleFree(o.StateFile));
    EXPECT_TRUE(Free(o.ModuleConfig));
    return base::Error::New("journal unreadable");
  };
  auto validating = lockConfigApply(base::Context::Background(), "", true, opts);
  ASSERT_TRUE(validating.ok()) << validating.error().ToString();
  EXPECT_EQ(0, recoveries);
  validating.value().release();

  auto applying = lockConfigApply(base::Context::Background(), opts.ModuleConfig, false, opts);
  serviceOperations() = saved;
  ASSERT_FALSE(applying.ok());
  EXPECT_EQ("journal unreadable", applying.error().ToString());
  EXPECT_EQ(1, recoveries);
  EXPECT_TRUE(LifecycleFree(opts.StateFile)) << "a failed recovery frees the lifecycle lock";
  EXPECT_TRUE(Free(opts.ModuleConfig));
}

TEST(ConfigLocksTest, ApplyLocksWaitForTheLifecycleLockUntilTheContextEnds) {
  testutil::TempDir dir;
  Options opts = ModuleIn(dir);
  // A service action in another thread holds the lifecycle lock meanwhile.
  std::promise<bool> taken;
  std::promise<void> done;
  std::thread service_action([&] {
    auto held = acquireLifecycleLock(opts.StateFile);
    taken.set_value(held.ok());
    done.get_future().wait();
  });
  ASSERT_TRUE(taken.get_future().get());
  auto t = base::WithTimeout(base::Context::Background(), 100ms);
  auto locks = lockConfigApply(t.ctx, "", false, opts);
  t.cancel();
  done.set_value();
  service_action.join();
  ASSERT_FALSE(locks.ok());
  EXPECT_TRUE(locks.error().Is("context.deadline_exceeded")) << locks.error().ToString();
  EXPECT_TRUE(Free(opts.ModuleConfig)) << "no file lock is taken before the lifecycle lock";
}

}  // namespace
}  // namespace module
