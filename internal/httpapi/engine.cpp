#include "internal/httpapi/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "internal/base/text.h"
#include "internal/httpapi/engine_internal.h"
#include "internal/worker/memory.h"

namespace httpapi::internal {
namespace {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<SockAddr> ResolveListen(const std::string& listen) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  auto p = base::ParseUint(port, 10, 16);
  if (!p.ok()) return std::nullopt;
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(*p));
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(*p));
    a.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return a;
}

// Server threads leave these signals to the thread that owns the process's
// signal handling; a write to a gone client must not raise SIGPIPE.
struct BlockedSignals {
  sigset_t old{};
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGPIPE}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

HangupWatcher::HangupWatcher() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  BlockedSignals blocked;
  thread_ = std::thread([this] { Run(); });
}

HangupWatcher::~HangupWatcher() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(epoll_);
  ::close(wake_);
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

void HangupWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; i++) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) return;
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
}

EngineImpl::EngineImpl(int fd, EngineLimits limits, int port)
    : listen_fd_(fd), limits_(limits), port_(port) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reap_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    bool any = bound.ss_family == AF_INET
                   ? reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr == htonl(INADDR_ANY)
                   : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr);
    if (!any) local_ = bound;
  }
}

EngineImpl::~EngineImpl() {
  Close();
  StopAccepting();
  std::unique_lock lock(mu_);
  closing_ = true;
  for (Slot* slot : parked_) ::sem_post(&slot->ready);
  parked_.clear();
  cv_.wait(lock, [&] { return running_.empty(); });
  lock.unlock();
  Reap();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (reap_fd_ >= 0) ::close(reap_fd_);
}

void EngineImpl::Start(apiconfig::TLSContext tls, Handler handler,
                       std::function<void(base::Error)> on_end) {
  tls_holder_ = std::move(tls);
  handler_ = std::move(handler);
  on_end_ = std::move(on_end);
  hangups_ = std::make_unique<HangupWatcher>();
  BlockedSignals blocked;
  accept_ = std::thread([this] { AcceptLoop(); });
}

base::Error EngineImpl::Shutdown(Clock::time_point deadline) {
  StopAccepting();
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  for (Connection* c : conns_) {
    if (c->idle) c->PostClose();
  }
  if (!cv_.wait_until(lock, deadline, [&] { return conns_.empty(); }))
    return base::DeadlineExceededError();
  return {};
}

void EngineImpl::Close() {
  StopAccepting();
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  for (Connection* c : conns_) c->PostClose();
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

bool EngineImpl::Remove(Connection* c) {
  std::lock_guard lock(mu_);
  if (c->evicted) {
    evicted_--;
  } else {
    HoldPlaceLocked(c->owner, -1);
  }
  conns_.erase(c);
  cv_.notify_all();
  return true;
}

void EngineImpl::StopAccepting() {
  {
    std::lock_guard lock(mu_);
    if (accept_stopped_) return;
    accept_stopped_ = true;
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (accept_.joinable()) accept_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void EngineImpl::AcceptLoop() {
  base::Error outcome = base::Error::New(std::string(kServerClosed));
  auto backoff = std::chrono::milliseconds(5);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {listen_fd_, wake_fd_, reap_fd_}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  epoll_event events[64];
  bool stop = false;
  while (!stop) {
    int timeout_ms = -1;
    if (work_since_trim_ >= kWorkBeforeTrim) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(last_work_ + kQuietBeforeTrim -
                                                               Clock::now());
      timeout_ms = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    if (!lobby_.empty()) {
      Clock::time_point first = Clock::time_point::max();
      bool seating = false;
      for (const auto& [fd, w] : lobby_) {
        first = std::min(first, w.deadline);
        seating = seating || w.spoke;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      int lobby_ms =
          static_cast<int>(std::clamp<long long>(left, 0, seating ? kSeatRetryMs : 60000));
      timeout_ms = timeout_ms < 0 ? lobby_ms : std::min(timeout_ms, lobby_ms);
    }
    int n = ::epoll_wait(ep, events, 64, timeout_ms);
    if (n < 0 && errno != EINTR) {
      outcome = base::SyscallError("epoll_wait", errno).Wrap("serve");
      break;
    }
    ExpireLobby();
    SeatWaiting();
    TrimIfQuiet();
    // The lobby's news first: sockets that spoke move on and those that
    // hung up leave, before a burst of arrivals makes room by closing the
    // oldest of the lobby, which could otherwise be a client whose first
    // bytes are waiting right here.
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      auto it = lobby_.find(fd);
      if (fd == wake_fd_ || fd == listen_fd_ || fd == reap_fd_ || it == lobby_.end()) continue;
      char first;
      ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
      if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      MoveOn(ep, fd, it->second.deadline, peeked == 1);  // or it ended without a word
    }
    for (int i = 0; i < n && !stop; i++) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        stop = true;
      } else if (fd == reap_fd_) {
        uint64_t count;
        (void)!::read(reap_fd_, &count, sizeof count);
        Reap();
        // An ended thread hands its cached memory back to the allocator.
        work_since_trim_ += static_cast<int>(std::min<uint64_t>(count, kWorkBeforeTrim));
        last_work_ = Clock::now();
      } else if (fd == listen_fd_) {
        base::Error e = AcceptReady(ep, backoff);
        if (!e.ok()) {
          outcome = e;
          stop = true;
        }
      }
    }
  }
  while (!lobby_.empty()) {
    int fd = lobby_.begin()->first;
    LeaveLobby(fd);
    ::close(fd);
  }
  ::close(ep);
  if (on_end_) on_end_(outcome);
}

base::Error EngineImpl::AcceptReady(int ep, std::chrono::milliseconds& backoff) {
  for (int round = 0; round < 64; round++) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Temporary exhaustion: wait a little longer each time, as the
        // standard servers do, instead of giving up serving.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        return {};
      }
      return base::SyscallError("accept", errno).Wrap("serve");
    }
    backoff = std::chrono::milliseconds(5);
    work_since_trim_ = std::min(work_since_trim_ + 1, kWorkBeforeTrim);
    last_work_ = Clock::now();
    Arrive(ep, fd, peer);
  }
  return {};
}

