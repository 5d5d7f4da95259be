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

// The user ids of the crowds: nobody, and a block of app-like ids.
constexpr uid_t kNobody = 65534;
constexpr uid_t kFirstApp = 20000;

// Every client of a crowd holds a descriptor here, and so does the server.
void AllowManyDescriptors() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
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

TEST(CrowdTest, ClientsThatGreetAndLeaveDoNotHoldANewcomerBack) {
  // Clients that send a ClientHello, close at once and come back a few
  // milliseconds later cost the server a handshake's start each, and hold
  // nothing: a newcomer must not wait behind them.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  AllowManyDescriptors();
  struct Case {
    const char* name;
    int users;
    int per_user;
  } cases[] = {
      {"500 clients of one other user", 1, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedServer srv;
    ASSERT_TRUE(AnsweredAlone(srv, 0ms));
    const std::string hello = testing::ClientHello();
    ASSERT_FALSE(hello.empty());
    std::atomic<long> sent{0};
    CrowdThreads crowd;
    // Two threads per user id keep the crowd's own CPU within a core or two.
    constexpr int kThreadsPerUser = 2;
    for (int u = 0; u < c.users; u++) {
      for (int t = 0; t < kThreadsPerUser; t++) {
        crowd.Add([&, u](const std::atomic<bool>& stop) {
          ::setfsuid(kNobody - static_cast<uid_t>(u));  // this thread's alone
          testing::HelloThenClose(srv.port(), c.per_user / kThreadsPerUser, hello, stop, sent);
        });
      }
    }
    constexpr int kProbes = 30;
    const int answered = AnsweredProbes(srv, kProbes, 0ms);
    crowd.Stop();
    EXPECT_GE(answered, kProbes - 1);
    EXPECT_GT(sent.load(), c.users * c.per_user);
  }
}

TEST(CrowdTest, ACrowdOfTheClientsOwnUserDoesNotCloseItsLateGreeting) {
  // Mute TLS clients that reconnect every 50-100 ms, half of them under the
  // management app's own user id (root here) and half under another. A
  // newcomer of the app's id that waits 20 ms before its ClientHello is,
  // for those 20 ms, a silent socket of an id with many sockets; it must
  // not be the one closed to make room.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  AllowManyDescriptors();
  constexpr int kPerUser = 300;
  ServedServer srv;
  ASSERT_TRUE(AnsweredAlone(srv, 20ms));
  std::atomic<long> handshakes{0};
  CrowdThreads crowd;
  for (uid_t user : {uid_t{0}, kNobody}) {
    for (int i = 0; i < kPerUser; i++) {
      crowd.Add([&, user, i](const std::atomic<bool>& stop) {
        ::setfsuid(user);
        const auto hold = std::chrono::milliseconds(50 + (i * 37) % 51);
        while (!stop.load()) {
          auto client = TLSClient::Connect(srv.port());
          if (client == nullptr) continue;
          handshakes++;
          client->ClosedWithin(hold);
        }
      });
    }
  }
  constexpr int kProbes = 20;
  const int answered = AnsweredProbes(srv, kProbes, 20ms);
  crowd.Stop();
  EXPECT_GE(answered, kProbes - 1);
  EXPECT_GT(handshakes.load(), 2 * kPerUser);
}

TEST(CrowdTest, MoreUserIdsThanPlacesLeaveANewcomerAPlace) {
  // As many user ids as an app's isolated processes can have, each with
  // two clients that drip their request header a byte every 200 ms until
  // the header deadline closes them, then reconnect. While they keep the
  // server waiting, a newcomer of an id that holds no place takes one.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  AllowManyDescriptors();
  constexpr int kUsers = 250;
  ServedServer srv;
  ASSERT_TRUE(AnsweredAlone(srv, 0ms));
  const std::string request = InfoRequest(srv);
  std::atomic<long> dripped{0};
  CrowdThreads crowd;
  for (int u = 0; u < kUsers; u++) {
    for (int k = 0; k < 2; k++) {
      crowd.Add([&, u](const std::atomic<bool>& stop) {
        ::setfsuid(kFirstApp + static_cast<uid_t>(u));
        while (!stop.load()) {
          auto client = TLSClient::Connect(srv.port());
          if (client == nullptr) continue;
          for (char byte : request) {
            if (stop.load() || !client->Send(std::string(1, byte))) break;
            dripped++;
            if (client->ClosedWithin(200ms)) break;
          }
        }
      });
    }
  }
  constexpr int kProbes = 20;
  const int answered = AnsweredProbes(srv, kProbes, 0ms);
  crowd.Stop();
  EXPECT_EQ(kProbes, answered);
  EXPECT_GT(dripped.load(), 2 * kUsers);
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
  AllowManyDescriptors();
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
  constexpr int kHeld = 2000;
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
