#include "internal/httpapi/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpapi {
namespace {

// An address pair in one family, as the socket table keys it.
struct Pair {
  int family = AF_UNSPEC;
  uint32_t client[4] = {};  // network order, as the kernel keeps it
  uint32_t server[4] = {};
  uint16_t client_port = 0;  // network order
  uint16_t server_port = 0;
};

bool Fill(const sockaddr_storage& a, int family, uint32_t (&addr)[4], uint16_t& port) {
  if (a.ss_family == AF_INET && family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    addr[0] = v4.sin_addr.s_addr;
    port = v4.sin_port;
    return true;
  }
  if (a.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  port = v6.sin6_port;
  if (family == AF_INET6) {
    std::memcpy(addr, &v6.sin6_addr, 16);
    return true;
  }
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
  std::memcpy(&addr[0], &v6.sin6_addr.s6_addr[12], 4);
  return true;
}

// The pairs to look for: a client of an IPv6 listener that came over IPv4
// has an IPv4 socket of its own, or (rarely) an IPv6 one.
int Pairs(const sockaddr_storage& local, const sockaddr_storage& peer, Pair (&out)[2]) {
  int n = 0;
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    p.family = family;
    if (Fill(peer, family, p.client, p.client_port) &&
        Fill(local, family, p.server, p.server_port)) {
      out[n++] = p;
    }
  }
  return n;
}

}  // namespace

PeerOwners::PeerOwners() {
  // Refused (by a policy, or a kernel without the interface): every client
  // is then of the unknown owner, at no cost per connection.
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uint32_t> PeerOwners::Lookup(const sockaddr_storage& local,
                                           const sockaddr_storage& peer) {
  if (netlink_ < 0) return std::nullopt;
  Pair pairs[2];
  int n = Pairs(local, peer, pairs);
  for (int i = 0; i < n; i++) {
    const Pair& p = pairs[i];
    struct {
      nlmsghdr header;
      inet_diag_req_v2 req;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump: the kernel looks the one socket up by its exact pair.
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = static_cast<uint8_t>(p.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = p.client_port;
    msg.req.id.idiag_dport = p.server_port;
    std::memcpy(msg.req.id.idiag_src, p.client, sizeof p.client);
    std::memcpy(msg.req.id.idiag_dst, p.server, sizeof p.server);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(netlink_, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
      return std::nullopt;
    // The kernel answers within the send; nothing there now means no answer.
    alignas(nlmsghdr) char buf[4096];
    bool done = false;
    while (!done) {
      ssize_t got = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      size_t left = static_cast<size_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier question
        done = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // No such socket in this family: the other may hold it. Any
          // other failure leaves the owner unknown.
          if (e->error != -ENOENT) return std::nullopt;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          // A client that closed before its connection was accepted leaves
          // an end no file refers to: a time-wait entry (owned by root in
          // the table's eyes) or an orphan still closing. Charging a
          // crowd's leftovers to root would charge them to what may be the
          // management app's own id on a phone.
          if (m->idiag_state == TCP_TIME_WAIT || m->idiag_inode == 0) return std::nullopt;
          return m->idiag_uid;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace httpapi