Owner EngineImpl::OwnerOf(int fd, const sockaddr_storage& peer) {
  sockaddr_storage local{};
  if (local_) {
    local = *local_;
  } else {
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return kUnknownOwner;
  }
  return owners_.Lookup(local, peer).value_or(kUnknownOwner);
}

int EngineImpl::PickDisplaced(Owner owner) const {
  Owner most = owner;
  int held = 0;
  if (auto it = queued_.find(owner); it != queued_.end()) held = it->second;
  for (const auto& [o, n] : queued_) {
    if (n > held) {
      most = o;
      held = n;
    }
  }
  int pick = -1;
  const Waiting* picked = nullptr;
  for (const auto& [fd, w] : lobby_) {
    if (w.owner != most) continue;
    if (picked == nullptr || w.spoke < picked->spoke ||
        (w.spoke == picked->spoke && w.seq < picked->seq)) {
      pick = fd;
      picked = &w;
    }
  }
  return pick;
}

void EngineImpl::EnterLobby(int fd, uint64_t seq, Clock::time_point deadline, bool spoke,
                            Owner owner) {
  lobby_[fd] = Waiting{seq, deadline, spoke, owner};
  queued_[owner]++;
  std::lock_guard lock(mu_);
  lobby_size_++;
}

void EngineImpl::TrimIfQuiet() {
  if (work_since_trim_ < kWorkBeforeTrim || Clock::now() < last_work_ + kQuietBeforeTrim) return;
  work_since_trim_ = 0;
  worker::ReturnFreedMemory();
}

void EngineImpl::Arrive(int ep, int fd, const sockaddr_storage& peer) {
  const Owner owner = OwnerOf(fd, peer);
  Clock::time_point deadline;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (shutting_down_) {
        lock.unlock();
        ::close(fd);
        return;
      }
      if (lobby_size_ < limits_.max_silent || lobby_.empty()) {
        deadline =
            Clock::now() + (PressedLocked() ? std::min(limits_.handshake, limits_.pressed_handshake)
                                            : limits_.handshake);
        break;
      }
    }
    // A socket that has not spoken yet is not the one to go for being the
    // oldest: a crowd that keeps arriving would make every newcomer that
    // takes a moment before its first byte the oldest in turn.
    int displaced = PickDisplaced(owner);
    if (displaced < 0) {
      ::close(fd);
      return;
    }
    const Waiting w = lobby_.at(displaced);
    if (w.spoke) {
      // The user id's share of the lobby is full of clients that have
      // spoken: rather than turn the first of them away, its place is taken
      // from whoever has kept the server waiting longest, however briefly;
      // but a user id that holds more than its share of the places already
      // makes room among its own sockets by closing one.
      bool over_share;
      {
        std::lock_guard lock(mu_);
        over_share = PlacesLocked(w.owner) > ShareLocked(w.owner);
      }
      if (over_share || !Admit(displaced, w.deadline, w.owner, true)) ::close(displaced);
      LeaveLobby(displaced);
      continue;
    }
    // It may have spoken since its last look: its event can wait behind
    // this burst of arrivals. Such a socket is a client and moves on; only
    // a silent one gives its place.
    char first;
    MoveOn(ep, displaced, w.deadline, ::recv(displaced, &first, 1, MSG_PEEK) == 1);
  }
  char first;
  ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
  if (peeked == 1) {
    if (!Admit(fd, deadline, owner)) EnterLobby(fd, next_seq_++, deadline, true, owner);
    return;
  }
  if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    ::close(fd);  // gone already
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  EnterLobby(fd, next_seq_++, deadline, false, owner);
}

