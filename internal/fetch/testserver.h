// Test-only loopback servers for the download client: an HTTP/HTTPS origin
// with scripted replies, a forward proxy (CONNECT, absolute-form requests and
// SOCKS5) that records what it was asked, and a DNS server on UDP and TCP.
// Each runs on its own threads, records what it saw, and stops (waking every
// stalled reply) when destroyed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fetch/metadata.h"
#include "internal/fetch/testpki.h"

namespace fetch::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string sni;   // server name sent in the TLS hello; empty for plain HTTP
  std::string body;  // the request body, as long as its Content-Length says
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  bool content_length = true;         // else the body ends when the connection closes
  bool stall_before_headers = false;  // send nothing until the server stops
  // Send this many body bytes, then stall (or close, when close_instead).
  size_t stall_after = std::numeric_limits<size_t>::max();
  bool close_instead = false;
  std::vector<int> informational;  // 1xx statuses sent, header-only, before the reply
};

// Shared stop signal and thread bookkeeping of the servers below.
class ServerBase {
 public:
  ServerBase() = default;
  ServerBase(const ServerBase&) = delete;
  ServerBase& operator=(const ServerBase&) = delete;

 protected:
  // Starts `body` on a thread and returns once the thread runs: a test may
  // fork right after starting a server, and a thread still being set up
  // (the sanitizers allocate then) could leave the child an allocator lock
  // copied while held.
  static std::thread StartThread(std::function<void()> body);
  void StartAccepting(int listen_fd, std::function<void(int)> serve);
  void Stop();
  // Waits until the server stops.
  void Stall();
  bool stopping() const { return stop_; }

  std::mutex mu_;

 private:
  std::atomic<bool> stop_{false};
  std::condition_variable cv_;
  int listen_fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
};

// An HTTP or (with `pki`) HTTPS origin on 127.0.0.1, on `port` (0: a free
// one; a fixed port belongs in a private network namespace).
class TestServer : public ServerBase {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestServer(Handler handler, const TestPKI* pki = nullptr, int port = 0);
  ~TestServer();
  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  std::vector<SeenRequest> requests();

 private:
  void Serve(int fd);
  Handler handler_;
  void* ssl_ctx_ = nullptr;
  bool tls_ = false;
  int port_ = 0;
  std::vector<SeenRequest> seen_;
};

// A forward proxy on 127.0.0.1 that sends every tunnel or request to
// 127.0.0.1:<route(host, port)> and records each target asked for: "CONNECT
// host:port", "GET <absolute URL>" or "SOCKS host:port" (the name as the
// client sent it).
class TestProxy : public ServerBase {
 public:
  explicit TestProxy(std::function<int(const std::string& host, int port)> route);
  ~TestProxy();
  int port() const { return port_; }
  std::vector<std::string> targets();
  std::vector<SeenRequest> requests();  // CONNECT and absolute-form requests

 private:
  void Serve(int fd);
  std::function<int(const std::string&, int)> route_;
  int port_ = 0;
  std::vector<std::string> targets_;
  std::vector<SeenRequest> seen_;
};

// A DNS server on ip:port (port 0: a free one), UDP and TCP on the same port.
class TestDNS : public ServerBase {
 public:
  struct Answer {
    enum class Kind { kAddresses, kServFail, kNXDomain, kDrop, kTruncate } kind = Kind::kAddresses;
    std::vector<std::string> addresses;  // IPv4 and IPv6 texts; matched to the query type
  };
  struct Query {
    std::string name;
    int type = 0;
    bool tcp = false;
    std::chrono::steady_clock::time_point at;
  };
  using Behaviour = std::function<Answer(const Query&)>;
  TestDNS(const std::string& ip, int port, Behaviour behaviour);
  ~TestDNS();
  int port() const { return port_; }
  std::string address() const;  // "ip:port"
  std::vector<Query> queries();

 private:
  void ServeUDP();
  void ServeTCP(int fd);
  std::string Respond(const std::string& query, bool tcp);
  std::string ip_;
  int port_ = 0;
  int udp_fd_ = -1;
  std::thread udp_;
  Behaviour behaviour_;
  std::vector<Query> queries_;
};

}  // namespace fetch::testing
