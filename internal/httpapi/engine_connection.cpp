#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <climits>
#include <ctime>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpapi/engine_internal.h"

// GCC 12 takes the coroutine frames' own operator delete, which Asio gives
// them, for a mismatch with the global new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace httpapi::internal {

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

Connection::Connection(EngineImpl& engine, Strand strand, int fd, bool v6, Owner owner,
                       Clock::time_point arrived, Clock::time_point handshake_deadline)
    : owner(owner),
      arrived(arrived),
      fd(fd),
      engine_(engine),
      strand_(std::move(strand)),
      sock_(strand_),
      handshake_deadline_(handshake_deadline) {
  ErrorCode ec;
  sock_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void Connection::PostClose() {
  {
    std::lock_guard lock(close_mu_);
    close_posted_.store(true, std::memory_order_release);
    if (wake_fd_ >= 0 && !woken_) {
      uint64_t one = 1;
      woken_ = ::write(wake_fd_, &one, sizeof one) == sizeof one;
    }
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->on_handler_) return;  // the handler thread was woken
    ErrorCode ignored;
    self->sock_.cancel(ignored);
    self->seat_parking_.Unpark();
  });
}

void Connection::PostSeated() {
  asio::post(strand_, [self = shared_from_this()] { self->seat_parking_.Unpark(); });
}

