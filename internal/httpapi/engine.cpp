#include "internal/httpapi/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "deps/erased_http.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpapi/await.h"

namespace httpapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using ErrorCode = boost::system::error_code;

using internal::Await;
using internal::AwaitDone;

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string HTTPDate() {
  char buf[64];
  time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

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

// Notices clients that hang up while their request's handler runs, so that
// a read's context ends with its client. One thread for the whole engine
// waits on every registered connection's socket for the peer's hang-up.
// A socket is registered once for its connection's life and armed for each
// request by handing over that request's cancel function, so a keep-alive
// request costs no system call here. A hang-up that comes between requests
// is remembered and ends the next request at once, as a fresh registration
// of the half-closed socket would.
class HangupWatcher {
 public:
  HangupWatcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    BlockedSignals blocked;
    thread_ = std::thread([this] { Run(); });
  }
  ~HangupWatcher() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(epoll_);
    ::close(wake_);
  }
  // Registers an open socket; the returned key names this registration in
  // the calls below (0: not watched). The socket number may be reused once
  // its connection closes it, so each registration has a key of its own.
  uint64_t Watch(int fd) {
    std::lock_guard lock(mu_);
    uint64_t key = (++generation_ << 32) | static_cast<uint32_t>(fd);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_[fd] = Watched{key, std::nullopt, false};
    return key;
  }
  // Hands over the running request's cancel function.
  void Arm(uint64_t key, base::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
    if (it == watched_.end() || it->second.key != key) return;
    if (it->second.hung) {
      cancel();
      return;
    }
    it->second.cancel = std::move(cancel);
  }
  // Once this returns, the cancel function given to Arm will not run.
  void Disarm(uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
    if (it != watched_.end() && it->second.key == key) it->second.cancel.reset();
  }
  // Drops a registration whose socket is closed already (closing it left
  // the epoll set too).
  void Forget(uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(static_cast<int>(static_cast<uint32_t>(key)));
    if (it != watched_.end() && it->second.key == key) watched_.erase(it);
  }

 private:
  static constexpr uint64_t kWakeKey = ~uint64_t{0};

  struct Watched {
    uint64_t key;
    std::optional<base::CancelFunc> cancel;  // of the running request, if any
    bool hung;                               // the peer hung up; no longer in the epoll set
  };

  void Run() {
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

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<int, Watched> watched_;
  std::thread thread_;
};

class EngineImpl;

// One accepted connection, served on its own thread.
class Connection final : public ResponseWriter {
 public:
  Connection(EngineImpl& engine, int fd, tcp protocol, Clock::time_point handshake_deadline);
  void Serve();
  // From another thread: closes the socket on this connection's thread.
  void PostClose();

  Headers& header() override { return answer_header_; }
  void Write(int status, std::string_view body) override;
  void CloseAfterAnswer() override { close_after_ = true; }
  void SetWriteDeadline(Clock::time_point deadline) override { write_deadline_ = deadline; }
  bool written() const override { return written_; }
  bool canStream() const override { return !written_ && !head_ && !broken_; }
  bool StartStream(int status) override;
  bool WriteStream(std::string_view bytes) override;
  bool StartBody(int status, uint64_t length) override;
  bool WriteBody(std::string_view bytes) override;

  // How far a connection has come; until a complete request header has
  // arrived it may be closed to make room, the least advanced first (a
  // socket that has not sent a byte yet waits in the engine's lobby and
  // goes before any of these).
  enum class Phase { kHandshake, kHeader, kServed };

  // Guarded by the engine's mutex.
  bool idle = true;                 // waiting for a request's first byte
  Phase phase = Phase::kHandshake;  // only ever advances
  bool evicted = false;             // closed to make room for a newcomer
  uint64_t seq = 0;                 // admission order: the lowest is the oldest

 private:
  bool ServeOne(bool first);
  void PlainAnswer(int status);
  base::Result<std::string> ReadBody(uint64_t limit);
  // Runs one operation on the socket until `deadline`, then cancels it
  // (the socket stays open; the result is then beast's timeout).
  template <typename Start>
  ErrorCode AwaitBy(Clock::time_point deadline, Start&& start);
  bool DrainBody();
  void SendRaw(std::string bytes, std::optional<Clock::time_point> deadline);
  void Finish();
  base::Error ReadError(const ErrorCode& ec) const;

