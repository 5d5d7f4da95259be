#include "internal/processlock/processlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/process.h"
#include "testing/testutil/testutil.h"

namespace processlock {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kHelperVar[] = "PROCESSLOCK_TEST_HELPER";
constexpr char kPathVar[] = "PROCESSLOCK_TEST_PATH";

// The test binary doubles as the other process: with kHelperVar set it takes
// the lock at kPathVar and reports, before gtest starts.
//   try:  one attempt; prints "ok" or "busy" (or the error)
//   hold: takes the lock waiting, prints "locked", holds it until stdin ends
const bool kIsHelper = [] {
  const char* mode = std::getenv(kHelperVar);
  if (mode == nullptr) return false;
  std::string path = std::getenv(kPathVar);
  std::string m = mode;
  if (m == "try") {
    auto lock = TryAcquire(path);
    if (lock.ok()) {
      std::printf("ok");
    } else if (lock.error().Is(ErrBusy()) && lock.error().ToString() == "跨进程锁正忙") {
      std::printf("busy");
    } else {
      std::printf("error: %s", lock.error().ToString().c_str());
    }
  } else if (m == "hold") {
    auto lock = Acquire(base::Context::Background(), path);
    std::printf(lock.ok() ? "locked\n" : "failed\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  std::fflush(stdout);
  ::_exit(0);
}();

base::SpawnOptions HelperOptions(const std::string& mode, const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kHelperVar) + "=" + mode);
  env.push_back(std::string(kPathVar) + "=" + path);
  std::error_code ec;
  return {.argv = {std::filesystem::read_symlink("/proc/self/exe", ec).string()},
          .env = std::move(env)};
}

// What another process's single attempt on `path` gives.
std::string TryInOtherProcess(const std::string& path) {
  base::SpawnOptions options = HelperOptions("try", path);
  base::RunOptions run{.argv = options.argv, .env = options.env};
  auto r = base::Run(base::Context::Background(), run);
  if (!r.ok()) return r.error().ToString();
  return r.value().std_out;
}

// Another process that holds the lock until Stop().
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& path) {
    base::SpawnOptions options = HelperOptions("hold", path);
    options.std_in = base::StdStream::Pipe();
    options.std_out = base::StdStream::Pipe();
    auto child = base::Spawn(options);
    if (!child.ok()) return;
    child_ = std::move(child).value();
    char buf[16] = {};
    ssize_t n = ::read(child_.std_out.get(), buf, sizeof buf - 1);
    locked_ = n > 0 && std::string(buf) == "locked\n";
  }
  ~OtherHolder() { Stop(); }
  bool locked() const { return locked_; }
  // Ends the holder process; its lock goes with it.
  void Stop() {
    if (child_.pid < 0) return;
    child_.std_in.reset();
    (void)base::Wait(child_.pid);
    child_.pid = -1;
  }

 private:
  base::Child child_;
  bool locked_ = false;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The descriptor of this process that is open on `path`, or -1.
int FdOpenOn(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == path) {
      return std::stoi(e.path().filename().string());
    }
  }
  return -1;
}

