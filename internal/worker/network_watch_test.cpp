#include "internal/worker/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

struct LogRecorder {
  std::mutex mu;
  std::vector<std::string> lines;
  WatchLog Log() {
    return [this](std::string_view level, std::string_view event, std::string_view result,
                  const std::string& msg) {
      std::lock_guard l(mu);
      lines.push_back(std::string(level) + " " + std::string(event) + " " + std::string(result) + " " + msg);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

TEST(NetworkReadFailuresTest, FirstAndEveryHundredthThenRecovered) {
  LogRecorder rec;
  NetworkReadFailures f;
  for (int i = 0; i < 250; ++i) f.record(rec.Log(), "确认 Android 网络状态失败", base::Error::New("boom"));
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

TEST(NetworkEventSourceTest, RestartBackOff) {
  LogRecorder rec;
  Clock::time_point now{};
  std::vector<long> waits;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WatchClock clock{.now = [&] { return now; },
                   .sleep = [&, c = cancel](const base::Context&, Clock::duration d) {
                     waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                     now += d;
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
  runNetworkEventSource(ctx, source, [] {}, rec.Log(), clock);
  EXPECT_EQ((std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2}), waits);
  auto lines = rec.Lines();
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("ERROR network.watch failed 监听 Android 网络事件失败: socket gone", lines[0]);
  EXPECT_EQ("ERROR network.watch failed Android 网络事件监听意外结束", lines[7]);
}

// A watcher over a hand-driven event source and a scripted network.
class NetworkWatcherTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds debounce = 100ms) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    NetworkWatch w{
        .reader = [this](const base::Context&) -> base::Result<NetworkState> {
          std::lock_guard l(mu_);
          ++reads_;
          if (!read_error_.ok()) return read_error_;
          return state_;
        },
        .source = [this](const base::Context& c, const std::function<void()>& notify) {
          {
            std::lock_guard l(mu_);
            notify_ = notify;
          }
          (void)c.WaitUntil(Clock::time_point::max());
          return base::Error();
        },
        .evaluate = [this](const base::Context& c, const std::string& type, const std::string& ssid) {
          std::unique_lock l(mu_);
          evaluations_.push_back({type, ssid, Clock::now()});
          cv_.notify_all();
          while (block_ && !c.Done()) cv_.wait_for(l, 5ms);
          if (c.Done()) return c.Err();
          return evaluate_error_;
        },
        .log = log_.Log(),
        .debounce = debounce};
    thread_ = std::thread([w, c = ctx] { runNetworkWatcher(c, w); });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  ~NetworkWatcherTest() override { Stop(); }

  void Notify() {
    std::function<void()> n;
    for (int i = 0; i < 200 && !n; ++i) {
      {
        std::lock_guard l(mu_);
        n = notify_;
      }
      if (!n) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(n);
    n();
  }
  size_t WaitEvaluations(size_t n, std::chrono::milliseconds limit = 2s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return evaluations_.size() >= n; });
    return evaluations_.size();
  }
  size_t Evaluations() {
    std::lock_guard l(mu_);
    return evaluations_.size();
  }
  void Set(NetworkState s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }

  struct Evaluation {
    std::string type, ssid;
    Clock::time_point at;
  };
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
  Start();
  ASSERT_EQ(1u, WaitEvaluations(1));
  Set({.NetworkType = "wifi", .SSID = "office", .ActiveInterface = "wlan0"});
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    Notify();
    last = Clock::now();
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_EQ(2u, WaitEvaluations(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2u, Evaluations());
  std::lock_guard l(mu_);
  EXPECT_EQ("office", evaluations_[1].ssid);
  EXPECT_GE(evaluations_[1].at - last, 100ms);
}

TEST_F(NetworkWatcherTest, UnchangedStateIsNotEvaluatedAgainButFailedOneIs) {
  evaluate_error_ = base::Error::New("core unreachable");
  Start(20ms);
  ASSERT_EQ(1u, WaitEvaluations(1));
  {
    std::lock_guard l(mu_);
    evaluate_error_ = base::Error();
  }
  Notify();
  ASSERT_EQ(2u, WaitEvaluations(2));  // the failed state is tried again
  Set({.NetworkType = "wifi", .SSID = "home", .ActiveInterface = "wlan0"});
  Notify();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, Evaluations());  // same fingerprint: skipped
  {
    std::lock_guard l(mu_);
    EXPECT_GE(reads_, 3);
  }
  Stop();
  EXPECT_EQ((std::vector<std::string>{
                "ERROR network.policy failed 网络策略评估失败 (network_type=wifi): core unreachable"}),
            log_.Lines());
}

TEST_F(NetworkWatcherTest, ChangeDuringEvaluationGivesExactlyOneMore) {
  block_ = true;
  Start(20ms);
  ASSERT_EQ(1u, WaitEvaluations(1));
  Set({.NetworkType = "not_wifi", .ActiveInterface = "rmnet0"});
  Notify();
  std::this_thread::sleep_for(60ms);  // the timer fires while the first runs
  Notify();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(1u, Evaluations());
  {
    std::lock_guard l(mu_);
    block_ = false;
    cv_.notify_all();
  }
  ASSERT_EQ(2u, WaitEvaluations(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, Evaluations());
  std::lock_guard l(mu_);
  EXPECT_EQ("not_wifi", evaluations_[1].type);
}

TEST_F(NetworkWatcherTest, NotReadyWaitsAndStopIsPromptAndQuiet) {
  read_error_ = NetworkNotReady("默认路由表中没有可用网络接口");
  Start(20ms);
  for (int i = 0; i < 100 && log_.Lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ((std::vector<std::string>{"INFO network.read waiting 网络尚未就绪：等待 Android 默认路由"}),
            log_.Lines());
  {
    std::lock_guard l(mu_);
    read_error_ = base::Error();
    block_ = true;
  }
  Notify();
  ASSERT_EQ(1u, WaitEvaluations(1));
  auto before = Clock::now();
  Stop();  // the blocked evaluation is cancelled, not waited out
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(1u, log_.Lines().size());
}

TEST(RoutingEventSourceTest, RouteChangesNotify) {
  if (!testutil::InPrivateNetwork()) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> notified{0};
  base::Error err;
  std::thread t([&, c = ctx] { err = routingEventSource(c, [&] { ++notified; }); });
  for (int i = 0; i < 200 && notified == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(1, notified.load());  // the initial notify
  ASSERT_EQ(0, testutil::Run({"/usr/sbin/ip", "link", "add", "v9", "type", "veth", "peer", "name", "p9"}).status);
  for (int i = 0; i < 200 && notified < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(notified.load(), 2);
  int seen = notified;
  ASSERT_EQ(0, testutil::Run({"/usr/sbin/ip", "addr", "add", "10.7.0.1/24", "dev", "v9"}).status);
  for (int i = 0; i < 200 && notified == seen; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(notified.load(), seen);
  cancel();
  t.join();
  EXPECT_TRUE(err.ok()) << err.ToString();
}

}  // namespace
}  // namespace worker