  EngineImpl& engine_;
  uint64_t hangup_key_ = 0;  // this socket's registration with the engine's hang-up watcher
  asio::io_context io_{1};
  Stream stream_;
  const Clock::time_point handshake_deadline_;  // set when the socket was accepted
  // What the HTTP reads and writes run on: TLS reached through one
  // compiled read and write.
  erased::Over<Stream> erased_{stream_};
  erased::Stream& io_stream_ = erased_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point read_deadline_{};
  // Ends an operation at its deadline by cancelling it rather than by
  // closing the socket, so that a refusal can still be written.
  asio::steady_timer deadline_timer_{io_};
  bool broken_ = false;  // the connection cannot carry another request
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool head_ = false;
  bool keep_alive_ = true;
  // The current answer.
  Headers answer_header_;
  bool written_ = false;
  bool close_after_ = false;
  bool streaming_ = false;
  std::optional<uint64_t> body_left_;  // of a body sent in pieces
  std::optional<Clock::time_point> write_deadline_;
};

class EngineImpl final : public Engine {
 public:
  EngineImpl(int fd, EngineLimits limits, int port) : listen_fd_(fd), limits_(limits), port_(port) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~EngineImpl() override {
    Close();
    StopAccepting();
    std::unique_lock lock(mu_);
    closing_ = true;
    work_cv_.notify_all();
    cv_.wait(lock, [&] { return running_.empty(); });
    lock.unlock();
    Reap();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Start(apiconfig::TLSContext tls, Handler handler,
             std::function<void(base::Error)> on_end) override {
    SSL_CTX_up_ref(tls.get());
    tls_.emplace(tls.get());
    tls_holder_ = std::move(tls);
    handler_ = std::move(handler);
    on_end_ = std::move(on_end);
    hangups_ = std::make_unique<HangupWatcher>();
    BlockedSignals blocked;
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  base::Error Shutdown(Clock::time_point deadline) override {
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

  void Close() override {
    StopAccepting();
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (Connection* c : conns_) c->PostClose();
  }

  int port() const override { return port_; }

  const EngineLimits& limits() const { return limits_; }
  ssl::context& tls() { return *tls_; }
  const Handler& handler() const { return handler_; }
  HangupWatcher& hangups() { return *hangups_; }

  // The deadline of a handshake or header phase that starts now: the short
  // one while the connections are near their bound.
  std::chrono::nanoseconds PhaseLimit(std::chrono::nanoseconds usual,
                                      std::chrono::nanoseconds pressed) {
    std::lock_guard lock(mu_);
    return PressedLocked() ? std::min(usual, pressed) : usual;
  }
  // Records how far `c` has come (kServed: a complete request header
  // arrived, which ends its exposure to eviction); false when it was
  // evicted first.
  bool Advance(Connection* c, Connection::Phase phase) {
    std::lock_guard lock(mu_);
    if (c->evicted) return false;
    c->phase = phase;
    return true;
  }

  // Marks a connection busy with a request; false when the engine is
  // stopping and the connection should close instead.
  bool BeginRequest(Connection* c) {
    std::lock_guard lock(mu_);
    c->idle = false;
    return true;
  }
  // Back to idle after an answer; false when no further request may start.
  bool EndRequest(Connection* c) {
    std::lock_guard lock(mu_);
    if (shutting_down_) return false;
    c->idle = true;
    return true;
  }
  bool Remove(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->evicted) evicted_--;
    conns_.erase(c);
    cv_.notify_all();
    return true;
  }

 private:
  void StopAccepting() {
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

  // Accepts connections and keeps those that have not sent a byte yet in
  // a lobby of sockets watched by this thread alone: a socket that stays
  // silent never costs a thread, and giving its place to a newcomer is a
  // plain close. A socket moves on to a connection thread with its first
  // byte (or its end).
  void AcceptLoop() {
    base::Error outcome = base::Error::New(std::string(kServerClosed));
    auto backoff = std::chrono::milliseconds(5);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {listen_fd_, wake_fd_}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event events[64];
    bool stop = false;
    while (!stop) {
      int timeout_ms = -1;
      if (!lobby_.empty()) {
        Clock::time_point first = Clock::time_point::max();
        for (const auto& [fd, w] : lobby_) first = std::min(first, w.deadline);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      int n = ::epoll_wait(ep, events, 64, timeout_ms);
      if (n < 0 && errno != EINTR) {
        outcome = base::SyscallError("epoll_wait", errno).Wrap("serve");
        break;
      }
      ExpireLobby();
      for (int i = 0; i < n && !stop; i++) {
        int fd = events[i].data.fd;
        if (fd == wake_fd_) {
          stop = true;
        } else if (fd == listen_fd_) {
          base::Error e = AcceptReady(ep, backoff);
          if (!e.ok()) {
            outcome = e;
            stop = true;
          }
        } else if (auto it = lobby_.find(fd); it != lobby_.end()) {
          // The event may be stale: an evicted socket's number can already
          // belong to a newcomer that has not spoken yet.
          char first;
          ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
          if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          Clock::time_point deadline = it->second.deadline;
          LeaveLobby(fd);
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          if (peeked == 1) {
            Admit(fd, deadline);
          } else {
            ::close(fd);  // it ended without a word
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

  // Accepts what the listener holds; a failure that ends serving is
  // returned.
  base::Error AcceptReady(int ep, std::chrono::milliseconds& backoff) {
    for (int round = 0; round < 64; round++) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
      Arrive(ep, fd);
    }
    return {};
  }

  // A new socket takes a place, the place of the least advanced connection
  // when the bound is reached, and waits in the lobby unless it has already
  // spoken.
  void Arrive(int ep, int fd) {
    Clock::time_point deadline;
    {
      std::unique_lock lock(mu_);
      if (shutting_down_) {
        lock.unlock();
        ::close(fd);
        return;
      }
      if (lobby_size_ >= limits_.max_silent && !lobby_.empty()) {
        auto oldest = lobby_.begin();
        for (auto it = lobby_.begin(); it != lobby_.end(); ++it) {
          if (it->second.seq < oldest->second.seq) oldest = it;
        }
        int evicted = oldest->first;
        lobby_.erase(oldest);
        lobby_size_--;
        ::close(evicted);  // also leaves the epoll set
      }
      deadline =
          Clock::now() + (PressedLocked() ? std::min(limits_.handshake, limits_.pressed_handshake)
                                          : limits_.handshake);
    }
    char first;
    ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
    if (peeked == 1) {
      Admit(fd, deadline);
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
    std::lock_guard lock(mu_);
    lobby_[fd] = Waiting{next_seq_++, deadline};
    lobby_size_++;
  }

  void LeaveLobby(int fd) {
    lobby_.erase(fd);
    std::lock_guard lock(mu_);
    lobby_size_--;
  }

  // Closes lobby sockets whose handshake deadline has passed.
  void ExpireLobby() {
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

  // Joins the threads of finished connections.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (std::thread& t : done) t.join();
  }

  // Hands a socket that has spoken to a connection thread of its own.
  void Admit(int fd, Clock::time_point handshake_deadline) {
    Reap();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_lock lock(mu_);
    if (shutting_down_ || (Talking() >= limits_.max_connections && !EvictOldestLocked())) {
      lock.unlock();
      ::close(fd);
      return;
    }
    auto conn = std::make_unique<Connection>(*this, fd, protocol, handshake_deadline);
    conn->seq = next_seq_++;
    conns_.insert(conn.get());
    if (parked_ > 0) {
      parked_--;
      handed_.push_back(std::move(conn));
      work_cv_.notify_one();
      return;
    }
    // Every connection thread is joined, never detached: the crypto library
    // frees a thread's own state only as the thread ends, so a thread still
    // ending when the engine is gone could outlive the process's own
    // clean-up. The thread is created under the lock, so its handle is in
    // place before the thread can hand it over.
    auto self = running_.emplace(running_.end());
    *self = std::thread([this, self, c = std::move(conn)]() mutable {
      while (c) {
        c->Serve();
        Remove(c.get());
        c.reset();
        c = NextHanded();
      }
      std::lock_guard l(mu_);
      finished_.push_back(std::move(*self));
      running_.erase(self);
      cv_.notify_all();
    });
  }

  // A connection thread whose connection ended waits a while for the next
  // one instead of ending: starting a thread, and the crypto library's
  // set-up of a new thread's own state, would otherwise be paid again for
  // every connection. Null when none came (or the engine is going away),
  // and the thread ends.
  std::unique_ptr<Connection> NextHanded() {
    std::unique_lock lock(mu_);
    if (closing_ || parked_ >= kMaxParked) return nullptr;
    parked_++;
    work_cv_.wait_for(lock, kParkTime, [&] { return !handed_.empty() || closing_; });
    // A connection handed over counted on some parked thread: whichever
    // takes it, the count was settled by the hand-over.
    if (!handed_.empty()) {
      std::unique_ptr<Connection> c = std::move(handed_.front());
      handed_.pop_front();
      return c;
    }
    parked_--;
    return nullptr;
  }

  // Connections that still count against their bound: evicted ones are on
  // their way out.
  int Talking() const { return static_cast<int>(conns_.size()) - evicted_; }
  bool PressedLocked() const {
    return Talking() * 4 >= limits_.max_connections * 3 ||
           lobby_size_ * 4 >= limits_.max_silent * 3;
  }

  // Closes the oldest connection that has not sent a complete request
  // header yet (still in its handshake or its first header), so that
  // sockets which never send a request cannot lock real clients out. Among
  // those, one that has sent nothing at all goes first, then one still in
  // its handshake: a crowd of sockets that reconnect without a byte cannot
  // push out a client that is already talking. False when there is none,
  // or when evicted connections have not ended yet and the threads would
  // pile up.
  bool EvictOldestLocked() {
    if (static_cast<int>(conns_.size()) >= 2 * limits_.max_connections) return false;
    Connection* oldest = nullptr;
    for (Connection* c : conns_) {
      if (c->phase == Connection::Phase::kServed || c->evicted) continue;
      if (oldest == nullptr || c->phase < oldest->phase ||
          (c->phase == oldest->phase && c->seq < oldest->seq)) {
        oldest = c;
      }
    }
    if (oldest == nullptr) return false;
    oldest->evicted = true;
    evicted_++;
    oldest->PostClose();
    return true;
  }

  int listen_fd_;
  int wake_fd_ = -1;
  EngineLimits limits_;
  int port_;
  apiconfig::TLSContext tls_holder_;
  std::optional<ssl::context> tls_;
  Handler handler_;
  std::function<void(base::Error)> on_end_;
  std::unique_ptr<HangupWatcher> hangups_;
  std::thread accept_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Connection*> conns_;
  std::list<std::thread> running_;     // the threads of admitted connections
  std::vector<std::thread> finished_;  // of ended connections, not yet joined
  // Threads waiting for a connection to serve, and connections handed to
  // them not yet taken (each one took a waiting thread off parked_).
  static constexpr int kMaxParked = 16;
  static constexpr std::chrono::seconds kParkTime{10};
  std::condition_variable work_cv_;
  int parked_ = 0;
  std::deque<std::unique_ptr<Connection>> handed_;
  bool closing_ = false;  // the engine is being destroyed: parked threads end
  bool shutting_down_ = false;
  bool accept_stopped_ = false;
  int evicted_ = 0;     // members of conns_ closed to make room, not yet ended
  int lobby_size_ = 0;  // lobby_.size(), for the other threads
  uint64_t next_seq_ = 0;
  // Sockets that have not sent a byte yet, by descriptor; the accept
  // thread's alone.
  struct Waiting {
    uint64_t seq;
    Clock::time_point deadline;  // of the handshake
  };
  std::map<int, Waiting> lobby_;
};

Connection::Connection(EngineImpl& engine, int fd, tcp protocol,
                       Clock::time_point handshake_deadline)
    : engine_(engine),
      stream_(beast::tcp_stream(tcp::socket(io_, protocol, fd)), engine.tls()),
      handshake_deadline_(handshake_deadline) {}

void Connection::PostClose() {
  asio::post(io_, [this] {
    ErrorCode ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  });
}

void Connection::Serve() {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  tcp_stream.expires_at(handshake_deadline_);
  ErrorCode ec = Await(
      io_, [&](AwaitDone h) { erased::AsyncHandshake(stream_, ssl::stream_base::server, h); });
  if (ec || !engine_.Advance(this, Phase::kHeader)) {
    tcp_stream.socket().close(ec);
    return;
  }
  hangup_key_ = engine_.hangups().Watch(static_cast<int>(tcp_stream.socket().native_handle()));
  bool first = true;
  while (ServeOne(first)) first = false;
  Finish();
  // Every way out of Finish leaves the socket closed.
  engine_.hangups().Forget(hangup_key_);
}

void Connection::Finish() {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  if (!tcp_stream.socket().is_open()) return;
  // Closing with unread bytes in the socket would send a reset that can
  // destroy the answer before the client reads it. So the sending side
  // ends first, and what the client still sends is read and dropped for a
  // moment, until it notices and closes. The end is told in TLS first: a
  // client that sees the connection end without the close alert must take
  // the answer for truncated, and some report it as a failure. Until the
  // client's own alert comes, TLS drops what it reads.
  tcp_stream.expires_after(std::chrono::milliseconds(500));
  Await(io_, [&](AwaitDone h) { erased::AsyncShutdown(stream_, h); });
  if (!tcp_stream.socket().is_open()) return;
  ErrorCode ec;
  tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> scratch(16384);
  size_t total = 0;
  erased::Over<beast::tcp_stream> plain(tcp_stream);
  erased::Stream& plain_stream = plain;
  while (!ec && total < 16 * 1024 * 1024) {
    size_t n = 0;
    ec = Await(
        io_, [&](AwaitDone h) { plain_stream.async_read_some(asio::buffer(scratch), h); }, &n);
    total += n;
  }
  tcp_stream.socket().close(ec);
}

base::Error Connection::ReadError(const ErrorCode& ec) const {
  if (ec == beast::error::timeout) return base::Error::New("read body: i/o timeout");
  return base::Error::New("read body: " + base::ToLowerASCII(ec.message()));
}

bool Connection::ServeOne(bool first) {
  const EngineLimits& limits = engine_.limits();
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  if (!first && buf_.size() == 0) {
    // Between requests the connection is idle: the stop closes it here.
    tcp_stream.expires_after(limits.idle);
    size_t n = 0;
    ErrorCode ec = Await(
        io_, [&](AwaitDone h) { io_stream_.async_read_some(buf_.prepare(4096), h); }, &n);
    if (ec) return false;
    buf_.commit(n);
  }
  if (!engine_.BeginRequest(this)) return false;
  Clock::time_point t0 = Clock::now();
  read_deadline_ = t0 + limits.read;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser_->body_limit(boost::none);
  tcp_stream.expires_at(t0 + engine_.PhaseLimit(limits.read_header, limits.pressed_read_header));
  ErrorCode ec =
      Await(io_, [&](AwaitDone h) { erased::AsyncReadHeader(io_stream_, buf_, *parser_, h); });
  if (!ec && !engine_.Advance(this, Phase::kServed)) return false;
  if (ec == http::error::header_limit) {
    PlainAnswer(431);
    return false;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == ssl::error::stream_truncated) {
    return false;
  }
  if (ec) {
    PlainAnswer(400);
    return false;
  }
  const auto& msg = parser_->get();
  int hosts = 0;
  int codings = 0;            // transfer codings named, over every Transfer-Encoding field
  bool plain_chunked = true;  // and each of them is "chunked"
  Request req;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) hosts++;
    if (f.name() == http::field::transfer_encoding) {
      std::string_view rest = f.value();
      while (true) {
        size_t comma = rest.find(',');
        std::string_view coding = base::TrimSpace(rest.substr(0, comma));
        if (!coding.empty()) {
          codings++;
          plain_chunked = plain_chunked && base::ToLowerASCII(coding) == "chunked";
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      if (codings == 0) plain_chunked = false;  // a field that names no coding
    }
    req.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  bool transfer_encoding = msg.find(http::field::transfer_encoding) != msg.end();
  // Framing a proxy in front could read differently is refused outright:
  // a length beside chunking and conflicting lengths are already parse
  // errors; any transfer coding but a single plain "chunked" (a compressed
  // body would reach the handler still coded) and a second Host join them
  // here.
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11) ||
      (transfer_encoding && (codings != 1 || !plain_chunked || !parser_->chunked()))) {
    PlainAnswer(400);
    return false;
  }
  std::string expect = req.header.Get("Expect");
  if (!expect.empty() && base::ToLowerASCII(expect) != "100-continue") {
    PlainAnswer(417);
    return false;
  }
  expect_continue_ = !expect.empty() && msg.version() >= 11;
  sent_continue_ = false;
  broken_ = false;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.host = req.header.Get("Host");
  std::string_view target = req.target;
  if (!target.empty() && target[0] == '/') {
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  } else if (base::ToLowerASCII(target.substr(0, 8)) == "https://" ||
             base::ToLowerASCII(target.substr(0, 7)) == "http://") {
    auto u = base::url::Parse(target);
    if (!u.ok() || u->user) {
      PlainAnswer(400);
      return false;
    }
    req.host = u->host;
    req.raw_path = u->EscapedPath();
    if (req.raw_path.empty()) req.raw_path = "/";
    req.raw_query = u->raw_query;
  } else if (target == "*") {
    req.raw_path = "*";
  } else {
    PlainAnswer(400);
    return false;
  }
  if (req.raw_path != "*") {
    auto unescaped = base::url::PathUnescape(req.raw_path);
    if (!unescaped.ok()) {
      PlainAnswer(400);
      return false;
    }
    req.path = std::move(*unescaped);
  } else {
    req.path = "*";
  }
  req.chunked = parser_->chunked();
  if (auto len = parser_->content_length()) req.content_length = *len;
  head_ = req.method == "HEAD";
  keep_alive_ = msg.keep_alive();
  answer_header_ = Headers();
  written_ = false;
  close_after_ = false;
  write_deadline_.reset();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req.ctx = ctx;
  req.read_body = [this](uint64_t limit) { return ReadBody(limit); };
  engine_.hangups().Arm(hangup_key_, cancel);
  engine_.handler()(*this, req);
  engine_.hangups().Disarm(hangup_key_);
  if (streaming_) {
    streaming_ = false;
    if (!broken_) SendRaw("0\r\n\r\n", Clock::now() + std::chrono::seconds(5));
    cancel();
    return false;
  }
  if (!written_) Write(200, "");
  if (body_left_) {
    // A body left short cannot be followed by another answer.
    if (*body_left_ != 0) broken_ = true;
    body_left_.reset();
  }
  cancel();
  if (close_after_ || broken_ || !keep_alive_) return false;
  return engine_.EndRequest(this);
}

base::Result<std::string> Connection::ReadBody(uint64_t limit) {
  if (broken_) return base::Error::New("read body: connection broken");
  if (!parser_->is_done()) {
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      SendRaw("HTTP/1.1 100 Continue\r\n\r\n", read_deadline_);
      if (broken_) return base::Error::New("read body: connection broken");
    }
    // The parser enforces its limit on chunks only; a declared length is
    // judged before a byte of it is read.
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      broken_ = true;
      return base::Error::New(std::string(kCodeBodyTooLarge),
                              "read body: body larger than " + std::to_string(limit) + " bytes");
    }
    parser_->body_limit(limit);
    ErrorCode ec = AwaitBy(read_deadline_,
                           [&](AwaitDone h) { erased::AsyncRead(io_stream_, buf_, *parser_, h); });
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) {
        return base::Error::New(std::string(kCodeBodyTooLarge),
                                "read body: body larger than " + std::to_string(limit) + " bytes");
      }
      return ReadError(ec);
    }
  }
  return std::move(parser_->get().body());
}

template <typename Start>
ErrorCode Connection::AwaitBy(Clock::time_point deadline, Start&& start) {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  tcp_stream.expires_never();
  bool timer_ran = false;
  bool expired = false;
  deadline_timer_.expires_at(deadline);
  deadline_timer_.async_wait([&](const ErrorCode& e) {
    timer_ran = true;
    if (e) return;
    expired = true;
    ErrorCode ignored;
    tcp_stream.socket().cancel(ignored);
  });
  ErrorCode ec = Await(io_, std::forward<Start>(start));
  deadline_timer_.cancel();
  // The timer's handler refers to this frame: it must have run before the
  // frame ends.
  while (!timer_ran) {
    io_.restart();
    if (io_.run_one() == 0) break;
  }
  if (expired) return beast::error::timeout;
  return ec;
}

bool Connection::DrainBody() {
  if (broken_) return false;
  if (parser_->is_done()) return true;
  // A client still waiting for "100 Continue" has not sent its body.
  if (expect_continue_ && !sent_continue_) return false;
  if (auto declared = parser_->content_length();
      declared && *declared > engine_.limits().drain_bytes)
    return false;
  parser_->body_limit(engine_.limits().drain_bytes);
  beast::get_lowest_layer(stream_).expires_at(read_deadline_);
  ErrorCode ec = Await(io_, [&](AwaitDone h) { erased::AsyncRead(io_stream_, buf_, *parser_, h); });
  parser_->get().body().clear();
  return !ec;
}

void Connection::SendRaw(std::string bytes, std::optional<Clock::time_point> deadline) {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  if (deadline) {
    tcp_stream.expires_at(*deadline);
  } else {
    tcp_stream.expires_never();
  }
  ErrorCode ec =
      Await(io_, [&](AwaitDone h) { erased::AsyncWriteAll(io_stream_, asio::buffer(bytes), h); });
  if (ec) broken_ = true;
}

void Connection::Write(int status, std::string_view body) {
  if (written_) return;
  written_ = true;
  // Unread body bytes are never taken for the next request: they are read
  // and dropped within the read deadline, or the connection ends.
  if (!close_after_ && !DrainBody()) close_after_ = true;
  bool close = close_after_ || !keep_alive_ || broken_;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : answer_header_.fields()) {
    if (base::ToLowerASCII(name) == "connection" || base::ToLowerASCII(name) == "content-length")
      continue;
    out += name + ": " + value + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nDate: " + HTTPDate() + "\r\n\r\n";
  if (!head_) out.append(body);
  if (close) close_after_ = true;
  SendRaw(std::move(out), write_deadline_);
}

bool Connection::StartStream(int status) {
  if (written_ || head_ || broken_) return false;
  written_ = true;
  streaming_ = true;
  // The request's body is never read again and the stream has no length,
  // so the connection carries nothing after it.
  close_after_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : answer_header_.fields()) {
    std::string lower = base::ToLowerASCII(name);
    if (lower == "content-length" || lower == "transfer-encoding") continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Transfer-Encoding: chunked\r\nDate: " + HTTPDate() + "\r\n\r\n";
  SendRaw(std::move(out), write_deadline_);
  return !broken_;
}

bool Connection::WriteStream(std::string_view bytes) {
  if (!streaming_ || broken_) return false;
  if (bytes.empty()) return true;  // an empty chunk would end the body
  static const char* kHex = "0123456789abcdef";
  std::string size;
  for (size_t n = bytes.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string out = size + "\r\n";
  out.append(bytes);
  out += "\r\n";
  SendRaw(std::move(out), write_deadline_);
  return !broken_;
}

bool Connection::StartBody(int status, uint64_t length) {
  if (written_ || broken_) return false;
  written_ = true;
  if (!close_after_ && !DrainBody()) close_after_ = true;
  bool close = close_after_ || !keep_alive_ || broken_;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : answer_header_.fields()) {
    std::string lower = base::ToLowerASCII(name);
    if (lower == "connection" || lower == "content-length" || lower == "transfer-encoding")
      continue;
    out += name + ": " + value + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\nDate: " + HTTPDate() + "\r\n\r\n";
  if (close) close_after_ = true;
  body_left_ = head_ ? 0 : length;
  SendRaw(std::move(out), write_deadline_);
  return !broken_;
}

bool Connection::WriteBody(std::string_view bytes) {
  if (!body_left_ || broken_) return false;
  if (head_) return true;
  if (bytes.size() > *body_left_) return false;
  *body_left_ -= bytes.size();
  SendRaw(std::string(bytes), write_deadline_);
  return !broken_;
}

void Connection::PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + Reason(status);
  answer_header_ = Headers();
  answer_header_.Set("Content-Type", "text/plain; charset=utf-8");
  close_after_ = true;
  written_ = false;
  head_ = false;
  broken_ = true;  // nothing of the request is read any further
  write_deadline_ = Clock::now() + std::chrono::seconds(5);
  written_ = true;
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  SendRaw(std::move(out), write_deadline_);
}

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::Listen(const std::string& listen,
                                                     EngineLimits limits) {
  std::optional<SockAddr> addr = ResolveListen(listen);
  if (!addr) return base::Error::New("listen tcp " + listen + ": address invalid");
  int fd = ::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SyscallError("socket", errno).Wrap("listen tcp " + listen);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
  return std::unique_ptr<Engine>(new EngineImpl(fd, limits, port));
}

}  // namespace httpapi
