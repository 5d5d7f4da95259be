#include "internal/base/context.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace base {

namespace {

// Sentinels: Is() by identity works across the whole process. Never
// destroyed: the detached deadline thread may still end a context with one
// while the process runs its exit handlers.
const Error& CanceledSentinel() {
  static const Error& e = *new Error(Error::New(std::string(kCodeCanceled), "context canceled"));
  return e;
}
const Error& DeadlineSentinel() {
  static const Error& e =
      *new Error(Error::New(std::string(kCodeDeadlineExceeded), "context deadline exceeded"));
  return e;
}

}  // namespace

Error CanceledError() { return CanceledSentinel(); }
Error DeadlineExceededError() { return DeadlineSentinel(); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  bool cancelable = false;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long long, std::function<void()>> callbacks;
  unsigned long long next_id = 1;
  // Callback currently running (so Stop() can wait for it).
  unsigned long long running_id = 0;
  std::thread::id running_thread;
  std::vector<std::weak_ptr<State>> children;
  int efd = -1;
  std::shared_ptr<State> parent;  // for values, and to keep the chain alive
  std::string key;
  std::shared_ptr<const void> value;
  unsigned long long timer_id = 0;  // our entry in the deadline timer; 0: none

  ~State();
};

struct ContextAccess {
  static void Cancel(const std::shared_ptr<Context::State>& s, const Error& err);
};

namespace {

// One process-wide timer thread ends contexts whose deadline passes, so that
// waiters and callbacks see the deadline without anybody polling. A context
// that ends or goes away first takes its entry out, so that a long-lived
// process making many contexts with long time-outs does not pile them up.
// A forked child gets no copy of the thread: it starts its own with its next
// deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *t;
  }
  DeadlineTimer() {
    // Holding the lock across fork keeps the child's copy of the queue whole
    // and its lock open. A thread still starting up may hold locks of the
    // runtime (the sanitizers allocate then) that the child would get
    // copied while held, so a fork waits until the thread runs.
    ::pthread_atfork(
        [] {
          DeadlineTimer& t = Get();
          std::unique_lock<std::mutex> l(t.mu_);
          t.up_.wait(l, [&t] { return !t.started_ || t.running_; });
          l.release();
        },
        [] { Get().mu_.unlock(); },
        [] {
          DeadlineTimer& t = Get();
          t.mu_.unlock();
          // The copies may record waiters that only the parent has.
          new (&t.cv_) std::condition_variable();
          new (&t.up_) std::condition_variable();
          t.started_ = false;
          t.running_ = false;
          t.sleeping_until_ = Context::Clock::time_point::max();
        });
  }
  // Returns the entry's id for Remove.
  unsigned long long Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    unsigned long long id = next_id_++;
    when_by_id_.emplace(id, when);
    q_.emplace(Key{when, id}, std::move(s));
    // The thread sleeps until the earliest entry it saw; only a deadline
    // before that moves its wake-up. An entry taken out leaves the sleep as
    // it was, so a later deadline (a request's usual time-out after the
    // previous request's was removed) costs no wake: the thread looks again
    // when its old time comes, which is never after any entry queued since.
    if (when < sleeping_until_) {
      sleeping_until_ = when;
      cv_.notify_one();
    }
    return id;
  }
  void Remove(unsigned long long id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = when_by_id_.find(id);
    if (it == when_by_id_.end()) return;
    q_.erase(Key{it->second, id});
    when_by_id_.erase(it);
  }

 private:
  using Key = std::pair<Context::Clock::time_point, unsigned long long>;
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    running_ = true;
    up_.notify_all();
    for (;;) {
      if (q_.empty()) {
        sleeping_until_ = Context::Clock::time_point::max();
        cv_.wait(l);
        continue;
      }
      auto first = q_.begin();
      auto when = first->first.first;
      if (Context::Clock::now() < when) {
        sleeping_until_ = when;
        cv_.wait_until(l, when);
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(first->second);
      when_by_id_.erase(first->first.second);
      q_.erase(first);
      l.unlock();
      // Ending the context may run callbacks and release the last reference
      // to it; neither may happen under our lock.
      if (auto s = w.lock()) ContextAccess::Cancel(s, DeadlineSentinel());
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable up_;  // running_ became true
  bool started_ = false;
  bool running_ = false;
  // When the thread wakes next on its own (max(): not before it is told).
  Context::Clock::time_point sleeping_until_ = Context::Clock::time_point::max();
  unsigned long long next_id_ = 1;
  std::map<Key, std::weak_ptr<Context::State>> q_;
  std::map<unsigned long long, Context::Clock::time_point> when_by_id_;
};

// Drops `child` (and any child already gone) from `parent`'s list. Compares
// ownership, not pointers obtained by lock(): a shared_ptr made here could end
// up the last one and destroy a context under the parent's lock.
void Unlink(Context::State& parent, const std::weak_ptr<Context::State>* child) {
  std::lock_guard<std::mutex> l(parent.mu);
  std::erase_if(parent.children, [&](const std::weak_ptr<Context::State>& w) {
    return w.expired() || (child != nullptr && !w.owner_before(*child) && !child->owner_before(w));
  });
}

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
  if (parent && parent->cancelable) Unlink(*parent, nullptr);
  if (efd >= 0) ::close(efd);
}

