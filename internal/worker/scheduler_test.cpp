#include "internal/worker/scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/catalog/fixture_test.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/testserver.h"
#include "internal/subscription/errors.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

constexpr int64_t kT0 = 1'800'000'000;
const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";

base::Error SubError(std::string code, std::optional<base::json::Value> data = std::nullopt) {
  return subscription::NewError(subscription::Error{code, "failed " + code, std::move(data)});
}
base::Error ConvertFailed(std::string cause) {
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("cause", base::json::Value(cause));
  return SubError("subscription.convert_failed", data);
}

TEST(BackoffTest, DoublesUpToTheCapOfEachClass) {
  const int64_t permanent[] = {900, 1800, 3600, 7200, 14400, 21600, 21600, 21600};
  const int64_t transient[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (int n = 1; n <= 8; n++) {
    EXPECT_EQ(permanent[n - 1], backoffDelay(false, n).count()) << n;
    EXPECT_EQ(transient[n - 1], backoffDelay(true, n).count()) << n;
  }
  EXPECT_EQ(21600, backoffDelay(false, INT_MAX).count());
  EXPECT_EQ(3600, backoffDelay(true, INT_MAX).count());
}

TEST(ClassifyWorkerErrorTest, TransientAndPermanentFailures) {
  struct Case {
    const char* name;
    base::Error err;
    bool transient;
  } cases[] = {
      {"nil", base::Error(), false},
      {"wrapped cancellation", base::CanceledError().Wrap("updating"), true},
      {"deadline", base::DeadlineExceededError(), true},
      {"download time-out", base::Error::New("fetch.timeout", "request timed out").Wrap("x"), true},
      {"busy", SubError("subscription.busy"), true},
      {"runtime sync", SubError("subscription.runtime_sync_failed"), true},
      {"convert cause with TimeOut", ConvertFailed("read: i/o TimeOut"), true},
      {"convert cause with http", ConvertFailed("HTTP 502 from origin"), true},
      {"convert cause with DNS", ConvertFailed("lookup failed: DNS refused"), true},
      {"convert cause about content", ConvertFailed("no nodes in document"), false},
      {"convert cause httpx", ConvertFailed("httpx"), false},
      {"convert without data", SubError("subscription.convert_failed"), false},
      {"other subscription code", SubError("subscription.download_failed"), false},
      {"plain", base::Error::New("disk full"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.transient, classifyWorkerError(c.err));
  }
}

// Writes a subscription group with automatic update due at `at`.
void WriteSubscription(const catalog::fixture::Catalog& c, const std::string& id, int64_t at,
                       bool auto_update = true) {
  catalog::fixture::WriteGroup(c, id, "g-" + id.substr(0, 4),
                               std::string(catalog::kTypeSubscription), std::nullopt,
                               [&](catalog::Metadata& m) {
                                 m.url = "https://origin.invalid/sub";
                                 m.auto_update = auto_update;
                                 m.next_update_epoch = at;
                               });
}

TEST(SubscriptionScheduleTest, RetriesOverrideTheCatalogBothWaysAndLeaveWithTheirGroup) {
  catalog::fixture::Catalog c;
  WriteSubscription(c, kA, kT0 - 10);    // due by the catalog
  WriteSubscription(c, kB, kT0 + 5000);  // not due by the catalog
  RetryMap retries{{kA, {1, kT0 + 900}}, {kB, {2, kT0 + 60}}, {"gone", {1, kT0}}};
  auto s = subscriptionSchedule(base::Context::Background(), c.root, kT0, retries);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_EQ(kT0 + 60, s->nearest);
  EXPECT_TRUE(s->due.empty());
  EXPECT_EQ(0u, retries.count("gone"));

  auto later = subscriptionSchedule(base::Context::Background(), c.root, kT0 + 900, retries);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((std::vector<std::string>{kA, kB}), later->due);

  WriteSubscription(c, kB, kT0, /*auto_update=*/false);
  ASSERT_TRUE(subscriptionSchedule(base::Context::Background(), c.root, kT0, retries).ok());
  EXPECT_EQ(0u, retries.count(kB));
  EXPECT_EQ(1u, retries.count(kA));
}

// A clock, timers and a group update that the test drives by hand, with the
// loop on a thread of its own.
class SchedulerTest : public testing::Test {
 protected:
  struct FakeTimer : Timer {
    std::shared_ptr<Channel> ch = *Channel::New();
    std::atomic<bool> pending{true};
    const Channel& C() const override { return *ch; }
    bool Stop() override { return pending.exchange(false); }
  };
  struct Sleep {
    std::chrono::nanoseconds d;
    FakeTimer* timer;
  };
  struct Telemetry : TelemetryRunner {
    std::atomic<int> notified{0};
    std::atomic<bool> running{false}, ended{false};
    void Notify() override { notified++; }
    void Run(const base::Context& ctx, const std::function<bool()>&,
             const std::function<void()>& on_failure) override {
      running = true;
      on_failure();
      (void)ctx.WaitUntil(base::Context::Clock::time_point::max());
      ended = true;
    }
  };

  void SetUp() override {
    resetHooks();
    testutil::WriteFile(cat_.root + "/.keep", "");
    opts_ = NewOptions(cat_.root);
    opts_.ModuleConfig = cat_.dir.Join("module.json");
    opts_.Now = [this] { return SysTime(seconds(now_.load())); };
    opts_.NewTimer = [this](std::chrono::nanoseconds d) {
      auto t = std::make_unique<FakeTimer>();
      std::lock_guard l(mu_);
      sleeps_.push_back({d, t.get()});
      cv_.notify_all();
      return t;
    };
    opts_.UpdateGroup = [this](const base::Context& ctx, const std::string& id, const Options&,
                               SysTime at, const Logger&) {
      std::lock_guard l(mu_);
      updates_.push_back(id + "@" + std::to_string(catalog::UnixSeconds(at)));
      subscription::Outcome out;
      if (on_update_) out.error = on_update_(ctx, id);
      out.result.node_count = 3;
      out.result.runtime_sync_state = "not_running";
      return out;
    };
    wake_ = *Channel::New();
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    resetHooks();
  }

  void StartLoop() {
    auto c = base::WithCancel(base::Context::Background());
    cancel_ = c.cancel;
    loop_ = std::thread([this, ctx = c.ctx] {
      result_ = worker::Run(
          ctx, *wake_,
          [this](std::string_view line) {
            std::lock_guard l(mu_);
            lines_.emplace_back(line);
          },
          opts_);
      done_ = true;
    });
  }
  // The next sleep the loop starts; fails the test after 10 s.
  Sleep NextSleep() {
    std::unique_lock l(mu_);
    bool got = cv_.wait_for(l, std::chrono::seconds(10), [&] { return !sleeps_.empty(); });
    EXPECT_TRUE(got) << "the loop started no sleep";
    if (!got) return {std::chrono::nanoseconds(-1), nullptr};
    Sleep s = sleeps_.front();
    sleeps_.pop_front();
    return s;
  }
  int64_t NextSleepSeconds() { return std::chrono::duration_cast<seconds>(NextSleep().d).count(); }
  // Lets the sleep run out: the clock moves on by its length and it fires.
  void Elapse(const Sleep& s) {
    now_ += std::chrono::duration_cast<seconds>(s.d).count();
    s.timer->pending = false;
    s.timer->ch->Send();
  }
  int64_t ElapseNext() {
    Sleep s = NextSleep();
    if (s.timer != nullptr) Elapse(s);
    return std::chrono::duration_cast<seconds>(s.d).count();
  }
  void Join() {
    loop_.join();
    EXPECT_TRUE(result_.ok()) << result_.ToString();
  }
  std::vector<std::string> Updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  int CountLines(std::string_view needle) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

  catalog::fixture::Catalog cat_;
  Options opts_;
  std::atomic<int64_t> now_{kT0};
  std::function<base::Error(const base::Context&, const std::string&)> on_update_;
  std::shared_ptr<Channel> wake_;
  std::thread loop_;
  base::CancelFunc cancel_;
  base::Error result_;
  std::atomic<bool> done_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sleep> sleeps_;
  std::vector<std::string> updates_;
  std::vector<std::string> lines_;
};

TEST_F(SchedulerTest, InvalidOptionsFailBeforeAnyLine) {
  opts_.ModuleConfig = " ";
  base::Error e = worker::Run(
      base::Context::Background(), *wake_, [](std::string_view) { FAIL(); }, opts_);
  EXPECT_EQ("模块配置不能为空", e.ToString());
}

TEST_F(SchedulerTest, NothingToDoEndsTheLoopWithoutSleeping) {
  StartLoop();
  Join();
  EXPECT_EQ(1, CountLines("[worker.run] [started] [-] 后台 Worker 已启动"));
  EXPECT_EQ(1, CountLines("[worker.run] [stopped] [-] 没有启用自动更新的订阅，Worker 退出"));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(SchedulerTest, IdleWorkerWithAPISettingsWakesDailyAndStopsOnCancel) {
  opts_.APIConfig = "/m/config/api.json";
  auto telemetry = std::make_shared<Telemetry>();
  opts_.Telemetry = telemetry;
  StartLoop();
  EXPECT_EQ(86400, NextSleepSeconds());
  // Every wake passes one Notify on to the upload loop.
  for (int i = 1; i <= 3; i++) {
    wake_->Send();
    EXPECT_EQ(86400, NextSleepSeconds());
    EXPECT_EQ(i, telemetry->notified.load());
  }
  for (int i = 0; i < 1000 && CountLines("[telemetry.upload]") == 0; i++) ::usleep(1000);
  EXPECT_TRUE(telemetry->running.load());
  EXPECT_EQ(1, CountLines("[telemetry.upload] [waiting] [-] 设备统计暂未完成，将稍后重试"));
  cancel_();
  Join();
  EXPECT_TRUE(telemetry->ended.load());
  EXPECT_EQ(1, CountLines("[worker.run] [stopped] [-] 后台 Worker 已停止"));
  EXPECT_EQ(0, CountLines("没有启用自动更新的订阅"));
}

TEST_F(SchedulerTest, OneFailingGroupBacksOffAloneUpToThePermanentCap) {
  WriteSubscription(cat_, kA, kT0 - 10);
  WriteSubscription(cat_, kB, kT0 - 10);
  on_update_ = [this](const base::Context&, const std::string& id) -> base::Error {
    if (id == kA) return SubError("subscription.download_failed");
    WriteSubscription(cat_, kB, kT0 + 1'000'000);  // the engine's reschedule
    return {};
  };
  StartLoop();
  const int64_t expected[] = {900, 1800, 3600, 7200, 14400, 21600, 21600};
  for (int64_t want : expected) EXPECT_EQ(want, ElapseNext());
  EXPECT_EQ(21600, NextSleepSeconds());  // the eighth pass has ended
  std::vector<std::string> updates = Updates();
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(kA + "@" + std::to_string(kT0), updates[0]);
  EXPECT_EQ(kB + "@" + std::to_string(kT0), updates[1]);  // not held up by the first
  EXPECT_EQ(kA + "@" + std::to_string(kT0 + 900), updates[2]);
  EXPECT_EQ(1, CountLines("订阅更新完成: " + kB + "，节点 3，运行时状态 not_running"));
  EXPECT_EQ(8, CountLines("[subscription.update] [failed] [-] 订阅更新失败: " + kA + ": failed"));
}

TEST_F(SchedulerTest, SuccessDropsTheRetryAndThePastTimeSleepsOneSecond) {
  WriteSubscription(cat_, kA, kT0 + 100);
  std::atomic<int> calls{0};
  on_update_ = [&](const base::Context&, const std::string&) -> base::Error {
    return ++calls == 1 ? SubError("subscription.busy") : base::Error();
  };
  StartLoop();
  EXPECT_EQ(100, ElapseNext());
  EXPECT_EQ(60, ElapseNext());  // transient: earlier than the catalog's next time
  // Success: no retry any more, and the catalog time (still kT0 + 100) has
  // passed, so the loop comes back after the floor of 1 s.
  EXPECT_EQ(1, NextSleepSeconds());
}

// The downloads of one pass verify against one trust store, and the next pass
// builds its own: the certificates are read once per pass.
TEST_F(SchedulerTest, EachPassSharesOneTrustStore) {
  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"IP:127.0.0.1"});
  fetch::testing::TestServer origin(
      [](const fetch::testing::SeenRequest&) { return fetch::testing::Reply{}; }, &pki);
  testutil::WriteFile(cat_.dir.Join("ca.pem"), pki.ca_pem);
  std::atomic<int> reads{0};
  fetch::Hooks hooks;
  hooks.getenv = [](const std::string&) { return std::optional<std::string>(); };
  hooks.trust =
      fetch::TrustStore{.openssl_defaults = false, .files = {cat_.dir.Join("ca.pem")}, .dirs = {}};
  hooks.read_certificates = [&](const std::string& path) {
    ++reads;
    return base::ReadFile(path);
  };
  WriteSubscription(cat_, kA, kT0 - 10);
  WriteSubscription(cat_, kB, kT0 - 10);
  on_update_ = [&](const base::Context& ctx, const std::string& id) {
    return fetch::Subscription(ctx, fetch::Request{.url = origin.Url("/" + id)}, hooks).error;
  };
  StartLoop();
  EXPECT_EQ(1, ElapseNext());  // both stay due, so the second pass follows
  EXPECT_EQ(1, NextSleepSeconds());
  EXPECT_EQ(4u, Updates().size());
  EXPECT_EQ(0, CountLines("订阅更新失败"));
  EXPECT_EQ(2, reads);
}

TEST_F(SchedulerTest, ScheduleFailureBacksOffAsAPass) {
  // A group directory whose metadata cannot be read fails the schedule.
  testutil::WriteFile(cat_.File(kA, "meta.json"), "{not json");
  opts_.APIConfig = "/m/config/api.json";
  StartLoop();
  EXPECT_EQ(900, ElapseNext());
  Sleep second = NextSleep();
  EXPECT_EQ(std::chrono::seconds(1800), second.d);
  EXPECT_EQ(2, CountLines("[subscription.schedule] [failed] [-] 读取订阅调度失败: "));
  WriteSubscription(cat_, kA, kT0 + 1'000'000);
  Elapse(second);
  EXPECT_EQ(kT0 + 1'000'000 - now_.load(), NextSleepSeconds());
}

// A stand-in watcher that counts its starts and ends, with the Wi-Fi
// policy switched on.
class WatcherTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    hooks().run_network_watcher = [this](const base::Context& ctx, const Logger&, const Options&) {
      started++;
      (void)ctx.WaitUntil(base::Context::Clock::time_point::max());
      ended++;
    };
    opts_.NetworkWatchEnabled = true;
    opts_.NetworkEvaluate = [](const base::Context&, const std::string&, const std::string&) {
      return base::Error();
    };
    testutil::WriteFile(opts_.ModuleConfig, R"({"wifi":{"enabled":true}})");
  }
  std::atomic<int> started{0}, ended{0};
};

