/*
 * Checks the options handed to the background worker, the test for a running core, and
 * EnsureWorker itself with real processes. Shell scripts take the place of the module's program:
 * they publish their pid in the pid file and leave traces in files under a temporary directory.
 * Because those processes act on their own time, the tests poll for the traces with a limit before
 * they compare. Processes started here run until killed or timed out, so each test ends its own.
 */
#include "internal/module/options/ensure_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/module/configapply/config_apply.h"
#include "internal/module/core/service_state.h"
#include "internal/module/lifecycle/worker_options.h"
#include "internal/module/options/control_options.h"
#include "internal/module/options/telemetry_reporter.h"
#include "internal/service/operations.h"
#include "internal/service/process.h"
#include "internal/telemetry/reporter.h"
#include "internal/worker/process.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

// NewOptions gives no reporter for /m, which is why both Telemetry and CoreRunning are expected to
// be empty here; the next test covers them when a reporter is set.
TEST(WorkerOptionsTest, CarriesThePathsAndAlwaysKeepsTheWorker) {
  Options o = NewOptions("/m");
  o.ProgressDir = "/p";
  o.ServiceSecret = "abc";
  worker::Options w = workerOptions(o);
  EXPECT_EQ(o.CatalogRoot, w.Root);
  EXPECT_EQ("/p", w.ProgressDir);
  EXPECT_EQ(o.WorkerPIDFile, w.PIDFile);
  EXPECT_EQ(o.WorkerLogFile, w.LogFile);
  EXPECT_EQ(o.ModuleConfig, w.ModuleConfig);
  EXPECT_EQ("/m/config/api.json", w.APIConfig);
  EXPECT_EQ(o.SingBoxPath, w.SingBoxPath);
  EXPECT_EQ("abc", w.ServiceSecret);
  EXPECT_TRUE(w.NetworkWatchEnabled);
  EXPECT_TRUE(worker::validateOptions(w).ok());
  EXPECT_EQ(nullptr, w.Telemetry);
  EXPECT_FALSE(w.CoreRunning);
  EXPECT_FALSE(w.RunServer);
}

TEST(WorkerOptionsTest, TheReporterIsAlsoTheWorkersUploadLoop) {
  testutil::TempDir dir;
  telemetry::Config c;
  c.state_path = dir.Join("state.json");
  c.lock_path = dir.Join("telemetry.lock.flock");
  Options o = NewOptions(dir.Join("module"));
  o.StateFile = dir.Join("service.json");
  o.Telemetry = WrapTelemetryReporter(std::make_shared<telemetry::Reporter>(c));
  worker::Options w = workerOptions(o);
  // Stops the test before the comparison below, where two null pointers would pass as equal.
  // There, dynamic_cast<void*> gives the address of the complete object, so the pointers can be
  // compared even when they have different base types.
  ASSERT_NE(nullptr, w.Telemetry);
  // One object: a wake through the module reaches the loop the worker runs.
  EXPECT_EQ(dynamic_cast<void*>(o.Telemetry.get()), dynamic_cast<void*>(w.Telemetry.get()));
  // Calling an empty std::function throws, so the callback must be known to be set before the next
  // line uses it.
  ASSERT_TRUE(w.CoreRunning);
  EXPECT_FALSE(w.CoreRunning());  // no recorded state
}

