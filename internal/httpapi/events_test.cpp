/*
 * Drives the event stream end to end: a test server is started with a fake event source, real
 * clients connect, and events reach them either from the source's refresh or from the test calling
 * emitAt on the hub directly. Two table tests check topic parsing and path classification without
 * a server. One fixture covers delivery rules, the other lets real file changes trigger refreshes
 * and records which topics were asked for. The hub exists only after a first stream is accepted,
 * so tests connect, wait for ": connected" or a first event, and then use the hub. Proof that
 * something was not sent rests on a later event or a quiet period.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/httpapi/event_hub.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testserver.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

using testing::ServedServer;
using Stream = testing::EventStream;
using namespace std::chrono_literals;

// The volatile runtime files in the test's own directory.
void Volatile(const testutil::TempDir& dir, module::Options& o) {
  // Only the paths are set here. Tests that change files below dev create that directory
  // themselves where they need it.
  o.StateFile = dir.Join("dev/service.json");
  o.ProgressDir = dir.Join("dev/subscriptions");
  o.WorkerPIDFile = dir.Join("dev/worker.pid");
  o.WorkerLogFile = dir.Join("dev/worker.log");
}

// An event source that emits one status event per refresh of the status
// topic and records what it was asked for.
struct FakeSource : eventSource {
  // The counters are references into the fixture because every new hub builds its own source;
  // counts kept in the source would start again at zero with the second hub.
  FakeSource(eventHub& h, std::atomic<int>& refreshes, std::atomic<unsigned>& asked)
      : hub(h), refreshes(refreshes), asked(asked) {}
  void refresh(unsigned topics) override {
    // Noted before the filter, so a refresh for other topics is still recorded although it emits
    // nothing.
    asked |= topics;
    if ((topics & kTopicStatus) == 0) return;
    // The growing number makes each refresh new content, {"n":1} and then {"n":2}; equal content
    // at one epoch would be sent only once.
    int n = ++refreshes;
    hub.emitAt(
        kTopicStatus, "status", 1, true, "service.status", "服务状态",
        base::json::Value::SortedObject({{"n", base::json::Value(static_cast<long long>(n))}}),
        hub.epoch.load());
  }
  eventHub& hub;
  std::atomic<int>& refreshes;
  std::atomic<unsigned>& asked;
};

// Fixture for delivery rules. srv is declared last and so destroyed first, while the counters its
// sources refer to and the directory it uses still exist.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerHooks hooks;
    // Called when a stream makes a hub, not during SetUp, and again for each later hub.
    hooks.event_source = [this](eventHub& h) {
      return std::make_unique<FakeSource>(h, refreshes, asked);
    };
    srv = std::make_unique<ServedServer>(nullptr, hooks,
                                         [this](module::Options& o) { Volatile(dir, o); });
    // The certificate can be read only once the server exists, so the client's CA file is written
    // after it and before the first stream.
    testutil::WriteFile(dir.Join("ca.pem"), srv->config().Certificate);
    ca = dir.Join("ca.pem");
  }
  // Polls for at most 500 × 10 ms = 5 s, since the hub is made on the handler's side of the
  // connection. Null means no stream was accepted. A hub that has ended is still returned until
  // the next stream replaces it.
  std::shared_ptr<eventHub> Hub() {
    for (int i = 0; i < 500; i++) {
      if (auto h = srv->server().events()) return h;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  std::atomic<int> refreshes{0};
  std::atomic<unsigned> asked{0};
  testutil::TempDir dir;
  std::string ca;
  std::unique_ptr<ServedServer> srv;
};

// The wanted values are the or-ed topic bits: "status,groups" is 1 | 2 = 3, and a repeated name
// changes nothing, so "subscriptions,status,subscriptions" is 4 | 1 = 5.
TEST(ParseTopicsTest, Table) {
  struct Case {
    std::string value;
    int want;  // -1: refused
  } cases[] = {
      {"", 7},
      {"status", 1},
      {"status,groups", 3},
      {"subscriptions,status,subscriptions", 5},
      {"groups,subscriptions,status", 7},
      {"status,", -1},
      {",status", -1},
      {"Status", -1},
      {" status", -1},
      {"traffic", -1},
  };
  for (const auto& c : cases) {
    auto got = parseTopics(c.value);
    // The refusal mark is tested before the cast below, which would turn -1 into a huge unsigned
    // value.
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(std::string(kTopicsMessage), got.error().ToString()) << c.value;
    } else {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(static_cast<unsigned>(c.want), *got) << c.value;
    }
  }
}

// Pins which paths count. A directory holding a watched file counts like the file itself, as
// "/run/t" does for the state file, while files nested one level too deep, the staging group and
// attribute changes give 0.
TEST(ChangedTopicsTest, Table) {
  module::Options o;
  o.StateFile = "/run/t/service.json";
  o.ModuleConfig = "/m/config/module.json";
  o.InboundConfig = "/m/config/inbound/inbound.json";
  o.SingBoxDir = "/m/config/singbox";
  o.ProgressDir = "/m/run/progress";
  o.CatalogRoot = "/m/catalog/groups";
  // SG is 1 | 2 = 3 and GS is 2 | 4 = 6.
  constexpr unsigned SG = kTopicStatus | kTopicGroups, GS = kTopicGroups | kTopicSubscriptions;
  struct Case {
    std::string path;
    unsigned ops;
    unsigned want;
  } cases[] = {
      {"/run/t/service.json", kOpRename, SG},
      {"/run/t", kOpCreate, SG},
      {"/run/t/service.json", kOpAttrib, 0},
      {"/run/t/.service.json.tmp", kOpCreate, 0},
      {"/m/config/module.json", kOpWrite, kTopicStatus},
      {"/m/config/inbound/inbound.json", kOpWrite, kTopicStatus},
      {"/m/config/inbound", kOpRemove, kTopicStatus},
      {"/m/config/singbox/config.json", kOpWrite, SG},
      {"/m/config/singbox/", kOpCreate, SG},
      {"/m/config/singbox/other.json", kOpWrite, 0},
      {"/m/run/progress", kOpCreate, kTopicSubscriptions},
      {"/m/run/progress/g1.json", kOpWrite, kTopicSubscriptions},
      {"/m/run/progress/g1.lock", kOpWrite, 0},
      {"/m/run/progress/sub/x.json", kOpWrite, 0},
      {"/m/catalog/groups", kOpCreate, GS},
      {"/m/catalog", kOpRename, GS},
      {"/m/catalog/groups/g1", kOpCreate, GS},
      {"/m/catalog/groups/g1/provider.json", kOpRename, GS},
      {"/m/catalog/groups/g1/meta.json", kOpWrite, GS},
      {"/m/catalog/groups/g1/history.jsonl", kOpWrite, 0},
      {"/m/catalog/groups/g1/meta.json", kOpAttrib, 0},
      {"/m/catalog/groups/staging", kOpCreate, 0},
      {"/m/catalog/groups/staging/meta.json", kOpWrite, 0},
      {"/m/catalog/groups/.hidden/meta.json", kOpWrite, 0},
      {"/m/catalog/groups/g1/nodes/meta.json", kOpWrite, 0},
      {"/elsewhere/file", kOpWrite, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, changedTopics(o, c.path, c.ops)) << c.path;
}

TEST_F(EventsTest, RefusalsAnswerWithEnvelopes) {
  // An empty piece is refused wherever it stands: "status," ends in one and "," consists of two.
  for (std::string q : {"?topics=status,", "?topics=Status", "?topics=,"}) {
    auto a = srv->Do("GET", "/api/v1/events" + q);
    ASSERT_TRUE(a.has_value()) << q;
    EXPECT_EQ(400, a->status) << q;
    EXPECT_NE(std::string::npos, a->body.find("usage.invalid")) << a->body;
  }
  // HEAD never reaches a route; a stream asked without credentials is
  // refused by the admission.
  auto anon = srv->Do("GET", "/api/v1/events", "", "", false);
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(401, anon->status);
  // Topics are parsed before the handler touches the hub, so refused requests must not leave one
  // behind.
  EXPECT_EQ(nullptr, srv->server().events());
}

TEST_F(EventsTest, WireFormatAndFirstEvents) {
  Stream s(*srv, "?topics=status", ca);
  ASSERT_TRUE(s.WaitFor("event: status\n")) << s.seen;
  EXPECT_NE(std::string::npos, s.seen.find("HTTP/1.1 200")) << s.seen;
  EXPECT_NE(std::string::npos, s.seen.find("Content-Type: text/event-stream; charset=utf-8\r\n"))
      << s.seen;
  EXPECT_NE(std::string::npos, s.seen.find("X-Accel-Buffering: no\r\n")) << s.seen;
  EXPECT_NE(std::string::npos, s.seen.find("Connection: keep-alive\r\n")) << s.seen;
  // Splits the headers from the body. The four bytes of the blank line are skipped, and the next
  // 13 must be the greeting, whose length is 11 characters plus two newlines.
  size_t body = s.seen.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body);
  EXPECT_EQ(": connected\n\n", s.seen.substr(body + 4, 13)) << s.seen;
  // The envelope is one compact line.
  size_t data = s.seen.find("data: ", body);
  ASSERT_NE(std::string::npos, data);
  // Compact JSON has no raw newline, so the first empty line after "data: " ends the event, and
  // the six bytes of that prefix are cut off before parsing.
  size_t end = s.seen.find("\n\n", data);
  ASSERT_NE(std::string::npos, end);
  auto v = base::json::Parse(s.seen.substr(data + 6, end - data - 6));
  ASSERT_TRUE(v.ok()) << s.seen;
  EXPECT_EQ("service.status", v->Find("code")->as_string());
  EXPECT_EQ(kTopicStatus, asked.load() & kTopicStatus);
  // The handler writes only event and data fields, so clients get neither an event id nor a
  // reconnect delay.
  EXPECT_EQ(std::string::npos, s.seen.find("id:"));
  EXPECT_EQ(std::string::npos, s.seen.find("retry:"));
}

TEST_F(EventsTest, TopicsFilterAndReplayToLateStreams) {
  Stream groups(*srv, "?topics=groups", ca);
  auto hub = Hub();
  ASSERT_NE(nullptr, hub);
  ASSERT_TRUE(groups.WaitFor(": connected"));
  // The fake source emits status alone, so groups and subscriptions must be sent by the test
  // itself.
  hub->emitAt(kTopicGroups, "groups", 1, true, "policy.groups", "策略组快照",
              base::json::Value::EmptyArray(), hub->epoch.load());
  // No connected stream wants this topic yet. It must still be kept as the latest event, because
  // the second stream can get it from nowhere else. Its epoch does not matter, as subscriptions
  // are valid at any epoch.
  hub->emitAt(kTopicSubscriptions, "subscriptions", 1, true, "subscription.list", "订阅状态",
              base::json::Value::EmptyArray(), 0);
  ASSERT_TRUE(groups.WaitFor("event: groups\n"));
  // A stream arriving later gets the latest events of its topics at once,
  // without them being computed again.
  Stream all(*srv, "", ca);
  ASSERT_TRUE(all.WaitFor("event: subscriptions\n"));
  ASSERT_TRUE(all.WaitFor("event: groups\n"));
  ASSERT_TRUE(all.WaitFor("event: status\n"));
  // Gives wrongly routed events time to arrive before their absence is counted.
  groups.Drain(300ms);
  EXPECT_EQ(0, groups.Count("event: subscriptions")) << groups.seen;
  EXPECT_EQ(0, groups.Count("event: status")) << groups.seen;
  // The replay for the late stream must not repeat an event this stream has already seen.
  EXPECT_EQ(1, groups.Count("event: groups")) << groups.seen;
}

TEST_F(EventsTest, SameContentOncePerEpoch) {
  Stream s(*srv, "?topics=groups", ca);
  auto hub = Hub();
  ASSERT_NE(nullptr, hub);
  ASSERT_TRUE(s.WaitFor(": connected"));
  // The message text alone tells the events apart, as name, code and data stay the same.
  auto emit = [&](const std::string& text, uint64_t epoch) {
    hub->emitAt(kTopicGroups, "groups", 1, true, "policy.groups", text, std::nullopt, epoch);
  };
  emit("a", 0);
  emit("a", 0);
  emit("b", 0);
  // Must arrive before the epoch moves: validity is checked again just before writing, so an event
  // still queued from epoch 0 would be discarded afterwards.
  ASSERT_TRUE(s.WaitFor("\"message\":\"b\""));
  // Stands in for a feed reset. The same "b" is new content at epoch 1, which is why two copies
  // are expected in the end.
  hub->epoch = 1;
  emit("b", 0);  // computed before the reset: never sent
  emit("b", 1);
  ASSERT_TRUE(s.WaitFor("\"message\":\"b\"", 2));
  // A stream's queue keeps its order, so once "c" has arrived no extra "a" or "b" can still be on
  // its way.
  emit("c", 1);
  ASSERT_TRUE(s.WaitFor("\"message\":\"c\""));
  EXPECT_EQ(1, s.Count("\"message\":\"a\"")) << s.seen;
  EXPECT_EQ(2, s.Count("\"message\":\"b\"")) << s.seen;
}

TEST_F(EventsTest, StatusAndGroupsOnlyWhileTheStateFileStillAgrees) {
  Stream early(*srv, "?topics=groups", ca);
  auto hub = Hub();
  ASSERT_NE(nullptr, hub);
  ASSERT_TRUE(early.WaitFor(": connected"));
  std::string state = srv->server().options().StateFile;
  auto emit = [&](const std::string& text) {
    hub->emitAt(kTopicGroups, "groups", 1, true, "policy.groups", text, std::nullopt,
                hub->epoch.load());
  };
  // What the feed synchronised to: no state file, which reads as stopped.
  hub->setNative(service::RecordedState{});
  emit("a");
  ASSERT_TRUE(early.WaitFor("\"message\":\"a\""));
  // The file now says "starting" while the hub's synchronised state is stopped, so "b" must be
  // held back even though its epoch is current.
  testutil::WriteFile(state, R"({"schema":1,"state":"starting","pid":1})");
  emit("b");
  // A stream arriving now is offered the latest event, but it no longer
  // agrees with the state file either.
  Stream late(*srv, "?topics=groups", ca);
  ASSERT_TRUE(late.WaitFor(": connected"));
  // Lets the handlers judge their queued events while the file still disagrees. An event judged
  // after the removal below would pass the check and break the counts.
  late.Drain(300ms);
  // A missing file reads as stopped again, which agrees with the synchronised state, so "c" goes
  // through.
  std::filesystem::remove(state);
  emit("c");
  ASSERT_TRUE(early.WaitFor("\"message\":\"c\""));
  ASSERT_TRUE(late.WaitFor("\"message\":\"c\""));
  EXPECT_EQ(0, early.Count("\"message\":\"b\"")) << early.seen;
  EXPECT_EQ(0, late.Count("\"message\":\"a\"")) << late.seen;
  EXPECT_EQ(0, late.Count("\"message\":\"b\"")) << late.seen;
}

TEST_F(EventsTest, OversizedEventIsReplaced) {
  Stream s(*srv, "?topics=subscriptions", ca);
  auto hub = Hub();
  ASSERT_NE(nullptr, hub);
  ASSERT_TRUE(s.WaitFor(": connected"));
  // The text alone is exactly 4 MiB, 4194304 bytes; the quotes and the other envelope fields push
  // the whole over the limit.
  std::string big(kMaxEventBytes, 'x');
  hub->emitAt(kTopicSubscriptions, "subscriptions", 1, true, "subscription.list", "订阅状态",
              base::json::Value(big), 0);
  // The event keeps its name, only its content is replaced, so clients still learn which list to
  // read again.
  ASSERT_TRUE(s.WaitFor("event: subscriptions\n"));
  EXPECT_TRUE(
      s.WaitFor("data: "
                "{\"schema\":1,\"ok\":false,\"code\":\"api.event_too_large\",\"message\":"
                "\"事件过大，请通过列表接口读取\"}\n\n"))
      << s.seen.substr(0, 2000);
  EXPECT_EQ(std::string::npos, s.seen.find("xxxx"));
}

TEST_F(EventsTest, EightStreamsAtMost) {
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 8; i++) {
    streams.push_back(std::make_unique<Stream>(*srv, "?topics=subscriptions", ca));
    // The handler takes its place in the hub before it sends the greeting, so each one seen proves
    // a place in use.
    ASSERT_TRUE(streams.back()->WaitFor(": connected")) << i;
  }
  // A plain request is enough, since the refusal comes before any streaming starts and is a
  // complete response.
  auto ninth = srv->Do("GET", "/api/v1/events");
  ASSERT_TRUE(ninth.has_value());
  EXPECT_EQ(409, ninth->status);
  EXPECT_NE(std::string::npos, ninth->body.find("\"code\":\"api.busy\"")) << ninth->body;
  // A departed client frees its place at once, not at a heartbeat.
  streams.front()->Close();
  bool accepted = false;
  // The server notices the closed connection in its own time, so early attempts may still be
  // refused as busy and are repeated.
  for (int i = 0; i < 100 && !accepted; i++) {
    Stream again(*srv, "?topics=subscriptions", ca);
    accepted = again.WaitFor(": connected", 1, 2s);
    if (!accepted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accepted);
}

TEST_F(EventsTest, FullQueueDropsOnlyThatStream) {
  Stream s(*srv, "?topics=subscriptions", ca);
  auto hub = Hub();
  ASSERT_NE(nullptr, hub);
  ASSERT_TRUE(s.WaitFor(": connected"));
  // Distinct names are all new content; far more than a queue holds arrive
  // before the stream can write them all out at least sometimes, but the
  // producer never waits.
  auto start = std::chrono::steady_clock::now();
  // About 2000 × 2000 bytes of text, 4 MB in total, against a queue of eight events.
  for (int i = 0; i < 2000; i++) {
    hub->emitAt(kTopicSubscriptions, "n" + std::to_string(i), 1, true, "subscription.list",
                std::string(2000, 'm'), std::nullopt, 0);
  }
  // The bound lies below the handler's 10 s write budget, so a producer that waited out one
  // blocked write would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A full queue marks the stream as done, its handler returns, and the connection ends with part
  // of the events unsent.
  EXPECT_TRUE(s.EndedWithin(10s));
  EXPECT_LT(s.Count("event: n"), 2000);
}

TEST_F(EventsTest, LastStreamEndsTheHubAndStopWaitsForIt) {
  auto first = std::make_unique<Stream>(*srv, "?topics=status", ca);
  ASSERT_TRUE(first->WaitFor("event: status\n"));
  auto hub1 = Hub();
  ASSERT_NE(nullptr, hub1);
  first->Close();
  // Closing the last stream cancels the hub, but its run task ends on its own thread, so the
  // result is polled for up to 5 s.
  for (int i = 0; i < 500 && !hub1->finished(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hub1->finished());
  // A new hub computes fresh events.
  Stream a(*srv, "?topics=status", ca);
  Stream b(*srv, "", ca);
  ASSERT_TRUE(a.WaitFor("event: status\n"));
  ASSERT_TRUE(b.WaitFor("event: status\n"));
  auto hub2 = Hub();
  // hub1 is still held here, so its address cannot be reused and the comparison is meaningful.
  ASSERT_NE(hub1, hub2);
  // The count spans both hubs: each had to compute at least one status event of its own.
  EXPECT_GE(refreshes.load(), 2);
  EXPECT_TRUE(srv->Stop().ok());
  // Checked once without polling, because Stop must not return before the run task has ended.
  EXPECT_TRUE(hub2->finished());
  EXPECT_TRUE(a.EndedWithin(5s));
  EXPECT_TRUE(b.EndedWithin(5s));
}

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

// The asked topics of every refresh, in order.
struct RecordingSource : eventSource {
  // The log and its mutex belong to the test: refresh runs on the hub's thread while the test's
  // thread reads.
  RecordingSource(std::mutex& mu, std::vector<unsigned>& log) : mu(mu), log(log) {}
  void refresh(unsigned topics) override {
    std::lock_guard lock(mu);
    log.push_back(topics);
  }
  std::mutex& mu;
  std::vector<unsigned>& log;
};

// Fixture for real file changes. The log and mutex are declared before srv and stream, so they
// outlive the hub thread that writes to them.
class FileEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerHooks hooks;
    hooks.event_source = [this](eventHub&) { return std::make_unique<RecordingSource>(mu, log); };
    srv = std::make_unique<ServedServer>(nullptr, hooks,
                                         [this](module::Options& opts) { Volatile(dir, opts); });
    o = srv->server().options();
    // The directories exist before the stream starts the hub, so creating them does not count as a
    // change in a test.
    std::filesystem::create_directories(o.CatalogRoot + "/g1");
    std::filesystem::create_directories(o.ProgressDir);
    testutil::WriteFile(dir.Join("ca.pem"), srv->config().Certificate);
    stream = std::make_unique<Stream>(*srv, "", dir.Join("ca.pem"));
    EXPECT_TRUE(stream->WaitFor(": connected"));
    // Uses up the refreshes caused by connecting, so each test sees only those of its own changes.
    Settle();
  }
  // Waits until no refresh came for 400 ms; the refreshes since the last call.
  std::vector<unsigned> Settle() {
    size_t seen = 0;
    for (;;) {
      {
        std::lock_guard lock(mu);
        seen = log.size();
      }
      // Four times the 100 ms gathering window, so a change already noticed has time to become a
      // refresh. The mutex is free during the sleep; held, it would block the refresh being waited
      // for.
      std::this_thread::sleep_for(400ms);
      std::lock_guard lock(mu);
      if (log.size() == seen) {
        // Returns only what is new: with three entries logged and one taken before, the second and
        // third come back and taken becomes 3.
        std::vector<unsigned> out(log.begin() + static_cast<long>(taken), log.end());
        taken = log.size();
        return out;
      }
    }
  }
  std::mutex mu;
  std::vector<unsigned> log;
  size_t taken = 0;
  module::Options o;
  testutil::TempDir dir;
  std::unique_ptr<ServedServer> srv;
  std::unique_ptr<Stream> stream;
};

TEST_F(FileEventsTest, ChangesInsideTheWindowGiveOneRefresh) {
  for (int i = 0; i < 5; i++)
    testutil::WriteFile(o.CatalogRoot + "/g1/provider.json", std::to_string(i));
  // Exactly one entry, 2 | 4 = 6: the five writes fall into one window and the topics are asked
  // for together.
  EXPECT_EQ(std::vector<unsigned>{kTopicGroups | kTopicSubscriptions}, Settle());
  // Nothing that counts: a history line, a lock file, a dot file.
  testutil::WriteFile(o.CatalogRoot + "/g1/history.jsonl", "{}\n");
  testutil::WriteFile(o.CatalogRoot + "/g1/meta.json.lock", "");
  testutil::WriteFile(o.CatalogRoot + "/g1/.tmp", "");
  EXPECT_EQ(std::vector<unsigned>{}, Settle());
}

TEST_F(FileEventsTest, LaterGroupDirectoryIsWatched) {
  std::filesystem::create_directories(o.CatalogRoot + "/g2");
  // Settling here separates the two changes. Otherwise the directory and the file written next
  // could share one window, and nothing would show that the new directory itself is watched.
  EXPECT_EQ(std::vector<unsigned>{kTopicGroups | kTopicSubscriptions}, Settle());
  testutil::WriteFile(o.CatalogRoot + "/g2/meta.json", "{}");
  EXPECT_EQ(std::vector<unsigned>{kTopicGroups | kTopicSubscriptions}, Settle());
}

TEST_F(FileEventsTest, OverflowRefreshesEveryTopic) {
  auto hub = srv->server().events();
  ASSERT_NE(nullptr, hub);
  // Lost events could have concerned any path, so the hub cannot narrow the topics and must
  // refresh all of them.
  hub->injectOverflow();
  auto got = Settle();
  ASSERT_FALSE(got.empty());
  // Only the last refresh is compared, since others may come before it; the check above keeps
  // back() off an empty vector.
  EXPECT_EQ(kTopicAll, got.back());
}

// Builds its own server because the progress directory needs a special place. mu and log come
// first, since the source refers to them until the server is gone.
TEST(WatcherFailureTest, OneErrorLineAndEveryStreamEnds) {
  testutil::TempDir dir;
  std::mutex mu;
  std::vector<unsigned> log;
  ServerHooks hooks;
  hooks.event_source = [&](eventHub&) { return std::make_unique<RecordingSource>(mu, log); };
  // The progress directory lies below a name that does not exist yet; once
  // it is a link to itself, looking the directory up fails.
  ServedServer srv(nullptr, hooks, [&](module::Options& o) {
    Volatile(dir, o);
    o.ProgressDir = dir.Join("dev/loop/subscriptions");
  });
  const module::Options& o = srv.server().options();
  // The catalog root must exist before the hub starts, or the new group below it would not be the
  // change that sets off the second look.
  std::filesystem::create_directories(o.CatalogRoot);
  std::filesystem::create_directories(dir.Join("dev"));
  testutil::WriteFile(dir.Join("ca.pem"), srv.config().Certificate);
  Stream all(srv, "", dir.Join("ca.pem"));
  Stream subs(srv, "?topics=subscriptions", dir.Join("ca.pem"));
  ASSERT_TRUE(all.WaitFor(": connected"));
  ASSERT_TRUE(subs.WaitFor(": connected"));
  auto hub = srv.server().events();
  ASSERT_NE(nullptr, hub);

  // The relative target makes dev/loop point to itself. Looking up dev/loop/subscriptions has to
  // follow it and fails with a link loop, unlike a directory that is merely missing, which the hub
  // tolerated at the start.
  std::filesystem::create_directory_symlink("loop", dir.Join("dev/loop"));
  // A new group directory makes the hub look at every directory again.
  std::filesystem::create_directories(o.CatalogRoot + "/g2");
  EXPECT_TRUE(all.EndedWithin(10s));
  EXPECT_TRUE(subs.EndedWithin(10s));
  for (int i = 0; i < 500 && !hub->finished(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hub->finished());

  // Read only after the run has finished, so the line about the failure is already there.
  std::string text = testutil::ReadFile(o.WorkerLogFile);
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // Two streams ended but one line is expected: the failure is reported once for the hub, not once
  // per stream.
  EXPECT_EQ(1u, lines) << text;
  // Matched in two pieces because the path between them depends on the temporary directory.
  for (const char* want :
       {"] [ERROR] [api] [api.events] [failed] [api.events_unavailable] 文件事件监听失败: lstat ",
        "too many levels of symbolic links"}) {
    EXPECT_NE(std::string::npos, text.find(want)) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace httpapi
