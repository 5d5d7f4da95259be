// The egress of the phone's default network, read from the kernel's routing
// tables over rtnetlink. Android keeps its default network in a table of its
// own chosen by a policy rule on the firewall mark, so the default route of
// the main table says little: the first rule (by priority) that selects on
// "fwmark 0/0xffff" and whose table holds a default route through a usable
// link names the egress. Tun links (the proxy's own), links that are down and
// loopback are never the egress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace worker {

// One policy rule as the kernel reports it; attributes it leaves out read 0.
struct RouteRule {
  uint32_t priority = 0;
  uint32_t mark = 0;
  uint32_t mask = 0;
  uint32_t table = 0;
};

// One route; `dst_len` is the destination's prefix length (0 without one).
struct RouteEntry {
  uint32_t table = 0;
  int oif = 0;
  uint8_t dst_len = 0;
};

// One link as the kernel reports it: "up" is the administrative flag, "kind"
// the link kind ("tun", "veth", …; empty for a plain device).
struct LinkInfo {
  std::string name;
  bool up = false;
  std::string kind;
};

// The route leaves towards every destination (a missing destination is one of
// prefix length 0).
bool isDefaultRoute(const RouteEntry& route);

// The rules sorted by priority, ascending; equal priorities keep their order.
std::vector<RouteRule> SortRules(std::vector<RouteRule> rules);

// The name of the interface that carries the default network. Blocks for at
// most 3 s per kernel request (less when `ctx` ends sooner); the context's
// end returns its error. Not-ready failures (wrapping ErrNetworkNotReady):
// "读取 Android 路由规则失败: …", "读取 Android 默认路由失败: …", "默认路由表中
// 没有可用网络接口". Opening the socket fails with its own error.
base::Result<std::string> readActiveNetworkInterface(const base::Context& ctx);

// The choice readActiveNetworkInterface makes, over listings it is handed:
// the routes of one table, and one link by index (a link that cannot be read
// is passed over). A failed route listing is not-ready ("读取 Android 默认路由
// 失败: …"); the context's end returns its error.
struct RoutingTables {
  std::function<base::Result<std::vector<RouteEntry>>(uint32_t table)> routes;
  std::function<base::Result<LinkInfo>(int index)> link;
};
base::Result<std::string> chooseEgress(const base::Context& ctx, std::vector<RouteRule> rules,
                                       const RoutingTables& tables);

}  // namespace worker