TEST_F(WatcherTest, FollowsTheWiFiPolicy) {
  StartLoop();
  EXPECT_EQ(86400, NextSleepSeconds());  // a running watcher keeps the worker
  for (int i = 0; i < 1000 && started == 0; i++) ::usleep(1000);
  EXPECT_EQ(1, started.load());
  EXPECT_EQ(0, ended.load());

  testutil::WriteFile(opts_.ModuleConfig, R"({"wifi":{"enabled":false}})");
  wake_->Send();
  Join();  // the watcher stopped and was waited for; then nothing needs the worker
  EXPECT_EQ(1, ended.load());
  EXPECT_EQ(1, started.load());
}

TEST_F(WatcherTest, UnreadableSettingsStopIt) {
  StartLoop();
  NextSleep();
  testutil::WriteFile(opts_.ModuleConfig, R"({"wifi":{"enabled":true},"extra":1})");
  wake_->Send();
  EXPECT_EQ(900, NextSleepSeconds());
  EXPECT_EQ(1, ended.load());
  EXPECT_EQ(1, CountLines("读取订阅调度失败: 模块 JSON 配置无效"));
}

// Without a replaced hook the scheduler runs the real watcher over the
// options' event source, state reader and evaluation, logging through the
// worker's logger.
TEST_F(SchedulerTest, TheWatcherRunsOnTheOptionsSourceReaderAndEvaluation) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> evaluated;
  std::atomic<int> sources{0};
  opts_.NetworkWatchEnabled = true;
  opts_.NetworkDebounceInterval = std::chrono::milliseconds(5);
  opts_.NetworkEventSource = [&](const base::Context& ctx, const std::function<void()>&) {
    sources++;
    (void)ctx.WaitUntil(base::Context::Clock::time_point::max());
    return base::Error();
  };
  opts_.NetworkStateReader = [](const base::Context&) -> base::Result<NetworkState> {
    return NetworkState{.NetworkType = "wifi", .SSID = "Home", .ActiveInterface = "wlan0"};
  };
  opts_.NetworkEvaluate = [&](const base::Context&, const std::string& type,
                              const std::string& ssid) {
    std::lock_guard l(mu);
    evaluated.push_back(type + "/" + ssid);
    cv.notify_all();
    return base::Error::New("mode switch refused");
  };
  testutil::WriteFile(opts_.ModuleConfig, R"({"wifi":{"enabled":true}})");
  StartLoop();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !evaluated.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"wifi/Home"}, evaluated);
  }
  for (int i = 0; i < 1000 && CountLines("[network.policy]") == 0; i++) ::usleep(1000);
  EXPECT_EQ(1, CountLines("[network.policy] [failed] [-] 网络策略评估失败 (network_type=wifi): "
                          "mode switch refused"));
  // The source runs on a thread of its own, which may start after the first
  // evaluation ended.
  for (int i = 0; i < 1000 && sources.load() == 0; i++) ::usleep(1000);
  EXPECT_EQ(1, sources.load());
  cancel_();
  Join();
}

