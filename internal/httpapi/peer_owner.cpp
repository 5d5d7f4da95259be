#include "internal/httpapi/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uint32_t> PeerOwners::Lookup(const sockaddr_storage& local,
                                           const sockaddr_storage& peer) {
  Answer a = lookupInDiag(local, peer);
  if (a.given) return a.uid;
  return LookupInProc(local, peer);
}

PeerOwners::Answer PeerOwners::lookupInDiag(const sockaddr_storage& local,
                                            const sockaddr_storage& peer) {
  Answer none;
  if (netlink_ < 0) return none;
  Pair pairs[2];
  int n = Pairs(local, peer, pairs);
  Answer result;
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
    if (::send(netlink_, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return none;
    // The kernel answers within the send; nothing there now means no answer.
    alignas(nlmsghdr) char buf[4096];
    bool done = false;
    while (!done) {
      ssize_t got = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return none;
      size_t left = static_cast<size_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier question
        done = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // No such socket is an answer; any other failure is not.
          if (e->error != -ENOENT) return none;
          result.given = true;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          result.given = true;
          result.uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
          return result;
        }
      }
    }
  }
  return result;
}

std::optional<uint32_t> PeerOwners::LookupInProc(const sockaddr_storage& local,
                                                 const sockaddr_storage& peer) {
  Pair pairs[2];
  int n = Pairs(local, peer, pairs);
  for (int i = 0; i < n; i++) {
    const Pair& p = pairs[i];
    // The table prints each address word as the host reads it, and ports
    // in host order.
    auto text = [&p](const uint32_t(&addr)[4], uint16_t port) {
      char buf[64];
      int words = p.family == AF_INET ? 1 : 4;
      int at = 0;
      for (int w = 0; w < words; w++)
        at += std::snprintf(buf + at, sizeof buf - at, "%08X", static_cast<unsigned>(addr[w]));
      std::snprintf(buf + at, sizeof buf - at, ":%04X", static_cast<unsigned>(ntohs(port)));
      return std::string(buf);
    };
    const std::string client = text(p.client, p.client_port);
    const std::string server = text(p.server, p.server_port);
    FILE* f = std::fopen(p.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (f == nullptr) continue;
    char line[512];
    std::optional<uint32_t> found;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      // sl local rem st tx:rx tr:when retrnsmt uid ...
      char slot[16], from[64], to[64], state[8], queues[40], timer[40], retransmits[16];
      unsigned uid = 0;
      if (std::sscanf(line, "%15s %63s %63s %7s %39s %39s %15s %u", slot, from, to, state, queues,
                      timer, retransmits, &uid) != 8)
        continue;
      if (client == from && server == to) found = uid;
    }
    std::fclose(f);
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace httpapi
