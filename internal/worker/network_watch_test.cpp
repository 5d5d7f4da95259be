/*
 * Checks the watcher's logging, restart waits, quiet period and evaluation rules, mostly without
 * real waiting. Time comes from a clock that the test moves by hand, and the fixture runs the
 * watcher on its own thread with a scripted reader, a captured notify and a recording callback. A
 * test raises a change, waits until the watcher is seen waiting for the expected deadline,
 * advances the clock and then counts evaluations, reads and log lines. The last two tests use the
 * real routing source in a private network namespace.
 */
#include "internal/worker/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

// Collects log lines as "level event result message". The lock is needed because the watcher logs
// from its loop and from the source's thread. The function from Log() holds a pointer to the
// recorder, so the recorder must outlive the watcher.
struct LogRecorder {
  std::mutex mu;
  std::vector<std::string> lines;
  WatchLog Log() {
    return [this](std::string_view level, std::string_view event, std::string_view result,
                  const std::string& msg) {
      std::lock_guard l(mu);
      lines.push_back(std::string(level) + " " + std::string(event) + " " + std::string(result) +
                      " " + msg);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

// The 250 equal failures give lines at 1, 100 and 200, and the recovery line names 250 - 1 = 249.
// Recovery clears the key, so "boom" is logged again at count 1; "other" is a new key and also
// starts at 1. The last recovery follows a single failure and writes nothing, which leaves six
// lines.
TEST(NetworkReadFailuresTest, FirstAndEveryHundredthThenRecovered) {
  LogRecorder rec;
  NetworkReadFailures f;
  for (int i = 0; i < 250; ++i)
    f.record(rec.Log(), "确认 Android 网络状态失败", base::Error::New("boom"));
  f.recovered(rec.Log());
  f.record(rec.Log(), "确认 Android 网络状态失败", base::Error::New("boom"));
  f.record(rec.Log(), "确认 Android 网络状态失败", base::Error::New("other"));
  f.recovered(rec.Log());
  EXPECT_EQ((std::vector<std::string>{
                "ERROR network.read failed 确认 Android 网络状态失败: boom (连续 1 次)",
                "ERROR network.read failed 确认 Android 网络状态失败: boom (连续 100 次)",
                "ERROR network.read failed 确认 Android 网络状态失败: boom (连续 200 次)",
                "INFO network.read recovered Android 网络状态读取已恢复，期间抑制 249 条重复错误",
                "ERROR network.read failed 确认 Android 网络状态失败: boom (连续 1 次)",
                "ERROR network.read failed 确认 Android 网络状态失败: other (连续 1 次)"}),
            rec.Lines());
}

// Runs on one thread with no real waiting. Runs 1 to 7 fail at once and give 1, 2, 4, 8, 16, 30,
// 30; run 8 lasts 60 s, so the wait falls back to 1, and run 9 gives 2.
TEST(NetworkEventSourceTest, RestartBackOff) {
  LogRecorder rec;
  Clock::time_point now{};
  std::vector<long> waits;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WatchClock clock{
      .now = [&] { return now; },
      .sleep =
          [&, c = cancel](const base::Context&, Clock::duration d) {
            // The sleep moves the fake time too, so the test would notice if a 30 s wait were
            // counted as part of a healthy run.
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
            now += d;
            // Cancels during the ninth wait yet returns ok, so the loop has to look at the context
            // itself to stop.
            if (waits.size() == 9) c();
            return base::Error();
          }};
  int runs = 0;
  NetworkEventSource source = [&](const base::Context&, const std::function<void()>&) {
    ++runs;
    if (runs == 8) {  // a long, healthy run that ends by itself
      now += 60s;
      return base::Error();
    }
    return base::Error::New("socket gone");
  };
  runNetworkEventSource(
      ctx, source, [] {}, rec.Log(), clock);
  EXPECT_EQ((std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2}), waits);
  auto lines = rec.Lines();
  // One line precedes each of the nine waits; the eighth, lines[7], is the run that ended without
  // an error.
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("ERROR network.watch failed 监听 Android 网络事件失败: socket gone", lines[0]);
  EXPECT_EQ("ERROR network.watch failed Android 网络事件监听意外结束", lines[7]);
}

// Time for the watcher that moves only when the test says. Its waits return
// after a millisecond of real time so that the watcher looks at the clock
// again; each one records the time it saw and the deadline it waits for.
class FakeClock {
 public:
  // The functions returned hold a pointer to this clock, which must therefore outlive the watcher.
  // A sleep lasts one real millisecond whatever was asked for and does not move the time.
  WatchClock Clock() {
    return {.now = [this] { return Now(); },
            .sleep = [](const base::Context& ctx, Clock::duration) { return ctx.SleepFor(1ms); },
            .wait_until =
                [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Clock::time_point deadline) {
                  {
                    // mu_ is released before the wait below, or Now and Advance would be held up
                    // for its whole length.
                    std::lock_guard l(mu_);
                    seen_ = now_;
                    deadline_ = deadline;
                  }
                  cv.wait_for(lock, 1ms);
                }};
  }
  Clock::time_point Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }
  // True once the watcher, knowing the present time, waits for `deadline`.
  bool AwaitDeadline(Clock::time_point deadline) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard l(mu_);
        // The deadline alone is not enough: after an Advance it may still be the one recorded
        // earlier. The time seen must also match, which shows a wait begun after the clock moved.
        if (seen_ == now_ && deadline_ == deadline) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  // Starts at one hour, an arbitrary moment; the tests compare times relative to it.
  Clock::time_point now_{std::chrono::hours(1)};
  std::optional<Clock::time_point> seen_, deadline_;
};

// A watcher over a hand-driven event source, a scripted network and a clock
// of the test's own.
class NetworkWatcherTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds debounce = 0ms) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    NetworkWatch w{
        .reader = [this](const base::Context&) -> base::Result<NetworkState> {
          std::lock_guard l(mu_);
          // Counted before the error is looked at, so failed reads count as well.
          ++reads_;
          if (!read_error_.ok()) return read_error_;
          return state_;
        },
        .source =
            [this](const base::Context& c, const std::function<void()>& notify) {
              {
                std::lock_guard l(mu_);
                // Hands the notify function to the test. Unlike the real sources this one does not
                // notify at the start, so the first evaluation comes from the watcher's own first
                // look.
                notify_ = notify;
              }
              (void)c.WaitUntil(Clock::time_point::max());
              return base::Error();
            },
        .evaluate =
            [this](const base::Context& c, const std::string& type, const std::string& ssid) {
              Clock::time_point at = clock_.Now();
              // Held until the return value has been made. A test woken by the new entry can
              // therefore change evaluate_error_ without affecting this call.
              std::unique_lock l(mu_);
              evaluations_.push_back({type, ssid, at});
              cv_.notify_all();
              while (block_ && !c.Done()) cv_.wait_for(l, 5ms);
              // The end of the context does not signal cv_, so the loop above wakes every 5 ms to
              // look for it. Returning the context's error lets the watcher treat the stop as a
              // cancellation.
              if (c.Done()) return c.Err();
              return evaluate_error_;
            },
        .log = log_.Log(),
        .debounce = debounce,
        .clock = clock_.Clock()};
    thread_ = std::thread([w, c = ctx] { runNetworkWatcher(c, w); });
  }
  // May run twice, once in the test and once in the destructor; the second time the thread is no
  // longer joinable.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Joins before the members go, since the watcher's thread uses the clock, the recorder and the
  // mutex. This also covers a test that returns early at a failed ASSERT.
  ~NetworkWatcherTest() override { Stop(); }

  // A change now; returns when the watcher waits for the quiet period after it.
  void Change(Clock::duration quiet = 1s) {
    std::function<void()> n;
    // The source starts on a thread of its own, so notify_ may not be there yet; this waits for
    // about a second.
    for (int i = 0; i < 200 && !n; ++i) {
      {
        std::lock_guard l(mu_);
        n = notify_;
      }
      if (!n) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(n);
    // Refers to local variables of the running watcher, so it must not be called after Stop.
    n();
    // Without this wait a following Advance could move the time before the watcher has set its
    // timer, and the deadline would come out too late. `quiet` must equal the debounce the watcher
    // was started with.
    ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + quiet));
  }
  // Returns the count reached, even after the 2 s limit, so a failed comparison shows how many
  // there were.
  size_t WaitEvaluations(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 2s, [&] { return evaluations_.size() >= n; });
    return evaluations_.size();
  }
  size_t Evaluations() {
    std::lock_guard l(mu_);
    return evaluations_.size();
  }
  // Evaluations after the watcher has had time to start one it should not.
  size_t EvaluationsAfterAWhile() {
    std::this_thread::sleep_for(50ms);
    return Evaluations();
  }
  // Polls because the reader does not signal cv_.
  bool ReadsReach(int n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard l(mu_);
        if (reads_ >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void Set(NetworkState s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }

  struct Evaluation {
    std::string type, ssid;
    // Fake time at the moment of the call, for exact comparison with a deadline.
    Clock::time_point at;
  };
  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  NetworkState state_{.NetworkType = "wifi", .SSID = "home", .ActiveInterface = "wlan0"};
  base::Error read_error_;
  base::Error evaluate_error_;
  bool block_ = false;
  int reads_ = 0;
  std::vector<Evaluation> evaluations_;
  std::function<void()> notify_;
  LogRecorder log_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(NetworkWatcherTest, BurstGivesOneEvaluationAfterQuietPeriod) {
  Start();                            // the default quiet period, 1 s
  ASSERT_EQ(1u, WaitEvaluations(1));  // the first look needs no change
  Set({.NetworkType = "wifi", .SSID = "office", .ActiveInterface = "wlan0"});
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Change());
    clock_.Advance(900ms);  // never quiet long enough
  }
  // Changes fall at 0, 0.9 and so on to 8.1 s, and the loop leaves the clock at 9.0 s. The
  // deadline is thus 8.1 + 1 = 9.1 s, and the 100 ms below reach it exactly.
  Clock::time_point last = clock_.Now() - 900ms;
  ASSERT_TRUE(clock_.AwaitDeadline(last + 1s));
  EXPECT_EQ(1u, EvaluationsAfterAWhile());
  clock_.Advance(100ms);
  ASSERT_EQ(2u, WaitEvaluations(2));
  EXPECT_EQ(2u, EvaluationsAfterAWhile());
  std::lock_guard l(mu_);
  EXPECT_EQ("office", evaluations_[1].ssid);
  EXPECT_EQ(last + 1s, evaluations_[1].at);
}

