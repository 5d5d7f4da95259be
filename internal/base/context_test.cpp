#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of live heap bytes (its runtime is linked in).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(-1, bg.DoneFd());
  EXPECT_TRUE(bg.SleepFor(1ms).ok());
}

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int> calls{0};
  DoneRegistration reg = child.OnDone([&] { calls++; });
  EXPECT_TRUE(child.Err().ok());
  cancel();
  cancel();
  EXPECT_EQ("context canceled", parent.Err().ToString());
  EXPECT_TRUE(child.Err().Is(CanceledError()));
  EXPECT_TRUE(child.Err().Is(kCodeCanceled));
  EXPECT_EQ(1, calls.load());
  // Derived from an ended parent: ended at once.
  auto [late, late_cancel] = WithCancel(child);
  EXPECT_FALSE(late.Err().ok());
  child_cancel();
  late_cancel();
}

TEST(ContextTest, DeadlineEndsWaitersAndDescriptor) {
  // Timed from before the context exists, so a pause of the test between
  // the two cannot make the wait look short.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 5000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 45ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ("context deadline exceeded", ctx.Err().ToString());
  EXPECT_TRUE(ctx.Err().Is(kCodeDeadlineExceeded));
  EXPECT_FALSE(ctx.SleepFor(1h).ok());
  cancel();
  // Cancel after the deadline keeps the deadline error.
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceededError()));
}

// A child forked after the timer thread started has no timer thread of its
// own until its next deadline: that deadline must still reach the descriptor
// pollers, and the pending one copied from the parent must fire too.
TEST(ContextTest, DeadlinesInAForkedChild) {
  auto [started, cancel_started] = WithTimeout(Context::Background(), 1h);
  auto [copied, cancel_copied] = WithTimeout(Context::Background(), 200ms);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [own, cancel_own] = WithTimeout(Context::Background(), 50ms);
    struct pollfd p[2] = {{own.DoneFd(), POLLIN, 0}, {copied.DoneFd(), POLLIN, 0}};
    const bool own_ended = ::poll(&p[0], 1, 5000) == 1;
    const bool copied_ended = ::poll(&p[1], 1, 5000) == 1;
    ::_exit(own_ended && copied_ended ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a deadline never reached the child's poller";
  cancel_started();
  cancel_copied();
}

// Time-outs whose deadline lies past the clock's range: a valid command-line
// time-out of 9223372000 s is one.
TEST(ContextTest, DeadlinesPastTheClockSaturate) {
  using Clock = Context::Clock;
  for (Clock::duration far : {Clock::duration(9223372000s), Clock::duration::max()}) {
    SCOPED_TRACE(far.count());
    auto [ctx, cancel] = WithTimeout(Context::Background(), far);
    EXPECT_EQ(Clock::time_point::max(), ctx.Deadline());
    EXPECT_TRUE(ctx.Err().ok());
    cancel();
    EXPECT_TRUE(ctx.SleepFor(far).Is(kCodeCanceled));
  }
  auto [past, cancel] = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_TRUE(past.Err().Is(kCodeDeadlineExceeded));
  EXPECT_TRUE(Context::Background().SleepFor(Clock::duration::min()).ok());
  cancel();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(parent.Deadline(), child.Deadline());
  c1();
  c2();
}

TEST(ContextTest, SleepIsInterruptedByCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error e = ctx.SleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(e.Is(kCodeCanceled));
  t.join();
}

TEST(ContextTest, StoppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    DoneRegistration reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DetachedKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context with = ctx.WithValue("k", std::make_shared<int>(7));
  cancel();
  EXPECT_FALSE(with.Err().ok());
  Context d = Detached(with);
  EXPECT_TRUE(d.Err().ok());
  ASSERT_NE(nullptr, d.Value("k"));
  EXPECT_EQ(7, *static_cast<const int*>(d.Value("k").get()));
  EXPECT_EQ(nullptr, d.Value("other"));
}

TEST(ContextTest, StopReachesCallbacksNotYetRun) {
  // Callbacks run one after another on the canceling thread; a registration
  // stopped by an earlier callback must not run afterwards, and a callback
  // may stop its own registration without waiting for itself.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ran;
  DoneRegistration first, second, third;
  first = ctx.OnDone([&] {
    ran.push_back("first");
    second.Stop();
    first.Stop();
  });
  second = ctx.OnDone([&] { ran.push_back("second"); });
  third = ctx.OnDone([&] { ran.push_back("third"); });
  cancel();
  EXPECT_EQ((std::vector<std::string>{"first", "third"}), ran);
}

TEST(ContextTest, StoppingDropsTheCallbackOutsideTheLock) {
  // The dropped callback holds the last reference to a child of the very
  // context it was registered on; releasing it must not deadlock.
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration reg;
  {
    auto [child, child_cancel] = WithTimeout(ctx, std::chrono::hours(1));
    reg = ctx.OnDone([child = child, child_cancel = child_cancel] { child_cancel(); });
  }
  reg.Stop();
  cancel();
  EXPECT_FALSE(ctx.Err().ok());
}

TEST(ContextTest, ConcurrentEndsStopsAndChildren) {
  // Many threads derive, stop and cancel while deadlines fire and the parent
  // ends; a callback never runs after its Stop() returned, and every context
  // derived from the parent ends with it.
  auto [parent, parent_cancel] = WithCancel(Context::Background());
  std::atomic<int> late_runs{0};
  std::vector<std::thread> threads;
  std::vector<Context> survivors[4];
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        auto [ctx, cancel] = (i % 3 == 0) ? WithTimeout(parent, std::chrono::microseconds(i % 50))
                                          : WithCancel(parent);
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        DoneRegistration reg = ctx.OnDone([stopped, &late_runs] {
          if (stopped->load()) late_runs++;
        });
        if (i % 2 == 0) {
          reg.Stop();
          stopped->store(true);
        }
        if (i % 5 == 0) cancel();
        if (i % 7 == 0) survivors[t].push_back(ctx.WithValue("k", nullptr));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  parent_cancel();
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, late_runs.load());
  for (const auto& list : survivors)
    for (const Context& c : list) EXPECT_FALSE(c.Err().ok());
}

TEST(ContextTest, EndedChildrenAndTimersAreReleased) {
#if defined(__SANITIZE_ADDRESS__)
  // A long-lived parent (the worker's lifetime) gives out many short-lived
  // children; neither the parent nor the deadline timer may keep them.
  auto [parent, parent_cancel] = WithCancel(Context::Background());
  struct Case {
    const char* name;
    bool from_parent;
    bool with_deadline;
    bool cancel;  // else dropped without calling cancel
  } cases[] = {
      {"canceled children", true, false, true},       {"dropped children", true, false, false},
      {"dropped value children", true, false, false}, {"canceled time-outs", false, true, true},
      {"dropped time-outs", false, true, false},
  };
  constexpr int kRounds = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool values = std::string_view(c.name) == "dropped value children";
    Context base = c.from_parent ? parent : Context::Background();
    size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < kRounds; i++) {
      if (values) {
        Context v = base.WithValue("k", nullptr);
        continue;
      }
      auto [ctx, cancel] =
          c.with_deadline ? WithTimeout(base, std::chrono::hours(1)) : WithCancel(base);
      if (c.cancel) cancel();
    }
    size_t after = __sanitizer_get_current_allocated_bytes();
    // Each kept child would cost a few hundred bytes.
    EXPECT_LT(after, before + kRounds * 16) << (after - before) / kRounds << " bytes each";
  }
  parent_cancel();
#else
  GTEST_SKIP() << "needs the address sanitizer's allocation counter";
#endif
}

}  // namespace
}  // namespace base
