// Crowds of local clients of other user ids (on a phone: other apps) beside
// the management app's client, which makes a single attempt: one new TLS
// connection, one request for the server's info, given up after one second.
// Each crowd runs in a private network namespace, so its sockets stay off
// the machine's own loopback, and the tests count the attempts answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpapi/testclient.h"
#include "internal/httpapi/testfilter.h"
#include "internal/httpapi/testserver.h"
#include "testing/testutil/namespaces.h"

namespace httpapi {
namespace {

using testing::ServedServer;
using testing::TLSClient;
using namespace std::chrono_literals;
using CrowdClock = std::chrono::steady_clock;

// The user id of the crowds: another app, as far as the server can tell.
constexpr uid_t kNobody = 65534;

// Every client of a crowd holds a descriptor here, and so does the server.
// Whether at least `needed` may be open.
bool AllowManyDescriptors(rlim_t needed) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  return r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= needed;
}

// The management app's attempt: true when the info answer came within
// `limit` of the connect. `hello_after`: how long the client stays silent
// between its connect and its ClientHello.
bool AnsweredInOneAttempt(int port, const std::string& request,
                          std::chrono::milliseconds hello_after) {
  constexpr auto kLimit = 1s;
  const CrowdClock::time_point start = CrowdClock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Every blocking step (a connect whose SYN the kernel dropped, a
  // handshake read, the answer's read) ends within the limit.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  if (hello_after.count() > 0) std::this_thread::sleep_for(hello_after);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string got;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                                   static_cast<int>(request.size())) {
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && CrowdClock::now() - start < kLimit) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return got.rfind("HTTP/1.1 200 ", 0) == 0 && CrowdClock::now() - start <= kLimit;
}

// Threads that press on the server until the crowd is stopped or goes away.
class CrowdThreads {
 public:
  ~CrowdThreads() { Stop(); }
  void Add(std::function<void(const std::atomic<bool>& stop)> body) {
    threads_.emplace_back([this, body = std::move(body)] { body(stop_); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string InfoRequest(const ServedServer& srv) {
  return "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
         "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
}

// Whether the attempt is answered with no crowd at all, as it must be for
// the counts under a crowd to mean anything.
bool AnsweredAlone(const ServedServer& srv, std::chrono::milliseconds hello_after) {
  return AnsweredInOneAttempt(srv.port(), InfoRequest(srv), hello_after);
}

// The probes, one after another with a pause between them, after the crowd
// has had time to fill every place; how many were answered.
int AnsweredProbes(const ServedServer& srv, int probes, std::chrono::milliseconds hello_after) {
  std::this_thread::sleep_for(1500ms);
  const std::string request = InfoRequest(srv);
  int answered = 0;
  for (int i = 0; i < probes; i++) {
    if (AnsweredInOneAttempt(srv.port(), request, hello_after)) answered++;
    std::this_thread::sleep_for(50ms);
  }
  return answered;
}

// Connections held open on a listener of their own, so that the system's
// socket table holds two entries more for each.
class TablePadding {
 public:
  explicit TablePadding(int connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < connections; i++) {
      int client = testing::DialLoopback(ntohs(a.sin_port));
      if (client < 0) break;
      fds_.push_back(client);
      int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (server < 0) break;
      fds_.push_back(server);
    }
  }
  ~TablePadding() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int entries() const { return static_cast<int>(fds_.size()); }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

TEST(CrowdTest, WithoutNetlinkAFewClientsThatResetCannotStarveTheAcceptPath) {
  // A policy may refuse the server the netlink socket that tells a client's
  // owner for one address pair. Whatever stands in for it then must not cost
  // each new connection more the more sockets the system holds: on a system
  // with four thousand sockets, twenty clients that connect and reset at
  // once must leave the newcomer its answer.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kHeld = 2000;
  // Each held connection takes two descriptors of this process.
  if (!AllowManyDescriptors(2 * kHeld + 256)) {
    GTEST_SKIP() << "fewer descriptors than the held connections need";
  }
  // The server's threads start from one that netlink is refused to, and so
  // are refused it too; the test's own threads are not.
  std::unique_ptr<ServedServer> srv;
  bool filtered = false;
  std::thread([&] {
    filtered = testing::RefuseNetlinkToThisThread();
    if (filtered) srv = std::make_unique<ServedServer>();
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
  ASSERT_TRUE(AnsweredAlone(*srv, 0ms));
  TablePadding padding(kHeld);
  ASSERT_EQ(2 * kHeld, padding.entries());
  constexpr int kClients = 20;
  std::atomic<long> resets{0};
  CrowdThreads crowd;
  for (int i = 0; i < kClients; i++) {
    crowd.Add([&](const std::atomic<bool>& stop) {
      ::setfsuid(kNobody);
      while (!stop.load()) {
        int fd = testing::DialLoopback(srv->port());
        if (fd < 0) continue;
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        resets++;
      }
    });
  }
  constexpr int kProbes = 20;
  const int answered = AnsweredProbes(*srv, kProbes, 0ms);
  crowd.Stop();
  EXPECT_GE(answered, kProbes - 1);
  EXPECT_GT(resets.load(), kClients);
}

}  // namespace
}  // namespace httpapi
