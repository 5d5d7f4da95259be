#include "internal/module/core/lifecycle_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/text.h"
#include "internal/config/editor.h"
#include "internal/module/core/core_process.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LockDir {
  testutil::TempDir dir;
  std::string state = dir.Join("dev/service.json");
};

TEST(LifecycleLockTest, ThreadsExcludeEachOtherAndTheMarkerFollowsTheHolder) {
  LockDir d;
  auto held = lockLifecycle(base::Context::Background(), d.state, false);
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  EXPECT_EQ(std::to_string(::getpid()) + "\n",
            testutil::ReadFile(d.dir.Join("dev/service.lock/pid")));
  struct stat st;
  ASSERT_EQ(0, ::stat(d.dir.Join("dev/service.lock").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(d.dir.Join("dev/service.lock/pid").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Another thread of this process: a single try fails at once.
  base::Error busy;
  Clock::duration took{};
  std::thread([&] {
    auto start = Clock::now();
    auto second = lockLifecycle(base::Context::Background(), d.state, false);
    took = Clock::now() - start;
    busy = second.ok() ? base::Error() : second.error();
  }).join();
  EXPECT_EQ("已有服务操作正在执行", busy.ToString());
  EXPECT_TRUE(busy.Is(processlock::ErrBusy()));
  EXPECT_LT(took, 100ms);

  (*held)->release();
  EXPECT_FALSE(testutil::Exists(d.dir.Join("dev/service.lock")));
  EXPECT_TRUE(testutil::Exists(d.dir.Join("dev/service.lock.flock")));
  auto again = acquireLifecycleLock(d.state);
  EXPECT_TRUE(again.ok());
}

TEST(LifecycleLockTest, AnotherProcessExcludes) {
  LockDir d;
  int ready[2], done[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(done));
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto held = lockLifecycle(base::Context::Background(), d.state, false);
    char c = held.ok() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  EXPECT_EQ(std::to_string(child) + "\n", testutil::ReadFile(d.dir.Join("dev/service.lock/pid")));
  auto mine = acquireLifecycleLock(d.state);
  ASSERT_FALSE(mine.ok());
  EXPECT_EQ("已有服务操作正在执行", mine.error().ToString());

  ::close(done[1]);  // the child exits; the kernel drops its lock
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  auto after = acquireLifecycleLock(d.state);
  EXPECT_TRUE(after.ok()) << after.error().ToString();
}

// A waiter retries every 25 ms, so it gets the lock within one interval of
// its release. Scheduling on a loaded machine adds to any one round; the
// best of several rounds shows the interval.
TEST(LifecycleLockTest, WaiterIsServedWithinOneRetryInterval) {
  LockDir d;
  Clock::duration best = Clock::duration::max();
  for (int round = 0; round < 6; ++round) {
    auto held = acquireLifecycleLock(d.state);
    ASSERT_TRUE(held.ok());
    std::atomic<bool> got{false};
    Clock::time_point got_at;
    std::thread waiter([&] {
      auto w = lockLifecycle(base::Context::Background(), d.state, true);
      got_at = Clock::now();
      got = w.ok();
    });
    // Let the waiter fail its first try and sleep at a varying point of its
    // interval.
    std::this_thread::sleep_for(60ms + std::chrono::milliseconds(round * 3));
    EXPECT_FALSE(got.load()) << "the waiter waits while the lock is held";
    Clock::time_point released_at = Clock::now();
    (*held)->release();
    waiter.join();
    ASSERT_TRUE(got.load());
    best = std::min(best, got_at - released_at);
  }
  EXPECT_LT(best, 25ms + 10ms);
}

TEST(LifecycleLockTest, WaitingEndsWithTheContext) {
  LockDir d;
  auto held = acquireLifecycleLock(d.state);
  ASSERT_TRUE(held.ok());
  // The waiter is another thread: the holder never takes the lock again.
  std::thread([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    auto start = Clock::now();
    auto w = lockLifecycle(ctx, d.state, true);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ("context deadline exceeded", w.error().ToString());
    EXPECT_LT(Clock::now() - start, 1s);
  }).join();
}

TEST(LifecycleLockTest, DeadHoldersMarkerIsReplaced) {
  LockDir d;
  testutil::WriteFile(d.dir.Join("dev/service.lock/pid"), "999999\n");
  testutil::WriteFile(d.dir.Join("dev/service.lock/leftover"), "x");
  auto held = acquireLifecycleLock(d.state);
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  EXPECT_EQ(std::to_string(::getpid()) + "\n",
            testutil::ReadFile(d.dir.Join("dev/service.lock/pid")));
  EXPECT_FALSE(testutil::Exists(d.dir.Join("dev/service.lock/leftover")));
}

// The holder is the thread that took the lock, wherever the lock is freed;
// debug builds stop a second take by that thread, which would otherwise wait
// on itself.
TEST(LifecycleLockDeathTest, TheHoldingThreadNeverTakesItAgain) {
  LockDir d;
  auto held = acquireLifecycleLock(d.state);
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  EXPECT_TRUE(lifecycleLockHeldByThisThread(d.state));
  EXPECT_DEBUG_DEATH((void)acquireLifecycleLock(d.state),
                     "taken again by the thread that holds it");
  std::thread([&] {
    EXPECT_FALSE(lifecycleLockHeldByThisThread(d.state));
    auto other = acquireLifecycleLock(d.state);  // another thread only finds it busy
    ASSERT_FALSE(other.ok());
    EXPECT_EQ("已有服务操作正在执行", other.error().ToString());
    (*held)->release();  // a shared holder may free it elsewhere
  }).join();
  EXPECT_FALSE(lifecycleLockHeldByThisThread(d.state));
  auto again = acquireLifecycleLock(d.state);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_TRUE(lifecycleLockHeldByThisThread(d.state));
  again.value().reset();
  EXPECT_FALSE(lifecycleLockHeldByThisThread(d.state));
}

// Runs in a child with its own mount namespace: a full tmpfs as the runtime
// directory leaves no room for the marker's pid. The lock is taken anyway,
// twice in a row, and excludes another thread each time. "" when all held,
// "skip: ..." where the namespace is not allowed.
std::string TakeWithoutRoomForTheMarker(const std::string& dev, const std::string& logs) {
  if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + base::ErrnoText(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: make / private";
  if (::mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
    return "skip: mount tmpfs";
  int fd = ::open((dev + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(8192, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  const std::string state = dev + "/service.json";
  for (int round = 1; round <= 2; ++round) {
    const std::string at = "take " + std::to_string(round) + ": ";
    auto held = lockLifecycle(base::Context::Background(), state, false, logs);
    if (!held.ok()) return at + held.error().ToString();
    std::string busy;
    std::thread([&] {
      auto other = acquireLifecycleLock(state, logs);
      busy = other.ok() ? "taken twice" : other.error().ToString();
    }).join();
    if (busy != kLifecycleBusyMessage) return at + "another thread: " + busy;
  }
  return "";
}

TEST(LifecycleLockTest, AMarkerThatCannotBeWrittenStillHoldsTheLockAndIsLoggedOnce) {
  LockDir d;
  const std::string dev = d.dir.Join("dev");
  const std::string logs = d.dir.Join("logs");
  std::filesystem::create_directories(dev);
  testutil::ChildResult child =
      testutil::RunInChild([&] { return TakeWithoutRoomForTheMarker(dev, logs); });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.report;
  EXPECT_EQ("", child.report);
  const std::string log = testutil::ReadFile(logs + "/service.log");
  const std::string line =
      "[WARN] [service] [service.lock] [degraded] [service.lock_marker] "
      "服务锁标记写入失败，仍持有锁继续执行: ";
  size_t first = log.find(line);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(dev + "/service.lock/pid: no space left on device", first))
      << log;
  EXPECT_EQ(std::string::npos, log.find(line, first + 1)) << "logged once: " << log;
}

TEST(LifecycleLockTest, BlankPathIsRefused) {
  auto blank = acquireLifecycleLock("  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ("服务状态文件路径不能为空", blank.error().ToString());
}

// The stand-in started while the lifecycle lock and an editor lock are held
// inherits no descriptor but its standard streams.
TEST(LifecycleLockTest, CoreInheritsOnlyItsStandardStreams) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  testutil::TempDir dir;
  Options opts = NewOptions(dir.path());
  testutil::WriteFile(paths::SingBoxConfig(opts.SingBoxDir), "{}");
  ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
  auto lifecycle = acquireLifecycleLock(dir.Join("dev/service.json"));
  ASSERT_TRUE(lifecycle.ok());
  auto editor = config::Lock(base::Context::Background(), opts.ModuleConfig);
  ASSERT_TRUE(editor.ok()) << editor.error().ToString();

  auto cmd = newSingBoxCommand(paths::SingBoxConfig(opts.SingBoxDir), opts);
  ASSERT_TRUE(cmd.ok()) << cmd.error().ToString();
  auto child = base::Spawn(cmd->spawn);
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  cmd->log.reset();
  std::vector<std::string> starts;
  for (int i = 0; i < 2000 && (starts = fakecore::RecordEvents(opts.SingBoxPath, "start")).empty();
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  ASSERT_EQ(1u, starts.size());
  const std::string& s = starts[0];
  EXPECT_NE(std::string::npos,
            s.find(R"("args":[")" + opts.SingBoxPath + R"(","run","--disable-color","-c",")" +
                   paths::SingBoxConfig(opts.SingBoxDir) + "\"]"))
      << s;
  EXPECT_NE(std::string::npos, s.find(R"("cwd":")" + opts.SingBoxDir + "\"")) << s;
  EXPECT_NE(std::string::npos, s.find(R"("stdin_null":true)")) << s;
  std::string log = paths::Join(opts.LogDir, "sing-box.log");
  EXPECT_NE(std::string::npos, s.find(R"("fds":[{"fd":0,"target":"/dev/null"},{"fd":1,"target":")" +
                                      log + R"("},{"fd":2,"target":")" + log + R"("}])"))
      << s;
  // A new session: the stand-in leads its own.
  EXPECT_NE(std::string::npos, s.find("\"sid\":" + std::to_string(child->pid))) << s;
}

}  // namespace
}  // namespace module
