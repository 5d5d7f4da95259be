/*
 * Runs scripted HTTP(S), proxy and DNS servers on background threads and keeps a record of what
 * their clients sent. Each constructor binds its sockets, notes the port and hands the listener to
 * ServerBase, which gives every connection it takes on a thread of its own. That thread parses the
 * request, records it under mu_, asks the test's callback what to do and writes the result.
 * Connection threads only shut their socket down; Stop closes it once they are joined. Derived
 * destructors call Stop themselves, because the threads use members that are gone by the time the
 * base is destroyed.
 */
#include "internal/fetch/testserver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fetch::testing {
namespace {

int Listen(const std::string& ip, int port, int type) {
  int fd = ::socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Only stream sockets have a backlog to listen on; a datagram socket can receive as soon as it
  // is bound.
  if (type == SOCK_STREAM) ::listen(fd, 64);
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts on that port.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read and write interface over a plain socket or a TLS session, chosen by whether ssl is set.
// It owns neither, so whoever fills it in frees the session and shuts the socket down.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  long Read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::read(fd, buf, n);
  }
  bool WriteAll(std::string_view s) {
    // One write may take only part of the data, so the rest is sent again until nothing is left.
    // An empty string succeeds without a write.
    while (!s.empty()) {
      long n = ssl != nullptr ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                              : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(n);
    }
    return true;
  }
};

// Reads up to the end of the header block; the rest of what arrived is
// returned in `extra`.
bool ReadHead(Stream& s, std::string& head, std::string* extra = nullptr) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    // The whole buffer is searched after each read, so a terminator split across two reads is
    // still found. A connection that ends before it gives false and leaves head untouched.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      if (extra != nullptr) *extra = buf.substr(end + 4);
      return true;
    }
    long n = s.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
}

// Expects a complete block from ReadHead, ending in the blank line that stops the header loop.
// Names keep the case the client used, so callers must compare them without regard to case.
SeenRequest ParseHead(const std::string& head) {
  SeenRequest r;
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves 6 - 3 - 1 = 2 characters, "/a".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string h = head.substr(pos, next - pos);
    pos = next + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    std::string v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.push_back({h.substr(0, colon), v});
  }
  return r;
}

// Copies bytes both ways until either side closes or a write falls short, then ends both
// directions together. It has no stop flag of its own: Stop shuts the client socket down, the read
// here returns 0 and the loop ends.
void Splice(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 200) < 0) break;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // After a poll timeout both revents are zero and the loop just goes round again. A hangup or
      // error also sets revents, and the read below then reports it.
      if (fds[i].revents == 0) continue;
      long n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, n, MSG_NOSIGNAL) != n) closed = true;
    }
    if (closed) break;
  }
}

}  // namespace