void Connection::CloseSocket() {
  ErrorCode ignored;
  sock_.close(ignored);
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

int Connection::TryStep(Step step, void* data, size_t len, size_t* done, ErrorCode& ec) {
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
  if (r == 1) return 0;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return POLLIN;
  if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
  ec = Failure(e, sys_errno);
  return -1;
}

// The task's side.

struct Connection::ReadinessWait {
  Connection* c;
  short events;
  bool* ready;
  template <typename Handler>
  void operator()(Handler handler) const {
    c->sock_.async_wait(events == POLLIN ? tcp::socket::wait_read : tcp::socket::wait_write,
                        std::move(handler));
    pollfd p{c->fd, events, 0};
    if (::poll(&p, 1, 0) > 0) {
      *ready = true;
      ErrorCode ignored;
      c->sock_.cancel(ignored);
    }
  }
};

struct Connection::HandlerWait {
  Connection* c;
  HandlerPool::Kind kind;
  template <typename Handler>
  void operator()(Handler handler) const {
    c->resume_ = std::make_unique<ResumerOf<Handler>>(std::move(handler));
    c->engine_.pool().Submit(kind, c->shared_from_this());
  }
};

asio::awaitable<ErrorCode> Connection::WaitFor(short events, Deadline deadline) {
  if (close_posted_.load(std::memory_order_acquire)) co_return asio::error::operation_aborted;
  if (dead_) co_return asio::error::bad_descriptor;
  const uint64_t gen = ++wait_gen_;
  timed_out_ = false;
  uint64_t deadline_key = 0;
  if (deadline) {
    if (*deadline <= Clock::now()) co_return beast::error::timeout;
    deadline_key = engine_.deadlines().Add(*deadline, [self = shared_from_this(), gen] {
      asio::post(self->strand_, [self, gen] {
        if (gen != self->wait_gen_) return;
        self->timed_out_ = true;
        ErrorCode ignored;
        self->sock_.cancel(ignored);
      });
    });
  }
  // The loop reports a socket's readiness by its edges, and one may have
  // passed since the step that found the socket not ready: so once the wait
  // is in place the socket is asked once more, and a socket that is ready
  // ends the wait at once.
  bool ready = false;
  ErrorCode ec;
  // The client keeps this connection waiting from here until the socket is
  // ready again: that is what a crowd cannot fake for a newcomer.
  const bool exposed = exposed_;
  if (exposed) {
    waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      ReadinessWait{this, events, &ready}, token);
  if (exposed) waiting_since.store(0, std::memory_order_relaxed);
  ++wait_gen_;
  if (deadline_key != 0 && !timed_out_) engine_.deadlines().Cancel(deadline_key);
  if (timed_out_) co_return beast::error::timeout;
  if (close_posted_.load(std::memory_order_acquire)) co_return asio::error::operation_aborted;
  if (ready) co_return ErrorCode{};
  co_return ec;
}

asio::awaitable<ErrorCode> Connection::RunAsync(Step step, void* data, size_t len, size_t* done,
                                                Deadline deadline) {
  if (done != nullptr) *done = 0;
  for (;;) {
    if (close_posted_.load(std::memory_order_acquire)) co_return asio::error::operation_aborted;
    if (dead_) co_return asio::error::bad_descriptor;
    ErrorCode ec;
    int wait = TryStep(step, data, len, done, ec);
    if (wait == 0) co_return ErrorCode{};
    if (wait < 0) co_return ec;
    ec = co_await WaitFor(static_cast<short>(wait), deadline);
    if (ec) {
      // A step whose deadline passed ends the connection: nothing more is
      // said on it.
      if (ec == beast::error::timeout) dead_ = true;
      co_return ec;
    }
  }
}

asio::awaitable<ErrorCode> Connection::ReadSomeAsync(size_t most, Deadline deadline) {
  auto space = buf_.prepare(most);
  size_t n = 0;
  ErrorCode ec = co_await RunAsync(Step::kRead, space.data(), space.size(), &n, deadline);
  buf_.commit(n);
  co_return ec;
}

asio::awaitable<ErrorCode> Connection::ReadMessageAsync(bool header_only, Deadline deadline) {
  parser_->eager(!header_only);
  for (;;) {
    if (header_only ? parser_->is_header_done() : parser_->is_done()) co_return ErrorCode{};
    ErrorCode ec;
    if (buf_.size() != 0) {
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
    }
    ec = co_await ReadSomeAsync(beast::read_size(buf_, 65536), deadline);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<bool> Connection::DrainBodyAsync() {
  if (broken_) co_return false;
  if (parser_->is_done()) co_return true;
  // A client still waiting for "100 Continue" has not sent its body.
  if (expect_continue_ && !sent_continue_) co_return false;
  if (auto declared = parser_->content_length();
      declared && *declared > engine_.limits().drain_bytes)
    co_return false;
  parser_->body_limit(engine_.limits().drain_bytes);
  ErrorCode ec = co_await ReadMessageAsync(false, read_deadline_);
  parser_->get().body().clear();
  co_return !ec;
}

asio::awaitable<void> Connection::SendAsync(std::string bytes, Deadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t n = 0;
    ErrorCode ec =
        co_await RunAsync(Step::kWrite, bytes.data() + sent, bytes.size() - sent, &n, deadline);
    if (ec) {
      broken_ = true;
      co_return;
    }
    sent += n;
  }
}

asio::awaitable<bool> Connection::Lobby() {
  // Until its first byte a socket only holds a place in the lobby.
  for (;;) {
    char first;
    ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
    if (n == 1) break;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return false;
    if (co_await WaitFor(POLLIN, handshake_deadline_)) co_return false;
  }
  if (engine_.Spoke(this)) co_return true;
  // It spoke while every place is taken by a connection at work: it waits,
  // out of the loop's watch, until a place is made for it (a client is not
  // turned away for a moment's crowd) or its handshake's time is up.
  for (;;) {
    {
      std::lock_guard lock(engine_.mu_);
      if (seated) co_return !evicted;
      if (!in_lobby) co_return false;  // closed for a newcomer
    }
    if (close_posted_.load(std::memory_order_acquire)) co_return false;
    if (Clock::now() >= handshake_deadline_) co_return false;
    uint64_t key = engine_.deadlines().Add(handshake_deadline_, [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->seat_parking_.Unpark(); });
    });
    co_await Park(seat_parking_);
    engine_.deadlines().Cancel(key);
  }
}

asio::awaitable<void> Connection::Task() {
  if (co_await Lobby()) {
    ssl_ = SSL_new(engine_.tls());
    if (ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1) {
      // One read takes what the socket holds, not a record's header first
      // and its body next; idle connections give their buffers back.
      SSL_set_read_ahead(ssl_, 1);
      SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      SSL_set_accept_state(ssl_);
      ErrorCode ec = co_await RunAsync(Step::kHandshake, nullptr, 0, nullptr, handshake_deadline_);
      if (!ec && engine_.Advance(this, Phase::kHeader)) {
        bool first = true;
        while (co_await ServeOne(first)) first = false;
        co_await Finish();
      }
    }
  }
  // Out of the engine's books before the socket's number can be reused.
  engine_.Remove(this);
  CloseSocket();
  if (hangup_key_ != 0) engine_.hangups().Forget(hangup_key_);
  hangup_key_ = 0;
}

