#include "internal/httpapi/core_feed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/catalog/mutation.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testserver.h"
#include "internal/serviceapi/client.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testing::EventStream;
using testing::ServedServer;

// The state file as the life cycle writes it: a complete file renamed into
// place, which the watcher sees as a move.
void WriteState(const std::string& path, const std::string& json) {
  std::string tmp = path + ".tmp";
  testutil::WriteFile(tmp, json);
  ASSERT_EQ(0, std::rename(tmp.c_str(), path.c_str()));
}

TEST(EventStateCacheTest, ReadsOnlyWhenTheFileChanged) {
  testutil::TempDir dir;
  std::string path = dir.Join("service.json");
  int reads = 0;
  auto reader = [&](const std::string& p) {
    reads++;
    return service::ReadRecordedState(p);
  };
  eventStateCache cache;

  auto missing = cache.read(path, reader);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(service::RecordedState{}, *missing);
  EXPECT_EQ(0, reads);

  WriteState(path, R"({"schema":1,"state":"ready","pid":7,"core_started_at_millis":5})");
  auto first = cache.read(path, reader);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ("ready", first->State);
  EXPECT_EQ(5, first->CoreStartedAtMillis);
  auto again = cache.read(path, reader);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(1, reads);

  // A new file at the same path (new inode) is read again, as is a change of
  // the mode bits alone.
  WriteState(path, R"({"schema":1,"state":"stopping","pid":7})");
  auto replaced = cache.read(path, reader);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ("stopping", replaced->State);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  ASSERT_TRUE(cache.read(path, reader).ok());
  EXPECT_EQ(3, reads);

  // The reader's own error comes back, and nothing is cached from it.
  WriteState(path, R"({"state":"nonsense"})");
  auto invalid = cache.read(path, reader);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ("服务状态记录无效", invalid.error().ToString());
  ASSERT_FALSE(cache.read(path, reader).ok());
  EXPECT_EQ(5, reads);

  // Removal forgets the cache and reads as stopped.
  std::filesystem::remove(path);
  auto gone = cache.read(path, reader);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ("stopped", gone->State);
}

TEST(EventStateCacheTest, FileReplacedDuringTheReadFails) {
  testutil::TempDir dir;
  std::string path = dir.Join("service.json");
  WriteState(path, R"({"schema":1,"state":"stopped"})");
  eventStateCache cache;
  auto racing = cache.read(path, [&](const std::string& p) {
    service::StateRead r = service::ReadRecordedState(p);
    WriteState(p, R"({"schema":1,"state":"starting","pid":9})");
    return r;
  });
  ASSERT_FALSE(racing.ok());
  EXPECT_EQ(std::string(kStateFileChanged), racing.error().ToString());
  // Nothing was cached: the next read sees the new file.
  auto next = cache.read(path);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ("starting", next->State);
}

TEST(SameEventFileTest, Table) {
  eventFileInfo base{
      .has_ids = true, .dev = 1, .ino = 2, .mtime_ns = 3, .size = 4, .mode = 0100600};
  auto with = [&](auto change) {
    eventFileInfo i = base;
    change(i);
    return std::optional<eventFileInfo>(i);
  };
  EXPECT_TRUE(sameEventFile(base, base));
  EXPECT_FALSE(sameEventFile(std::nullopt, base));
  EXPECT_FALSE(sameEventFile(base, std::nullopt));
  EXPECT_FALSE(sameEventFile(with([](auto& i) { i.has_ids = false; }),
                             with([](auto& i) { i.has_ids = false; })));
  EXPECT_FALSE(sameEventFile(base, with([](auto& i) { i.dev = 9; })));
  EXPECT_FALSE(sameEventFile(base, with([](auto& i) { i.ino = 9; })));
  EXPECT_FALSE(sameEventFile(base, with([](auto& i) { i.mtime_ns = 9; })));
  EXPECT_FALSE(sameEventFile(base, with([](auto& i) { i.size = 9; })));
  EXPECT_FALSE(sameEventFile(base, with([](auto& i) { i.mode = 0100644; })));
}

