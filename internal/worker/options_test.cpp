#include "internal/worker/options.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child whose command line is exactly `argv`, stopped until killed.
pid_t SpawnArgs(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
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

TEST(ProcessTestsTest, WorkerNeedsWorkerThenRun) {
  struct Case {
    std::vector<std::string> argv;
    bool worker;
  } cases[] = {
      {{"/bin/bash", "-c", "sleep 30; :", "worker", "run"}, true},
      {{"/bin/bash", "-c", "sleep 30; :", "run", "worker"}, false},
      {{"/bin/bash", "-c", "sleep 30; :", "worker"}, false},
      {{"/bin/bash", "-c", "sleep 30; :", "worker", "x", "run"}, false},
  };
  for (auto& c : cases) {
    pid_t pid = SpawnArgs(c.argv);
    EXPECT_EQ(c.worker, isWorkerProcessPID(pid)) << c.argv.size();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(isWorkerProcessPID(0));
  EXPECT_FALSE(isProcessRunningPID(-1));
  EXPECT_TRUE(isProcessRunningPID(::getpid()));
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
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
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
