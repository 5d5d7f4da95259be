// The listener and the accept task: every accepted socket becomes a
// connection task of its own at once, so a crowd that connects and leaves
// costs the accept task only the accept, the lookup of the client's user id
// and the lobby's bookkeeping, never a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/text.h"
#include "internal/httpapi/engine.h"
#include "internal/httpapi/engine_internal.h"

namespace httpapi::internal {
namespace {

struct ListenAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<ListenAddr> ResolveListen(const std::string& listen) {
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
  ListenAddr a;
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

}  // namespace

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

// The loop reports readiness by its edges, and a connection may have come
// since the accept that found none: so once the wait is in place the
// listener is asked once more, and a ready one ends the wait at once.
struct EngineImpl::ListenerWait {
  EngineImpl* e;
  bool* ready;
  template <typename Handler>
  void operator()(Handler handler) const {
    e->acceptor_->async_wait(tcp::acceptor::wait_read, std::move(handler));
    pollfd p{e->acceptor_->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      *ready = true;
      ErrorCode ignored;
      e->acceptor_->cancel(ignored);
    }
  }
};

asio::awaitable<void> EngineImpl::AcceptLoop() {
  base::Error outcome = base::Error::New(std::string(kServerClosed));
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    ErrorCode ec;
    // Waits for the listener, then takes what it holds without waiting
    // again, as a burst of arrivals is the usual way a crowd comes.
    bool ready = false;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(ErrorCode)>(ListenerWait{this, &ready},
                                                                    token);
    if (!acceptor_->is_open()) break;
    if (ec && !ready) {
      outcome = base::Error::New("accept: " + base::ToLowerASCII(ec.message())).Wrap("serve");
      break;
    }
    for (int round = 0; round < 64; round++) {
      int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Temporary exhaustion: wait a little longer each time, as the
          // standard servers do, instead of giving up serving.
          deadlines_->Add(Clock::now() + backoff, [this] {
            asio::post(accept_strand_, [this] { accept_parking_.Unpark(); });
          });
          co_await Park(accept_parking_);
          if (!acceptor_->is_open()) goto ended;
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          break;
        }
        outcome = base::SyscallError("accept", errno).Wrap("serve");
        goto ended;
      }
      backoff = std::chrono::milliseconds(5);
      NoteWork(1);
      const Owner owner = OwnerOf(fd, peer);
      peer_len = sizeof peer;
      Clock::time_point now = Clock::now();
      Clock::time_point deadline;
      {
        std::lock_guard lock(mu_);
        deadline = now + (PressedLocked() ? std::min(limits_.handshake, limits_.pressed_handshake)
                                          : limits_.handshake);
      }
      auto conn = std::make_shared<Connection>(*this, asio::make_strand(io_), fd, v6_, owner, now,
                                               deadline);
      if (!conn->open() || !Arrive(conn.get())) continue;  // closed with its socket
      asio::co_spawn(
          conn->strand(), [conn]() { return conn->Task(); }, asio::detached);
    }
  }
ended : {
  std::lock_guard lock(mu_);
  accept_ended_ = true;
}
  cv_.notify_all();
  if (on_end_) on_end_(outcome);
}

}  // namespace httpapi::internal

namespace httpapi {

base::Result<std::unique_ptr<Engine>> Engine::Listen(const std::string& listen,
                                                     EngineLimits limits) {
  std::optional<internal::ListenAddr> addr = internal::ResolveListen(listen);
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
