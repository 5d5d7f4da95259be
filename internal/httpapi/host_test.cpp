/*
 * Drives runAPIHost through hand-fired timers, a manual clock and a scripted server, then checks
 * waitAPI and a really hosted server. In HostTest the supervisor runs on its own thread; its hooks
 * and the fake Serve append to vectors under mu_ and notify cv_, and the test waits on those
 * records instead of sleeping. Tests therefore follow one pattern: wait for an armed timer, fire
 * it or send a wake, and wait for the next record. The delays handed to the timer hook show the
 * back-off, and the reports show which failures were passed on.
 */
#include "internal/httpapi/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/contract/contract.h"
#include "internal/httpapi/probe.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The supervisor on a thread of its own, with timers, a clock, loads and
// servers that the test drives by hand.
class HostTest : public ::testing::Test {
 protected:
  // Never expires by itself: it fires when the test sends on `ch`. Stop returns true the first
  // time and false afterwards.
  struct FakeTimer : worker::Timer {
    std::shared_ptr<worker::Channel> ch = *worker::Channel::New();
    std::atomic<bool> pending{true};
    const worker::Channel& C() const override { return *ch; }
    bool Stop() override { return pending.exchange(false); }
  };
  // Shared by the server thread and the test, with its fields guarded by mu_. It outlives the
  // Serve call, so a test can look at `cancelled` later.
  struct ServerRun {
    std::string listen;
    bool cancelled = false;
    std::optional<base::Error> exit;  // set by the test: the server ends with it
  };

  HostTest() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    wake_ = *worker::Channel::New();
    hooks_.new_timer = [this](nanoseconds d) {
      auto t = std::make_unique<FakeTimer>();
      std::lock_guard lock(mu_);
      delays_.push_back(d);
      // The supervisor owns the timer and the test keeps a bare pointer, valid only until that
      // timer is disarmed.
      timers_.push_back(t.get());
      cv_.notify_all();
      return t;
    };
    hooks_.now = [this] {
      return std::chrono::steady_clock::time_point(nanoseconds(now_ns_.load()));
    };
    hooks_.load = [this](const std::string& path) {
      auto c = apiconfig::Load(path);
      std::lock_guard lock(mu_);
      // Counted once the file has been read but before the supervisor acts on it. Waiting for the
      // count makes it fine to change the file, but does not show that a server was started.
      loads_++;
      cv_.notify_all();
      return c;
    };
  }
  ~HostTest() override {
    // The supervisor's thread uses the fixture's members, so it must end before they are
    // destroyed.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  void WriteSettings(const std::string& listen) {
    static std::optional<apiconfig::Config> generated;
    // Generated once and reused, so two files written with the same address hold equal settings
    // and a different address is the only change between them.
    if (!generated) generated = *apiconfig::Generate(listen);
    apiconfig::Config c = *generated;
    c.Listen = listen;
    testutil::WriteFile(path_, apiconfig::Encode(c));
    ::chmod(path_.c_str(), 0600);
  }
  base::Error Serve(const base::Context& ctx, const apiconfig::Config& config) {
    auto run = std::make_shared<ServerRun>();
    run->listen = config.Listen;
    {
      std::lock_guard lock(mu_);
      runs_.push_back(run);
      cv_.notify_all();
    }
    // The callback takes mu_, so the registration comes before Serve locks it. Taking the lock
    // also keeps the notification from slipping in between the predicate's check and the wait.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || run->exit.has_value(); });
    // A scripted exit wins over a cancel, and leaves `cancelled` false.
    if (run->exit) return *run->exit;
    run->cancelled = true;
    cv_.notify_all();
    return on_cancel_;
  }
  void Start(const worker::Channel* wake = nullptr) {
    // Kept by reference on the thread, so a channel passed in must outlive the run.
    const worker::Channel& w = wake ? *wake : *wake_;
    thread_ = std::thread([this, &w] {
      result_ = runAPIHost(
          ctx_, path_, w,
          [this](const base::Error& e) {
            std::lock_guard lock(mu_);
            reports_.push_back(e.ToString());
          },
          [this](const base::Context& ctx, const apiconfig::Config& c) { return Serve(ctx, c); },
          hooks_);
    });
  }
  template <typename Pred>
  void WaitFor(Pred pred) {
    // The predicate runs with mu_ held: it reads the vectors directly and must not call Delays()
    // or Reports(), which would lock mu_ again.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, pred));
  }
  void FireTimer() {
    std::lock_guard lock(mu_);
    // Only the newest timer can still be alive, so tests call this while one is armed: after a new
    // delay was recorded and before anything disarms it.
    timers_.back()->ch->Send();
  }
  void ExitServer(size_t i, base::Error e) {
    std::lock_guard lock(mu_);
    runs_[i]->exit = std::move(e);
    cv_.notify_all();
  }
  std::vector<nanoseconds> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // To count towards a server's running time, the clock must move before the server is told to
  // exit.
  void Advance(nanoseconds d) { now_ns_ += d.count(); }

  testutil::TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  std::string path_ = dir_.Join("config/api.json");
  std::shared_ptr<worker::Channel> wake_;
  HostHooks hooks_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  base::Error on_cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nanoseconds> delays_;
  std::vector<FakeTimer*> timers_;
  int loads_ = 0;
  std::vector<std::shared_ptr<ServerRun>> runs_;
  std::vector<std::string> reports_;
  std::atomic<int64_t> now_ns_{nanoseconds(1h).count()};
};

