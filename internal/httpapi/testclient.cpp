/*
 * Runs both ends of a TLS conversation over loopback TCP so that tests can control the bytes and
 * the timing. On the client side, reads collect decrypted bytes in one buffer that outlives each
 * call, and answers are cut from its front, so bytes that arrive early serve a later read. The
 * scripted server does its work on its own thread, one connection at a time, and its destructor
 * stops and joins that thread before releasing what it uses. A separate load loop drives many
 * short-lived TCP clients from a single thread, replaying a prepared hello without running TLS
 * itself. Code that writes through OpenSSL holds a guard that blocks SIGPIPE on the writing
 * thread.
 */
#include "internal/httpapi/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace httpapi::testing {
int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Test peers write to sockets the server may have closed; the SIGPIPE that
// causes stays blocked and is consumed on the writing thread, so the test
// process keeps the default action (which the server's own threads must
// never trigger).
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    timespec zero{0, 0};
    // The drain has to come before the old mask is restored: a SIGPIPE still pending at that point
    // would be delivered on unblocking and end the process. The zero timeout makes this a poll, so
    // the loop ends at once when nothing is pending.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::unique_ptr<TLSClient> TLSClient::Connect(int port, int max_version,
                                              std::chrono::milliseconds hello_after) {
  int fd = DialLoopback(port);
  if (fd < 0) return nullptr;
  if (hello_after.count() > 0) std::this_thread::sleep_for(hello_after);
  std::unique_ptr<TLSClient> c(new TLSClient());
  // The client owns the descriptor from here, as it does the context and session below, so a
  // failed handshake can just return and leave the cleanup to the destructor.
  c->fd_ = fd;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A non-zero version is set as both minimum and maximum, so the handshake uses exactly that
  // version or fails. Security level 0 is needed because OpenSSL's higher levels can refuse old
  // protocol versions before anything is sent.
  if (max_version != 0) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, max_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
  }
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

TLSClient::~TLSClient() {
  // SSL_free sends no close alert, so the server sees the TCP connection end without one.
  // SSL_set_fd leaves the descriptor with the caller, hence the separate close.
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

bool TLSClient::Send(const std::string& bytes) {
  NoSigpipe guard;
  size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data() + off,
                      static_cast<int>(bytes.size() - off));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into `pending_` until `until` passes; false on EOF,
// error or time-out.
static bool ReadMore(void* ssl_ptr, int fd, std::string& pending,
                     std::chrono::steady_clock::time_point until) {
  SSL* ssl = static_cast<SSL*>(ssl_ptr);
  while (true) {
    // Decrypted bytes already held by OpenSSL don't make the socket readable, so polling while
    // some remain could time out with data at hand.
    if (SSL_pending(ssl) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) continue;
    return false;
  }
}

std::optional<RawAnswer> TLSClient::Read(std::chrono::milliseconds wait, bool head) {
  // One deadline covers both head and body; time spent on the head is not given back to the body.
  auto until = std::chrono::steady_clock::now() + wait;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(ssl_, fd_, pending_, until)) return std::nullopt;
  }
  RawAnswer a;
  std::string headers = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  size_t line_end = headers.find("\r\n");
  std::string status_line = headers.substr(0, line_end);
  // The code sits at a fixed offset: in "HTTP/1.1 200" the first nine characters precede it and
  // three digits follow, so twelve is the shortest usable line.
  if (status_line.size() < 12) return std::nullopt;
  a.status = std::stoi(status_line.substr(9, 3));
  // The blank line's CRLFs are already cut off, so an answer without headers has no line end here
  // and the loop is skipped.
  size_t pos = line_end == std::string::npos ? headers.size() : line_end + 2;
  while (pos < headers.size()) {
    size_t next = headers.find("\r\n", pos);
    if (next == std::string::npos) next = headers.size();
    std::string line = headers.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      a.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  // An answer to HEAD may announce a length without sending a body, and waiting for it would run
  // to the deadline. A 100 is returned as an answer of its own; the final one takes another call.
  if (head || a.status == 100) length = 0;
  while (pending_.size() < length) {
    if (!ReadMore(ssl_, fd_, pending_, until)) return std::nullopt;
  }
  a.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return a;
}

bool TLSClient::ClosedWithin(std::chrono::milliseconds wait, std::string* seen) {
  auto until = std::chrono::steady_clock::now() + wait;
  // A read that finds only a session ticket must come back here rather
  // than wait for data past `until`.
  SSL_clear_mode(static_cast<SSL*>(ssl_), SSL_MODE_AUTO_RETRY);
  // Puts the mode back on every return path, since later reads on this session share it.
  struct Restore {
    SSL* ssl;
    ~Restore() { SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY); }
  } restore{static_cast<SSL*>(ssl_)};
  while (std::chrono::steady_clock::now() < until) {
    SSL* ssl = static_cast<SSL*>(ssl_);
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The timeout is kept at 1 ms or more because a negative value would make poll wait forever if
    // the deadline passed after the loop's check.
    if (SSL_pending(ssl) == 0 &&
        ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
      continue;
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      // Bytes are kept for a later Read as well as copied to `seen`, so checking for a close loses
      // no answer.
      pending_.append(buf, static_cast<size_t>(n));
      if (seen != nullptr) seen->append(buf, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) continue;
    // Any end other than the alert, such as a reset or a bare end of stream, still counts as
    // closed but leaves the flag false.
    close_alerted_ = err == SSL_ERROR_ZERO_RETURN;
    return true;
  }
  return false;
}