TEST(EventProcessMatchesTest, Table) {
  testutil::TempDir dir;
  service::ProcTable table;
  table.root = dir.path();
  table.self = [] { return 1; };
  auto process = [&](const std::string& pid, const std::string& exe, const std::string& uid = "0",
                     const std::string& cmdline = "") {
    std::filesystem::create_directories(dir.Join(pid));
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir.Join(pid + "/exe"));
    testutil::WriteFile(dir.Join(pid + "/status"),
                        "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t0\t0\n");
    testutil::WriteFile(dir.Join(pid + "/cmdline"), cmdline);
  };
  process("1", "/m/bin/sing-box");
  process("5", "/m/bin/sing-box");
  process("6", "/m/bin/sing-box (deleted)");
  process("7", "/usr/bin/sleep");
  process("8", "", "0", std::string("/m/bin/sing-box\0run", 19));
  process("9", "", "10123", std::string("/m/bin/sing-box\0run", 19));
  process("10", "", "0", std::string("/m/bin/sing-box\0run", 19));
  auto link = table.read_link;
  table.read_link = [&](const std::string& path) -> base::Result<std::string> {
    if (path.ends_with("/8/exe") || path.ends_with("/9/exe"))
      return base::OsError("readlink", path, EACCES);
    if (path.ends_with("/10/exe")) return base::OsError("readlink", path, ENOENT);
    return link(path);
  };
  struct Case {
    std::string path;
    int64_t pid;
    bool want;
  } cases[] = {
      {"/m/bin/sing-box", 5, true},
      {"/m/bin/../bin//sing-box", 5, true},
      {"/m/bin/sing-box", 6, true},   // the executable was replaced on disk
      {"/m/bin/sing-box", 7, false},  // another program, though the core runs as 5
      {"/m/bin/sing-box", 1, false},  // the caller itself
      {"/m/bin/sing-box", 0, false},
      {"/m/bin/sing-box", -5, false},
      {"/m/bin/sing-box", 42, false},  // no such process
      {"", 5, false},
      {"/m/bin/sing-box", 8, true},    // link refused, root: the command line counts
      {"/m/bin/sing-box", 9, false},   // link refused, another user: it does not
      {"/m/bin/sing-box", 10, false},  // link missing: never the command line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, eventProcessMatches(c.path, c.pid, table)) << c.path << " " << c.pid;
  }
}

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

constexpr const char* kCoreSecret = "feed-secret";
constexpr int64_t kFirstStart = 1700000000123;
constexpr const char* kCoreConfig =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},)"
    R"("route":{"rules":[{"clash_mode":"Global","outbound":"a"}]},)"
    R"("outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"b"},{"type":"direct","tag":"c"},)"
    R"({"type":"selector","tag":"proxy","outbounds":["a","b","c"]}]})";