TEST(ProcessLockTest, CreatesPrivateParentsAndKeepsTheFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("a/b/x.lock");
  auto lock = TryAcquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().ToString();
  EXPECT_EQ(path, lock.value()->path());
  EXPECT_EQ(0700u, ModeOf(dir.Join("a")));
  EXPECT_EQ(0700u, ModeOf(dir.Join("a/b")));
  EXPECT_EQ(0600u, ModeOf(path));

  // The descriptor must not reach a spawned program (the core would keep the
  // lock for its whole life).
  int fd = FdOpenOn(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  EXPECT_TRUE(lock.value()->Release().ok());
  EXPECT_TRUE(lock.value()->Release().ok());
  EXPECT_EQ(-1, FdOpenOn(path));
  EXPECT_TRUE(std::filesystem::exists(path));

  // An existing directory keeps its mode.
  ASSERT_EQ(0, ::chmod(dir.Join("a").c_str(), 0755));
  auto again = Acquire(base::Context::Background(), dir.Join("a/y.lock"));
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ(0755u, ModeOf(dir.Join("a")));
}

TEST(ProcessLockTest, BusyInThisAndOtherProcesses) {
  testutil::TempDir dir;
  std::string path = dir.Join("busy.lock");
  auto held = TryAcquire(path);
  ASSERT_TRUE(held.ok()) << held.error().ToString();

  // The lock belongs to the open file: this very process conflicts too.
  auto second = TryAcquire(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrBusy()));
  EXPECT_TRUE(second.error().Is(kCodeBusy));
  EXPECT_EQ("跨进程锁正忙", second.error().ToString());
  EXPECT_TRUE(second.error().Wrap("taking the lock").Is(ErrBusy()));

  EXPECT_EQ("busy", TryInOtherProcess(path));
  ASSERT_TRUE(held.value()->Release().ok());
  EXPECT_EQ("ok", TryInOtherProcess(path));
}

// Whether the lock is held is read, never taken: a holder starting while
// another process asks over and over is never refused.
TEST(ProcessLockTest, HeldIsReadWithoutTakingTheLock) {
  testutil::TempDir dir;
  const std::string path = dir.Join("held.lock");
  const std::string other = dir.Join("other.lock");
  for (const std::string& p : {path, other}) {
    auto missing = Held(p);
    ASSERT_TRUE(missing.ok()) << missing.error().ToString();
    EXPECT_FALSE(*missing) << "a missing lock file is free";
    ASSERT_TRUE(TryAcquire(p).ok());  // created, then released with the object
  }
  EXPECT_FALSE(*Held(path));
  {
    OtherHolder holder(path);
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(*Held(path));
    EXPECT_FALSE(*Held(other)) << "another file's lock is not this one";
    holder.Stop();
    EXPECT_FALSE(*Held(path));
  }
  auto own = TryAcquire(path);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(*Held(path)) << "this process's own hold counts";
  ASSERT_TRUE((*own)->Release().ok());

  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done) (void)Held(path);
  });
  int refused = 0;
  for (int i = 0; i < 300; i++) {
    auto lock = TryAcquire(path);
    if (!lock.ok()) refused++;
  }
  done = true;
  asker.join();
  EXPECT_EQ(0, refused);
}

// A lock file that is a symbolic link is never followed: taking it fails
// without creating or locking anything where it points, and the locks of
// the file it points at do not make it held.
TEST(ProcessLockTest, LockFileThatIsALinkIsNotFollowed) {
  testutil::TempDir dir;
  const std::string held_target = dir.Join("held");
  OtherHolder holder(held_target);
  ASSERT_TRUE(holder.locked());
  struct Case {
    const char* name;
    std::string target;
    bool wait;
  };
  const Case cases[] = {
      {"to a missing file, waiting", dir.Join("missing"), true},
      {"to a missing file, one try", dir.Join("missing"), false},
      {"to a file locked elsewhere, one try", held_target, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string link = dir.Join("link.lock");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(tc.target, link);
    auto lock = tc.wait ? Acquire(base::Context::Background(), link) : TryAcquire(link);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ("open " + link + ": too many levels of symbolic links", lock.error().ToString());
    EXPECT_FALSE(lock.error().Is(ErrBusy()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("missing"))) << "nothing made where it points";
    auto held = Held(link);
    ASSERT_TRUE(held.ok()) << held.error().ToString();
    EXPECT_FALSE(*held);
  }
  EXPECT_TRUE(*Held(held_target));
}

TEST(ProcessLockTest, WaitingAcquireGetsTheLockOnceReleased) {
  testutil::TempDir dir;
  std::string path = dir.Join("wait.lock");
  OtherHolder holder(path);
  ASSERT_TRUE(holder.locked());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(150));
    holder.Stop();
  });
  auto start = Clock::now();
  auto lock = Acquire(ctx, path);
  auto took = Clock::now() - start;
  releaser.join();
  ASSERT_TRUE(lock.ok()) << lock.error().ToString();
  EXPECT_GE(took, milliseconds(100));  // it did wait for the holder
  EXPECT_EQ("busy", TryInOtherProcess(path));
}

