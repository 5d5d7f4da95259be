// Which user a client on this host runs as. On a phone every app runs under
// a user id of its own, so the owner of a client's socket tells one app's
// connections from another's, and the API server shares its places among
// them by it. The kernel's socket table knows the owner, and the socket
// diagnostics interface (netlink) answers for one exact address pair at a
// cost that does not grow with the table. Where a policy refuses that
// interface, no owner is told at all: /proc/net/tcp and tcp6 know it too,
// but only by reading every socket of the system for each new connection,
// which a few hundred local clients could turn into a stall of the accept
// path.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace httpapi {

// Looks up the owners of the client ends of accepted TCP connections. Keeps
// one netlink socket; not for use from more than one thread at a time.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The user id that owns the socket whose local address is `peer` and whose
  // remote address is `local`: the client end of a connection accepted on
  // `local` from `peer`. Nullopt when that cannot be told: the table holds
  // no such socket (the client is on another host, or has gone already),
  // the socket is no process's any more (a time-wait entry, or an orphan
  // its process closed, which the table lists under root or its late
  // owner), or netlink cannot be asked. Never blocks.
  std::optional<uint32_t> Lookup(const sockaddr_storage& local, const sockaddr_storage& peer);

 private:
  int netlink_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace httpapi
