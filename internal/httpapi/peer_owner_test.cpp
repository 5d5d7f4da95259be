#include "internal/httpapi/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <thread>

#include "internal/httpapi/testclient.h"

namespace httpapi {
namespace {

// A listener on 127.0.0.1 and the two ends of a connection to it whose
// client end was made under the file-system user id `uid` (the owner a new
// socket takes).
struct Accepted {
  int listener = -1, client = -1, server = -1;
  sockaddr_storage local{}, peer{};
  explicit Accepted(uid_t uid) {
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
    socklen_t peer_len = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    socklen_t local_len = sizeof local;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &local_len);
  }
  ~Accepted() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
};

TEST(PeerOwnersTest, TheKernelsTableTellsWhoseTheClientIs) {
  PeerOwners owners;
  for (uid_t uid : {uid_t{0}, uid_t{65534}, uid_t{10123}}) {
    SCOPED_TRACE(uid);
    Accepted c(uid);
    ASSERT_GE(c.server, 0);
    EXPECT_EQ(std::optional<uint32_t>(uid), owners.Lookup(c.local, c.peer));
    EXPECT_EQ(std::optional<uint32_t>(uid), PeerOwners::LookupInProc(c.local, c.peer));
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
  EXPECT_EQ(std::nullopt, PeerOwners::LookupInProc(c.local, c.peer));
}

}  // namespace
}  // namespace httpapi