std::thread ServerBase::StartThread(std::function<void()> body) {
  std::atomic<bool> running{false};
  // The thread holds a reference to a local of this function. That works because the thread writes
  // it once, before body, and the function cannot return until it has seen that write.
  std::thread t([&running, body = std::move(body)] {
    running = true;
    body();
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

// Takes over listen_fd, which Stop later closes. Connections can be served before this returns, so
// a derived constructor must have set everything its serve method reads.
void ServerBase::StartAccepting(int listen_fd, std::function<void(int)> serve) {
  listen_fd_ = listen_fd;
  accept_ = StartThread([this, serve = std::move(serve)] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Stop sets stop_ before it shuts the listener down, so an accept that fails for that
        // reason ends the thread here. An interrupted call or a client that gave up early is no
        // reason to stop accepting.
        if (stop_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The check of stop_ and the registration happen under the lock Stop takes. A connection is
      // therefore either in conn_fds_ when Stop shuts the sockets down, or it is closed here; none
      // is left with a thread that nobody wakes.
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      conn_fds_.push_back(fd);
      conns_.emplace_back([serve, fd] { serve(fd); });
    }
  });
}

// The order matters. Shutting the sockets down and notifying cv_ wakes threads blocked in a read
// or in Stall. The accept thread is joined before conns_ is walked, since it is the one that adds
// to it. Descriptors are closed last, so their numbers cannot be reused while a thread still holds
// them.
void ServerBase::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ although it is atomic: otherwise the flag and the notification could both fall
    // between the predicate check in Stall and its wait, and that thread would sleep on.
    stop_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  for (std::thread& t : conns_) t.join();
  for (int fd : conn_fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void ServerBase::Stall() {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases mu_, so a stalled reply does not block other connections or the accessors.
  // If the server has already stopped it returns at once.
  cv_.wait(lock, [this] { return stop_.load(); });
}

TestServer::TestServer(Handler handler, const TestPKI* pki, int port)
    : handler_(std::move(handler)), tls_(pki != nullptr) {
  // TLS writes go through write(2): a client that hangs up first must not
  // end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (pki != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki->cert_pem.data(), static_cast<int>(pki->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(pki->key_pem.data(), static_cast<int>(pki->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and the key, which is why both can
    // be freed right after.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ssl_ctx_ = ctx;
  }
  int fd = Listen("127.0.0.1", port, SOCK_STREAM);
  port_ = BoundPort(fd);
  // Comes last because a connection thread may read port_, ssl_ctx_ and handler_ straight away.
  StartAccepting(fd, [this](int c) { Serve(c); });
}

TestServer::~TestServer() {
  // Connection threads create sessions from ssl_ctx_, so they must have ended before it is freed.
  Stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Serves exactly one request per connection. Every way out shuts the socket down, so the client
// sees the end of the stream although the descriptor stays open until Stop.
void TestServer::Serve(int fd) {
  Stream s{fd, nullptr};
  std::string sni;
  if (tls_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, fd);
    // A failed handshake, such as a client that rejects the certificate, records no request and
    // never reaches the handler.
    if (SSL_accept(s.ssl) != 1) {
      SSL_free(s.ssl);
      ERR_clear_error();
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (const char* name = SSL_get_servername(s.ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
  }
  std::string head, extra;
  if (ReadHead(s, head, &extra)) {
    SeenRequest req = ParseHead(head);
    req.sni = sni;
    // Reading the head may have taken in part of the body. Those bytes count towards
    // Content-Length, and only the remainder is read below.
    req.body = std::move(extra);
    size_t length = 0;
    for (const Header& h : req.headers) {
      if (strcasecmp(h.name.c_str(), "Content-Length") == 0)
        length = std::strtoul(h.value.c_str(), nullptr, 10);
    }
    char tmp[4096];
    while (req.body.size() < length) {
      long n = s.Read(tmp, sizeof tmp);
      // A client that hangs up early still gets its request recorded, with the shorter body.
      if (n <= 0) break;
      req.body.append(tmp, n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a client that has any part of the reply can already
      // be found through requests(), and so can one whose reply stalls.
      seen_.push_back(req);
    }
    // Called without mu_, so a handler may call requests(). Several connections can be in the
    // handler at once, so state it shares needs its own lock.
    Reply r = handler_(req);
    if (r.stall_before_headers) {
      Stall();
    } else {
      std::string out;
      for (int code : r.informational)
        out += "HTTP/1.1 " + std::to_string(code) + " Info\r\nLink: </x>\r\n\r\n";
      out += "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
      for (const Header& h : r.headers) out += h.name + ": " + h.value + "\r\n";
      // States the full body size even when stall_after cuts the body short, so the client can
      // tell that bytes are missing.
      if (r.content_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      bool ok = s.WriteAll(out);
      // With a 10-byte body and stall_after 4, four bytes go out and the connection then stalls,
      // or closes under close_instead. The default limit is above any body size, so n is the whole
      // body and neither happens.
      size_t n = std::min(r.stall_after, r.body.size());
      ok = ok && s.WriteAll(std::string_view(r.body).substr(0, n));
      if (ok && n < r.body.size() && !r.close_instead) Stall();
    }
  }
  if (s.ssl != nullptr) {
    SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
    ERR_clear_error();
  }
  ::shutdown(fd, SHUT_RDWR);
}

TestProxy::TestProxy(std::function<int(const std::string&, int)> route) : route_(std::move(route)) {
  int fd = Listen("127.0.0.1", 0, SOCK_STREAM);
  port_ = BoundPort(fd);
  StartAccepting(fd, [this](int c) { Serve(c); });
}

TestProxy::~TestProxy() { Stop(); }

std::vector<std::string> TestProxy::targets() {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

std::vector<SeenRequest> TestProxy::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Tells the two protocols apart by the first byte, which is only peeked at so that the code for
// either one reads its message from the start. Whatever host the client names, the connection goes
// to the loopback port that route_ returns.
void TestProxy::Serve(int fd) {
  Stream s{fd, nullptr};
  char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (first == 5) {
    // SOCKS5: no authentication, CONNECT only.
    unsigned char hello[2];
    std::vector<unsigned char> methods;
    if (::read(fd, hello, 2) == 2) {
      // The second byte says how many methods follow. They must be read off the socket before the
      // request, although the answer is the same whatever the client offered.
      methods.resize(hello[1]);
      if (::read(fd, methods.data(), methods.size()) == static_cast<long>(methods.size())) {
        s.WriteAll(std::string("\x05\x00", 2));
        unsigned char req[4];
        if (::read(fd, req, 4) == 4) {
          std::string host;
          // A name arrives with a length byte and is recorded unresolved. An address arrives as 4
          // or 16 raw bytes and is turned into text.
          if (req[3] == 3) {
            unsigned char len = 0;
            (void)!::read(fd, &len, 1);
            host.resize(len);
            (void)!::read(fd, host.data(), len);
          } else {
            size_t n = req[3] == 1 ? 4 : 16;
            unsigned char a[16];
            (void)!::read(fd, a, n);
            char text[INET6_ADDRSTRLEN];
            inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, a, text, sizeof text);
            host = text;
          }
          unsigned char pb[2];
          (void)!::read(fd, pb, 2);
          // The port is big-endian: the bytes 0x01 0xbb give 1 * 256 + 187 = 443.
          int port = pb[0] << 8 | pb[1];
          {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the connection is tried, so refused targets appear in targets() as
            // well.
            targets_.push_back("SOCKS " + host + ":" + std::to_string(port));
          }
          int up = ConnectLoopback(route_(host, port));
          // The length 10 is passed explicitly because both replies contain zero bytes, at which a
          // plain C string would end.
          s.WriteAll(std::string(up >= 0 ? "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"
                                         : "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
                                 10));
          if (up >= 0) {
            Splice(fd, up);
            ::close(up);
          }
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::string head, extra;
  if (!ReadHead(s, head, &extra)) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  SeenRequest req = ParseHead(head);
  std::string host_port = req.target;
  if (req.method != "CONNECT") {
    // "http://host:port/path": the authority names the upstream.
    size_t start = host_port.find("//") + 2;
    host_port = host_port.substr(start, host_port.find('/', start) - start);
  }
  size_t colon = host_port.rfind(':');
  std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::stoi(host_port.substr(colon + 1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back(req.method + " " + req.target);
    seen_.push_back(req);
  }
  int up = ConnectLoopback(route_(host, port));
  if (up < 0) {
    s.WriteAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  } else {
    if (req.method == "CONNECT") {
      s.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      // The head is forwarded unchanged, so the upstream sees the absolute URL as its target.
      // Bytes that arrived behind the head are added, since Splice only carries what is still to
      // be read.
      std::string fwd = head + extra;
      (void)!::send(up, fwd.data(), fwd.size(), MSG_NOSIGNAL);
    }
    Splice(fd, up);
    ::close(up);
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Throws when the address cannot be bound. Threads start only once both sockets are bound, so a
// throw leaves none running.
TestDNS::TestDNS(const std::string& ip, int port, Behaviour behaviour)
    : ip_(ip), behaviour_(std::move(behaviour)) {
  // UDP and TCP must share one port number; a free UDP port may be taken for
  // TCP, so try a few.
  for (int attempt = 0; attempt < 50; ++attempt) {
    udp_fd_ = Listen(ip, port, SOCK_DGRAM);
    if (udp_fd_ < 0) throw std::runtime_error("bind udp " + ip);
    port_ = BoundPort(udp_fd_);
    int tcp = Listen(ip, port_, SOCK_STREAM);
    if (tcp >= 0) {
      StartAccepting(tcp, [this](int c) { ServeTCP(c); });
      udp_ = StartThread([this] { ServeUDP(); });
      return;
    }
    ::close(udp_fd_);
    // Another attempt helps only when the kernel picks the port; a fixed one would meet the same
    // conflict.
    if (port != 0) break;
  }
  throw std::runtime_error("bind tcp " + ip);
}

TestDNS::~TestDNS() {
  Stop();
  // Stop does not know about the UDP thread. That thread sees the stop flag within one 50 ms poll,
  // and its socket may be closed only after the join.
  if (udp_.joinable()) udp_.join();
  ::close(udp_fd_);
}

std::string TestDNS::address() const {
  return (ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

std::vector<TestDNS::Query> TestDNS::queries() {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

void TestDNS::ServeUDP() {
  char buf[4096];
  while (!stopping()) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    long n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string reply = Respond(std::string(buf, n), false);
    if (!reply.empty())
      ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Each message has a two-byte big-endian length in front, and one connection can carry several
// queries. A dropped query leaves the connection open and silent, waiting for the next one.
void TestDNS::ServeTCP(int fd) {
  for (;;) {
    unsigned char lenb[2];
    if (::recv(fd, lenb, 2, MSG_WAITALL) != 2) break;
    std::string q(lenb[0] << 8 | lenb[1], '\0');
    if (::recv(fd, q.data(), q.size(), MSG_WAITALL) != static_cast<long>(q.size())) break;
    std::string reply = Respond(q, true);
    if (reply.empty()) continue;
    std::string framed{static_cast<char>(reply.size() >> 8),
                       static_cast<char>(reply.size() & 0xff)};
    framed += reply;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<long>(framed.size()))
      break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Builds the reply for both transports; an empty string means send nothing. The behaviour is
// called without mu_ and may run on the UDP thread and TCP threads at the same time.
std::string TestDNS::Respond(const std::string& q, bool tcp) {
  if (q.size() < 12) return "";
  size_t pos = 12;
  std::string name;
  // Labels carry a length byte: for "a.b" pos goes 12, 14, 16 and stops at the zero byte. A label
  // longer than the message pushes pos past the end, and the size check below then drops the
  // query.
  while (pos < q.size() && q[pos] != 0) {
    size_t len = static_cast<unsigned char>(q[pos]);
    if (!name.empty()) name += ".";
    name += q.substr(pos + 1, len);
    pos += len + 1;
  }
  pos += 1;
  if (pos + 4 > q.size()) return "";
  int type = static_cast<unsigned char>(q[pos]) << 8 | static_cast<unsigned char>(q[pos + 1]);
  std::string question = q.substr(12, pos + 4 - 12);
  Query query{name, type, tcp, std::chrono::steady_clock::now()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(query);
  }
  Answer a = behaviour_(query);
  if (a.kind == Answer::Kind::kDrop) return "";
  // Marks a response with recursion available and copies the client's recursion-desired bit. A
  // query with that bit set gets 0x8180, which becomes 0x8183 for kNXDomain.
  uint16_t flags = 0x8000 | (static_cast<unsigned char>(q[2]) & 0x01) << 8 | 0x0080;
  std::string answers;
  int count = 0;
  if (a.kind == Answer::Kind::kServFail) flags |= 2;
  if (a.kind == Answer::Kind::kNXDomain) flags |= 3;
  // Over UDP this sends the truncation flag and no records; the same query over TCP falls through
  // to the next branch and gets the addresses.
  if (a.kind == Answer::Kind::kTruncate && !tcp) {
    flags |= 0x0200;
  } else if (a.kind == Answer::Kind::kAddresses || a.kind == Answer::Kind::kTruncate) {
    for (const std::string& addr : a.addresses) {
      unsigned char raw[16];
      bool v6 = addr.find(':') != std::string::npos;
      // Type 1 takes IPv4 texts and type 28 takes IPv6 texts. Any other type skips them all, which
      // gives a successful reply with no records.
      if ((type == 1 && v6) || (type == 28 && !v6) || (type != 1 && type != 28)) continue;
      inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), raw);
      size_t rlen = v6 ? 16 : 4;
      // A compression pointer to offset 12, where the question's name starts, so the name is not
      // repeated. After the type come class 1 and a lifetime of 0x3c, or 60 seconds.
      answers += std::string("\xc0\x0c", 2);
      answers += static_cast<char>(0);
      answers += static_cast<char>(type);
      answers += std::string("\x00\x01\x00\x00\x00\x3c", 6);
      answers += static_cast<char>(0);
      answers += static_cast<char>(rlen);
      answers.append(reinterpret_cast<char*>(raw), rlen);
      ++count;
    }
  }
  // The client's id comes back first so that it can match the reply. Only the question is echoed;
  // anything the query carried after it is left out, and the last two section counts are zero.
  std::string out = q.substr(0, 2);
  out += static_cast<char>(flags >> 8);
  out += static_cast<char>(flags & 0xff);
  out += std::string("\x00\x01", 2);
  out += static_cast<char>(0);
  out += static_cast<char>(count);
  out += std::string(4, '\0');
  return out + question + answers;
}

}  // namespace fetch::testing