asio::awaitable<void> Connection::Finish() {
  if (close_posted_.load(std::memory_order_acquire) || dead_) co_return;
  // From here the connection only waits for its client's close, which
  // gives way when a newcomer needs the place.
  if (!engine_.Advance(this, Phase::kClosing)) co_return;
  exposed_ = true;
  // Closing with unread bytes in the socket would send a reset that can
  // destroy the answer before the client reads it. So the sending side
  // ends first, and what the client still sends is read and dropped for a
  // moment, until it notices and closes. The end is told in TLS first: a
  // client that sees the connection end without the close alert must take
  // the answer for truncated, and some report it as a failure. Until the
  // client's own alert comes, TLS drops what it reads.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  co_await RunAsync(Step::kShutdown, nullptr, 0, nullptr, deadline);
  if (dead_ || close_posted_.load(std::memory_order_acquire)) co_return;
  // A client that has gone already, the usual end of a connection that it
  // closes, needs neither: its end is the first thing read. The scratch
  // space is the thread's, never held across a wait.
  thread_local char scratch[16384];
  ssize_t n = ::read(fd, scratch, sizeof scratch);
  size_t total = n > 0 ? static_cast<size_t>(n) : 0;
  if (n != 0) ::shutdown(fd, SHUT_WR);
  while (n != 0 && total < 16 * 1024 * 1024) {
    if (close_posted_.load(std::memory_order_acquire)) break;
    n = ::read(fd, scratch, sizeof scratch);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) break;
    if (err != EINTR && co_await WaitFor(POLLIN, deadline)) break;
  }
}

bool Connection::CheckRequest(Request& req, int& refusal) {
  const auto& msg = parser_->get();
  int hosts = 0;
  int codings = 0;            // transfer codings named, over every Transfer-Encoding field
  bool plain_chunked = true;  // and each of them is "chunked"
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
    refusal = 400;
    return false;
  }
  std::string expect = req.header.Get("Expect");
  if (!expect.empty() && base::ToLowerASCII(expect) != "100-continue") {
    refusal = 417;
    return false;
  }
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
      refusal = 400;
      return false;
    }
    req.host = u->host;
    req.raw_path = u->EscapedPath();
    if (req.raw_path.empty()) req.raw_path = "/";
    req.raw_query = u->raw_query;
  } else if (target == "*") {
    req.raw_path = "*";
  } else {
    refusal = 400;
    return false;
  }
  if (req.raw_path.find('%') == std::string::npos) {
    req.path = req.raw_path;  // nothing to unescape (and "*" stays itself)
  } else {
    auto unescaped = base::url::PathUnescape(req.raw_path);
    if (!unescaped.ok()) {
      refusal = 400;
      return false;
    }
    req.path = std::move(*unescaped);
  }
  req.chunked = parser_->chunked();
  if (auto len = parser_->content_length()) req.content_length = *len;
  return true;
}

asio::awaitable<bool> Connection::ServeOne(bool first) {
  const EngineLimits& limits = engine_.limits();
  if (!first && buf_.size() == 0) {
    // Between requests the connection is idle: the stop closes it here.
    // The next request is rarely there already, so the socket is waited
    // for before TLS tries it.
    Clock::time_point idle_deadline = Clock::now() + limits.idle;
    if (SSL_has_pending(ssl_) == 0 && co_await WaitFor(POLLIN, idle_deadline)) co_return false;
    if (co_await ReadSomeAsync(4096, idle_deadline)) co_return false;
  }
  if (!engine_.BeginRequest(this)) co_return false;
  Clock::time_point t0 = Clock::now();
  read_deadline_ = t0 + limits.read;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser_->body_limit(boost::none);
  ErrorCode ec = co_await ReadMessageAsync(
      true, t0 + engine_.PhaseLimit(limits.read_header, limits.pressed_read_header));
  if (!ec && !engine_.Advance(this, Phase::kServed)) co_return false;
  exposed_ = false;
  if (ec == http::error::header_limit) {
    co_await SendAsync(PlainAnswer(431), Clock::now() + std::chrono::seconds(5));
    co_return false;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::ssl::error::stream_truncated) {
    co_return false;
  }
  if (ec) {
    co_await SendAsync(PlainAnswer(400), Clock::now() + std::chrono::seconds(5));
    co_return false;
  }
  Request req;
  int refusal = 0;
  if (!CheckRequest(req, refusal)) {
    co_await SendAsync(PlainAnswer(refusal), Clock::now() + std::chrono::seconds(5));
    co_return false;
  }
  const auto& msg = parser_->get();
  std::string expect = req.header.Get("Expect");
  expect_continue_ = !expect.empty() && msg.version() >= 11;
  sent_continue_ = false;
  broken_ = false;
  head_ = req.method == "HEAD";
  keep_alive_ = msg.keep_alive();
  answer_header_ = Headers();
  written_ = false;
  close_after_ = false;
  write_deadline_.reset();
  pending_status_.reset();
  const bool reads = req.method == "GET" || req.method == "HEAD";
  req_.emplace(std::move(req));
  co_await Dispatch(reads ? HandlerPool::Kind::kRead : HandlerPool::Kind::kWrite);
  if (pending_status_) co_await WritePending();
  if (close_after_ || broken_ || !keep_alive_) co_return false;
  co_return engine_.EndRequest(this);
}