// A served API over a module whose bin/sing-box is the stand-in core, with
// its control API on a free port, the volatile files in a scratch
// directory, and the production feed.
class CoreFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = "127.0.0.1:" + std::to_string(testutil::FreePort());
    srv = std::make_unique<ServedServer>(nullptr, ServerHooks{}, [this](module::Options& o) {
      o.StateFile = dev.Join("service.json");
      o.ProgressDir = dev.Join("subscriptions");
      o.WorkerPIDFile = dev.Join("worker.pid");
      o.WorkerLogFile = dev.Join("worker.log");
      o.ServiceAddress = api;
      o.ServiceSecret = kCoreSecret;
    });
    o = srv->server().options();
    testutil::WriteFile(o.SingBoxDir + "/config.json", kCoreConfig);
    std::filesystem::create_directories(o.CatalogRoot);
    ASSERT_TRUE(fakecore::Install(o.SingBoxPath).ok());
    Scenario("keep");
    ca = dev.Join("ca.pem");
    testutil::WriteFile(ca, srv->config().Certificate);
  }
  void TearDown() override {
    if (core) core->Stop();
    srv.reset();
  }

  void Scenario(const std::string& sighup) {
    std::string json = R"({"listen":")" + api + R"(","secret":")" + kCoreSecret +
                       R"(","stream_interval_ms":600000,"run":{"started_at":)" +
                       std::to_string(kFirstStart) + R"(,"sighup":")" + sighup + R"("}})";
    ASSERT_TRUE(fakecore::WriteScenario(o.SingBoxPath, json).ok());
  }
  void StartCore() {
    core = std::make_unique<fakecore::RunningCore>(o.SingBoxPath, o.SingBoxDir + "/config.json",
                                                   dev.Join("core.log"));
    ASSERT_TRUE(core->error().ok()) << core->error().ToString();
    ASSERT_TRUE(core->WaitListening());
  }
  void Ready(int64_t pid, int64_t started) {
    WriteState(o.StateFile,
               R"({"schema":1,"state":"ready","pid":)" + std::to_string(pid) +
                   R"(,"started_at":1700000000,"ready_at":1700000001,"updated_at":1700000001,)"
                   R"("active_backend":"tun","core_started_at_millis":)" +
                   std::to_string(started) + "}");
  }
  serviceapi::Client Client() {
    auto c = serviceapi::Client::New(api, kCoreSecret);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // The events of `name` whose envelope contains `text`, in order.
  static std::vector<size_t> Find(const EventStream& s, const std::string& name,
                                  const std::string& text) {
    std::vector<size_t> at;
    auto events = s.Events();
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].name == name && events[i].data.find(text) != std::string::npos) at.push_back(i);
    }
    return at;
  }
  static std::string StartedAt(int64_t started) {
    return R"("started_at_millis":)" + std::to_string(started);
  }

  testutil::TempDir dev;
  std::string api;
  std::unique_ptr<ServedServer> srv;
  module::Options o;
  std::string ca;
  std::unique_ptr<fakecore::RunningCore> core;
};

TEST_F(CoreFeedTest, ReadyCalibratesThenFollowsTheCore) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  Ready(core->pid(), kFirstStart);
  EventStream s(*srv, "?topics=status,groups", ca);
  // Live figures once a second, after the calibration notice.
  ASSERT_TRUE(s.WaitFor("核心实时状态", 2, 15s)) << s.seen;
  auto calibrating = Find(s, "traffic", std::string(kCoreCalibrating));
  auto live = Find(s, "traffic", StartedAt(kFirstStart));
  ASSERT_EQ(1u, calibrating.size()) << s.seen;
  ASSERT_GE(live.size(), 2u);
  EXPECT_LT(calibrating[0], live[0]);
  auto traffic = base::json::Parse(s.Events()[live[0]].data);
  ASSERT_TRUE(traffic.ok());
  const base::json::Value* data = traffic->Find("data");
  ASSERT_NE(nullptr, data);
  EXPECT_TRUE(data->Find("available")->as_bool());
  EXPECT_TRUE(data->Find("status")->is_object());
  EXPECT_GE(data->Find("cpu_count")->as_int64().value_or(0), 1);
  // Groups come live from the core, with the configuration's revision.
  ASSERT_TRUE(s.WaitFor(R"("live":true,"core_started_at_millis":)" + std::to_string(kFirstStart)));
  auto groups = Find(s, "groups", R"("live":true)");
  ASSERT_FALSE(groups.empty());
  auto snapshot = base::json::Parse(s.Events()[groups.back()].data);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(36u, snapshot->Find("data")->Find("config_revision")->as_string().size());
  EXPECT_EQ("proxy",
            snapshot->Find("data")->Find("groups")->array().at(0).Find("tag")->as_string());
  EXPECT_FALSE(Find(s, "status", R"("state":"ready")").empty()) << s.seen;

  // A mode change reaches the status at once, not with the next read.
  size_t before = Find(s, "status", "").size();
  ASSERT_TRUE(Client().SetMode(base::Context::Background(), "Global").ok());
  ASSERT_TRUE(s.WaitFor(R"("outbound_mode":"Global")", 1, 5s)) << s.seen;
  EXPECT_GT(Find(s, "status", R"("outbound_mode":"Global")").size(), 0u);
  EXPECT_GT(Find(s, "status", "").size(), before);
  EXPECT_EQ(0u, Find(s, "traffic", std::string(kCoreNotRunning)).size());
}