TEST_F(HostTest, RestartsOnlyForChangedSettings) {
  WriteSettings("127.0.0.1:1111");
  Start();
  WaitFor([&] { return delays_.size() == 1; });
  EXPECT_EQ(nanoseconds(0), Delays()[0]);
  FireTimer();
  WaitFor([&] { return runs_.size() == 1; });

  wake_->Send();
  // Makes sure the second load has read the old settings before the file is replaced.
  WaitFor([&] { return loads_ == 2; });
  WriteSettings("127.0.0.1:2222");
  wake_->Send();
  WaitFor([&] { return loads_ == 3 && runs_.size() >= 2; });
  std::lock_guard lock(mu_);
  // The unchanged wake neither restarted the server nor armed a retry.
  EXPECT_EQ(2u, runs_.size());
  EXPECT_EQ(1u, delays_.size());
  // The first server ended through its context, not by an exit of its own.
  EXPECT_TRUE(runs_[0]->cancelled);
  EXPECT_EQ("127.0.0.1:2222", runs_[1]->listen);
  EXPECT_TRUE(reports_.empty());
}

// With no file, loads 1 and 2 fail and arm 1 s and 2 s. Load 3 starts the server, which alone does
// not reset the delay; load 4 finds equal settings and does.
TEST_F(HostTest, UnchangedWakeResetsTheDelay) {
  Start();
  WaitFor([&] { return delays_.size() == 1; });
  FireTimer();
  WaitFor([&] { return delays_.size() == 2; });
  FireTimer();
  WaitFor([&] { return delays_.size() == 3; });  // the next delay would be 4 s
  WriteSettings("127.0.0.1:1111");
  wake_->Send();
  WaitFor([&] { return runs_.size() == 1; });
  wake_->Send();
  WaitFor([&] { return loads_ == 4; });
  // A failed load after the reset backs off from 1 s again, and its text,
  // forgotten by the reset, is reported anew. The server runs on.
  ::unlink(path_.c_str());
  wake_->Send();
  WaitFor([&] { return delays_.size() == 4; });
  EXPECT_EQ((std::vector<nanoseconds>{0s, 1s, 2s, 1s}), Delays());
  auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(reports[0], reports[1]);
  std::lock_guard lock(mu_);
  EXPECT_EQ(1u, runs_.size());
  EXPECT_FALSE(runs_[0]->cancelled);
}

TEST_F(HostTest, RepeatedLoadFailuresAreReportedOnce) {
  Start();
  WaitFor([&] { return delays_.size() == 1; });
  // The zero-delay timer and the two retries each trigger a failing load, which arms 1 s, 2 s and
  // 4 s in turn.
  for (size_t fired = 1; fired <= 3; fired++) {
    FireTimer();
    WaitFor([&] { return delays_.size() == fired + 1; });
  }
  EXPECT_EQ((std::vector<nanoseconds>{0s, 1s, 2s, 4s}), Delays());
  // A wake retries at once, the pending retry dropped.
  wake_->Send();
  WaitFor([&] { return delays_.size() == 5; });
  EXPECT_EQ(nanoseconds(8s), Delays()[4]);
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  // rfind with position 0 matches only at the beginning, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(0u, reports[0].rfind(apiconfig::kReadFailed, 0)) << reports[0];

  WriteSettings("127.0.0.1:1111");
  FireTimer();
  WaitFor([&] { return runs_.size() == 1; });
  EXPECT_EQ(1u, Reports().size());
}

// Each step ends run i, checks the delay armed for it and fires that timer to start run i + 1.
// Delay 0 is the initial start, hence the offset of one.
TEST_F(HostTest, ServerExitsBackOffAndLongRunsReset) {
  WriteSettings("127.0.0.1:1111");
  Start();
  WaitFor([&] { return delays_.size() == 1; });
  const base::Error busy =
      base::Error::New("listen tcp 127.0.0.1:1111: bind: address already in use");
  struct Step {
    nanoseconds ran;
    base::Error exit;
    nanoseconds retry;
    size_t reports;
  } steps[] = {
      {5s, busy, 1s, 1},   // reported, first delay
      {5s, busy, 2s, 1},   // same text: not again; the delay doubles
      {40s, busy, 1s, 2},  // a long run resets delay and memory
      {1s, {}, 2s, 3},     // ended without an error
  };
  FireTimer();
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    WaitFor([&] { return runs_.size() == i + 1; });
    Advance(steps[i].ran);
    ExitServer(i, steps[i].exit);
    WaitFor([&] { return delays_.size() == i + 2; });
    EXPECT_EQ(steps[i].retry, Delays()[i + 1]);
    // The report is made before the retry is armed, so the count is settled once the delay has
    // appeared.
    EXPECT_EQ(steps[i].reports, Reports().size());
    FireTimer();
  }
  // The last retry also has to bring up a server, one more than there are steps.
  WaitFor([&] { return runs_.size() == std::size(steps) + 1; });
  auto reports = Reports();
  EXPECT_EQ(busy.ToString(), reports[0]);
  EXPECT_EQ(kHostExitedUnexpectedly, reports[2]);
}