TEST(ProcessLockTest, EndingContextStopsTheWait) {
  testutil::TempDir dir;
  std::string path = dir.Join("held.lock");
  OtherHolder holder(path);
  ASSERT_TRUE(holder.locked());

  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    std::string_view code;
    const char* text;
  } cases[] = {
      {"deadline", false, base::kCodeDeadlineExceeded, "context deadline exceeded"},
      {"cancel", true, base::kCodeCanceled, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Timed from before the context exists: a busy machine may pause the
    // test between the two, and the wait must still last the whole 100 ms.
    auto start = Clock::now();
    auto [ctx, cancel] = c.cancel
                             ? base::WithCancel(base::Context::Background())
                             : base::WithTimeout(base::Context::Background(), milliseconds(100));
    std::thread canceler;
    if (c.cancel) {
      canceler = std::thread([&cancel = cancel] {
        std::this_thread::sleep_for(milliseconds(100));
        cancel();
      });
    }
    auto lock = Acquire(ctx, path);
    auto took = Clock::now() - start;
    if (canceler.joinable()) canceler.join();
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().Is(c.code));
    EXPECT_FALSE(lock.error().Is(ErrBusy()));
    EXPECT_EQ(c.text, lock.error().ToString());
    EXPECT_GE(took, milliseconds(90));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // The waits closed their descriptors.
  EXPECT_EQ(-1, FdOpenOn(path));
}

TEST(ProcessLockTest, EndedContextCreatesNothing) {
  testutil::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto lock = Acquire(ctx, dir.Join("d/x.lock"));
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Is(base::kCodeCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("d")));
}

TEST(ProcessLockTest, SpawnedProgramDoesNotKeepTheLock) {
  testutil::TempDir dir;
  std::string path = dir.Join("core.lock");
  auto lock = Acquire(base::Context::Background(), path);
  ASSERT_TRUE(lock.ok()) << lock.error().ToString();
  auto child = base::Spawn({.argv = {"/bin/sleep", "5"},
                            .new_session = true,
                            .std_in = base::StdStream::Null(),
                            .std_out = base::StdStream::Null(),
                            .std_err = base::StdStream::Null()});
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  ASSERT_TRUE(lock.value()->Release().ok());
  EXPECT_EQ("ok", TryInOtherProcess(path));
  ::kill(child.value().pid, SIGKILL);
  (void)base::Wait(child.value().pid);
}

TEST(ProcessLockTest, FailedReleaseIsReportedByEveryCall) {
  testutil::TempDir dir;
  std::string path = dir.Join("r.lock");
  auto lock = TryAcquire(path);
  ASSERT_TRUE(lock.ok());
  int fd = FdOpenOn(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::close(fd));  // pulled away behind the lock's back

  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& t : texts) threads.emplace_back([&] { t = lock.value()->Release().ToString(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ("flock: bad file descriptor\nclose " + path + ": bad file descriptor", texts[0]);
  for (const auto& t : texts) EXPECT_EQ(texts[0], t);
  EXPECT_EQ(texts[0], lock.value()->Release().ToString());
}

TEST(ProcessLockTest, FileSystemFailuresAreReturned) {
  testutil::TempDir dir;
  std::string file = dir.Join("plain");
  std::ofstream(file) << "x";
  auto under_file = TryAcquire(file + "/x.lock");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ("mkdir " + file + ": not a directory", under_file.error().ToString());

  auto is_dir = TryAcquire(dir.Join(""));
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ("open " + dir.Join("") + ": is a directory", is_dir.error().ToString());
}

}  // namespace
}  // namespace processlock