TEST_F(CoreFeedTest, TwoGroupListsInsideTheWindowGiveOneEvent) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  Ready(core->pid(), kFirstStart);
  EventStream s(*srv, "?topics=groups", ca);
  ASSERT_TRUE(s.WaitFor(R"("live":true)", 1, 15s)) << s.seen;
  s.Drain(500ms);
  size_t live_before = Find(s, "groups", R"("live":true)").size();
  // Each choice makes the core send a new list at once.
  auto client = Client();
  ASSERT_TRUE(client.Select(base::Context::Background(), "proxy", "b").ok());
  ASSERT_TRUE(client.Select(base::Context::Background(), "proxy", "c").ok());
  ASSERT_TRUE(s.WaitFor(R"("selected":"c")", 1, 5s)) << s.seen;
  s.Drain(600ms);
  EXPECT_EQ(0, s.Count(R"("selected":"b")")) << s.seen;
  EXPECT_EQ(live_before + 1, Find(s, "groups", R"("live":true)").size()) << s.seen;
}

TEST_F(CoreFeedTest, DroppedStreamsGiveOneNoticeThenRecovery) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  Ready(core->pid(), kFirstStart);
  EventStream s(*srv, "?topics=status", ca);
  ASSERT_TRUE(s.WaitFor("核心实时状态", 1, 15s)) << s.seen;
  Scenario("drop_streams");
  ASSERT_EQ(0, ::kill(core->pid(), SIGHUP));
  ASSERT_TRUE(s.WaitFor(std::string(kCoreUnavailable), 1, 10s)) << s.seen;
  // The same instance is confirmed again and followed as before.
  ASSERT_TRUE(s.WaitFor(std::string(kCoreCalibrating), 2, 10s)) << s.seen;
  size_t recalibrated = Find(s, "traffic", std::string(kCoreCalibrating)).back();
  ASSERT_TRUE(s.WaitFor(StartedAt(kFirstStart),
                        static_cast<int>(Find(s, "traffic", StartedAt(kFirstStart)).size()) + 2,
                        10s));
  EXPECT_GT(Find(s, "traffic", StartedAt(kFirstStart)).back(), recalibrated);
  EXPECT_EQ(1, s.Count(std::string(kCoreUnavailable))) << s.seen;
}

TEST_F(CoreFeedTest, NewStartTimeIsANewEpoch) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  Ready(core->pid(), kFirstStart);
  EventStream s(*srv, "?topics=status,groups", ca);
  ASSERT_TRUE(s.WaitFor("核心实时状态", 1, 15s)) << s.seen;
  ASSERT_TRUE(s.WaitFor(R"("live":true)", 1, 5s)) << s.seen;
  // The core restarts in place with a new start time, and the life cycle
  // records it.
  Scenario("renew");
  ASSERT_EQ(0, ::kill(core->pid(), SIGHUP));
  int64_t renewed = kFirstStart;
  for (int i = 0; i < 500 && renewed == kFirstStart; i++) {
    auto got = Client().StartedAt(base::Context::Background());
    if (got.ok()) renewed = *got;
    if (renewed == kFirstStart) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(kFirstStart, renewed);
  Ready(core->pid(), renewed);
  ASSERT_TRUE(s.WaitFor(std::string(kCoreCalibrating), 2, 10s)) << s.seen;
  ASSERT_TRUE(s.WaitFor(StartedAt(renewed), 2, 10s)) << s.seen;
  ASSERT_TRUE(
      s.WaitFor(R"("live":true,"core_started_at_millis":)" + std::to_string(renewed), 1, 5s))
      << s.seen;
  s.Drain(1500ms);
  size_t second = Find(s, "traffic", std::string(kCoreCalibrating)).back();
  auto events = s.Events();
  for (size_t i = second; i < events.size(); i++) {
    EXPECT_EQ(std::string::npos, events[i].data.find(std::to_string(kFirstStart)))
        << events[i].data;
  }
}