TEST_F(HostTest, ClosedWakeChannelLeavesTheTimer) {
  int p[2];
  // With its write end closed, the empty pipe reports a hang-up on the read end and never delivers
  // a wake.
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC | O_NONBLOCK));
  worker::Channel closed{base::UniqueFd(p[0])};
  ::close(p[1]);
  Start(&closed);
  WaitFor([&] { return delays_.size() == 1; });
  FireTimer();
  WaitFor([&] { return delays_.size() == 2; });
  FireTimer();
  WaitFor([&] { return delays_.size() == 3; });
  cancel_();
  // After the join the fixture's fields can be read without the lock, and the destructor finds
  // nothing left to join.
  thread_.join();
  // Every load came from the timer, none from the hung-up channel.
  EXPECT_EQ(2, loads_);
  EXPECT_EQ((std::vector<nanoseconds>{0s, 1s, 2s}), delays_);
}

TEST_F(HostTest, EndStopsTheServerAndReturnsItsResult) {
  WriteSettings("127.0.0.1:1111");
  // Set before Start, as Serve returns it from another thread.
  on_cancel_ = base::Error::New("shutdown: context deadline exceeded");
  Start();
  WaitFor([&] { return delays_.size() == 1; });
  FireTimer();
  WaitFor([&] { return runs_.size() == 1; });
  cancel_();
  thread_.join();
  EXPECT_EQ("shutdown: context deadline exceeded", result_.ToString());
  EXPECT_TRUE(runs_[0]->cancelled);
}

TEST(WaitAPITest, FailsAtOnceWithoutSettings) {
  testutil::TempDir dir;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto r = waitAPI(ctx, dir.Join("config/api.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(0u, r.error().ToString().rfind(apiconfig::kReadFailed, 0)) << r.error().ToString();
  // Shows that the load failure came back directly and did not use up the 30 s.
  EXPECT_FALSE(ctx.Done());
}

TEST(WaitAPITest, UnavailableWhenNothingAnswers) {
  testutil::TempDir dir;
  auto c = apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
  ASSERT_TRUE(c.ok());
  testutil::WriteFile(dir.Join("api.json"), apiconfig::Encode(*c));
  ::chmod(dir.Join("api.json").c_str(), 0600);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = waitAPI(ctx, dir.Join("api.json"));
  ASSERT_FALSE(r.ok());
  const contract::Error* e = r.error().As<contract::Error>();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ("api.unavailable", e->Code);
  EXPECT_EQ("模块管理接口未在限定时间内就绪", e->Message);
  EXPECT_EQ(1, contract::Failure(ctx, r.error()).status);
}

TEST(RunAPIServerTest, HostedServerAnswersUntilTheEnd) {
  if (!testutil::InPrivateNetwork()) return;
  testutil::TempDir dir;
  const std::string path = dir.Join("config/api.json");
  auto config = apiconfig::Initialize(base::Context::Background(), path);
  ASSERT_TRUE(config.ok()) << config.error().ToString();
  auto wake = *worker::Channel::New();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> reports;
  // A non-empty starting value, so the check for success at the end passes only if runAPIHost has
  // returned and replaced it.
  base::Error result = base::Error::New("not returned");
  // `ctx` is copied through an init capture because a structured binding cannot be captured by
  // name before C++20.
  std::thread host([&, ctx = ctx] {
    result = runAPIHost(
        ctx, path, *wake, [&](const base::Error& e) { reports.push_back(e.ToString()); },
        runAPIServer(module::NewOptions(dir.path())));
  });
  auto [wait_ctx, wait_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto info = waitAPI(wait_ctx, path);
  ASSERT_TRUE(info.ok()) << info.error().ToString();
  EXPECT_EQ(32u, info->Find("instance_id")->as_string().size());
  cancel();
  // The host thread writes `result` and `reports` without a lock, so they are read only after the
  // join.
  host.join();
  EXPECT_TRUE(result.ok()) << result.ToString();
  EXPECT_TRUE(reports.empty());
  auto [probe_ctx, probe_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  // The same settings that answered before must no longer reach a server once the host has
  // returned.
  EXPECT_FALSE(Probe(probe_ctx, *config).ok());
}

}  // namespace
}  // namespace httpapi