// A copied `sleep` plays the core, so that its executable path is its own.
TEST(CoreRunningTest, OnlyTheRecordedReadyPidOfTheCoreCounts) {
  testutil::TempDir dir;
  const std::string core = dir.Join("sing-box");
  std::error_code ec;
  std::filesystem::copy_file("/bin/sleep", core, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The child replaces itself with the program, or leaves through _exit so that it never runs the
  // test program's own exit handlers. The argument 30 makes the sleep end by itself after 30
  // seconds if a failed assertion skips the kill at the end.
  auto spawn = [](const std::string& exe) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // fork returns before the child has reached exec, when its executable is still this test
  // program. The wait loop below therefore gives the core up to 200 steps of 10 ms, 2 seconds in
  // all, to show its own path.
  pid_t core_pid = spawn(core);
  pid_t other_pid = spawn("/bin/sleep");
  // This child exits at once and is reaped by waitpid, so its number no longer belongs to a live
  // child.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The core's executable link names its path once exec has happened.
  for (int i = 0; i < 200 && service::FindProcess(core, core_pid) != core_pid; i++) ::usleep(10000);

  const std::string state = dir.Join("service.json");
  struct Case {
    const char* name;
    const char* state;  // nullptr: no state file
    pid_t pid;
    bool running;
  } cases[] = {
      {"no state file", nullptr, 0, false},
      {"ready with the core's pid", "ready", core_pid, true},
      {"ready with another program's pid", "ready", other_pid, false},
      {"ready with a gone pid while the core runs elsewhere", "ready", gone, false},
      {"starting with the core's pid", "starting", core_pid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record of the previous row, so that a row with a null state really runs without
    // a file. The error-code overload keeps a missing file from throwing.
    std::filesystem::remove(state, ec);
    if (c.state != nullptr) {
      base::Error e = WriteServiceState(state, c.state, c.pid, 1700000000, 1700000001, "");
      ASSERT_TRUE(e.ok()) << e.ToString();
    }
    EXPECT_EQ(c.running, coreRunning(state, core));
  }
  // `gone` is left out because it was reaped above and its number may since have been given to
  // another process.
  for (pid_t pid : {core_pid, other_pid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(EnsureWorkerTest, SpawnsTheModulesProgramOnceAndWakesItAfterwards) {
  testutil::TempDir dir;
  Options o = NewOptions(dir.Join("module"));
  o.WorkerPIDFile = dir.Join("dev/worker.pid");
  ASSERT_EQ(0, ::mkdir(dir.Join("module").c_str(), 0700));
  // The empty .keep files are there for their directories: the script writes its pid file into dev
  // without creating that directory.
  testutil::WriteFile(o.CatalogRoot + "/.keep", "");
  testutil::WriteFile(dir.Join("dev/.keep"), "");
  // Stands in for bin/travolenctl: takes the pid file it is given, counts
  // its wakes and keeps "worker run" on its command line.
  const std::string exe = dir.Join("module/bin/travolenctl");
  // The traps are set before the pid is published, because an untrapped USR1 would end the script.
  // It shifts its arguments until --pid-file is $1, so $2 is the path to write. The short sleeps
  // matter too: bash runs a trap only after the current foreground command ends, so a wake is
  // noted within about 50 ms.
  testutil::WriteFile(exe, "#!/bin/bash\ntrap 'echo x >> " + dir.Join("wakes") +
                               "' USR1\ntrap 'exit 0' TERM\n"
                               "while [ \"$1\" != --pid-file ]; do shift; done; echo $$ > \"$2\"\n"
                               "while :; do sleep 0.05; done\n");
  ::chmod(exe.c_str(), 0755);
  // A script's process runs its interpreter: bash plays this program here.
  struct BashPlaysTheProgram {
    BashPlaysTheProgram() {
      // The path is made canonical because a process's executable link names the resolved file,
      // while /bin may itself be a link.
      worker::hooks().is_worker_process = [](pid_t pid, const std::string& pid_file) {
        return worker::isWorkerProcessOf(pid, pid_file, std::filesystem::canonical("/bin/bash"));
      };
    }
    // The hooks are shared by the whole process, and a failed ASSERT returns early; restoring them
    // in a destructor covers both ways out.
    ~BashPlaysTheProgram() { worker::resetHooks(); }
  } bash_plays_the_program;
  ASSERT_TRUE(EnsureWorker(base::Context::Background(), o).ok());
  // Read without polling: the test counts on the pid file being filled by the time EnsureWorker
  // returns.
  pid_t pid = static_cast<pid_t>(worker::readPID(o.WorkerPIDFile));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(worker::hooks().is_worker_process(pid, o.WorkerPIDFile));
  EXPECT_FALSE(worker::isWorkerProcessPID(pid, o.WorkerPIDFile)) << "not this test's program";
  ASSERT_TRUE(EnsureWorker(base::Context::Background(), o).ok());
  // The same pid after the second call shows that the running worker was kept and no other took
  // over its pid file.
  EXPECT_EQ(pid, worker::readPID(o.WorkerPIDFile));
  for (int i = 0; i < 100 && testutil::ReadFile(dir.Join("wakes")).empty(); i++) ::usleep(10000);
  // Exactly one line: the second call woke the worker, while the first, which started it, left no
  // wake behind.
  EXPECT_EQ("x\n", testutil::ReadFile(dir.Join("wakes")));
  // A commit of the module settings wakes it too.
  EXPECT_TRUE(ConfigApplyHooks::Defaults().wake_worker(o).ok());
  // Waits for the full two lines, since the file is already non-empty from the first wake.
  for (int i = 0; i < 100 && testutil::ReadFile(dir.Join("wakes")) != "x\nx\n"; i++)
    ::usleep(10000);
  EXPECT_EQ("x\nx\n", testutil::ReadFile(dir.Join("wakes")));

  // The service status sees the live worker, and "stopped" once it is gone.
  auto status =
      service::operations().worker_status(base::Context::Background(), networkControlOptions(o));
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ((service::WorkerState{"running", pid}), *status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The script never deletes its pid file, so the status has to notice that the recorded process
  // is dead.
  status =
      service::operations().worker_status(base::Context::Background(), networkControlOptions(o));
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ(service::WorkerState{}, *status);
}

// A module named relative to the caller's working directory still gives the
// worker absolute paths: it works from "/", where a relative one would land.
TEST(EnsureWorkerTest, RelativeModuleAndRuntimeDirectoriesReachTheWorkerAbsolute) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("module/data/catalog/.keep"), "");
  testutil::WriteFile(dir.Join("dev/.keep"), "");
  // Stands in for bin/travolenctl: writes its arguments and roots, one a
  // line, then takes the pid file it is given and stays.
  const std::string seen = dir.Join("seen");
  const std::string exe = dir.Join("module/bin/travolenctl");
  // Prints the arguments one to a line, followed by the two roots. The output goes to a temporary
  // name and is moved into place, so the polling reader sees either nothing or the whole text.
  testutil::WriteFile(exe,
                      "#!/bin/bash\nprintf '%s\\n' \"$@\" \"$TRAVOLEN_MODULE_DIR\" "
                      "\"$TRAVOLEN_DEV_ROOT\" > " +
                          seen + ".tmp\nmv " + seen + ".tmp " + seen +
                          "\ntrap 'exit 0' TERM\n"
                          "while [ \"$1\" != --pid-file ]; do shift; done; echo $$ > \"$2\"\n"
                          "while :; do sleep 0.05; done\n");
  ::chmod(exe.c_str(), 0755);
  // The working directory and environment belong to the whole process, so they are changed in a
  // child and the other tests keep theirs. An empty report means that EnsureWorker succeeded.
  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    if (::chdir(dir.path().c_str()) != 0) return "chdir failed";
    ::setenv("TRAVOLEN_MODULE_DIR", "module", 1);
    ::setenv("TRAVOLEN_DEV_ROOT", "dev", 1);
    Options o = NewOptions("module");
    o.ProgressDir = "dev/progress";
    base::Error e = EnsureWorker(base::Context::Background(), o);
    return e.ok() ? std::string() : e.ToString();
  });
  ASSERT_EQ(0, child.status);
  ASSERT_EQ("", child.report);
  pid_t pid = static_cast<pid_t>(worker::readPID(dir.Join("dev/worker.pid")));
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && testutil::ReadFile(seen).empty(); i++) ::usleep(10000);
  std::vector<std::string> lines;
  std::string text = testutil::ReadFile(seen);
  // Collects the text before each newline: "ab\nc\n" gives "ab" with `at` moved to 3, then "c"
  // with `at` at 5, where find returns npos and the loop ends.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  // The subtractions below are unsigned, so fewer than two lines would wrap round to a huge index.
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(dir.Join("module"), lines[lines.size() - 2]);
  EXPECT_EQ(dir.Join("dev"), lines[lines.size() - 1]);
  const std::map<std::string, std::string> want{
      {"--root", dir.Join("module/data/catalog")},
      {"--progress-dir", dir.Join("dev/progress")},
      {"--pid-file", dir.Join("dev/worker.pid")},
      {"--log-file", dir.Join("module/logs/service.log")},
      {"--module-config", dir.Join("module/config/module.json")},
      {"--sing-box", dir.Join("module/bin/sing-box")},
      {"--api-config", dir.Join("module/config/api.json")},
  };
  size_t found = 0;
  // Treats each line as a possible flag and the next as its value, so the order of the flags does
  // not matter. Writing i + 1 < size() keeps the last read in range, also for an empty list.
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    auto w = want.find(lines[i]);
    if (w == want.end()) continue;
    found++;
    EXPECT_EQ(w->second, lines[i + 1]) << lines[i];
  }
  // Unknown flags are skipped above, so this count is what catches a missing one: 6 found against
  // 7 wanted fails.
  EXPECT_EQ(want.size(), found) << text;
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace module