TEST_F(CoreFeedTest, RecordedPidRunningAnotherProgramIsAFailedCore) {
  auto other = base::Spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(other.ok());
  pid_t pid = other->pid;
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  Ready(pid, kFirstStart);
  EventStream s(*srv, "?topics=status", ca);
  ASSERT_TRUE(s.WaitFor(std::string(kCoreNotRunning), 1, 10s)) << s.seen;
  ASSERT_TRUE(s.WaitFor("event: status\n")) << s.seen;
  auto failed = Find(s, "status", R"("state":"failed")");
  ASSERT_EQ(1u, failed.size()) << s.seen;
  auto status = base::json::Parse(s.Events()[failed[0]].data);
  ASSERT_TRUE(status.ok());
  const base::json::Value* data = status->Find("data");
  EXPECT_EQ("sing-box 进程已退出", data->Find("error")->as_string());
  EXPECT_TRUE(data->Find("pid")->is_null());
  EXPECT_EQ(0, data->Find("process_cpu_ticks")->as_int64().value_or(-1));
  EXPECT_EQ("unknown", data->Find("outbound_mode")->as_string());
  EXPECT_EQ(0, s.Count(std::string(kCoreCalibrating)));
}

TEST_F(CoreFeedTest, UnreadableStateFileHoldsStatusBackUntilItReadsAgain) {
  EventStream s(*srv, "?topics=status", ca);
  ASSERT_TRUE(s.WaitFor(R"("state":"stopped")")) << s.seen;
  ASSERT_TRUE(s.WaitFor(std::string(kCoreNotRunning))) << s.seen;
  s.Drain(300ms);
  size_t before = s.Events().size();
  WriteState(o.StateFile, R"({"schema":1,"state":"bogus"})");
  s.Drain(1500ms);
  EXPECT_EQ(before, s.Events().size()) << s.seen;
  WriteState(o.StateFile, R"({"schema":1,"state":"stopped","updated_at":1700000009})");
  // A new epoch: the same picture is sent again.
  ASSERT_TRUE(s.WaitFor(R"("state":"stopped")", 2)) << s.seen;
  ASSERT_TRUE(s.WaitFor(std::string(kCoreNotRunning), 2)) << s.seen;
}

TEST_F(CoreFeedTest, OnlySubscriptionStreamsAskTheCoreNothing) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  Ready(core->pid(), kFirstStart);
  catalog::GroupOptions g{.root = o.CatalogRoot, .id = "home", .name = "Home", .type = "local"};
  ASSERT_TRUE(catalog::InitializeGroup(base::Context::Background(), g).ok());
  EventStream s(*srv, "?topics=subscriptions", ca);
  ASSERT_TRUE(s.WaitFor("event: subscriptions\n")) << s.seen;
  EXPECT_EQ(1u, Find(s, "subscriptions", R"([{"id":"home","name":"Home")").size()) << s.seen;
  s.Drain(2500ms);  // two ticks of the hub
  EXPECT_TRUE(fakecore::RecordEvents(o.SingBoxPath, "request").empty());
  EXPECT_EQ(0, s.Count("event: status"));
  EXPECT_EQ(0, s.Count("event: traffic"));
}

}  // namespace
}  // namespace httpapi