void EngineImpl::MoveOn(int ep, int fd, Clock::time_point deadline, bool spoke) {
  if (!spoke) {
    LeaveLobby(fd);
    ::close(fd);  // also leaves the epoll set
    return;
  }
  ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  Waiting& w = lobby_.at(fd);
  if (Admit(fd, deadline, w.owner)) {
    LeaveLobby(fd);
  } else {
    w.spoke = true;
  }
}

void EngineImpl::SeatWaiting() {
  // The user ids that hold the fewest places are seated first; a user id
  // for which no place can be made now does not hold up the others.
  struct Seat {
    int places;
    uint64_t seq;
    int fd;
    bool operator<(const Seat& o) const {
      return places != o.places ? places < o.places : seq < o.seq;
    }
  };
  std::vector<Seat> waiting;
  {
    std::lock_guard lock(mu_);
    for (const auto& [fd, w] : lobby_) {
      if (w.spoke) waiting.push_back({PlacesLocked(w.owner), w.seq, fd});
    }
  }
  if (waiting.empty()) return;
  std::sort(waiting.begin(), waiting.end());
  std::vector<Owner> refused;
  for (const Seat& s : waiting) {
    const Waiting& w = lobby_.at(s.fd);
    if (std::find(refused.begin(), refused.end(), w.owner) != refused.end()) continue;
    if (!Admit(s.fd, w.deadline, w.owner)) {
      refused.push_back(w.owner);
      continue;
    }
    LeaveLobby(s.fd);
  }
}

void EngineImpl::LeaveLobby(int fd) {
  auto it = lobby_.find(fd);
  if (it == lobby_.end()) return;
  if (--queued_[it->second.owner] == 0) queued_.erase(it->second.owner);
  lobby_.erase(it);
  std::lock_guard lock(mu_);
  lobby_size_--;
}

void EngineImpl::ExpireLobby() {
  Clock::time_point now = Clock::now();
  for (auto it = lobby_.begin(); it != lobby_.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) {
      int fd = it->first;
      LeaveLobby(fd);
      ::close(fd);
    }
    it = next;
  }
}

void EngineImpl::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

bool EngineImpl::Admit(int fd, Clock::time_point handshake_deadline, Owner owner, bool pressing) {
  std::unique_lock lock(mu_);
  if (shutting_down_) {
    lock.unlock();
    ::close(fd);
    return true;
  }
  if (Talking() >= limits_.max_connections && !EvictLocked(owner, pressing)) return false;
  auto conn = std::make_unique<Connection>(*this, fd, handshake_deadline, owner);
  conns_.insert(conn.get());
  HoldPlaceLocked(owner, 1);
  if (!parked_.empty()) {
    Slot* slot = parked_.back();
    parked_.pop_back();
    slot->conn = std::move(conn);
    // Told after the lock is let go, so the thread woken does not wake only
    // to wait for it.
    lock.unlock();
    ::sem_post(&slot->ready);
    return true;
  }
  // Every connection thread is joined, never detached: the crypto library
  // frees a thread's own state only as the thread ends, so a thread still
  // ending when the engine is gone could outlive the process's own
  // clean-up. The thread is created under the lock, so its handle is in
  // place before the thread can hand it over.
  auto self = running_.emplace(running_.end());
  *self = std::thread([this, self, c = std::move(conn)]() mutable {
    Slot* slot = nullptr;
    while (c) {
      c->Serve();
      Remove(c.get());
      c.reset();
      c = NextHanded(slot);
    }
    std::lock_guard l(mu_);
    if (slot != nullptr) free_slots_.push_back(slot);
    finished_.push_back(std::move(*self));
    running_.erase(self);
    cv_.notify_all();
    uint64_t one = 1;
    if (reap_fd_ >= 0 && !accept_stopped_) (void)!::write(reap_fd_, &one, sizeof one);
  });
  return true;
}