TEST_F(NetworkWatcherTest, UnchangedStateIsNotEvaluatedAgainButFailedOneIs) {
  // With the first evaluation failing, the watcher keeps no last state, so the same network has to
  // be evaluated again.
  evaluate_error_ = base::Error::New("core unreachable");
  Start(20ms);
  ASSERT_EQ(1u, WaitEvaluations(1));
  {
    std::lock_guard l(mu_);
    evaluate_error_ = base::Error();
  }
  ASSERT_NO_FATAL_FAILURE(Change(20ms));
  clock_.Advance(20ms);
  ASSERT_EQ(2u, WaitEvaluations(2));  // the failed state is tried again
  int reads;
  {
    std::lock_guard l(mu_);
    reads = reads_;
  }
  ASSERT_NO_FATAL_FAILURE(Change(20ms));
  clock_.Advance(20ms);
  // Waiting for the read proves that the watcher did look; without it, an unchanged count could
  // just mean that nothing had happened yet.
  ASSERT_TRUE(ReadsReach(reads + 1));
  EXPECT_EQ(2u, EvaluationsAfterAWhile());  // read again, same fingerprint: skipped
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(reads + 1, reads_);
  }
  Stop();
  EXPECT_EQ(
      (std::vector<std::string>{
          "ERROR network.policy failed 网络策略评估失败 (network_type=wifi): core unreachable"}),
      log_.Lines());
}

