#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <climits>
#include <ctime>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpapi/engine_internal.h"

namespace httpapi::internal {

namespace asio = boost::asio;

namespace {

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

// A connection thread's wake-up descriptor, polled beside the socket so
// that another thread can end a wait on it. Made once per thread, which
// serves connection after connection: a connection costs none of its own.
class ThreadWake {
 public:
  ThreadWake() = default;
  ~ThreadWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;
  // -1 while descriptors run out.
  int fd() {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }

 private:
  int fd_ = -1;
};

int ThisThreadWake() {
  thread_local ThreadWake wake;
  return wake.fd();
}

// The Date header's value. It changes once a second, so each thread keeps
// the last one it made.
const std::string& HTTPDate() {
  thread_local time_t made_at = -1;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != made_at) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    made_at = now;
  }
  return text;
}

}  // namespace

Connection::Connection(EngineImpl& engine, int fd, Clock::time_point handshake_deadline,
                       Owner owner)
    : owner(owner), engine_(engine), fd_(fd), handshake_deadline_(handshake_deadline) {}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void Connection::PostClose() {
  std::lock_guard lock(close_mu_);
  close_posted_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0 && !woken_) {
    uint64_t one = 1;
    woken_ = ::write(wake_fd_, &one, sizeof one) == sizeof one;
  }
}

void Connection::CloseSocket() {
  std::lock_guard lock(close_mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

ErrorCode Connection::Failure(int ssl_error, int sys_errno) {
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;  // the peer's close alert
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        // The socket ended without the close alert.
        if (sys_errno == 0) return asio::ssl::error::stream_truncated;
        return ErrorCode(sys_errno, boost::system::system_category());
      }
      break;
    default:
      break;
  }
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::ssl::error::unspecified_system_error;
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
}

ErrorCode Connection::Wait(short events, Deadline deadline, AtDeadline at) {
  if (fd_ < 0) return asio::error::bad_descriptor;
  // The client keeps this connection waiting from here until the socket is
  // ready again: that is what a crowd cannot fake for a newcomer.
  struct Waiting {
    Connection* c;
    explicit Waiting(Connection* conn) : c(conn->exposed_ ? conn : nullptr) {
      if (c != nullptr) {
        c->waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
    ~Waiting() {
      if (c != nullptr) c->waiting_since.store(0, std::memory_order_relaxed);
    }
  } waiting(this);
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (at == AtDeadline::kClose) CloseSocket();
        return beast::error::timeout;
      }
      timeout_ms = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    // A wake-up makes the caller look at close_posted_ again.
    pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return ErrorCode(errno, boost::system::system_category());
  }
}

ErrorCode Connection::Run(Step step, void* data, size_t len, size_t* done, Deadline deadline,
                          AtDeadline at) {
  if (done != nullptr) *done = 0;
  for (;;) {
    if (close_posted_.load(std::memory_order_acquire)) CloseSocket();
    if (fd_ < 0) return asio::error::operation_aborted;
    ERR_clear_error();
    errno = 0;
    int r = 0;
    switch (step) {
      case Step::kHandshake:
        r = SSL_accept(ssl_);
        break;
      case Step::kRead:
        r = SSL_read_ex(ssl_, data, len, done);
        break;
      case Step::kWrite:
        r = SSL_write_ex(ssl_, data, len, done);
        break;
      case Step::kShutdown:
        // The first call sends the alert, the next waits for the peer's.
        r = SSL_shutdown(ssl_);
        if (r == 0) r = SSL_shutdown(ssl_);
        break;
    }
    int sys_errno = errno;
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return Failure(e, sys_errno);
    }
    if (ErrorCode ec = Wait(events, deadline, at)) return ec;
  }
}

ErrorCode Connection::ReadSome(size_t most, Deadline deadline, AtDeadline at) {
  auto space = buf_.prepare(most);
  size_t n = 0;
  ErrorCode ec = Run(Step::kRead, space.data(), space.size(), &n, deadline, at);
  buf_.commit(n);
  return ec;
}

ErrorCode Connection::ReadMessage(bool header_only, Deadline deadline, AtDeadline at) {
  parser_->eager(!header_only);
  for (;;) {
    if (header_only ? parser_->is_header_done() : parser_->is_done()) return {};
    ErrorCode ec;
    if (buf_.size() != 0) {
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) return ec;
        continue;
      }
    }
    ec = ReadSome(beast::read_size(buf_, 65536), deadline, at);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return http::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
}

void Connection::Serve() {
  int wake = ThisThreadWake();
  if (wake < 0) {
    // A connection that could not be stopped is not taken on.
    CloseSocket();
    return;
  }
  {
    std::lock_guard lock(close_mu_);
    wake_fd_ = wake;
  }
  ServeTLS();
  std::lock_guard lock(close_mu_);
  if (woken_) {
    // The thread's next connection must not find this one's wake-up.
    uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  wake_fd_ = -1;
}

void Connection::ServeTLS() {
  ssl_ = SSL_new(engine_.tls());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    CloseSocket();
    return;
  }
  // One read takes what the socket holds, not a record's header first and
  // its body next; idle connections give their buffers back.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
  ErrorCode ec =
      Run(Step::kHandshake, nullptr, 0, nullptr, handshake_deadline_, AtDeadline::kClose);
  if (ec || !engine_.Advance(this, Phase::kHeader)) {
    CloseSocket();
    return;
  }
  bool first = true;
  while (ServeOne(first)) first = false;
  Finish();
  // Every way out of Finish leaves the socket closed.
  if (hangup_key_ != 0) engine_.hangups().Forget(hangup_key_);
}

