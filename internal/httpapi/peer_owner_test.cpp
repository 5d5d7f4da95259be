#include "internal/httpapi/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/httpapi/testclient.h"
#include "internal/httpapi/testfilter.h"

namespace httpapi {
namespace {

// What the client does with its end before the server accepts it; or, for
// kTimeWait, after: it closes first and the server then closes its end,
// which leaves the client's end as a time-wait entry.
enum class ClientEnd { kOpen, kShutDownWriting, kClosed, kReset, kTimeWait };

// A listener on 127.0.0.1 and the two ends of a connection to it whose
// client end was made under the file-system user id `uid` (the owner a new
// socket takes).
struct Accepted {
  int listener = -1, client = -1, server = -1;
  sockaddr_storage local{}, peer{};
  explicit Accepted(uid_t uid, ClientEnd end = ClientEnd::kOpen) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(listener, 4));
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([&] {
      ::setfsuid(uid);  // this thread's alone
      client = testing::DialLoopback(ntohs(a.sin_port));
    }).join();
    switch (end) {
      case ClientEnd::kOpen:
      case ClientEnd::kTimeWait:
        break;
      case ClientEnd::kShutDownWriting:
        ::shutdown(client, SHUT_WR);
        break;
      case ClientEnd::kReset: {
        linger off{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      }
        [[fallthrough]];
      case ClientEnd::kClosed:
        ::close(client);
        client = -1;
        break;
    }
    socklen_t peer_len = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    socklen_t local_len = sizeof local;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &local_len);
    if (end == ClientEnd::kTimeWait) {
      ::close(client);
      ::close(server);
      client = server = -1;
    }
  }
  ~Accepted() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(PeerOwnersTest, TheKernelsTableTellsWhoseTheClientIs) {
  PeerOwners owners;
  for (uid_t uid : {uid_t{0}, uid_t{65534}, uid_t{10123}}) {
    SCOPED_TRACE(uid);
    Accepted c(uid);
    ASSERT_GE(c.server, 0);
    EXPECT_EQ(std::optional<uint32_t>(uid), owners.Lookup(c.local, c.peer));
    // The same pair the other way round is the server's own end, which is
    // not the client's.
    std::optional<uint32_t> swapped = owners.Lookup(c.peer, c.local);
    EXPECT_EQ(std::optional<uint32_t>(0), swapped);
  }
  // A pair that names no socket.
  Accepted c(0);
  auto* port = &reinterpret_cast<sockaddr_in&>(c.peer).sin_port;
  *port = htons(static_cast<uint16_t>(ntohs(*port) ^ 1));
  EXPECT_EQ(std::nullopt, owners.Lookup(c.local, c.peer));
}

TEST(PeerOwnersTest, AClientEndNoProcessHoldsHasNoOwner) {
  // A client end its process has closed stays in the table a while, as a
  // time-wait entry or an orphan still closing, listed under root; on a
  // phone root may be the management app's own user id, which a crowd's
  // leftovers must not be charged to.
  constexpr uid_t kApp = 10123;
  struct Case {
    const char* name;
    ClientEnd end;
    std::optional<uint32_t> owner;
  } cases[] = {
      {"still open", ClientEnd::kOpen, kApp},
      {"done sending but still held", ClientEnd::kShutDownWriting, kApp},
      {"closed before its accept", ClientEnd::kClosed, std::nullopt},
      {"reset before its accept", ClientEnd::kReset, std::nullopt},
      {"closed first, then the server's end too", ClientEnd::kTimeWait, std::nullopt},
  };
  PeerOwners owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accepted a(kApp, c.end);
    ASSERT_NE(AF_UNSPEC, a.peer.ss_family);
    EXPECT_EQ(c.owner, owners.Lookup(a.local, a.peer));
  }
}

TEST(PeerOwnersTest, WithoutNetlinkEveryClientIsUnknown) {
  // Where a policy refuses the netlink socket, the rest of the table would
  // have to be read line by line for every new connection, at a cost that
  // grows with every socket on the system; the owner is left unknown
  // instead.
  std::unique_ptr<PeerOwners> refused;
  bool filtered = false;
  std::thread([&] {
    filtered = testing::RefuseNetlinkToThisThread();
    refused = std::make_unique<PeerOwners>();
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
  for (uid_t uid : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE(uid);
    Accepted c(uid);
    ASSERT_GE(c.server, 0);
    EXPECT_EQ(std::nullopt, refused->Lookup(c.local, c.peer));
  }
}

}  // namespace
}  // namespace httpapi