TEST_F(NetworkWatcherTest, ChangeDuringEvaluationGivesExactlyOneMore) {
  // The first evaluation hangs until block_ is cleared, so both changes below fall into it.
  block_ = true;
  Start();
  ASSERT_EQ(1u, WaitEvaluations(1));
  Set({.NetworkType = "not_wifi", .ActiveInterface = "rmnet0"});
  ASSERT_NO_FATAL_FAILURE(Change());
  clock_.Advance(1s);  // the quiet period ends while the first evaluation runs
  ASSERT_NO_FATAL_FAILURE(Change());
  clock_.Advance(1s);
  EXPECT_EQ(1u, EvaluationsAfterAWhile());
  {
    std::lock_guard l(mu_);
    block_ = false;
    cv_.notify_all();
  }
  ASSERT_EQ(2u, WaitEvaluations(2));
  // Two quiet periods ended during the first evaluation, yet they merge into a single further one,
  // which sees the latest state.
  EXPECT_EQ(2u, EvaluationsAfterAWhile());
  std::lock_guard l(mu_);
  EXPECT_EQ("not_wifi", evaluations_[1].type);
}

TEST_F(NetworkWatcherTest, RepeatedReadFailuresAreLoggedSparinglyThenRecovered) {
  read_error_ = base::Error::New("netlink gone");
  Start(10ms);
  // The first look and these 120 changes make 121 failures in a row. Lines come at 1 and 100, and
  // the recovery names 121 - 1 = 120.
  for (int i = 0; i < 120; ++i) {
    ASSERT_NO_FATAL_FAILURE(Change(10ms));
    clock_.Advance(10ms);
    ASSERT_TRUE(ReadsReach(i + 2));  // this change's read has happened
  }
  {
    std::lock_guard l(mu_);
    read_error_ = base::Error();
  }
  ASSERT_NO_FATAL_FAILURE(Change(10ms));
  clock_.Advance(10ms);
  ASSERT_EQ(1u, WaitEvaluations(1));
  // The recovery line is written after the callback has returned, so it may come later than the
  // evaluation seen above. Stopping earlier could end the loop before it takes that result, and
  // the line would be missing.
  for (int i = 0; i < 2000 && log_.Lines().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  Stop();
  EXPECT_EQ((std::vector<std::string>{
                "ERROR network.read failed 确认 Android 网络状态失败: netlink gone (连续 1 次)",
                "ERROR network.read failed 确认 Android 网络状态失败: netlink gone (连续 100 次)",
                "INFO network.read recovered Android 网络状态读取已恢复，期间抑制 120 条重复错误"}),
            log_.Lines());
}

TEST_F(NetworkWatcherTest, NotReadyWaitsAndStopIsPromptAndQuiet) {
  // The detail makes the text differ from the shared value, so this also checks that the wrapped
  // error is recognised. The log line is fixed and does not carry the detail.
  read_error_ = NetworkNotReady("默认路由表中没有可用网络接口");
  Start();
  for (int i = 0; i < 100 && log_.Lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(
      (std::vector<std::string>{"INFO network.read waiting 网络尚未就绪：等待 Android 默认路由"}),
      log_.Lines());
  {
    std::lock_guard l(mu_);
    read_error_ = base::Error();
    block_ = true;
  }
  ASSERT_NO_FATAL_FAILURE(Change());
  clock_.Advance(1s);
  ASSERT_EQ(1u, WaitEvaluations(1));
  auto before = Clock::now();
  Stop();  // the blocked evaluation is cancelled, not waited out
  EXPECT_LT(Clock::now() - before, 1s);
  // Still the one waiting line: not-ready reads are not counted as failures, so the success brings
  // no recovery line, and the cancelled evaluation is not logged.
  EXPECT_EQ(1u, log_.Lines().size());
}

// The routing half of the real source and the real state reader in a private
// network namespace: the links and routes `ip` makes arrive as a burst of
// events, and one evaluation follows the quiet period after them.
TEST(NetworkWatcherRoutingTest, RouteChangesGiveOneEvaluationOfTheNewEgress) {
  if (!testutil::InPrivateNetwork()) return;
  FakeClock clock;
  LogRecorder log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> evaluations;
  // No reader is given, so the watcher uses ReadNetworkState on the namespace's real routes.
  NetworkWatch w{.source = routingEventSource,
                 .evaluate =
                     [&](const base::Context&, const std::string& type, const std::string&) {
                       Clock::time_point at = clock.Now();
                       std::lock_guard l(mu);
                       evaluations.emplace_back(type, at);
                       cv.notify_all();
                       return base::Error();
                     },
                 .log = log.Log(),
                 .clock = clock.Clock()};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { runNetworkWatcher(c, w); });
  // No default route yet: the first look waits for the network.
  for (int i = 0; i < 400 && log.Lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(
      (std::vector<std::string>{"INFO network.read waiting 网络尚未就绪：等待 Android 默认路由"}),
      log.Lines());
  // Fake time stands still while the commands run, so the source's initial notify and the events
  // of the burst all lead to the same deadline, changed + 1 s.
  Clock::time_point changed = clock.Now();
  // The default route goes into table 1030, not the main one; the rule sends packets there whose
  // low 16 mark bits are zero.
  ASSERT_NO_FATAL_FAILURE(testutil::Ip(R"(
    link add rmnet0 type veth peer name peer0
    link set rmnet0 up
    link set peer0 up
    addr add 10.8.0.2/24 dev rmnet0
    route add default dev rmnet0 table 1030
    rule add fwmark 0/0xffff table 1030 priority 12000
  )"));
  ASSERT_TRUE(clock.AwaitDeadline(changed + 1s));
  // One millisecond short of the deadline nothing may have been evaluated; the last millisecond
  // then sets it off.
  clock.Advance(999ms);
  ASSERT_TRUE(clock.AwaitDeadline(changed + 1s));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(evaluations.empty());
  }
  clock.Advance(1ms);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 3s, [&] { return !evaluations.empty(); }));
  }
  std::this_thread::sleep_for(
      100ms);  // late events of the burst would be waited out, not evaluated
  cancel();
  t.join();
  std::lock_guard l(mu);
  ASSERT_EQ(1u, evaluations.size());
  EXPECT_EQ("not_wifi", evaluations[0].first);
  EXPECT_EQ(changed + 1s, evaluations[0].second);
  EXPECT_EQ(1u, log.Lines().size());
}