void ContextAccess::Cancel(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  unsigned long long timer_id;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->err.ok()) return;
    s->err = err;
    children.swap(s->children);
    timer_id = s->timer_id;
    s->timer_id = 0;
    if (s->efd >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(s->efd, &one, sizeof one);
      (void)r;
    }
    s->cv.notify_all();
  }
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
  if (s->parent && s->parent->cancelable) {
    std::weak_ptr<Context::State> self = s;
    Unlink(*s->parent, &self);
  }
  // One callback at a time, each taken out under the lock, so that a
  // registration stopped meanwhile (even by an earlier callback) never runs.
  std::unique_lock<std::mutex> l(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    s->running_id = it->first;
    s->running_thread = std::this_thread::get_id();
    s->callbacks.erase(it);
    l.unlock();
    fn();
    fn = nullptr;  // what it holds may be the last reference to a context
    l.lock();
    s->running_id = 0;
    s->cv.notify_all();
  }
  l.unlock();
  for (auto& w : children)
    if (auto c = w.lock()) Cancel(c, err);
}

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_ || !state_->cancelable) return Error();
  std::optional<Clock::time_point> dl;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->err.ok()) return state_->err;
    dl = state_->deadline;
  }
  // The timer thread may lag a little; the clock is the judge.
  if (dl && Clock::now() >= *dl) {
    std::shared_ptr<State> s = state_;  // a callback might drop this handle
    ContextAccess::Cancel(s, DeadlineSentinel());
    std::lock_guard<std::mutex> l(s->mu);
    return s->err;
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->deadline;
}

Error Context::WaitUntil(Clock::time_point until) const {
  if (!state_ || !state_->cancelable) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock<std::mutex> l(state_->mu);
  for (;;) {
    if (!state_->err.ok()) return state_->err;
    auto now = Clock::now();
    if (state_->deadline && now >= *state_->deadline) {
      l.unlock();
      return Err();
    }
    if (now >= until) return Error();
    auto stop = until;
    if (state_->deadline && *state_->deadline < stop) stop = *state_->deadline;
    state_->cv.wait_until(l, stop);
  }
}

Error Context::SleepFor(Clock::duration d) const { return WaitUntil(DeadlineAfter(d)); }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_ || !state_->cancelable) return reg;
  (void)Err();  // an expired deadline ends the context now
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->err.ok()) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = state_;
      return reg;
    }
  }
  fn();
  return reg;
}

int Context::DoneFd() const {
  if (!state_ || !state_->cancelable) return -1;
  (void)Err();
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->efd < 0) {
    state_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->efd >= 0 && !state_->err.ok()) {
      uint64_t one = 1;
      ssize_t r = ::write(state_->efd, &one, sizeof one);
      (void)r;
    }
  }
  return state_->efd;
}

Context Context::WithValue(std::string key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->key = std::move(key);
  s->value = std::move(value);
  if (state_ && state_->cancelable) {
    // Shares the parent's cancellation by deriving from it.
    s->cancelable = true;
    s->deadline = state_->deadline;
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->err.ok()) {
      s->err = state_->err;
    } else {
      state_->children.push_back(s);
    }
  }
  return Context(std::move(s));
}

std::shared_ptr<const void> Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->value && s->key == key) return s->value;
  return nullptr;
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
DoneRegistration::~DoneRegistration() { Stop(); }

void DoneRegistration::Stop() {
  if (!state_) return;
  auto* s = static_cast<Context::State*>(state_.get());
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock<std::mutex> l(s->mu);
  if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
    dropped = std::move(it->second);
    s->callbacks.erase(it);
  }
  // Wait for a running callback unless it is this very thread (a callback
  // that stops its own registration).
  while (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) s->cv.wait(l);
  l.unlock();
  dropped = nullptr;
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (!state_) return;
  ContextAccess::Cancel(std::static_pointer_cast<Context::State>(state_), CanceledSentinel());
}

struct ContextFactory {
  static WithCancelResult Make(const Context& parent_ctx,
                               std::optional<Context::Clock::time_point> deadline) {
    (void)parent_ctx.Err();  // an expired parent deadline ends the parent first
    const std::shared_ptr<Context::State>& parent = parent_ctx.state_;
    auto s = std::make_shared<Context::State>();
    s->cancelable = true;
    s->parent = parent;
    // A parent's deadline is fixed before the parent is handed out.
    if (parent && parent->cancelable && parent->deadline &&
        (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    s->deadline = deadline;
    if (deadline) {
      // The timer may fire at once; it then finds the context ended and its
      // own entry already gone, so the id stored here removes nothing.
      unsigned long long id = DeadlineTimer::Get().Add(*deadline, s);
      std::lock_guard<std::mutex> l(s->mu);
      s->timer_id = id;
    }
    Error parent_err;
    if (parent && parent->cancelable) {
      std::lock_guard<std::mutex> l(parent->mu);
      if (!parent->err.ok()) {
        parent_err = parent->err;
      } else {
        parent->children.push_back(s);
      }
    }
    if (!parent_err.ok()) ContextAccess::Cancel(s, parent_err);
    return WithCancelResult{Context(s), CancelFunc(s)};
  }

  static Context Detach(const Context& parent) {
    std::vector<const Context::State*> chain;
    for (const Context::State* s = parent.state_.get(); s; s = s->parent.get())
      if (s->value) chain.push_back(s);
    std::shared_ptr<Context::State> top;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto n = std::make_shared<Context::State>();
      n->parent = top;
      n->key = (*it)->key;
      n->value = (*it)->value;
      top = std::move(n);
    }
    return Context(std::move(top));
  }
};

WithCancelResult WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextFactory::Make(parent, DeadlineAfter(timeout));
}

Context::Clock::time_point DeadlineAfter(Context::Clock::duration d) {
  using Clock = Context::Clock;
  const Clock::time_point now = Clock::now();
  if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) {
    return Clock::time_point::max();
  }
  if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) {
    return Clock::time_point::min();
  }
  return now + d;
}

Context Detached(const Context& parent) { return ContextFactory::Detach(parent); }

}  // namespace base
