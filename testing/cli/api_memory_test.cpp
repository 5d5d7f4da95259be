// The API host's memory against clients that only shake hands: full TLS
// handshakes without the secret, as any app on the phone can make them, must
// not leave memory behind in the worker, and sessions still resume. A crowd
// that passes leaves the worker holding no more than it held before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/cli/api_module.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

// A TLS connection to the host on 127.0.0.1:9091 that shakes hands, asks
// for `request` when given, and closes politely. The session it ends with,
// or null.
struct Handshake {
  bool ok = false;
  bool resumed = false;
  SSL_SESSION* session = nullptr;  // owned by the caller
};

Handshake Shake(SSL_CTX* ctx, SSL_SESSION* resume, const std::string& request) {
  Handshake h;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9091);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return h;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (resume != nullptr) SSL_set_session(ssl, resume);
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    h.resumed = SSL_session_reused(ssl) == 1;
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      // The answer's first bytes; a TLS 1.3 ticket comes before them.
      char buf[4096];
      h.ok = SSL_read(ssl, buf, sizeof buf) > 0;
    }
    h.session = SSL_get1_session(ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return h;
}

SSL_CTX* ClientContext(int version, bool tickets) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  if (!tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

long VmRSSKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// `total` full TLS 1.2 handshakes without tickets from four threads; how
// many succeeded.
int HandshakesWithoutTickets(int total) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&done, total] {
      SSL_CTX* ctx = ClientContext(TLS1_2_VERSION, false);
      for (int i = 0; i < total / 4; i++) {
        Handshake h = Shake(ctx, nullptr, "");
        if (h.ok) done++;
        SSL_SESSION_free(h.session);
      }
      SSL_CTX_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  return done.load();
}

// A crowd of `clients` threads that, for `how_long`, connect again and
// again, each time sending four requests with a wrong secret at once and
// holding the connection until the server ends it; how many were refused.
int WrongSecretCrowd(int clients, std::chrono::milliseconds how_long) {
  const std::string wrong =
      "GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1:9091\r\n"
      "Authorization: Bearer wrong\r\n\r\n";
  const std::string four = wrong + wrong + wrong + wrong;
  std::atomic<int> refused{0};
  const auto until = std::chrono::steady_clock::now() + how_long;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++) {
    threads.emplace_back([&] {
      SSL_CTX* ctx = ClientContext(TLS1_3_VERSION, false);
      while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9091);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            SSL_connect(ssl) == 1 &&
            SSL_write(ssl, four.data(), static_cast<int>(four.size())) > 0) {
          char buf[4096];
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 12 && std::string(buf, 12) == "HTTP/1.1 401") refused++;
          while (SSL_read(ssl, buf, sizeof buf) > 0) {
          }
        }
        SSL_free(ssl);
        ::close(fd);
      }
      SSL_CTX_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  return refused.load();
}

class ApiMemoryTest : public ApiModuleTest {
 protected:
  long WorkerPID() {
    auto status = base::json::Parse(Run({"api", "status"}).out);
    if (!status.ok() || status->Find("data") == nullptr) return 0;
    const base::json::Value* pid = status->Find("data")->Find("pid");
    return pid == nullptr ? 0 : pid->as_int64().value_or(0);
  }
};

TEST_F(ApiMemoryTest, WhatACrowdMadeTheWorkerHoldIsGivenBackOnceItHasGone) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartApiOnStandInCore());
  const long worker = WorkerPID();
  ASSERT_GT(worker, 0);
  // A few ordinary clients first, so that the idle figure includes what
  // serving at all needs.
  ASSERT_EQ(100, HandshakesWithoutTickets(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = VmRSSKiB(worker);
  ASSERT_GT(idle, 0);
  EXPECT_GT(WrongSecretCrowd(400, std::chrono::seconds(4)), 200);
  const long crowded = VmRSSKiB(worker);
  // Given back within moments of quiet, and once the threads that served
  // the crowd have ended too.
  long after = crowded;
  for (int waited = 0; waited < 30 && after - idle > 2048; waited++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = VmRSSKiB(worker);
  }
  EXPECT_LE(after - idle, 2048) << "idle " << idle << " KiB, after the crowd " << crowded
                                << " KiB, 30 s later " << after << " KiB";
}

TEST_F(ApiMemoryTest, HandshakesLeaveNoMemoryBehindAndSessionsResume) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartApiOnStandInCore());
  auto status = base::json::Parse(Run({"api", "status"}).out);
  ASSERT_TRUE(status.ok());
  const base::json::Value* pid = status->Find("data") ? status->Find("data")->Find("pid") : nullptr;
  ASSERT_NE(nullptr, pid);
  const long worker = pid->as_int64().value_or(0);

  // Warmed up with the same clients, so that the worker's threads and their
  // memory exist before the idle figure is taken.
  ASSERT_EQ(1000, HandshakesWithoutTickets(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = VmRSSKiB(worker);
  ASSERT_GT(idle, 0);
  ASSERT_EQ(20000, HandshakesWithoutTickets(20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = VmRSSKiB(worker);
  EXPECT_LE(after - idle, 2048) << "idle " << idle << " KiB, after " << after << " KiB";

  // A session still resumes, through its ticket, in both versions.
  const std::string info =
      "GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1:9091\r\n"
      "Authorization: Bearer " +
      secret_ + "\r\n\r\n";
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    SSL_CTX* ctx = ClientContext(version, true);
    Handshake first = Shake(ctx, nullptr, info);
    ASSERT_TRUE(first.ok);
    ASSERT_NE(nullptr, first.session);
    Handshake again = Shake(ctx, first.session, info);
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.resumed);
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(again.session);
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace blackbox
