#include "internal/worker/netlink_route.h"

#include <gtest/gtest.h>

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

TEST(ActiveInterfaceTest, RulesSortStablyByPriority) {
  std::vector<RouteRule> rules{{.priority = 5, .table = 1}, {.priority = 0, .table = 2},
                               {.priority = 5, .table = 3}, {.priority = 1, .table = 4}};
  std::vector<uint32_t> tables;
  for (const RouteRule& r : SortRules(rules)) tables.push_back(r.table);
  EXPECT_EQ((std::vector<uint32_t>{2, 4, 1, 3}), tables);
}

}  // namespace
}  // namespace worker
