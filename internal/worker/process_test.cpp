#include "internal/worker/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/processlock/processlock.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using std::chrono::milliseconds;

TEST(ReadPIDTest, ScansOneInteger) {
  testutil::TempDir dir;
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"  42\n", 42}, {"7", 7}, {"", 0}, {"abc\n", 0}, {"-3\n", -3}};
  for (const Case& c : cases) {
    testutil::WriteFile(dir.Join("p"), c.text);
    EXPECT_EQ(c.want, readPID(dir.Join("p"))) << c.text;
  }
  EXPECT_EQ(0, readPID(dir.Join("missing")));
}

// A child that lives until killed; its command line is `args` after bash's.
pid_t Bash(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(argv[0].c_str(), a.data());
    ::_exit(127);
  }
  for (int i = 0; i < 400; i++) {
    if (testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with("/bin/bash"))
      break;
    ::usleep(5000);
  }
  return pid;
}
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class PIDFileTest : public testing::Test {
 protected:
  void SetUp() override {
    resetHooks();
    hooks().is_worker_process = [this](pid_t p, const std::string&) { return live_.count(p) > 0; };
  }
  void TearDown() override { resetHooks(); }
  testutil::TempDir dir_;
  std::string pid_file_ = dir_.Join("run/worker.pid");
  std::string lock_pid_ = pid_file_ + ".lock/pid";
  std::set<pid_t> live_;
};

