// The background worker as the module runs it: the static program's
// "__internal worker start|stop|run" on a scratch module, and "network
// wifi-list" over the stand-in Android tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/testserver.h"
#include "internal/inbound/testdoc.h"
#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

// The first character of an id ends up in the group's name through WriteGroup, so this group is
// "g1" and the other "g2". The log messages name a group by its full id.
constexpr char kGood[] = "1a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";
constexpr char kBad[] = "2a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";

// Tries the condition before it looks at the clock, so something already true passes even with a
// zero limit. The time the condition itself takes counts against the limit, and the steady clock
// keeps a change of the system time from stretching or cutting the wait.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The helpers keep no pid of their own: they read the pid file and /proc afresh at each call, so a
// test that needs to compare two workers must save the first pid before it starts the second.
class WorkerCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The worker's start runs the program again by its argv[0].
    HandOverThroughModule();
  }
  void TearDown() override {
    // Whatever a case left running goes away with it.
    (void)Run({"__internal", "worker", "stop"});
  }
  std::string PIDFile() const { return dev_root_ + "/worker.pid"; }
  // Text without a number gives 0. The tests therefore demand a pid above zero before they use it,
  // since kill with pid 0 would signal the test's own process group.
  int64_t WorkerPID() const { return std::atoll(testutil::ReadFile(PIDFile()).c_str()); }
  // The kernel separates the arguments here with NUL bytes, not spaces, so a search across two
  // arguments has to contain the NUL.
  std::string Cmdline(int64_t pid) const {
    return testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  }
  // Stores a group that is due at once: a next_update_epoch of 0 lies in the past, and auto_update
  // lets the schedule pick it up. The interval of 3600 seconds is what the next due time is later
  // measured against.
  void WriteGroup(const std::string& id, const std::string& url) {
    catalog::Metadata m = catalog::NewMetadata(id, std::string("g") + id[0], "subscription", url,
                                               std::chrono::system_clock::from_time_t(1700000000));
    m.update_via_proxy = "never";
    m.update_interval = 3600;
    m.auto_update = true;
    m.next_update_epoch = 0;
    auto bytes = catalog::MarshalMetadata(m);
    ASSERT_TRUE(bytes.ok());
    WriteModuleFile("data/catalog/" + id + "/meta.json", *bytes);
  }
};

// Failures of the internal worker command are one JSON line on standard error with nothing on
// standard output, and they carry no "data" member. The network commands further down differ in
// both points.
TEST_F(WorkerCliTest, EntryFailuresGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"__internal", "worker"},
       R"({"schema":1,"ok":false,"code":"command.failed","message":"缺少 Worker 操作: start|stop|run"})"},
      {{"__internal", "worker", "pause"},
       R"({"schema":1,"ok":false,"code":"command.failed","message":"未知 Worker 操作 \"pause\""})"},
      {{"__internal", "worker", "stop", "--bogus"},
       R"({"schema":1,"ok":false,"code":"command.failed","message":"flag provided but not defined: -bogus"})"},
  };
  for (const Case& c : cases) {
    testutil::RunResult r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err + "\n", r.err);
  }
}

TEST_F(WorkerCliTest, StopWithoutWorkerSucceeds) {
  // Only the pid file is written, with no lock directory beside it. The stop must still report
  // success and clear the file away.
  testutil::WriteFile(PIDFile(), "999999\n");
  testutil::RunResult r = Run({"__internal", "worker", "stop"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"worker.stopped","message":"后台 Worker 已停止","data":{"state":"stopped","nearest":0}})"
      "\n",
      r.out);
  EXPECT_FALSE(testutil::Exists(PIDFile()));
}