std::unique_ptr<Connection> EngineImpl::NextHanded(Slot*& slot) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || static_cast<int>(parked_.size()) >= kMaxParked) return nullptr;
    if (slot == nullptr) {
      if (free_slots_.empty()) {
        slot = slots_.emplace_back(std::make_unique<Slot>()).get();
      } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
      }
    }
    parked_.push_back(slot);
  }
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += kParkTime.count();
  int got;
  while ((got = ::sem_clockwait(&slot->ready, CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) {
  }
  if (got != 0) {
    std::unique_lock lock(mu_);
    auto it = std::find(parked_.begin(), parked_.end(), slot);
    if (it != parked_.end()) {
      parked_.erase(it);
      return nullptr;
    }
    // Taken off the list just now: its connection (or the end) is coming.
    lock.unlock();
    while (::sem_wait(&slot->ready) != 0) {
    }
  }
  return std::move(slot->conn);
}

bool EngineImpl::PressedLocked() const {
  return Talking() * 4 >= limits_.max_connections * 3 || lobby_size_ * 4 >= limits_.max_silent * 3;
}

int EngineImpl::PlacesLocked(Owner owner) const {
  auto it = places_.find(owner);
  return it == places_.end() ? 0 : it->second;
}

void EngineImpl::HoldPlaceLocked(Owner owner, int delta) {
  int& n = places_[owner];
  n += delta;
  if (n <= 0) places_.erase(owner);
}

int EngineImpl::ShareLocked(Owner owner) const {
  // Each user id that holds places, and the one asking, is owed an equal
  // part of them.
  const int owners = static_cast<int>(places_.size()) + (PlacesLocked(owner) == 0 ? 1 : 0);
  return limits_.max_connections / std::max(owners, 1);
}

bool EngineImpl::EvictLocked(Owner owner, bool pressing) {
  const int own = PlacesLocked(owner);
  const int share = ShareLocked(owner);
  // Connections closed to make room must end before more are closed, or
  // their threads would pile up; a user id below its share is owed its
  // place at once, and such places are few.
  if (static_cast<int>(conns_.size()) >= 2 * limits_.max_connections && own >= share) return false;
  Connection* pick = nullptr;
  int pick_held = 0;
  bool pick_closing = false;
  int64_t pick_since = 0;
  // A client that answers within moments is making progress too, and the
  // only one waiting is not thereby the slowest: a newcomer then waits for
  // a place rather than take one from a client mid-exchange of its own
  // user id.
  const int64_t recent = (Clock::now() - kSilenceBeforeEviction).time_since_epoch().count();
  for (Connection* c : conns_) {
    if (c->evicted || c->phase == Connection::Phase::kServed) continue;
    bool closing = c->phase == Connection::Phase::kClosing;
    int64_t since = c->waiting_since.load(std::memory_order_relaxed);
    if (since == 0) {
      if (!closing) continue;  // at work on what its client sent
      since = std::numeric_limits<int64_t>::max();
    }
    int held = own;
    if (c->owner != owner) {
      // Another user id gives way only above its share and with clearly
      // more than the newcomer's, so that two never just trade a place;
      // then any of its connections that waits for its client will do, as
      // a crowd can keep each of them under any time it is given.
      held = PlacesLocked(c->owner);
      if (held <= share || held < own + 2) continue;
    } else if (!closing && !pressing && since > recent) {
      continue;
    }
    if (pick == nullptr || held > pick_held ||
        (held == pick_held &&
         ((closing && !pick_closing) || (closing == pick_closing && since < pick_since)))) {
      pick = c;
      pick_held = held;
      pick_closing = closing;
      pick_since = since;
    }
  }
  if (pick == nullptr) return false;
  pick->evicted = true;
  evicted_++;
  HoldPlaceLocked(pick->owner, -1);
  pick->PostClose();
  return true;
}

}  // namespace httpapi::internal

namespace httpapi {

base::Result<std::unique_ptr<Engine>> Engine::Listen(const std::string& listen,
                                                     EngineLimits limits) {
  std::optional<internal::SockAddr> addr = internal::ResolveListen(listen);
  if (!addr) return base::Error::New("listen tcp " + listen + ": address invalid");
  int fd = ::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SyscallError("socket", errno).Wrap("listen tcp " + listen);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Answers go out as soon as they are written. Accepted sockets take the
  // option from the listener, which saves a call per connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr->ss), addr->len) != 0) {
    base::Error e = base::SyscallError("bind", errno).Wrap("listen tcp " + listen);
    ::close(fd);
    return e;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error e = base::SyscallError("listen", errno).Wrap("listen tcp " + listen);
    ::close(fd);
    return e;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Engine>(new internal::EngineImpl(fd, limits, port));
}

}  // namespace httpapi