void Connection::Finish() {
  if (close_posted_.load(std::memory_order_acquire)) CloseSocket();
  if (fd_ < 0) return;
  // From here the connection only waits for its client's close, which
  // gives way when a newcomer needs the place.
  if (!engine_.Advance(this, Phase::kClosing)) {
    CloseSocket();
    return;
  }
  exposed_ = true;
  // Closing with unread bytes in the socket would send a reset that can
  // destroy the answer before the client reads it. So the sending side
  // ends first, and what the client still sends is read and dropped for a
  // moment, until it notices and closes. The end is told in TLS first: a
  // client that sees the connection end without the close alert must take
  // the answer for truncated, and some report it as a failure. Until the
  // client's own alert comes, TLS drops what it reads.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  Run(Step::kShutdown, nullptr, 0, nullptr, deadline, AtDeadline::kClose);
  if (fd_ < 0) return;
  // A client that has gone already, the usual end of a connection that it
  // closes, needs neither: its end is the first thing read.
  char scratch[16384];
  ssize_t n = ::read(fd_, scratch, sizeof scratch);
  size_t total = n > 0 ? static_cast<size_t>(n) : 0;
  if (n != 0) ::shutdown(fd_, SHUT_WR);
  while (n != 0 && total < 16 * 1024 * 1024) {
    if (close_posted_.load(std::memory_order_acquire)) break;
    n = ::read(fd_, scratch, sizeof scratch);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (errno != EINTR && Wait(POLLIN, deadline, AtDeadline::kClose)) break;
  }
  CloseSocket();
}

base::Error Connection::ReadError(const ErrorCode& ec) const {
  if (ec == beast::error::timeout) return base::Error::New("read body: i/o timeout");
  return base::Error::New("read body: " + base::ToLowerASCII(ec.message()));
}

bool Connection::ServeOne(bool first) {
  const EngineLimits& limits = engine_.limits();
  if (!first && buf_.size() == 0) {
    // Between requests the connection is idle: the stop closes it here.
    // The next request is rarely there already, so the socket is waited
    // for before TLS tries it.
    Clock::time_point idle_deadline = Clock::now() + limits.idle;
    if (SSL_has_pending(ssl_) == 0 && Wait(POLLIN, idle_deadline, AtDeadline::kClose)) return false;
    if (ReadSome(4096, idle_deadline, AtDeadline::kClose)) return false;
  }
  if (!engine_.BeginRequest(this)) return false;
  Clock::time_point t0 = Clock::now();
  read_deadline_ = t0 + limits.read;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser_->body_limit(boost::none);
  ErrorCode ec =
      ReadMessage(true, t0 + engine_.PhaseLimit(limits.read_header, limits.pressed_read_header),
                  AtDeadline::kClose);
  if (!ec && !engine_.Advance(this, Phase::kServed)) return false;
  exposed_ = false;
  if (ec == http::error::header_limit) {
    PlainAnswer(431);
    return false;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::ssl::error::stream_truncated) {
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
  if (req.raw_path.find('%') == std::string::npos) {
    req.path = req.raw_path;  // nothing to unescape (and "*" stays itself)
  } else {
    auto unescaped = base::url::PathUnescape(req.raw_path);
    if (!unescaped.ok()) {
      PlainAnswer(400);
      return false;
    }
    req.path = std::move(*unescaped);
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
  // Most connections carry a single request, and a socket left in the
  // watch would wake the watcher's thread when its client goes. So the
  // first request's registration ends with it; a connection that asks
  // again keeps its registration, and further requests cost no call.
  if (hangup_key_ == 0) hangup_key_ = engine_.hangups().Watch(fd_);
  engine_.hangups().Arm(hangup_key_, cancel);
  engine_.handler()(*this, req);
  engine_.hangups().Disarm(hangup_key_);
  if (first && hangup_key_ != 0) {
    engine_.hangups().Unwatch(hangup_key_);
    hangup_key_ = 0;
  }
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
    ErrorCode ec = ReadMessage(false, read_deadline_, AtDeadline::kStop);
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

bool Connection::DrainBody() {
  if (broken_) return false;
  if (parser_->is_done()) return true;
  // A client still waiting for "100 Continue" has not sent its body.
  if (expect_continue_ && !sent_continue_) return false;
  if (auto declared = parser_->content_length();
      declared && *declared > engine_.limits().drain_bytes)
    return false;
  parser_->body_limit(engine_.limits().drain_bytes);
  ErrorCode ec = ReadMessage(false, read_deadline_, AtDeadline::kClose);
  parser_->get().body().clear();
  return !ec;
}

void Connection::SendRaw(std::string bytes, std::optional<Clock::time_point> deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t n = 0;
    ErrorCode ec = Run(Step::kWrite, bytes.data() + sent, bytes.size() - sent, &n, deadline,
                       AtDeadline::kClose);
    if (ec) {
      broken_ = true;
      return;
    }
    sent += n;
  }
}

void Connection::Write(int status, std::string_view body) {
  if (written_) return;
  written_ = true;
  // Unread body bytes are never taken for the next request: they are read
  // and dropped within the read deadline, or the connection ends.
  if (!close_after_ && !DrainBody()) close_after_ = true;
  bool close = close_after_ || !keep_alive_ || broken_;
  std::string out;
  out.reserve(256 + (head_ ? 0 : body.size()));
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(Reason(status));
  out.append("\r\n");
  for (const auto& [name, value] : answer_header_.fields()) {
    if (base::EqualFoldASCII(name, "connection") || base::EqualFoldASCII(name, "content-length"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (close) out += "Connection: close\r\n";
  out.append("Content-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\nDate: ")
      .append(HTTPDate())
      .append("\r\n\r\n");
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

}  // namespace httpapi::internal