TEST_F(SchedulerTest, CancelDuringUpdatesLeavesTheRestWithoutAStoppedLine) {
  WriteSubscription(cat_, kA, kT0 - 10);
  WriteSubscription(cat_, kB, kT0 - 10);
  on_update_ = [this](const base::Context&, const std::string&) -> base::Error {
    cancel_();
    return base::CanceledError();
  };
  StartLoop();
  Join();
  EXPECT_EQ(std::vector<std::string>{kA + "@" + std::to_string(kT0)}, Updates());
  EXPECT_EQ(0, CountLines("[worker.run] [stopped]"));
}

// The sleep the worker takes by default is measured on the clock that keeps
// counting while the phone is suspended.
TEST(SystemTimerTest, SleepsOnTheClockThatCountsSuspend) {
  std::unique_ptr<Timer> t = newTimer(std::chrono::hours(1), NewOptions("/m/data/catalog"));
  std::string info = testutil::ReadFile("/proc/self/fdinfo/" + std::to_string(t->C().fd()));
  EXPECT_NE(std::string::npos, info.find("clockid: " + std::to_string(CLOCK_BOOTTIME))) << info;
  EXPECT_TRUE(t->Stop());
}

// A suspended stretch moves the wall clock and the boot clock on while the
// monotonic clock stands still: the update that fell due meanwhile runs at
// the first moment the phone is awake again, not an hour of awake time
// later.
TEST_F(SchedulerTest, ASuspendedStretchCountsTowardTheSleep) {
  struct Armed {
    clockid_t clock;
    std::chrono::nanoseconds deadline;
    FakeTimer* timer;
  };
  std::map<clockid_t, std::chrono::nanoseconds> clocks{
      {CLOCK_MONOTONIC, std::chrono::nanoseconds(0)},
      {CLOCK_BOOTTIME, std::chrono::nanoseconds(0)}};
  std::vector<Armed> armed;
  opts_.NewTimer = nullptr;
  hooks().clock_timer = [&](clockid_t clock, std::chrono::nanoseconds d) {
    auto t = std::make_unique<FakeTimer>();
    std::lock_guard l(mu_);
    armed.push_back({clock, clocks[clock] + d, t.get()});
    cv_.notify_all();
    return t;
  };
  WriteSubscription(cat_, kA, kT0 + 3600);
  StartLoop();
  {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return !armed.empty(); }));
    // Suspended for two hours.
    now_ += 7200;
    clocks[CLOCK_BOOTTIME] += std::chrono::hours(2);
    for (const Armed& a : armed) {
      if (a.deadline > clocks[a.clock] || !a.timer->pending.exchange(false)) continue;
      a.timer->ch->Send();
    }
  }
  for (int i = 0; i < 1000 && Updates().empty(); ++i) ::usleep(10000);
  EXPECT_EQ(std::vector<std::string>{kA + "@" + std::to_string(kT0 + 7200)}, Updates());
  // The hook's clocks end with this body: the loop must not outlive them.
  cancel_();
  Join();
}

}  // namespace
}  // namespace worker