TEST(RoutingEventSourceTest, RouteChangesNotify) {
  if (!testutil::InPrivateNetwork()) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> notified{0};
  base::Error err;
  std::thread t([&, c = ctx] { err = routingEventSource(c, [&] { ++notified; }); });
  // The initial notify comes after the subscriptions, so once it is seen the link added below
  // cannot be missed.
  for (int i = 0; i < 200 && notified == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(1, notified.load());  // the initial notify
  ASSERT_EQ(
      0, testutil::Run({"/usr/sbin/ip", "link", "add", "v9", "type", "veth", "peer", "name", "p9"})
             .status);
  for (int i = 0; i < 200 && notified < 2; ++i) std::this_thread::sleep_for(5ms);
  // At least two, not exactly: a veth pair makes several link messages, which may arrive in one
  // wake-up or more.
  EXPECT_GE(notified.load(), 2);
  int seen = notified;
  ASSERT_EQ(0, testutil::Run({"/usr/sbin/ip", "addr", "add", "10.7.0.1/24", "dev", "v9"}).status);
  for (int i = 0; i < 200 && notified == seen; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(notified.load(), seen);
  cancel();
  t.join();
  // err is written by the thread and read after the join, so it needs no lock. Cancellation must
  // come back as ok.
  EXPECT_TRUE(err.ok()) << err.ToString();
}

}  // namespace
}  // namespace worker
