// Cancellation and deadlines, in the manner of Go's context package. A Context
// is a cheap, copyable handle; copies share one state. Background never ends.
// A derived context ends when its parent ends, when its cancel function runs,
// or when its deadline passes; its Err() then gives "context canceled" (code
// context.canceled) or "context deadline exceeded" (context.deadline_exceeded).
// Waiting is interruptible: SleepFor, the condition-variable wait, a readable
// descriptor for poll() and Asio, and callbacks that run when the context ends.
// All members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

class Context;

// Ends the context it belongs to with "context canceled" (if it has not ended
// yet) and releases its timer. Safe to call more than once, from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

// A registration made by Context::OnDone. Destroying or resetting it removes
// the callback if it has not run yet; once Stop() returns the callback is not
// running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Stop();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  unsigned long long id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;  // implementation detail of context.cpp

  // The root context: never canceled, no deadline, no values.
  static Context Background();

  // Ok while the context is live; afterwards the error that ended it.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks for `d` or until the context ends, whichever comes first. Returns
  // ok when the time passed, else Err().
  Error SleepFor(Clock::duration d) const;
  // Blocks until the context ends or `until` passes; Err() or ok.
  Error WaitUntil(Clock::time_point until) const;

  // Runs `fn` once when the context ends, on the thread that ends it (or at
  // once on this thread when it has already ended). Background never runs it.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // A descriptor that becomes readable when the context ends; -1 for a context
  // that can never end. Owned by the context; close-on-exec; do not read it.
  int DoneFd() const;

  // Values carried along derived contexts (kept by Detached).
  Context WithValue(std::string key, std::shared_ptr<const void> value) const;
  std::shared_ptr<const void> Value(std::string_view key) const;

 private:
  friend class CancelFunc;
  friend class DoneRegistration;
  friend struct ContextAccess;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // nullptr: Background
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child of `parent` that also ends when `cancel` runs.
WithCancelResult WithCancel(const Context& parent);
// A child that also ends at `deadline` (or earlier, with its parent).
WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// A child that ends `timeout` from now: WithDeadline of DeadlineAfter(timeout).
WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout);
// The point `d` from now, held at the clock's largest (smallest) point when
// the sum would pass it: a time-out of centuries is a deadline that never
// comes, never one that wrapped into the past.
Context::Clock::time_point DeadlineAfter(Context::Clock::duration d);
// Keeps the parent's values but never ends (Go's WithoutCancel).
Context Detached(const Context& parent);

// The errors that end contexts.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace base