TEST_F(PIDFileTest, TakesOverWhatADeadWorkerLeftAndReleasesOnlyItsOwn) {
  testutil::WriteFile(lock_pid_, "999999\n");
  testutil::WriteFile(pid_file_, "999999\n");
  ASSERT_TRUE(acquirePID(pid_file_).ok());
  const std::string own = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(own, testutil::ReadFile(pid_file_));
  EXPECT_EQ(own, testutil::ReadFile(lock_pid_));
  struct stat st;
  ASSERT_EQ(0, ::stat(pid_file_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((pid_file_ + ".lock").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A newer worker took the pid file over: nothing of it is removed.
  testutil::WriteFile(pid_file_, "12345\n");
  releasePID(pid_file_);
  EXPECT_TRUE(testutil::Exists(pid_file_));
  EXPECT_TRUE(testutil::Exists(lock_pid_));
  testutil::WriteFile(pid_file_, own);
  releasePID(pid_file_);
  EXPECT_FALSE(testutil::Exists(pid_file_));
  EXPECT_FALSE(testutil::Exists(pid_file_ + ".lock"));
}

TEST_F(PIDFileTest, ALiveWorkerBlocks) {
  live_ = {4242};
  testutil::WriteFile(lock_pid_, "4242\n");
  base::Error e = acquirePID(pid_file_);
  EXPECT_EQ("后台 Worker 已在运行", e.ToString());
  EXPECT_EQ("4242\n", testutil::ReadFile(lock_pid_));

  // The lock directory is free but the pid file names a live worker.
  ::unlink(lock_pid_.c_str());
  ::rmdir((pid_file_ + ".lock").c_str());
  testutil::WriteFile(pid_file_, "4242\n");
  e = acquirePID(pid_file_);
  EXPECT_EQ("后台 Worker 已在运行: 4242", e.ToString());
  EXPECT_FALSE(testutil::Exists(pid_file_ + ".lock"));
  EXPECT_EQ("4242\n", testutil::ReadFile(pid_file_));
}

TEST(PIDFileRaceTest, OfWorkersStartedAtOnceExactlyOneRuns) {
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("worker.pid");
  int go[2], done[2];
  ASSERT_EQ(0, ::pipe(go));
  ASSERT_EQ(0, ::pipe(done));
  std::vector<pid_t> children;
  for (int i = 0; i < 8; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Every live process counts as a worker here, so a winner that stays
      // alive must block every other.
      hooks().is_worker_process = [](pid_t p, const std::string&) {
        return isProcessRunningPID(p);
      };
      char c;
      (void)::read(go[0], &c, 1);
      char won = acquirePID(pid_file).ok() ? 'y' : 'n';
      (void)::write(done[1], &won, 1);
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  (void)::write(go[1], "xxxxxxxx", 8);
  int won = 0;
  for (int i = 0; i < 8; i++) {
    char c;
    ASSERT_EQ(1, ::read(done[0], &c, 1));
    won += c == 'y';
  }
  EXPECT_EQ(1, won);
  int64_t owner = readPID(pid_file);
  EXPECT_NE(children.end(), std::find(children.begin(), children.end(), owner));
  for (pid_t p : children) Kill(p);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

class StartTest : public testing::Test {
 protected:
  void SetUp() override {
    resetHooks();
    opts_ = NewOptions(dir_.Join("catalog"));
    opts_.PIDFile = dir_.Join("worker.pid");
    opts_.ModuleConfig = dir_.Join("module.json");
    opts_.LogFile = dir_.Join("service.log");
    opts_.APIConfig = dir_.Join("api.json");
    ::unsetenv(std::string(kServiceSecretEnv).c_str());
    ASSERT_EQ(0, ::mkdir(opts_.Root.c_str(), 0700));
    // The stand-in workers are bash scripts: bash plays this program.
    hooks().is_worker_process = [](pid_t pid, const std::string& pid_file) {
      return isWorkerProcessOf(pid, pid_file, std::filesystem::canonical("/bin/bash"));
    };
  }
  void TearDown() override {
    for (pid_t p : kill_) Kill(p);
    resetHooks();
  }
  // A stand-in worker program: records its arguments and the secret it
  // was handed, then writes its pid into the --pid-file it got (unless
  // `write_pid` is off) and waits for SIGTERM.
  std::string FakeWorker(bool write_pid) {
    std::string path = dir_.Join(write_pid ? "worker-ok" : "worker-mute");
    testutil::WriteFile(
        path, std::string("#!/bin/bash\n") + "printf '%s\\n' \"$@\" > " + dir_.Join("args") + "\n" +
                  "echo \"${" + std::string(kWorkerSecretEnv) + "-unset}\" > " +
                  dir_.Join("secret") + "\n" + "trap 'echo term > " + dir_.Join("term") +
                  "; exit 0' TERM\n" + "echo $$ > " + dir_.Join("child.pid") + "\n" +
                  (write_pid ? "while [ \"$1\" != --pid-file ]; do shift; done; echo $$ > \"$2\"\n"
                             : "") +
                  "while :; do sleep 0.05; done\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testutil::TempDir dir_;
  Options opts_;
  std::vector<pid_t> kill_;
};

TEST_F(StartTest, SpawnsADetachedWorkerWithoutSecretOnItsCommandLine) {
  opts_.ServiceSecret = "s3cret-value";
  auto st = Start(base::Context::Background(), FakeWorker(true), opts_);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  kill_.push_back(static_cast<pid_t>(st->PID));
  EXPECT_EQ("running", st->State);
  EXPECT_EQ(st->PID, readPID(opts_.PIDFile));
  std::string args = testutil::ReadFile(dir_.Join("args"));
  EXPECT_EQ("__internal\nworker\nrun\n--root\n" + opts_.Root + "\n--progress-dir\n" +
                opts_.ProgressDir + "\n--pid-file\n" + opts_.PIDFile + "\n--log-file\n" +
                opts_.LogFile + "\n--module-config\n" + opts_.ModuleConfig +
                "\n--sing-box\n\n--service-address\n" + "127.0.0.1:9090\n--api-config\n" +
                opts_.APIConfig + "\n",
            args);
  EXPECT_EQ("s3cret-value\n", testutil::ReadFile(dir_.Join("secret")));
  std::string cmdline = testutil::ReadFile("/proc/" + std::to_string(st->PID) + "/cmdline");
  EXPECT_EQ(std::string::npos, cmdline.find("s3cret"));
  EXPECT_EQ(std::string::npos, cmdline.find("--service-secret"));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(st->PID)), st->PID) << "not in a process group of its own";
}

TEST_F(StartTest, DefaultSecretIsNotHandedOver) {
  opts_.ServiceSecret = std::string(kDefaultServiceSecret);
  ::setenv(std::string(kWorkerSecretEnv).c_str(), "stale", 1);
  auto st = Start(base::Context::Background(), FakeWorker(true), opts_);
  ::unsetenv(std::string(kWorkerSecretEnv).c_str());
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  kill_.push_back(static_cast<pid_t>(st->PID));
  EXPECT_EQ("unset\n", testutil::ReadFile(dir_.Join("secret")));
}

TEST_F(StartTest, AChildThatNeverWritesItsPidIsTerminated) {
  auto start = std::chrono::steady_clock::now();
  auto st = Start(base::Context::Background(), FakeWorker(false), opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("Worker 启动失败：PID 状态未成功写入", st.error().ToString());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1900));
  for (int i = 0; i < 200 && !testutil::Exists(dir_.Join("term")); i++) ::usleep(10000);
  EXPECT_EQ("term\n", testutil::ReadFile(dir_.Join("term")));
  ::waitpid(static_cast<pid_t>(readPID(dir_.Join("child.pid"))), nullptr, 0);
}

TEST_F(StartTest, CancelWhileWaitingTerminatesTheChild) {
  auto c = base::WithCancel(base::Context::Background());
  // Cancelled once the child has its TERM trap in place.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !testutil::Exists(dir_.Join("child.pid")); i++) ::usleep(1000);
    c.cancel();
  });
  auto st = Start(c.ctx, FakeWorker(false), opts_);
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("Worker 启动被取消: context canceled", st.error().ToString());
  EXPECT_TRUE(st.error().Is(base::kCodeCanceled));
  for (int i = 0; i < 200 && !testutil::Exists(dir_.Join("term")); i++) ::usleep(10000);
  EXPECT_EQ("term\n", testutil::ReadFile(dir_.Join("term")));
  ::waitpid(static_cast<pid_t>(readPID(dir_.Join("child.pid"))), nullptr, 0);
}

TEST_F(StartTest, NothingNeededSpawnsNothingAndEmptyProgramFails) {
  opts_.APIConfig.clear();
  auto st = Start(base::Context::Background(), FakeWorker(true), opts_);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(Status{}, *st);
  EXPECT_FALSE(testutil::Exists(dir_.Join("args")));

  opts_.APIConfig = dir_.Join("api.json");
  st = Start(base::Context::Background(), "", opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("Worker 可执行文件不能为空", st.error().ToString());
}

TEST_F(StartTest, ALiveWorkerIsWokenOnceAndNothingSpawned) {
  std::string count = dir_.Join("usr1");
  pid_t pid = Bash("trap 'echo x >> " + count + "' USR1; : > " + dir_.Join("ready") +
                       "; while :; do sleep 0.05; done",
                   {"worker", "run", "--pid-file", opts_.PIDFile});
  kill_.push_back(pid);
  testutil::WriteFile(opts_.PIDFile, std::to_string(pid) + "\n");
  for (int i = 0; i < 1000 && !testutil::Exists(dir_.Join("ready")); i++) ::usleep(5000);
  auto st = Start(base::Context::Background(), FakeWorker(true), opts_);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ((Status{"running", pid, 0}), *st);
  for (int i = 0; i < 500 && testutil::ReadFile(count).empty(); i++) ::usleep(10000);
  EXPECT_EQ("x\n", testutil::ReadFile(count));
  EXPECT_FALSE(testutil::Exists(dir_.Join("args")));
  EXPECT_TRUE(Wake(opts_).ok());
  for (int i = 0; i < 500 && testutil::ReadFile(count) == "x\n"; i++) ::usleep(10000);
  EXPECT_EQ("x\nx\n", testutil::ReadFile(count));

  auto status = ReadStatus(base::Context::Background(), opts_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ("running", status->State);
  EXPECT_TRUE(Stop(opts_).ok());
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
  kill_.clear();
}

TEST_F(StartTest, ARecycledPidCountsAsNoWorker) {
  std::string recycled = dir_.Join("sleep");
  ASSERT_EQ(0, testutil::Run({"/bin/cp", "/bin/sleep", recycled}).status);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(recycled.c_str(), recycled.c_str(), "30", nullptr);
    ::_exit(127);
  }
  kill_.push_back(pid);
  ::usleep(50000);
  testutil::WriteFile(opts_.PIDFile, std::to_string(pid) + "\n");
  EXPECT_TRUE(Wake(opts_).ok());
  auto status = ReadStatus(base::Context::Background(), opts_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(Status{}, *status);
  EXPECT_TRUE(Stop(opts_).ok());
  EXPECT_FALSE(testutil::Exists(opts_.PIDFile));
  ::usleep(50000);
  EXPECT_EQ(0, ::kill(pid, 0)) << "the recycled pid got a signal";
}

// A stale pid file may name any process, among them one whose arguments
// hold every word of a worker's: only a process of this very program counts.
// A shell of another program is neither signalled nor reported, a stop
// returns at once, and a start spawns a worker of its own.
TEST_F(StartTest, AnotherProgramWithAWorkersArgumentsCountsAsNoWorker) {
  resetHooks();
  std::string signals = dir_.Join("signals");
  pid_t pid =
      Bash("trap 'echo usr1 >> " + signals + "' USR1; trap 'echo term >> " + signals +
               "; exit 0' TERM; : > " + dir_.Join("ready") + "; while :; do sleep 0.05; done",
           {"__internal", "worker", "run", "--pid-file", opts_.PIDFile});
  kill_.push_back(pid);
  for (int i = 0; i < 1000 && !testutil::Exists(dir_.Join("ready")); i++) ::usleep(5000);
  testutil::WriteFile(opts_.PIDFile, std::to_string(pid) + "\n");

  EXPECT_TRUE(Wake(opts_).ok());
  auto status = ReadStatus(base::Context::Background(), opts_);
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ(Status{}, *status);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop(opts_).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
  EXPECT_FALSE(testutil::Exists(opts_.PIDFile));

  testutil::WriteFile(opts_.PIDFile, std::to_string(pid) + "\n");
  auto st = Start(base::Context::Background(), FakeWorker(true), opts_);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  kill_.push_back(static_cast<pid_t>(st->PID));
  EXPECT_NE(pid, st->PID);
  EXPECT_EQ(st->PID, readPID(opts_.PIDFile));
  ::usleep(100000);
  EXPECT_EQ("", testutil::ReadFile(signals));
  EXPECT_EQ(0, ::kill(pid, 0));
}

TEST_F(StartTest, TheWorkerInheritsNoLockOfItsStarter) {
  const std::string lock_path = dir_.Join("held.lock");
  const std::string worker = FakeWorker(true);
  testutil::ChildResult r = testutil::RunInChild([&] {
    auto lock = processlock::TryAcquire(lock_path);
    if (!lock.ok()) return std::string("lock: ") + lock.error().ToString();
    auto st = Start(base::Context::Background(), worker, opts_);
    return st.ok() ? std::to_string(st->PID) : st.error().ToString();
  });
  pid_t pid = static_cast<pid_t>(std::atoll(r.report.c_str()));
  ASSERT_GT(pid, 0) << r.report;
  kill_.push_back(pid);
  EXPECT_EQ(0, ::kill(pid, 0));
  auto lock = processlock::TryAcquire(lock_path);
  EXPECT_TRUE(lock.ok()) << "the worker holds its starter's lock";
}

TEST(RunProcessTest, BurstOfWakesLeavesOneWakePerQueueAndSigtermEndsIt) {
  testutil::TempDir dir;
  testutil::ChildResult r = testutil::RunInChild([&]() -> std::string {
    Options o = NewOptions(dir.Join("catalog"));
    o.PIDFile = dir.Join("worker.pid");
    o.ModuleConfig = dir.Join("module.json");
    o.APIConfig = dir.Join("api.json");
    hooks().is_worker_process = [](pid_t, const std::string&) { return false; };
    std::atomic<bool> burst_done{false};
    std::atomic<int> timers{0};
    o.NewTimer = [&](std::chrono::nanoseconds d) -> std::unique_ptr<Timer> {
      // The scheduler is held in its first pass until the burst is over.
      if (timers++ == 0) {
        while (!burst_done) ::usleep(1000);
      }
      struct Never : Timer {
        std::shared_ptr<Channel> ch = *Channel::New();
        const Channel& C() const override { return *ch; }
        bool Stop() override { return true; }
      };
      return std::make_unique<Never>();
    };
    std::atomic<int> server_wakes{-1};
    o.RunServer = [&](const base::Context& ctx, const Channel& wake) {
      // Counted once the scheduler has taken its own wake of the burst.
      for (int i = 0; i < 10000 && timers < 2; i++) ::usleep(1000);
      ::usleep(50000);
      int n = 0;
      while (wake.TryReceive()) n++;
      server_wakes = n;
      (void)ctx.WaitUntil(base::Context::Clock::time_point::max());
      return base::Error::New("server stopped");
    };
    BlockWorkerSignals();  // before any thread, as the worker entry does
    std::thread sender([&] {
      for (int i = 0; i < 10000 && timers < 1; i++) ::usleep(1000);
      for (int i = 0; i < 10; i++) ::kill(::getpid(), SIGUSR1);
      ::usleep(200000);  // the signal thread and the fan-out pass it on
      burst_done = true;
      for (int i = 0; i < 10000 && server_wakes < 0; i++) ::usleep(1000);
      ::usleep(100000);  // a second scheduler wake would show as a third timer
      ::kill(::getpid(), SIGTERM);
    });
    std::string pid_during;
    base::Error e = RunProcess(base::Context::Background(), nullptr, o);
    sender.join();
    return "err=" + e.ToString() + " timers=" + std::to_string(timers.load()) +
           " server=" + std::to_string(server_wakes.load()) +
           " pidfile=" + std::to_string(testutil::Exists(o.PIDFile));
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("err=server stopped timers=2 server=1 pidfile=0", r.report);
}

}  // namespace
}  // namespace worker
