#include "internal/worker/options.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/testutil/testutil.h"

namespace worker {
namespace {

TEST(ValidateOptionsTest, ReportsTheFirstBlankInOrder) {
  Options all_blank;
  all_blank.Root = " \t";
  all_blank.PIDFile = "";
  EXPECT_EQ("Catalog 根目录不能为空", validateOptions(all_blank).ToString());

  Options o = NewOptions("/c");
  EXPECT_EQ("模块配置不能为空", validateOptions(o).ToString());
  o.PIDFile = " ";
  EXPECT_EQ("PID 文件不能为空", validateOptions(o).ToString());
  o.PIDFile = "/run/worker.pid";
  o.ModuleConfig = "/m/module.json";
  EXPECT_TRUE(validateOptions(o).ok());
  o.Now = nullptr;
  EXPECT_EQ("Worker 时钟不能为空", validateOptions(o).ToString());
}

TEST(NewOptionsTest, DefaultsFromTheLayout) {
  Options o;
  {
    testutil::ScopedEnv dev("TRAVOLEN_DEV_ROOT", "/dev/x");
    testutil::ScopedEnv secret(std::string(kServiceSecretEnv), std::nullopt);
    o = NewOptions("/c");
  }
  EXPECT_EQ("/c", o.Root);
  EXPECT_EQ("/dev/x/subscriptions", o.ProgressDir);
  EXPECT_EQ("/dev/x/worker.pid", o.PIDFile);
  EXPECT_EQ("127.0.0.1:9090", o.ServiceAddress);
  EXPECT_EQ(kDefaultServiceSecret, o.ServiceSecret);
  EXPECT_FALSE(o.NetworkWatchEnabled);
  EXPECT_TRUE(o.APIConfig.empty());
  ASSERT_TRUE(o.Now);
}

// A child whose command line is exactly `argv`, stopped until killed. It
// leads a process group of its own, so that KillGroup also ends what a shell
// started (an orphaned sleep would hold the test's output open).
pid_t SpawnArgs(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  // Until exec, the child still shows the test's own command line.
  for (int i = 0; i < 400; i++) {
    if (testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with(argv[0] + '\0'))
      break;
    ::usleep(5000);
  }
  return pid;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A stand-in of this program (a copy of bash at a path of its own) counts as
// the worker on a pid file only with "worker run" and that pid file on its
// command line, in any of the flag parser's forms; the last option counts,
// and without one the layout's default pid file is the one named.
TEST(ProcessTestsTest, TheWorkerRunsTheProgramAndNamesThePidFile) {
  testutil::TempDir dir;
  const std::string program = dir.Join("bin/travolenctl");
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::copy_file("/bin/bash", program);
  const std::string pid_file = dir.Join("dev/worker.pid");
  const std::string other = dir.Join("dev/other.pid");
  testutil::ScopedEnv dev("TRAVOLEN_DEV_ROOT", dir.Join("dev"));
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "<program> -c <script>"
    std::string pid_file;           // the one asked about
    bool worker;
  } cases[] = {
      {"option and value", {"__internal", "worker", "run", "--pid-file", pid_file}, pid_file, true},
      {"one dash", {"worker", "run", "-pid-file", pid_file}, pid_file, true},
      {"with =", {"worker", "run", "--root", "/c", "--pid-file=" + pid_file}, pid_file, true},
      {"one dash with =", {"worker", "run", "-pid-file=" + pid_file}, pid_file, true},
      {"unclean spelling",
       {"worker", "run", "--pid-file", dir.path() + "//dev/./worker.pid"},
       pid_file,
       true},
      {"the last option counts",
       {"worker", "run", "--pid-file", other, "--pid-file", pid_file},
       pid_file,
       true},
      {"an earlier option does not",
       {"worker", "run", "--pid-file", pid_file, "--pid-file", other},
       pid_file,
       false},
      {"another pid file", {"worker", "run", "--pid-file", other}, pid_file, false},
      {"no option names the default", {"worker", "run", "--root", "/c"}, pid_file, true},
      {"no option, not the default", {"worker", "run"}, other, false},
      {"run before worker", {"run", "worker", "--pid-file", pid_file}, pid_file, false},
      {"worker last", {"--pid-file", pid_file, "worker"}, pid_file, false},
      {"worker x run", {"worker", "x", "run", "--pid-file", pid_file}, pid_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{program, "-c", "sleep 30; :"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    pid_t pid = SpawnArgs(argv);
    EXPECT_EQ(c.worker, isWorkerProcessOf(pid, c.pid_file, program));
    // Everything right but the program: another executable is no worker.
    EXPECT_FALSE(isWorkerProcessOf(pid, c.pid_file, dir.Join("bin/other")));
    EXPECT_FALSE(isWorkerProcessPID(pid, c.pid_file)) << "this test binary is not bash";
    KillGroup(pid);
  }
  EXPECT_FALSE(isWorkerProcessPID(0, pid_file));
  EXPECT_FALSE(isWorkerProcessOf(::getpid(), pid_file, ""));
  EXPECT_FALSE(isProcessRunningPID(-1));
  EXPECT_TRUE(isProcessRunningPID(::getpid()));
}

// The module's own start spawns the module's bin/travolenctl, which need
// not be the program that asks: that one counts too, another does not.
TEST(ProcessTestsTest, TheModulesProgramIsTheWorkersProgramToo) {
  testutil::TempDir dir;
  const std::string program = dir.Join("module/bin/travolenctl");
  std::filesystem::create_directories(dir.Join("module/bin"));
  std::filesystem::copy_file("/bin/bash", program);
  const std::string pid_file = dir.Join("dev/worker.pid");
  pid_t pid = SpawnArgs({program, "-c", "sleep 30; :", "worker", "run", "--pid-file", pid_file});
  {
    testutil::ScopedEnv module("TRAVOLEN_MODULE_DIR", dir.Join("module"));
    EXPECT_TRUE(isWorkerProcessPID(pid, pid_file));
  }
  {
    testutil::ScopedEnv module("TRAVOLEN_MODULE_DIR", dir.Join("other"));
    EXPECT_FALSE(isWorkerProcessPID(pid, pid_file));
  }
  KillGroup(pid);
}

TEST(ProcessTestsTest, CoreTestComparesTheFirstElementExactly) {
  testutil::TempDir dir;
  std::string core = dir.Join("sing-box");
  ASSERT_EQ(0, testutil::Run({"/bin/cp", "/bin/sleep", core}).status);
  EXPECT_FALSE(isProcessRunning(core));
  pid_t pid = SpawnArgs({core, "30"});
  EXPECT_TRUE(isProcessRunning(core));
  EXPECT_FALSE(isProcessRunning(dir.path() + "//sing-box"));
  EXPECT_FALSE(isProcessRunning(""));
  KillGroup(pid);
}

TEST(LogWorkerTest, WritesOneEntryLineOrNothing) {
  logWorker(nullptr, "INFO", "worker.run", "started", "x");  // no logger: nothing, no crash
  std::vector<std::string> lines;
  logWorker([&](std::string_view l) { lines.emplace_back(l); }, "WARN", "telemetry.upload",
            "waiting", "token=abcdef123456 waiting");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("] [WARN] [worker] [telemetry.upload] [waiting] [-] "));
  EXPECT_EQ(std::string::npos, lines[0].find("abcdef123456"));
  EXPECT_EQ(std::string::npos, lines[0].find('\n'));
}

}  // namespace
}  // namespace worker
