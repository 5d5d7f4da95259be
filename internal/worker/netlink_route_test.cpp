#include "internal/worker/netlink_route.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/worker/network_state.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using testutil::Ip;

std::string Egress() {
  auto r = readActiveNetworkInterface(base::Context::Background());
  return r.ok() ? *r : "error: " + r.error().ToString();
}

TEST(ActiveInterfaceTest, FirstRuleWithUsableDefaultRouteWins) {
  if (!testutil::InPrivateNetwork()) return;
  // The rule of lowest priority points at a table whose default routes go
  // through a tun link and lo, and a non-default route through an up link;
  // the next rule's table holds the real egress. (The kernel drops the routes
  // of a link taken down, so a down link cannot be staged here.)
  ASSERT_NO_FATAL_FAILURE(Ip(R"(
    tuntap add dev tun0 mode tun
    link set tun0 up
    link add wlan0 type veth peer name peer0
    link set wlan0 up
    link add other0 type veth peer name peer1
    link set other0 up
    route add default dev tun0 table 1000
    route add 10.9.0.0/16 dev wlan0 table 1000
    route add default dev lo table 1000 metric 10
    route add default dev wlan0 table 1001
    route add default dev other0 table 1002
    rule add fwmark 0/0xffff table 1002 priority 30000
    rule add fwmark 0/0xffff table 1001 priority 20000
    rule add fwmark 0/0xffff table 1000 priority 10000
    rule add fwmark 1/0xffff table 1002 priority 100
  )"));
  EXPECT_EQ("wlan0", Egress());
}

TEST(ActiveInterfaceTest, IPv6OnlyDefaultAndEqualPrioritiesInKernelOrder) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(Ip(R"(
    link add rmnet0 type veth peer name peer0
    link set rmnet0 up
    link add rmnet1 type veth peer name peer1
    link set rmnet1 up
    -6 route add default dev rmnet0 table 2000
    -6 route add default dev rmnet1 table 2001
    -6 rule add fwmark 0/0xffff table 2000 priority 15000
    rule add fwmark 0/0xffff table 2001 priority 15000
  )"));
  // Both rules share a priority: the kernel lists IPv4 rules before IPv6
  // ones, so the IPv4 rule (table 2001) comes first.
  EXPECT_EQ("rmnet1", Egress());
}

TEST(ActiveInterfaceTest, NoUsableRouteIsNotReady) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(Ip(R"(
    route add default dev lo table 3000
    route add default dev lo table 3001
    rule add fwmark 0/0xffff table 3000 priority 100
    rule add fwmark 0/0xfff table 3001 priority 50
  )"));
  auto r = readActiveNetworkInterface(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("Android 网络尚未就绪: 默认路由表中没有可用网络接口", r.error().ToString());
  EXPECT_TRUE(r.error().Is(ErrNetworkNotReady()));
}

TEST(ActiveInterfaceTest, EndedContextIsReturned) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = readActiveNetworkInterface(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("context canceled", r.error().ToString());
}

// What the kernel will not stage: it drops the routes of a link taken down,
// so the down link is shown over listings made by hand.
TEST(ActiveInterfaceTest, ChoiceOverListings) {
  const std::map<int, LinkInfo> links{{1, {.name = "lo", .up = true}},
                                      {2, {.name = "wlan0", .up = false}},
                                      {3, {.name = "tun0", .up = true, .kind = "tun"}},
                                      {4, {.name = "rmnet0", .up = true}},
                                      {5, {.name = "", .up = true}}};
  std::map<uint32_t, std::vector<RouteEntry>> tables{
      {100, {{.table = 100, .oif = 2}, {.table = 100, .oif = 3}, {.table = 100, .oif = 1}}},
      {101,
       {{.table = 101, .oif = 4, .dst_len = 24},
        {.table = 101, .oif = 9},
        {.table = 101, .oif = 5}}},
      {102, {{.table = 102, .oif = 4}}}};
  RoutingTables listed{.routes = [&](uint32_t t) -> base::Result<std::vector<RouteEntry>> {
                         if (t == 666) return base::Error::New("dump cut");
                         return tables[t];
                       },
                       .link = [&](int i) -> base::Result<LinkInfo> {
                         auto it = links.find(i);
                         if (it == links.end()) return base::Error::New("no such link");
                         return it->second;
                       }};
  auto rule = [](uint32_t priority, uint32_t table, uint32_t mark = 0, uint32_t mask = 0xffff) {
    return RouteRule{.priority = priority, .mark = mark, .mask = mask, .table = table};
  };
  struct Case {
    const char* name;
    std::vector<RouteRule> rules;
    std::string want;  // an egress, or the error's text
  } cases[] = {
      {"down, tun and lo passed over, then a non-default route, an unreadable and a nameless link",
       {rule(10, 100), rule(20, 101), rule(30, 102)},
       "rmnet0"},
      {"other marks, masks and table 0 are not the default network",
       {rule(1, 102, 1), rule(2, 102, 0, 0xff), rule(3, 0), rule(4, 100)},
       "Android 网络尚未就绪: 默认路由表中没有可用网络接口"},
      {"a failed listing",
       {rule(5, 666), rule(6, 102)},
       "Android 网络尚未就绪: 读取 Android 默认路由失败: dump cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chooseEgress(base::Context::Background(), c.rules, listed);
    EXPECT_EQ(c.want, r.ok() ? *r : r.error().ToString());
    EXPECT_TRUE(r.ok() || r.error().Is(ErrNetworkNotReady()));
  }
}

TEST(ActiveInterfaceTest, RulesSortStablyByPriority) {
  std::vector<RouteRule> rules{{.priority = 5, .table = 1},
                               {.priority = 0, .table = 2},
                               {.priority = 5, .table = 3},
                               {.priority = 1, .table = 4}};
  std::vector<uint32_t> tables;
  for (const RouteRule& r : SortRules(rules)) tables.push_back(r.table);
  EXPECT_EQ((std::vector<uint32_t>{2, 4, 1, 3}), tables);
}

}  // namespace
}  // namespace worker