TEST_F(WorkerCliTest, StartSpawnsOneWorkerThatASecondStartWakesAndStopEnds) {
  // The secret travels in the environment of the starter, so that the test can look for it on the
  // worker's command line afterwards.
  const std::map<std::string, std::optional<std::string>> secret{
      {"TRAVOLEN_SERVICE_SECRET", "hidden-word"}};
  testutil::RunResult r = Run({"__internal", "worker", "start"}, secret);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  int64_t pid = WorkerPID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"worker.started","message":"后台 Worker 已启动","data":{"state":"running","pid":)" +
          std::to_string(pid) +
          R"(,"nearest":0}})"
          "\n",
      r.out);
  std::string cmdline = Cmdline(pid);
  // The length of 11 is needed because the literal holds NULs: "worker" and its NUL are 7 bytes,
  // "run" and its NUL are 4. Without it the string would end at the first NUL and match "worker"
  // alone.
  EXPECT_NE(std::string::npos, cmdline.find(std::string("worker\0run\0", 11)));
  // A command line can be read by other processes through /proc, so neither the secret nor an
  // option that would carry it may appear there.
  EXPECT_EQ(std::string::npos, cmdline.find("hidden-word"));
  EXPECT_EQ(std::string::npos, cmdline.find("--service-secret"));
  EXPECT_TRUE(testutil::Exists(PIDFile() + ".lock/pid"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return testutil::ReadFile(ModulePath("logs/service.log")).find("[worker.run] [started]") !=
               std::string::npos;
      },
      std::chrono::seconds(5)));

  // With a worker running, the second start must answer with the pid of the first and leave the
  // pid file as it is.
  r = Run({"__internal", "worker", "start"}, secret);
  ASSERT_EQ(0, r.status) << r.err;
  // The comma closes the number: without it, pid 123 would also match a reply that names 1234.
  EXPECT_NE(std::string::npos, r.out.find("\"pid\":" + std::to_string(pid) + ","));
  EXPECT_EQ(pid, WorkerPID());

  r = Run({"__internal", "worker", "stop"});
  EXPECT_EQ(0, r.status) << r.err;
  // A freed pid may be given to another process at once. An existing /proc entry therefore counts
  // as a surviving worker only if its command line still says "worker".
  EXPECT_FALSE(testutil::Exists("/proc/" + std::to_string(pid)) &&
               Cmdline(pid).find("worker") != std::string::npos);
  EXPECT_FALSE(testutil::Exists(PIDFile()));
  EXPECT_FALSE(testutil::Exists(PIDFile() + ".lock"));
}

// SIGKILL cannot be caught, so the worker gets no chance to remove its files, and the next start
// finds a pid file and a lock directory whose owner is gone.
TEST_F(WorkerCliTest, AKilledWorkersFilesAreTakenOver) {
  testutil::RunResult r = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, r.status) << r.err;
  int64_t first = WorkerPID();
  ASSERT_GT(first, 0);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The /proc entry stays until the dead process has been reaped. Waiting for it to vanish makes
  // sure that the second start meets a pid without a process.
  ASSERT_TRUE(WaitFor([&] { return !testutil::Exists("/proc/" + std::to_string(first)); },
                      std::chrono::seconds(5)));
  // The pid file and the lock directory still name the dead worker.
  EXPECT_EQ(std::to_string(first) + "\n", testutil::ReadFile(PIDFile() + ".lock/pid"));
  r = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, r.status) << r.err;
  int64_t second = WorkerPID();
  EXPECT_NE(first, second);
  // Taking over means that the lock's own pid file is rewritten too, not just the worker's pid
  // file.
  EXPECT_EQ(std::to_string(second) + "\n", testutil::ReadFile(PIDFile() + ".lock/pid"));
}

