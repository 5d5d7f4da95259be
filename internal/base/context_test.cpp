#include "internal/base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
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

}  // namespace
}  // namespace base
