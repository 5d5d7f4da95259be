/*
 * Finds the outgoing interface by asking the kernel for its policy rules, then for the routes of a
 * candidate rule's table, then for the link behind a candidate route. These requests share one
 * socket and run strictly one after another, each answer being read before the next request is
 * sent. Request does the exchange and hands messages to a parsing callback. chooseEgress knows
 * nothing of the socket: it gets the listings as functions, so the choice can be made over other
 * data.
 */
#include "internal/worker/netlink_route.h"

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/text.h"
#include "internal/worker/network_state.h"
#include "internal/worker/nl_socket.h"

namespace worker {
namespace {

// Opens the socket for the whole lookup. The time-out is worked out once, from what is left of the
// context now, and applies to each blocking receive.
base::Result<NlSocket> OpenRoute(const base::Context& ctx) {
  NlSocket sock(nl_socket_alloc());
  if (!sock) return base::Error::New("netlink: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0)
    return NlError("open rtnetlink", err);
  // Answers are read one request at a time; an ack after an answer would be
  // taken for the next request's reply.
  nl_socket_disable_auto_ack(sock.get());
  auto budget = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(kNlRequestBudget));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline -
                                                                      base::Context::Clock::now());
    // At least 1 µs, because a receive time-out of zero means waiting without limit. A deadline
    // already past gives a negative rest and also ends up here.
    if (left < budget) budget = std::max(left, std::chrono::microseconds(1));
  }
  timeval tv{};
  // Whole seconds and the remainder: 2,500,000 µs become 2 s and 500,000 µs.
  tv.tv_sec = budget.count() / 1000000;
  tv.tv_usec = budget.count() % 1000000;
  if (setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::Error::New("set netlink time-out: " + base::ErrnoText(errno));
  }
  return sock;
}

using RouteMessageFn = std::function<void(nlmsghdr*)>;

// Bridges libnl's C callback to the std::function whose address Request passes as `arg`. NL_OK
// lets libnl go on to the next message.
int OnRouteMessage(nl_msg* msg, void* arg) {
  (*static_cast<RouteMessageFn*>(arg))(nlmsg_hdr(msg));
  return NL_OK;
}

// Sends one request and hands every answer to `fn`.
base::Error Request(nl_sock* sock, int type, int flags, void* body, size_t size,
                    RouteMessageFn fn) {
  // libnl adds the request flag itself, so callers pass only extras such as NLM_F_DUMP, or 0 for a
  // single object.
  if (int err = nl_send_simple(sock, type, flags, body, size); err < 0) return NlError("send", err);
  nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, OnRouteMessage, &fn);
  int err = nl_recvmsgs_default(sock);
  // Has to happen before any return, on failure too: the callback holds the address of `fn`, which
  // dies with this call.
  nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_DEFAULT, nullptr, nullptr);
  if (err < 0) return NlError("receive", err);
  return {};
}

// A missing attribute reads as 0, which is how the kernel's omissions reach RouteRule and
// RouteEntry.
uint32_t U32(nlattr* a) { return a ? nla_get_u32(a) : 0; }

// AF_UNSPEC asks for the rules of all address families in one dump, so IPv4 and IPv6 rules end up
// in the same list.
base::Result<std::vector<RouteRule>> ListRules(nl_sock* sock) {
  std::vector<RouteRule> rules;
  fib_rule_hdr hdr{};
  hdr.family = AF_UNSPEC;
  base::Error err = Request(sock, RTM_GETRULE, NLM_F_DUMP, &hdr, sizeof hdr, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    nlattr* tb[FRA_MAX + 1] = {};
    // The attributes begin after the fixed header, hence its size. A message that cannot be parsed
    // is dropped and the dump goes on.
    if (nlmsg_parse(h, sizeof(fib_rule_hdr), tb, FRA_MAX, nullptr) < 0) return;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(h));
    // Tables above 255 only fit the attribute.
    rules.push_back({.priority = U32(tb[FRA_PRIORITY]),
                     .mark = U32(tb[FRA_FWMARK]),
                     .mask = U32(tb[FRA_FWMASK]),
                     .table = tb[FRA_TABLE] ? U32(tb[FRA_TABLE]) : frh->table});
  });
  if (!err.ok()) return err;
  return rules;
}