TEST_F(WorkerCliTest, RunInTheForegroundEndsOnSigterm) {
  std::vector<std::string> env{"TRAVOLEN_MODULE_DIR=" + module_, "TRAVOLEN_DEV_ROOT=" + dev_root_,
                               "PATH=/usr/bin:/bin"};
  // Under an emulator its process is the program's: the pid file names it.
  std::vector<std::string> argv = Emulator();
  argv.insert(argv.end(), {bin_, "__internal", "worker", "run"});
  // Spawned directly because the test needs the child's pid for the signal, its exit status, and
  // the read end of its standard output.
  auto child = base::Spawn(base::SpawnOptions{.argv = argv,
                                              .env = env,
                                              .std_in = base::StdStream::Null(),
                                              .std_out = base::StdStream::Pipe(),
                                              .std_err = base::StdStream::Pipe()});
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  // The file must hold the pid of the spawned process itself: "run" does the work in place and
  // does not hand it to a further child.
  ASSERT_TRUE(WaitFor([&] { return WorkerPID() == child->pid; }, std::chrono::seconds(5)));
  // Without a catalog the first pass fails; after its line the worker sleeps.
  ASSERT_TRUE(WaitFor(
      [&] {
        return testutil::ReadFile(ModulePath("logs/service.log"))
                   .find("[subscription.schedule] [failed]") != std::string::npos;
      },
      std::chrono::seconds(5)));
  // The log line comes before the sleep, so this pause gives the worker time to get there. The
  // signal is then meant to interrupt a sleep and not a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child->pid, SIGTERM);
  auto status = base::Wait(child->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(0, status->code) << status->ToString();
  char buf[64];
  // The child has ended, so read gives either what is left in the pipe or 0 at end of file. A
  // result of 0 means that nothing was printed to standard output; a single byte would give 1.
  EXPECT_EQ(0, ::read(child->std_out.get(), buf, sizeof buf));
  EXPECT_FALSE(testutil::Exists(PIDFile()));
  std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_NE(std::string::npos, log.find("[worker.run] [stopped] [-] 后台 Worker 已停止"));
}

TEST_F(WorkerCliTest, WorkerUpdatesADueGroupAndBacksOffAFailingOne) {
  // Counted in the server's handler and read by the test, which may be on different threads, hence
  // the atomic.
  std::atomic<int> bad_requests{0};
  // "/bad" fails with a 500, and other targets get a document with one socks node, which is the
  // node_count of 1 checked below.
  TestServer origin([&](const SeenRequest& req) {
    if (req.target == "/bad") {
      bad_requests++;
      return Reply{.status = 500, .body = "down"};
    }
    return Reply{
        .status = 200,
        .body =
            R"({"outbounds":[{"type":"socks","tag":"n0","server":"192.0.2.1","server_port":1080}]})"};
  });
  WriteGroup(kGood, origin.Url("/good"));
  WriteGroup(kBad, origin.Url("/bad"));
  // Every commit is checked against the user's core configuration; every
  // pass reads the module settings for the Wi-Fi policy.
  WriteModuleFile("config/singbox/config.json", "{}");
  WriteModuleFile("config/module.json", "{}");
  testutil::RunResult r = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, r.status) << r.out << r.err;

  const std::string log_path = ModulePath("logs/service.log");
  // Waits for both outcomes in either order: the failure of one group must not keep the other from
  // being updated.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string log = testutil::ReadFile(log_path);
        return log.find("订阅更新完成: " + std::string(kGood)) != std::string::npos &&
               log.find("订阅更新失败: " + std::string(kBad)) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << testutil::ReadFile(log_path);
  // The failing group is not retried at once: its back-off holds it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(1, bad_requests.load());

  auto meta = catalog::LoadMetadataLocked(
      ModulePath("data/catalog/" + std::string(kGood) + "/meta.json"), kGood);
  ASSERT_TRUE(meta.ok()) << meta.error().ToString();
  EXPECT_EQ(1, meta->node_count);
  // A success moves the due time on by the interval, to about 3600 seconds from the update. Asking
  // for more than 3000 leaves some 600 seconds of slack for the time that has passed since,
  // including the two-second sleep above.
  EXPECT_GT(meta->next_update_epoch, static_cast<int64_t>(std::time(nullptr)) + 3000);
  EXPECT_NE(std::string::npos,
            testutil::ReadFile(ModulePath("data/catalog/" + std::string(kGood) + "/history.jsonl"))
                .find("\"ok\":true"));
  std::string status = Run({"__internal", "worker", "start"}).out;
  EXPECT_NE(std::string::npos, status.find("\"state\":\"running\"")) << status;
}

