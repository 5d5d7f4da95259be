// Which user a client on this host runs as. On a phone every app runs under
// a user id of its own, so the owner of a client's socket tells one app's
// connections from another's, and the API server shares its places among
// them by it. The kernel's socket table knows the owner: the socket
// diagnostics interface (netlink) answers for one exact address pair, and
// /proc/net/tcp and tcp6 list it where that interface is missing.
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
  // `local` from `peer`. Nullopt when the table holds no such socket (the
  // client is on another host, or has gone already). Never blocks.
  std::optional<uint32_t> Lookup(const sockaddr_storage& local, const sockaddr_storage& peer);

  // The same from /proc alone (the way taken when netlink cannot answer).
  static std::optional<uint32_t> LookupInProc(const sockaddr_storage& local,
                                              const sockaddr_storage& peer);

 private:
  struct Answer {
    bool given = false;  // false: netlink could not be asked, or said nothing
    std::optional<uint32_t> uid;
  };
  Answer lookupInDiag(const sockaddr_storage& local, const sockaddr_storage& peer);

  int netlink_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace httpapi
