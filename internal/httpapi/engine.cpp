#include "internal/httpapi/engine.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/httpapi/engine_internal.h"
#include "internal/worker/memory.h"

namespace httpapi::internal {
namespace {

// Engine threads leave these signals to the thread that owns the process's
// signal handling; a write to a gone client must not raise SIGPIPE. Held
// while a thread is started, which takes its mask from its starter.
struct EngineSignals {
  sigset_t old{};
  EngineSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGPIPE}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~EngineSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// The event loop's threads: one per core, and no more than this. The loop
// only moves bytes and decides admissions; two threads keep one busy
// client's TLS from delaying everyone else's, and the worker's idle
// threads few.
constexpr unsigned kMaxLoopThreads = 2;

}  // namespace

HangupWatcher::HangupWatcher(const Strand& strand)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), desc_(strand) {
  ErrorCode ec;
  if (epoll_ >= 0) desc_.assign(epoll_, ec);
}

HangupWatcher::~HangupWatcher() {
  ErrorCode ignored;
  desc_.close(ignored);  // and the watch set with it
}

void HangupWatcher::Start() { Await(); }

void HangupWatcher::Stop() {
  ErrorCode ignored;
  desc_.close(ignored);
}

void HangupWatcher::Await() {
  desc_.async_wait(asio::posix::stream_descriptor::wait_read, [this](ErrorCode ec) {
    if (!desc_.is_open()) return;
    if (ec != asio::error::operation_aborted && ec) return;
    Collect();
    Await();
  });
  // The loop reports readiness by its edges: a hang-up collected just
  // before this wait was placed would otherwise wait for the next one.
  pollfd p{epoll_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    ErrorCode ignored;
    desc_.cancel(ignored);
  }
}

uint64_t HangupWatcher::Watch(int fd) {
  std::lock_guard lock(mu_);
  uint64_t key = (++generation_ << 32) | static_cast<uint32_t>(fd);
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_[fd] = Watched{key, std::nullopt, false};
  return key;
}

void HangupWatcher::Arm(uint64_t key, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
  if (it == watched_.end() || it->second.key != key) return;
  if (it->second.hung) {
    cancel();
    return;
  }
  it->second.cancel = std::move(cancel);
}

void HangupWatcher::Disarm(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
  if (it != watched_.end() && it->second.key == key) it->second.cancel.reset();
}

void HangupWatcher::Forget(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
  if (it != watched_.end() && it->second.key == key) watched_.erase(it);
}

void HangupWatcher::Unwatch(uint64_t key) {
  int fd = static_cast<int>(static_cast<uint32_t>(key));
  std::lock_guard lock(mu_);
  auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.key != key) return;
  // A hung socket has left the set already.
  if (!it->second.hung) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(it);
}

void HangupWatcher::Collect() {
  epoll_event events[64];
  int n = ::epoll_wait(epoll_, events, 64, 0);
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; i++) {
    uint64_t key = events[i].data.u64;
    int fd = static_cast<int>(static_cast<uint32_t>(key));
    auto it = watched_.find(fd);
    // An event of an earlier registration of a reused number: that
    // socket is closed, and left the set with its last descriptor.
    if (it == watched_.end() || it->second.key != key || it->second.hung) continue;
    it->second.hung = true;
    if (it->second.cancel) (*it->second.cancel)();
    it->second.cancel.reset();
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return running_.empty(); });
  lock.unlock();
  Reap();
}

void HandlerPool::Submit(Kind kind, std::shared_ptr<Connection> c) {
  std::unique_lock lock(mu_);
  if (Busy(kind) >= Bound(kind)) {
    Waiting(kind).push_back(Task{kind, std::move(c)});
    return;
  }
  Busy(kind)++;
  ready_.push_back(Task{kind, std::move(c)});
  if (idle_ > static_cast<int>(ready_.size()) - 1) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  // Every thread is joined, never detached: the crypto library frees a
  // thread's own state only as the thread ends, so a thread still ending
  // when the engine is gone could outlive the process's own clean-up. The
  // thread is made under the lock, so its handle is in place before the
  // thread can hand it over.
  EngineSignals blocked;
  auto self = running_.emplace(running_.end());
  *self = std::thread([this, self] { RunThread(self); });
}