asio::awaitable<void> Connection::Dispatch(HandlerPool::Kind kind) {
  counted_ = kind;
  on_handler_ = true;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(HandlerWait{this, kind},
                                                                        asio::use_awaitable);
  on_handler_ = false;
}

// The handler thread's side.

void Connection::RunHandler() {
  {
    std::lock_guard lock(close_mu_);
    wake_fd_ = ThisThreadWake();
    woken_ = false;
  }
  Request& req = *req_;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req.ctx = ctx;
  req.read_body = [this](uint64_t limit) { return ReadBody(limit); };
  // Most connections carry a single request, and a socket left in the
  // watch would wake the watcher's thread when its client goes. So the
  // first request's registration ends with it; a connection that asks
  // again keeps its registration, and further requests cost no call.
  if (hangup_key_ == 0) hangup_key_ = engine_.hangups().Watch(fd);
  engine_.hangups().Arm(hangup_key_, cancel);
  engine_.handler()(*this, req);
  engine_.hangups().Disarm(hangup_key_);
  if (first_request_ && hangup_key_ != 0) {
    engine_.hangups().Unwatch(hangup_key_);
    hangup_key_ = 0;
  }
  first_request_ = false;
  if (streaming_) {
    streaming_ = false;
    if (!broken_) SendSync("0\r\n\r\n", Clock::now() + std::chrono::seconds(5));
    close_after_ = true;
  } else {
    if (!written_) Write(200, "");
    if (body_left_) {
      // A body left short cannot be followed by another answer.
      if (*body_left_ != 0) broken_ = true;
      body_left_.reset();
    }
  }
  cancel();
  req_.reset();
  if (counted_) {
    engine_.pool().Release(*counted_);
    counted_.reset();
  }
  {
    std::lock_guard lock(close_mu_);
    if (woken_) {
      // The thread's next connection must not find this one's wake-up.
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    wake_fd_ = -1;
    woken_ = false;
  }
  asio::post(strand_, [resume = std::move(resume_)] { resume->Resume(); });
}

ErrorCode Connection::WaitSync(short events, Deadline deadline, bool stop_only) {
  if (dead_) return asio::error::bad_descriptor;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (!stop_only) dead_ = true;
        return beast::error::timeout;
      }
      timeout_ms = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    // A wake-up makes the caller look at close_posted_ again.
    pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return ErrorCode(errno, boost::system::system_category());
  }
}

ErrorCode Connection::RunSync(Step step, void* data, size_t len, size_t* done, Deadline deadline,
                              bool stop_only) {
  if (done != nullptr) *done = 0;
  for (;;) {
    if (close_posted_.load(std::memory_order_acquire)) dead_ = true;
    if (dead_) return asio::error::operation_aborted;
    ErrorCode ec;
    int wait = TryStep(step, data, len, done, ec);
    if (wait == 0) return {};
    if (wait < 0) return ec;
    if (ErrorCode w = WaitSync(static_cast<short>(wait), deadline, stop_only)) return w;
  }
}

ErrorCode Connection::ReadSomeSync(size_t most, Deadline deadline, bool stop_only) {
  auto space = buf_.prepare(most);
  size_t n = 0;
  ErrorCode ec = RunSync(Step::kRead, space.data(), space.size(), &n, deadline, stop_only);
  buf_.commit(n);
  return ec;
}

