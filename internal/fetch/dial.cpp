/*
 * Opens TCP connections and turns Asio's asynchronous operations into blocking calls that a
 * context can end early. DialContext splits the address and hands a short-lived io_context and
 * socket to internal::Connect, which resolves names, filters addresses by family and calls DialOne
 * on one after another until one connects. DialOne starts the connect and lets RunUntil drive the
 * loop until the handler sets `done` or the context ends. On success the descriptor leaves the
 * Asio socket and belongs to a Conn.
 */
#include "internal/fetch/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/net_internal.h"

namespace fetch {

Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this test a self-move would close the descriptor and then take the same, now closed,
  // number back.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool IsIPLiteral(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise. Brackets make the
  // text no literal: "::1" is one, "[::1]" is not.
  std::string z(s);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, z.c_str(), &a4) == 1 || inet_pton(AF_INET6, z.c_str(), &a6) == 1;
}

namespace internal {

// Runs the loop until a handler sets `done` or ctx ends, and returns ctx's error or none; the
// operation's own result stays with the caller. `abort` must make the pending operation complete.
base::Error RunUntil(const base::Context& ctx, asio::io_context& io, const bool& done,
                     const std::function<void()>& abort) {
  // Once a loop has run out of work, run_one returns 0 at once until restart is called; this lets
  // one io_context serve several calls.
  io.restart();
  bool fired = false;
  bool watch_done = true;
  std::optional<asio::posix::stream_descriptor> watch;
  if (int fd = ctx.DoneFd(); fd >= 0) {
    // The stream descriptor closes what it holds, so it gets a duplicate and ctx keeps its own.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::SyscallError("dup", errno);
    watch.emplace(io, dup);
    watch_done = false;
    watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [&](const boost::system::error_code& ec) {
                        watch_done = true;
                        if (!ec) fired = true;
                      });
  }
  while (!done && !fired) {
    if (io.run_one() == 0) break;
  }
  // The operation's handler writes to variables of the caller's frame, so the loop runs on after
  // `abort` until that handler has been called.
  if (!done) {
    abort();
    while (!done) {
      if (io.run_one() == 0) break;
    }
  }
  // The wait's handler refers to locals of this function and must have run before they go out of
  // scope.
  if (watch) {
    boost::system::error_code ignored;
    watch->cancel(ignored);
    while (!watch_done) {
      if (io.run_one() == 0) break;
    }
    watch->close(ignored);
  }
  // An ended context wins over an operation that completed at the same moment.
  if (fired || !ctx.Err().ok()) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
  }
  return {};
}

namespace {

void SetKeepAlive(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

base::Error DialOne(const base::Context& ctx, asio::io_context& io, tcp::socket& sock,
                    const tcp::endpoint& ep, const DialHooks& hooks) {
  std::string addr =
      (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
      ":" + std::to_string(ep.port());
  boost::system::error_code ec;
  sock.close(ec);
  sock.open(ep.protocol(), ec);
  if (ec)
    return base::Error::New(std::string(kCodeDial),
                            "dial tcp " + addr + ": socket: " + base::ErrnoText(ec.value()));
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  base::WithCancelResult attempt = base::WithTimeout(ctx, hooks.connect_timeout);
  bool done = false;
  boost::system::error_code result;
  sock.async_connect(ep, OpDone{&result, &done});
  // Closing the socket makes the pending connect complete with an error, which sets `done`.
  base::Error waited = RunUntil(attempt.ctx, io, done, [&] { sock.close(ec); });
  attempt.cancel();
  if (!waited.ok()) {
    sock.close(ec);
    // `attempt` ends with ctx or by its own time-out; asking ctx tells the two apart, and only the
    // time-out lets Connect go on to the next address.
    if (base::Error outer = ctx.Err(); !outer.ok()) return outer;
    return base::Error::New(std::string(kCodeDial), "dial tcp " + addr + ": i/o timeout");
  }
  if (result) {
    sock.close(ec);
    return base::Error::New(std::string(kCodeDial),
                            "dial tcp " + addr + ": connect: " + base::ErrnoText(result.value()));
  }
  SetKeepAlive(sock);
  return {};
}

}  // namespace

base::Error Connect(const base::Context& ctx, asio::io_context& io, tcp::socket& sock,
                    const std::string& host, const std::string& port, const DialHooks& hooks,
                    int family) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  base::Result<int64_t> port_num = base::ParseInt(port, 10, 32);
  // Keeps the cast to unsigned short below lossless: 65536 would become port 0.
  if (!port_num.ok() || *port_num < 0 || *port_num > 65535) {
    return base::Error::New(std::string(kCodeDial), "dial tcp: invalid port " + base::Quote(port));
  }
  std::vector<std::string> addrs;
  if (IsIPLiteral(host)) {
    addrs.push_back(host);
  } else {
    base::Result<std::vector<std::string>> found =
        LookupIPAddresses(ctx, host, hooks.resolvers, hooks.resolve_timeout);
    if (!found.ok()) return found.error();
    addrs = std::move(found.value());
  }
  base::Error last;
  bool tried = false;
  for (const std::string& a : addrs) {
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(a, ec);
    if (ec) continue;
    // Skipped addresses do not count as tried, so a list holding only the wrong family ends in
    // fetch.no_address.
    if ((family == AF_INET && !ip.is_v4()) || (family == AF_INET6 && !ip.is_v6())) continue;
    tried = true;
    last = DialOne(ctx, io, sock, tcp::endpoint(ip, static_cast<unsigned short>(*port_num)), hooks);
    if (last.ok()) return {};
    if (base::Error e = ctx.Err(); !e.ok()) return e;
  }
  if (!tried)
    return base::Error::New(std::string(kCodeNoAddress), "DNS returned no usable address");
  return last;
}

}  // namespace internal

base::Result<Conn> DialContext(const base::Context& ctx, std::string_view network,
                               std::string_view address, const DialHooks& hooks) {
  int family = AF_UNSPEC;
  if (network == "tcp4") family = AF_INET;
  if (network == "tcp6") family = AF_INET6;
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Error::New(std::string(kCodeDial),
                            "dial " + std::string(network) + ": unknown network");
  }
  std::string host, port;
  std::string_view a = address;
  // For "[::1]:443" the bracket closes at 4, giving host "::1" and port "443". Without brackets
  // exactly one colon is required, so a bare "::1" is not split and both parts stay empty.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') {
      host = std::string(a.substr(1, close - 1));
      port = std::string(a.substr(close + 2));
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos && a.find(':') == colon) {
    host = std::string(a.substr(0, colon));
    port = std::string(a.substr(colon + 1));
  }
  if (host.empty() && port.empty()) {
    return base::Error::New(std::string(kCodeDial), "dial tcp: address " + base::Quote(address) +
                                                        ": missing port in address");
  }
  internal::asio::io_context io;
  internal::tcp::socket sock(io);
  if (base::Error e = internal::Connect(ctx, io, sock, host, port, hooks, family); !e.ok())
    return e;
  // release() detaches the descriptor, so that the destructor of `sock` does not close it.
  return Conn(sock.release());
}

}  // namespace fetch