void HandlerPool::Release(Kind kind) {
  std::lock_guard lock(mu_);
  Busy(kind)--;
  if (!Waiting(kind).empty()) {
    Busy(kind)++;
    ready_.push_back(std::move(Waiting(kind).front()));
    Waiting(kind).pop_front();
    cv_.notify_one();
  }
}

void HandlerPool::RunThread(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (closing_) break;
      idle_++;
      bool woken = cv_.wait_for(lock, kIdleTime, [&] { return !ready_.empty() || closing_; });
      idle_--;
      if (!woken) break;
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task.conn->RunHandler();
    task.conn.reset();
    lock.lock();
  }
  finished_.push_back(std::move(*self));
  running_.erase(self);
  cv_.notify_all();
  if (!closing_ && reap_) reap_();
}

void HandlerPool::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

EngineImpl::EngineImpl(int fd, EngineLimits limits, int port)
    : listen_fd_(fd),
      limits_(limits),
      port_(port),
      io_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoopThreads))),
      accept_strand_(asio::make_strand(io_)),
      deadlines_(std::make_unique<Deadlines>(io_)) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    v6_ = bound.ss_family == AF_INET6;
    bool any = bound.ss_family == AF_INET
                   ? reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr == htonl(INADDR_ANY)
                   : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr);
    if (!any) local_ = bound;
  }
}

EngineImpl::~EngineImpl() {
  Close();
  StopAccepting();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tasks_ == 0 && (!started_ || accept_ended_); });
  }
  // Every connection has ended. The loop runs what is still queued for
  // them (a close posted as they ended) and then ends by itself; the
  // handler threads are idle or ending.
  if (started_) {
    asio::post(accept_strand_, [this] {
      deadlines_->Stop();
      hangups_->Stop();
    });
  }
  work_.reset();
  for (std::thread& t : loop_threads_) t.join();
  pool_.reset();
  hangups_.reset();
  acceptor_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void EngineImpl::Start(apiconfig::TLSContext tls, Handler handler,
                       std::function<void(base::Error)> on_end) {
  tls_holder_ = std::move(tls);
  handler_ = std::move(handler);
  on_end_ = std::move(on_end);
  hangups_ = std::make_unique<HangupWatcher>(accept_strand_);
  pool_ = std::make_unique<HandlerPool>([this] {
    asio::post(accept_strand_, [this] {
      pool_->Reap();
      NoteWork(1);
    });
  });
  ErrorCode ec;
  acceptor_.emplace(accept_strand_);
  acceptor_->assign(v6_ ? tcp::v6() : tcp::v4(), listen_fd_, ec);
  if (!ec) listen_fd_ = -1;  // the acceptor's now
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  work_.emplace(io_.get_executor());
  deadlines_->Start();
  hangups_->Start();
  asio::co_spawn(accept_strand_, AcceptLoop(), asio::detached);
  EngineSignals blocked;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoopThreads);
  for (unsigned i = 0; i < threads; i++) loop_threads_.emplace_back([this] { RunLoop(); });
}

void EngineImpl::RunLoop() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A task's failure ends that task only.
    }
  }
}

base::Error EngineImpl::Shutdown(Clock::time_point deadline) {
  StopAccepting();
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  for (Connection* c : all_) {
    if (c->idle) c->PostClose();
  }
  if (!cv_.wait_until(lock, deadline, [&] { return tasks_ == 0; }))
    return base::DeadlineExceededError();
  return {};
}

void EngineImpl::Close() {
  StopAccepting();
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  for (Connection* c : all_) c->PostClose();
}

void EngineImpl::StopAccepting() {
  {
    std::unique_lock lock(mu_);
    if (accept_stopped_) return;
    accept_stopped_ = true;
    if (!started_) return;
  }
  asio::post(accept_strand_, [this] {
    ErrorCode ignored;
    if (acceptor_) acceptor_->close(ignored);
    accept_parking_.Unpark();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return accept_ended_; });
}

std::chrono::nanoseconds EngineImpl::PhaseLimit(std::chrono::nanoseconds usual,
                                                std::chrono::nanoseconds pressed) {
  std::lock_guard lock(mu_);
  return PressedLocked() ? std::min(usual, pressed) : usual;
}