ErrorCode Connection::ReadMessageSync(bool header_only, Deadline deadline, bool stop_only) {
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
    ec = ReadSomeSync(beast::read_size(buf_, 65536), deadline, stop_only);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return http::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
}

base::Error Connection::ReadError(const ErrorCode& ec) const {
  if (ec == beast::error::timeout) return base::Error::New("read body: i/o timeout");
  return base::Error::New("read body: " + base::ToLowerASCII(ec.message()));
}

base::Result<std::string> Connection::ReadBody(uint64_t limit) {
  if (broken_) return base::Error::New("read body: connection broken");
  if (!parser_->is_done()) {
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      SendSync("HTTP/1.1 100 Continue\r\n\r\n", read_deadline_);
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
    ErrorCode ec = ReadMessageSync(false, read_deadline_, true);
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

bool Connection::DrainBodySync() {
  if (broken_) return false;
  if (parser_->is_done()) return true;
  // A client still waiting for "100 Continue" has not sent its body.
  if (expect_continue_ && !sent_continue_) return false;
  if (auto declared = parser_->content_length();
      declared && *declared > engine_.limits().drain_bytes)
    return false;
  parser_->body_limit(engine_.limits().drain_bytes);
  ErrorCode ec = ReadMessageSync(false, read_deadline_, false);
  parser_->get().body().clear();
  return !ec;
}

void Connection::SendSync(std::string bytes, Deadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t n = 0;
    ErrorCode ec =
        RunSync(Step::kWrite, bytes.data() + sent, bytes.size() - sent, &n, deadline, false);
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
  // Written by the connection's task once the handler has returned, which
  // frees the handler's thread at once however slowly the client reads.
  pending_status_ = status;
  pending_body_.assign(head_ ? std::string_view() : body);
  pending_length_ = body.size();
}

asio::awaitable<void> Connection::WritePending() {
  const int status = *pending_status_;
  pending_status_.reset();
  // Unread body bytes are never taken for the next request: they are read
  // and dropped within the read deadline, or the connection ends.
  if (!close_after_ && !co_await DrainBodyAsync()) close_after_ = true;
  bool close = close_after_ || !keep_alive_ || broken_;
  std::string out;
  out.reserve(256 + pending_body_.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(Reason(status));
  out.append("\r\n");
  for (const auto& [name, value] : answer_header_.fields()) {
    if (base::EqualFoldASCII(name, "connection") || base::EqualFoldASCII(name, "content-length"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (close) out += "Connection: close\r\n";
  out.append("Content-Length: ")
      .append(std::to_string(pending_length_))
      .append("\r\nDate: ")
      .append(HTTPDate())
      .append("\r\n\r\n");
  out.append(pending_body_);
  std::string().swap(pending_body_);
  if (close) close_after_ = true;
  co_await SendAsync(std::move(out), write_deadline_);
}

bool Connection::StartStream(int status) {
  if (written_ || head_ || broken_) return false;
  written_ = true;
  streaming_ = true;
  // The request's body is never read again and the stream has no length,
  // so the connection carries nothing after it.
  close_after_ = true;
  // A stream lasts as long as its client: it no longer counts against the
  // bound of the handler threads (the event hub bounds the streams).
  if (counted_) {
    engine_.pool().Release(*counted_);
    counted_.reset();
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : answer_header_.fields()) {
    std::string lower = base::ToLowerASCII(name);
    if (lower == "content-length" || lower == "transfer-encoding") continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Transfer-Encoding: chunked\r\nDate: " + HTTPDate() + "\r\n\r\n";
  SendSync(std::move(out), write_deadline_);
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
  SendSync(std::move(out), write_deadline_);
  return !broken_;
}

bool Connection::StartBody(int status, uint64_t length) {
  if (written_ || broken_) return false;
  written_ = true;
  if (!close_after_ && !DrainBodySync()) close_after_ = true;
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
  SendSync(std::move(out), write_deadline_);
  return !broken_;
}

bool Connection::WriteBody(std::string_view bytes) {
  if (!body_left_ || broken_) return false;
  if (head_) return true;
  if (bytes.size() > *body_left_) return false;
  *body_left_ -= bytes.size();
  SendSync(std::string(bytes), write_deadline_);
  return !broken_;
}

std::string Connection::PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + Reason(status);
  close_after_ = true;
  broken_ = true;  // nothing of the request is read any further
  written_ = true;
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace httpapi::internal

#pragma GCC diagnostic pop