std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // With memory buffers in place of a socket, the handshake writes its first message to `out` and
  // stops when it finds `in` empty.
  SSL_set_bio(ssl, in, out);  // the SSL owns both from here
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer after its hello
  ERR_clear_error();
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // `data` points into the buffer that SSL_free releases, so the bytes are copied first.
  std::string hello(data, static_cast<size_t>(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

void HelloThenClose(int port, int clients, const std::string& hello, const std::atomic<bool>& stop,
                    std::atomic<long>& sent) {
  NoSigpipe guard;
  using Clock = std::chrono::steady_clock;
  // A client is either waiting, with fd -1 until `due`, or connecting, with an open fd. Each pass
  // starts the due ones, polls the connecting ones and returns the finished ones to waiting.
  struct Client {
    int fd = -1;
    Clock::time_point due;
  };
  std::vector<Client> crowd(static_cast<size_t>(clients));
  std::minstd_rand pace(static_cast<unsigned>(port) ^ static_cast<unsigned>(clients));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // First connects are spread 50 microseconds apart: client 0 starts at once and client 100 after
  // 5 ms.
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < crowd.size(); i++)
    crowd[i].due = start + std::chrono::microseconds(i * 50);
  std::vector<pollfd> polled;
  std::vector<size_t> whose;
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    // Caps the sleep at about 5 ms, so `stop` is noticed even when no socket becomes ready.
    Clock::time_point next = now + std::chrono::milliseconds(5);
    polled.clear();
    whose.clear();
    for (size_t i = 0; i < crowd.size(); i++) {
      Client& c = crowd[i];
      if (c.fd < 0 && c.due <= now) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A non-blocking connect normally reports EINPROGRESS; only other errors send the client
        // back to waiting.
        if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
            errno != EINPROGRESS) {
          ::close(c.fd);
          c.fd = -1;
          c.due = now + std::chrono::milliseconds(1 + pace() % 5);
        }
      }
      if (c.fd >= 0) {
        polled.push_back({c.fd, POLLOUT, 0});
        // Maps poll slots back to clients, as waiting ones have no slot: if 0 and 2 are connecting
        // and 1 waits, slot 1 belongs to client 2.
        whose.push_back(i);
      } else {
        next = std::min(next, c.due);
      }
    }
    // Rounding up keeps a remainder of 0.3 ms from becoming a zero timeout and a busy loop. The
    // clamp to 0 below matters because a negative timeout means no limit.
    int wait =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
    if (::poll(polled.data(), polled.size(), std::max(wait, 0)) <= 0) continue;
    now = Clock::now();
    for (size_t k = 0; k < polled.size(); k++) {
      if (polled[k].revents == 0) continue;
      Client& c = crowd[whose[k]];
      // Poll also wakes for a failed connect, so the socket's stored error decides whether the
      // hello is sent.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0 && ::send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0) sent++;
      ::close(c.fd);
      c.fd = -1;
      c.due = now + std::chrono::milliseconds(1 + pace() % 5);
    }
  }
  for (Client& c : crowd) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

// `extra_headers` is pasted in as it stands, so each header in it must end with CRLF. For status
// 200 and body "ok" the head carries "Content-Length: 2", counted in bytes.
std::string HTTPAnswer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "Connection: close\r\n\r\n" + body;
}

ScriptedTLSServer::ScriptedTLSServer(int port, const std::string& chain_pem,
                                     const std::string& key_pem, std::string answer,
                                     std::chrono::milliseconds delay)
    : answer_(std::move(answer)), delay_(delay) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  BIO* cb = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  // The context takes its own reference to the leaf, so this one is freed. The extra certificates
  // below pass to the context instead and must not be freed here.
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(ctx, extra);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(kb);
  // The chain loop ends on a failed PEM read, which leaves an entry in the error queue.
  ERR_clear_error();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  thread_ = std::thread([this] {
    NoSigpipe guard;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to `stop_`; a blocking accept with no client would
      // hold up the join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        // Reads up to the blank line after the headers and doesn't wait for a request body. If the
        // client ends early, the answer is still attempted.
        while (got.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        auto until = std::chrono::steady_clock::now() + delay_;
        // The delay is slept in 10 ms slices so that a long one doesn't hold up destruction.
        while (!stop_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  });
}

ScriptedTLSServer::~ScriptedTLSServer() {
  stop_ = true;
  // The thread uses the listening socket and the context, so both stay open until it has ended.
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

}  // namespace httpapi::testing