base::Result<std::vector<RouteEntry>> ListRoutes(nl_sock* sock, uint32_t table) {
  std::vector<RouteEntry> routes;
  rtmsg hdr{};
  hdr.rtm_family = AF_UNSPEC;
  base::Error err = Request(sock, RTM_GETROUTE, NLM_F_DUMP, &hdr, sizeof hdr, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    nlattr* tb[RTA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(rtmsg), tb, RTA_MAX, nullptr) < 0) return;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(h));
    // A default route normally carries no RTA_DST and so gets length 0. Without RTA_OIF the index
    // is 0, which chooseEgress passes over.
    RouteEntry r{.table = tb[RTA_TABLE] ? U32(tb[RTA_TABLE]) : rtm->rtm_table,
                 .oif = static_cast<int>(U32(tb[RTA_OIF])),
                 .dst_len = tb[RTA_DST] ? rtm->rtm_dst_len : uint8_t{0}};
    // The kernel cannot filter a dump by table, so it is done here.
    if (r.table == table) routes.push_back(r);
  });
  if (!err.ok()) return err;
  return routes;
}

// Without the dump flag the kernel answers for the one link named by ifi_index.
base::Result<LinkInfo> GetLink(nl_sock* sock, int index) {
  ifinfomsg hdr{};
  hdr.ifi_family = AF_UNSPEC;
  hdr.ifi_index = index;
  // Stays empty when no usable link message arrives, which is told apart below from a link with
  // empty fields.
  std::optional<LinkInfo> link;
  base::Error err = Request(sock, RTM_GETLINK, 0, &hdr, sizeof hdr, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    nlattr* tb[IFLA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0) return;
    auto* ifi = static_cast<ifinfomsg*>(nlmsg_data(h));
    LinkInfo info;
    if (tb[IFLA_IFNAME]) info.name = nla_get_string(tb[IFLA_IFNAME]);
    info.up = (ifi->ifi_flags & IFF_UP) != 0;
    if (tb[IFLA_LINKINFO]) {
      nlattr* li[IFLA_INFO_MAX + 1] = {};
      // The kind is nested inside IFLA_LINKINFO. If either level is missing or unreadable, it
      // stays empty and the link counts as a plain device.
      if (nla_parse_nested(li, IFLA_INFO_MAX, tb[IFLA_LINKINFO], nullptr) == 0 &&
          li[IFLA_INFO_KIND]) {
        info.kind = nla_get_string(li[IFLA_INFO_KIND]);
      }
    }
    link = std::move(info);
  });
  if (!err.ok()) return err;
  if (!link) return base::Error::New("link " + std::to_string(index) + " not reported");
  return *link;
}

}  // namespace

bool isDefaultRoute(const RouteEntry& route) { return route.dst_len == 0; }

std::vector<RouteRule> SortRules(std::vector<RouteRule> rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const RouteRule& a, const RouteRule& b) { return a.priority < b.priority; });
  return rules;
}

base::Result<std::string> chooseEgress(const base::Context& ctx, std::vector<RouteRule> rules,
                                       const RoutingTables& tables) {
  for (const RouteRule& rule : SortRules(std::move(rules))) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    // Takes "fwmark 0/0xffff" and passes over 1/0xffff or 0/0xff. Table 0 means that the rule
    // named no table to look in.
    if (rule.mark != 0 || rule.mask != 0xffff || rule.table == 0) continue;
    auto routes = tables.routes(rule.table);
    // The context is tested before the result, here and after the link query, so that a request
    // failing because time ran out returns the context's error and not "not ready".
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    if (!routes.ok())
      return NetworkNotReady("读取 Android 默认路由失败: " + routes.error().ToString());
    for (const RouteEntry& route : *routes) {
      if (base::Error e = ctx.Err(); !e.ok()) return e;
      if (route.oif <= 0 || !isDefaultRoute(route)) continue;
      auto link = tables.link(route.oif);
      if (base::Error e = ctx.Err(); !e.ok()) return e;
      // A link can vanish between the route dump and this query, so a failure costs one route and
      // not the search.
      if (!link.ok()) continue;
      // Tun links are recognised by kind, whatever their name, and loopback by name. An empty name
      // would be useless as a result.
      if (link->name.empty() || !link->up || link->kind == "tun" || link->name == "lo") continue;
      return link->name;
    }
  }
  return NetworkNotReady("默认路由表中没有可用网络接口");
}

base::Result<std::string> readActiveNetworkInterface(const base::Context& ctx) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto sock = OpenRoute(ctx);
  if (!sock.ok()) return sock.error();
  auto rules = ListRules(sock->get());
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  if (!rules.ok()) return NetworkNotReady("读取 Android 路由规则失败: " + rules.error().ToString());
  // Borrowed from `sock`, which outlives the lambdas: they are used only during the call below.
  nl_sock* s = sock->get();
  return chooseEgress(ctx, std::move(*rules),
                      {.routes = [s](uint32_t table) { return ListRoutes(s, table); },
                       .link = [s](int index) { return GetLink(s, index); }});
}

}  // namespace worker