bool EngineImpl::Advance(Connection* c, Connection::Phase phase) {
  std::lock_guard lock(mu_);
  if (c->evicted) return false;
  c->phase = phase;
  return true;
}

bool EngineImpl::BeginRequest(Connection* c) {
  std::lock_guard lock(mu_);
  c->idle = false;
  return true;
}

bool EngineImpl::EndRequest(Connection* c) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  c->idle = true;
  return true;
}

void EngineImpl::NoteWork(int amount) {
  int before = work_since_trim_.load(std::memory_order_relaxed);
  while (before < kWorkBeforeTrim &&
         !work_since_trim_.compare_exchange_weak(before, std::min(before + amount, kWorkBeforeTrim),
                                                 std::memory_order_relaxed)) {
  }
  last_work_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (before + amount < kWorkBeforeTrim) return;
  std::lock_guard lock(mu_);
  if (!trim_armed_ && !accept_stopped_) TrimLaterLocked();
}

void EngineImpl::TrimLaterLocked() {
  // One deadline, armed only after enough work and due once the engine has
  // been quiet: an idle engine never wakes.
  trim_armed_ = true;
  Clock::time_point due =
      Clock::time_point(Clock::duration(last_work_.load(std::memory_order_relaxed))) +
      kQuietBeforeTrim;
  deadlines_->Add(due, [this] {
    std::unique_lock lock(mu_);
    trim_armed_ = false;
    if (accept_stopped_) return;
    Clock::time_point quiet_from =
        Clock::time_point(Clock::duration(last_work_.load(std::memory_order_relaxed))) +
        kQuietBeforeTrim;
    if (Clock::now() < quiet_from) {
      TrimLaterLocked();
      return;
    }
    lock.unlock();
    work_since_trim_.store(0, std::memory_order_relaxed);
    worker::ReturnFreedMemory();
  });
}

asio::awaitable<void> Park(Parking& parking) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Parking::Start{&parking},
                                                                        asio::use_awaitable);
}

Deadlines::Deadlines(asio::io_context& io)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), desc_(io) {
  ErrorCode ec;
  if (fd_ >= 0) desc_.assign(fd_, ec);
}

Deadlines::~Deadlines() {
  ErrorCode ignored;
  desc_.close(ignored);
}

void Deadlines::Start() { Watch(); }

void Deadlines::Stop() {
  ErrorCode ignored;
  desc_.close(ignored);
}

void Deadlines::Watch() {
  // A read rather than a wait for readiness: the loop reports readiness
  // by its edges, and a read that finds the descriptor ready completes at
  // once.
  desc_.async_read_some(asio::buffer(&expirations_, sizeof expirations_),
                        [this](ErrorCode ec, size_t) {
                          if (ec == asio::error::operation_aborted || !desc_.is_open()) return;
                          Expire();
                          Watch();
                        });
}

uint64_t Deadlines::Add(Clock::time_point at, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  uint64_t key = ++next_key_;
  due_.emplace(Due{at, key}, std::move(fire));
  at_.emplace(key, at);
  if (at < armed_for_) ArmLocked();
  return key;
}

void Deadlines::Cancel(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = at_.find(key);
  if (it == at_.end()) return;
  due_.erase(Due{it->second, key});
  at_.erase(it);
  // A later deadline only moves the timer when it fires; with none left it
  // is disarmed at once.
  if (due_.empty()) ArmLocked();
}

void Deadlines::ArmLocked() {
  itimerspec spec{};
  if (due_.empty()) {
    armed_for_ = Clock::time_point::max();
  } else {
    armed_for_ = due_.begin()->first.at;
    auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(armed_for_.time_since_epoch());
    // Zero would disarm: a deadline at the clock's epoch is long past.
    if (since_epoch.count() <= 0) since_epoch = std::chrono::nanoseconds(1);
    spec.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
  }
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Deadlines::Expire() {
  std::vector<std::function<void()>> fired;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first.at <= now) {
      auto it = due_.begin();
      at_.erase(it->first.key);
      fired.push_back(std::move(it->second));
      due_.erase(it);
    }
    ArmLocked();
  }
  for (auto& f : fired) f();
}

}  // namespace httpapi::internal
