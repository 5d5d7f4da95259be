// What finding a client's user id costs the API server per new connection:
// the kernel's socket table asked through netlink for one exact address
// pair; the same where a policy refuses netlink, when every client is of
// the unknown owner; and the accept and connect of a plain loopback
// connection as a yardstick. Each with 0 and 1,000 more connections in the
// table, as the cost must not grow with them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/httpapi/peer_owner.h"
#include "internal/httpapi/testclient.h"
#include "internal/httpapi/testfilter.h"

namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Connected pairs kept open, so that the table holds `range(0)` more
// connections than this benchmark's own.
struct Crowd {
  std::vector<int> fds;
  Crowd(const Listener& l, int pairs) {
    for (int i = 0; i < pairs; i++) {
      fds.push_back(httpapi::testing::DialLoopback(l.port));
      fds.push_back(::accept(l.fd, nullptr, nullptr));
    }
  }
  ~Crowd() {
    for (int fd : fds) ::close(fd);
  }
};

struct Pair {
  int client = -1, server = -1;
  sockaddr_storage local{}, peer{};
  explicit Pair(const Listener& l) {
    client = httpapi::testing::DialLoopback(l.port);
    socklen_t len = sizeof peer;
    server = ::accept(l.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    len = sizeof local;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~Pair() {
    ::close(client);
    ::close(server);
  }
};

void BM_LookupThroughNetlink(benchmark::State& state) {
  Listener l;
  Crowd crowd(l, static_cast<int>(state.range(0)));
  Pair p(l);
  httpapi::PeerOwners owners;
  for (auto _ : state) benchmark::DoNotOptimize(owners.Lookup(p.local, p.peer));
}
BENCHMARK(BM_LookupThroughNetlink)->Arg(0)->Arg(1000);

void BM_LookupWithoutNetlink(benchmark::State& state) {
  Listener l;
  Crowd crowd(l, static_cast<int>(state.range(0)));
  Pair p(l);
  // Made on a thread that netlink is refused to; asked on this one.
  std::unique_ptr<httpapi::PeerOwners> owners;
  bool refused = false;
  std::thread([&] {
    refused = httpapi::testing::RefuseNetlinkToThisThread();
    owners = std::make_unique<httpapi::PeerOwners>();
  }).join();
  if (!refused) {
    state.SkipWithError("no seccomp filter can be installed here");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(owners->Lookup(p.local, p.peer));
}
BENCHMARK(BM_LookupWithoutNetlink)->Arg(0)->Arg(1000);

// The yardstick: a loopback connection's connect, accept and closes.
void BM_ConnectAcceptClose(benchmark::State& state) {
  Listener l;
  for (auto _ : state) {
    int c = httpapi::testing::DialLoopback(l.port);
    int s = ::accept(l.fd, nullptr, nullptr);
    // A reset leaves no TIME_WAIT behind to run the ports out.
    linger off{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(c);
    ::close(s);
  }
}
BENCHMARK(BM_ConnectAcceptClose);

}  // namespace

BENCHMARK_MAIN();