// A pid file left by a worker that ended may name any process by the time
// it is read, one whose arguments hold every word of a worker's among them.
// Only a process of this very program is the worker: a shell carrying
// "worker run" and the pid file gets no wake from the subscription changes
// and no stop, the status says no worker runs, and the stop returns at once.
TEST_F(WorkerCliTest, AStalePidFileNamingAnotherProgramWithAWorkersWordsIsNoWorker) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = SocksNodes(1)}; });
  WriteGroup(kGood, origin.Url("/good"));
  WriteModuleFile("config/singbox/config.json", kMain);
  WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
  WriteModuleFile("config/module.json", "{}");
  // The shell appends a line here for each signal it catches, so a file that reads as empty at the
  // end means that neither a wake nor a stop reached it.
  const std::string signals = dir_.Join("signals");
  const std::string ready = dir_.Join("ready");
  // The arguments after the script become $0 and the positional parameters. The script ignores
  // them, but they stand on bash's command line just as a worker's would. The loop sleeps in short
  // steps because bash runs a trap only once the foreground command has ended.
  auto shell = base::Spawn(base::SpawnOptions{
      .argv = {"/bin/bash", "-c",
               "trap 'echo usr1 >> " + signals + "' USR1; trap 'echo term >> " + signals +
                   "; exit 0' TERM; : > " + ready + "; while :; do sleep 0.05; done",
               "__internal", "worker", "run", "--pid-file", PIDFile()},
      .std_in = base::StdStream::Null()});
  ASSERT_TRUE(shell.ok()) << shell.error().ToString();
  // The ready file is made after both traps are set. A signal sent earlier would end the shell by
  // default and leave no record.
  ASSERT_TRUE(WaitFor([&] { return testutil::Exists(ready); }, std::chrono::seconds(5)));
  testutil::WriteFile(PIDFile(), std::to_string(shell->pid) + "\n");

  // Three ways to change a subscription: updating, adding and editing. They must succeed although
  // the pid file names a living process that is not the worker.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sub", "update", kGood},
        std::vector<std::string>{"sub", "add", "--via-proxy", "never", "Second",
                                 origin.Url("/second")},
        std::vector<std::string>{"sub", "edit", "--interval", "2h", kGood}}) {
    SCOPED_TRACE(args[1]);
    testutil::RunResult r = Run(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
  testutil::RunResult status = Run({"service", "status"});
  ASSERT_EQ(0, status.status) << status.out;
  EXPECT_NE(std::string::npos, status.out.find(R"("worker_state":"stopped","worker_pid":null)"))
      << status.out;

  auto began = std::chrono::steady_clock::now();
  testutil::RunResult stop = Run({"__internal", "worker", "stop"});
  EXPECT_EQ(0, stop.status) << stop.err;
  // The shell stays alive throughout, so a stop that waited for the named pid to disappear would
  // be held up. The limit shows that it does not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(testutil::Exists(PIDFile()));

  // 200 milliseconds cover about four rounds of the shell's 50-millisecond sleep, so a trap still
  // pending would have written its line before the file is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ("", testutil::ReadFile(signals));
  EXPECT_EQ(0, ::kill(shell->pid, 0)) << "the shell was ended";
  ::kill(shell->pid, SIGKILL);
  (void)base::Wait(shell->pid);
}

// The worker runs from "/", so whatever the starter named relative to its
// own working directory must reach the worker absolute: the module and
// runtime directories of the environment and every path option.
TEST_F(WorkerCliTest, RelativeDirectoriesAndPathsReachTheWorkerAbsolute) {
  using Env = std::map<std::string, std::optional<std::string>>;
  // Each case makes one kind of input relative, while pid_file and log_file are the absolute
  // places where the worker's files must turn up.
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> args;  // besides "start" and "stop"
    std::string pid_file, log_file;
  } cases[] = {
      {"relative module directory",
       {{"TRAVOLEN_MODULE_DIR", "module"}},
       {},
       PIDFile(),
       ModulePath("logs/service.log")},
      {"relative runtime directory",
       {{"TRAVOLEN_DEV_ROOT", "./dev"}},
       {},
       PIDFile(),
       ModulePath("logs/service.log")},
      {"relative path options",
       {},
       {"--pid-file", "dev/w.pid", "--log-file", "module/logs/w.log", "--root",
        "module/data/catalog", "--module-config", "module/config/module.json", "--sing-box",
        "module/bin/sing-box", "--progress-dir", "dev/progress", "--api-config",
        "module/config/api.json"},
       dev_root_ + "/w.pid",
       ModulePath("logs/w.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> start{"__internal", "worker", "start"};
    start.insert(start.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = Run(start, c.env);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // Read from the case's own file: the third case moves it to w.pid, where PIDFile() does not
    // point.
    const int64_t pid = std::atoll(testutil::ReadFile(c.pid_file).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(std::string::npos, r.out.find("\"pid\":" + std::to_string(pid) + ",")) << r.out;

    // Every path option on the worker's command line is absolute and names
    // the file the starter meant.
    std::vector<std::string> argv;
    const std::string cmdline = Cmdline(pid);
    // Splits the command line at its NULs. For "worker\0run\0" the first end is 6 and gives
    // "worker", the next starts at 7, ends at 10 and gives "run", and 11 equals the size and ends
    // the loop. Text without a closing NUL is taken up to its end.
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    const std::map<std::string, std::string> want{
        {"--root", ModulePath("data/catalog")},
        {"--pid-file", c.pid_file},
        {"--log-file", c.log_file},
        {"--module-config", ModulePath("config/module.json")},
        {"--sing-box", ModulePath("bin/sing-box")},
        {"--api-config", ModulePath("config/api.json")},
    };
    // An option is found by name wherever it stands, and its value is the argument after it. The
    // bound i + 1 keeps that second read inside the vector.
    for (size_t i = 0; i + 1 < argv.size(); i++) {
      auto w = want.find(argv[i]);
      if (w != want.end()) {
        EXPECT_EQ(w->second, argv[i + 1]) << argv[i];
      }
      // One case alone chooses a progress directory, so the check asks for a leading slash and not
      // for a fixed path.
      if (argv[i] == "--progress-dir") {
        EXPECT_EQ('/', argv[i + 1].front()) << argv[i + 1];
      }
    }
    // So are the roots it inherits.
    const std::string inherited = testutil::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    // The NUL that ends an environment entry is part of the search, so the whole value must match
    // and not merely the start of a longer path.
    EXPECT_NE(std::string::npos, inherited.find("TRAVOLEN_MODULE_DIR=" + module_ + '\0'));
    EXPECT_NE(std::string::npos, inherited.find("TRAVOLEN_DEV_ROOT=" + dev_root_ + '\0'));

    EXPECT_TRUE(WaitFor(
        [&] {
          return testutil::ReadFile(c.log_file).find("[worker.run] [started]") != std::string::npos;
        },
        std::chrono::seconds(5)));
    std::vector<std::string> stop{"__internal", "worker", "stop"};
    // The stop gets the same options as the start, because it finds the worker through the pid
    // file: without them the third case would look at the wrong one.
    stop.insert(stop.end(), c.args.begin(), c.args.end());
    r = Run(stop, c.env);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_FALSE(testutil::Exists(c.pid_file));
  }
}

TEST_F(WorkerCliTest, WifiListFromTheStandInTool) {
  androidtools::FakeAndroid android;
  // The table has a heading that is no network, and "Home Net" has a space inside its name, so
  // splitting rows at single spaces would not do. The reply lists the names sorted, with "Home
  // Net" before "Office", unlike the table.
  android.SetOut({"wifi", "list-networks"},
                 "Network Id      SSID                         Security type\n"
                 "0            Office   wpa2-psk\n"
                 "1            Home Net   open\n");
  testutil::RunResult r = Run({"network", "wifi-list"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"network.wifi_list","message":"已保存 Wi-Fi","data":{"ssids":["Home Net","Office"]}})"
      "\n",
      r.out);
  r = Run({"network", "wifi-list", "x"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"command.failed","message":"network wifi-list 不接受参数","data":{}})"
      "\n",
      r.out);
  // The messages are pasted into the expected JSON as they stand, so quotes inside them are
  // written already escaped. The "scan --bogus" row shows the order of checks: the unknown flag is
  // reported before the unknown operation.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } failures[] = {
      {{"network"}, "缺少 network 操作: evaluate | wifi-list"},
      {{"network", "evaluate", "extra"}, "network evaluate 不接受位置参数"},
      {{"network", "scan", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"network", "scan"}, R"(未知 network 操作 \"scan\")"},
  };
  for (const Case& c : failures) {
    r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(R"({"schema":1,"ok":false,"code":"command.failed","message":")" + c.message +
                  R"(","data":{}})"
                  "\n",
              r.out);
  }
  // When the tool fails, its exit status must appear in the message, and the command itself fails
  // as well.
  android.SetStatus({"wifi", "list-networks"}, 1);
  r = Run({"network", "wifi-list"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("读取已保存 Wi-Fi 失败: exit status 1")) << r.out;
}

}  // namespace
}  // namespace blackbox
