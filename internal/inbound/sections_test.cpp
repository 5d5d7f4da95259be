#include "internal/inbound/sections.h"

#include <gtest/gtest.h>

#include "internal/inbound/testdoc.h"

namespace inbound {
namespace {

using testdoc::Describe;

TEST(EnablementTest, LocalAndSharedPaths) {
  struct Case {
    std::optional<bool> local, shared;
    bool want_local, want_shared;
  } cases[] = {
      {std::nullopt, std::nullopt, true, false},
      {true, std::nullopt, true, false},
      {false, std::nullopt, false, false},
      {std::nullopt, true, false, true},
      {std::nullopt, false, false, false},
      {true, true, true, true},
      {false, true, false, true},
      {true, false, true, false},
  };
  for (const Case& c : cases) {
    EBPFInboundOptions o;
    o.Local.Enabled = c.local;
    o.Shared.Enabled = c.shared;
    SCOPED_TRACE(testing::Message()
                 << "local " << c.local.value_or(-1) << " shared " << c.shared.value_or(-1));
    EXPECT_EQ(c.want_local, localPathEnabled(o));
    EXPECT_EQ(c.want_shared, sharedPathEnabled(o));
  }
}

TEST(UIDFiltersTest, MergesAndRefuses) {
  struct Case {
    std::vector<uint32_t> uids;
    std::vector<std::string> ranges;
    UIDFilters want;
  } cases[] = {
      {{10001, 10000, 10002}, {"10003:10005"}, {{}, {"10000:10005"}}},
      {{5, 7}, {}, {{5, 7}, {}}},
      {{7, 5, 7}, {"5:5"}, {{5, 7}, {}}},
      {{}, {"21:30", "10:20"}, {{}, {"10:30"}}},
      {{}, {"10:20", "12:15"}, {{}, {"10:20"}}},
      {{}, {"0x2710:0X2711"}, {{}, {"10000:10001"}}},
      {{}, {"010:020"}, {{}, {"8:16"}}},
      {{}, {"0o10:0b1_0000", "0x_20:0x21"}, {{}, {"8:16", "32:33"}}},
      {{}, {"1_000:1_001"}, {{}, {"1000:1001"}}},
      {{4294967295u, 3}, {"0:4294967295", "5:6"}, {{}, {"0:4294967295"}}},
      {{4294967295u}, {"4294967290:4294967295"}, {{}, {"4294967290:4294967295"}}},
      {{4294967294u}, {"4294967295:4294967295"}, {{}, {"4294967294:4294967295"}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ranges));
    auto r = normalizeUIDFilters(c.uids, c.ranges);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.want, *r);
  }
  for (std::string bad :
       {"5:3", "5", "-1:3", "+1:3", ":3", "3:", "0:4294967296", "0x:1", "1__0:20", "1 :2"}) {
    SCOPED_TRACE(bad);
    auto r = normalizeUIDFilters({1}, {"1:2", bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        "inbound.uid_range_invalid|include_uid_range/exclude_uid_range|UID 范围必须为有效的 "
        "start:end: " +
            bad,
        Describe(r.error()));
  }
  EXPECT_TRUE(validateUIDFilters({}, {}, {}, {"9:1"}).Is("inbound.uid_range_invalid"));
  EXPECT_TRUE(validateUIDFilters({}, {"1:9"}, {3}, {"4:5"}).ok());
}

TEST(ApplyRootPolicyTest, Table) {
  struct Lists {
    std::vector<uint32_t> include_uid;
    std::vector<std::string> include_range;
    std::vector<uint32_t> exclude_uid;
    std::vector<std::string> exclude_range;
    bool operator==(const Lists&) const = default;
  };
  struct Case {
    std::string name;
    std::string root;
    bool whitelist;
    bool include_package;
    Lists in;
    Lists want;
  } cases[] = {
      {"default changes nothing",
       "default",
       true,
       true,
       {{1}, {}, {0}, {"0:9"}},
       {{1}, {}, {0}, {"0:9"}}},
      {"exclude appends root even when present",
       "exclude",
       false,
       false,
       {{}, {}, {0, 5}, {}},
       {{}, {}, {0, 5, 0}, {}}},
      {"include without include filter",
       "include",
       false,
       false,
       {{}, {}, {0, 5}, {"0:3"}},
       {{}, {}, {5}, {"1:3"}}},
      {"include with whitelist",
       "include",
       true,
       false,
       {{}, {}, {}, {"0:4294967294"}},
       {{0}, {}, {}, {"1:4294967294"}}},
      {"include with include UIDs",
       "include",
       false,
       false,
       {{10001}, {}, {}, {}},
       {{10001, 0}, {}, {}, {}}},
      {"include with include ranges",
       "include",
       false,
       false,
       {{}, {"5:9"}, {}, {}},
       {{0}, {"5:9"}, {}, {}}},
      {"include with a package filter",
       "include",
       false,
       true,
       {{}, {}, {}, {}},
       {{0}, {}, {}, {}}},
      {"include drops an excluded root range",
       "include",
       false,
       false,
       {{}, {}, {}, {"0:1"}},
       {{}, {}, {}, {"1:1"}}},
      {"include merges exclude lists",
       "include",
       false,
       false,
       {{}, {}, {7, 6, 0}, {"8:9"}},
       {{}, {}, {}, {"6:9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{.RootPolicy = c.root, .App = {.Enabled = c.whitelist, .Mode = "whitelist"}};
    Lists l = c.in;
    ASSERT_TRUE(cfg.applyRootPolicy(l.include_uid, l.include_range, l.exclude_uid, l.exclude_range,
                                    c.include_package)
                    .ok());
    EXPECT_EQ(c.want, l);
  }
  // A whitelist that is switched off, or a blacklist, does not count as an include filter.
  for (AppPolicy app : {AppPolicy{.Enabled = false, .Mode = "whitelist"},
                        AppPolicy{.Enabled = true, .Mode = "blacklist"}}) {
    Config cfg{.RootPolicy = "include", .App = app};
    std::vector<uint32_t> inc, exc;
    std::vector<std::string> inc_r, exc_r;
    ASSERT_TRUE(cfg.applyRootPolicy(inc, inc_r, exc, exc_r, false).ok());
    EXPECT_TRUE(inc.empty());
  }
  Config cfg{.RootPolicy = "include"};
  std::vector<uint32_t> inc, exc;
  std::vector<std::string> inc_r, exc_r{"x"};
  EXPECT_TRUE(cfg.applyRootPolicy(inc, inc_r, exc, exc_r, false).Is("inbound.uid_range_invalid"));
}

TEST(NormalizeTest, DisabledPathsAreClearedAndDefaultsFilled) {
  ebpfInbound in;
  ASSERT_TRUE(unmarshalNative(
                  R"({"local":{"enabled":false,"dns_mode":"hijack","include_uid":[3]},
                      "shared":{"dns_mode":"off","interface":["ap0"]},"fakeip_icmp":"reply"})",
                  in)
                  .ok());
  auto n = normalizeEBPF(in.Options);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(
      R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":false},"shared":{"enabled":false},"fakeip_icmp":"reply"})",
      *marshalNative(ebpfInbound{"ebpf", "travolen-in", *n}));

  ASSERT_TRUE(
      unmarshalNative(
          R"({"local":{"enabled":true,"include_uid":[5,3,4],"exclude_uid_range":"9:10","exclude_uid":8},
                      "shared":{"enabled":true,"interface":"ap0","data_plane":"packet_rewrite"}})",
          in)
          .ok());
  n = normalizeEBPF(in.Options);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(
      R"({"local":{"enabled":true,"data_plane":"socket_assign","include_uid_range":["3:5"],"exclude_uid_range":["8:10"]},)"
      R"("shared":{"enabled":true,"data_plane":"packet_rewrite","interface":["ap0"]}})",
      *marshalNative(ebpfInbound{.Options = *n}));

  tunInbound tun;
  ASSERT_TRUE(
      unmarshalNative(R"({"include_uid":[2,1],"exclude_uid_range":["0:0"],"mtu":9000})", tun).ok());
  auto t = normalizeTUN(tun.Options);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(R"({"mtu":9000,"include_uid_range":["1:2"],"exclude_uid":[0]})",
            *marshalNative(tunInbound{.Options = *t}));
}

TEST(NativeCodecTest, WritesBackWhatItRead) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // Table order, lists always arrays, zero members left out, a present false kept.
      {R"({"fakeip_icmp":"off","tag":"t","network":["udp","tcp","tcp"],"udp_fragment":false,"tc_priority":0,
           "local":{"include_uid":10123,"bypass_exclude":"10.0.0.0/8","ipv6":null,"bypass_port":443},
           "shared":{},"type":"ebpf","udp_timeout":300})",
       R"({"type":"ebpf","tag":"t","network":["tcp","udp"],"udp_timeout":"5m0s","udp_fragment":false,)"
       R"("local":{"bypass_exclude":["10.0.0.0/8"],"include_uid":[10123],"bypass_port":[443]},"fakeip_icmp":"off"})"},
      {R"({"network":null,"local":{"include_uid":[10123]},"udp_timeout":"1m30s"})",
       R"({"udp_timeout":"1m30s","local":{"include_uid":[10123]}})"},
      {R"({"network":"udp","shared":{"enabled":false,"include_source_cidr":["FD00::1/64"],"include_mac_address":"00:11:22:33:44:55"}})",
       R"({"network":["udp"],"shared":{"enabled":false,"include_source_cidr":["fd00::1/64"],"include_mac_address":["00:11:22:33:44:55"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ebpfInbound r;
    base::Error e = unmarshalNative(c.in, r);
    ASSERT_TRUE(e.ok()) << e.ToString();
    auto out = marshalNative(r);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(c.want, *out);
    ebpfInbound again;
    ASSERT_TRUE(unmarshalNative(*out, again).ok());
    EXPECT_EQ(r.Options, again.Options);
  }

  std::string tun_in =
      R"({"type":"tun","tag":"travolen-in","platform":{"http_proxy":{"server_port":8080,"enabled":true,
      "server":"127.0.0.1","match_domain":"a.com"}},"udp_nat_max":0,"udp_filtering":"address_dependent",
      "auto_redirect_output_mark":"0x2024","auto_redirect_input_mark":8227,"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
      "dns_address":"172.19.0.2","iproute2_table_index":-1,"include_android_user":[0,10],"udp_timeout":"-5s",
      "route_exclude_address":"192.168.0.0/16","auto_route":true,"strict_route":false,"exclude_mptcp":true})";
  tunInbound t;
  base::Error e = unmarshalNative(tun_in, t);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_EQ(
      R"({"type":"tun","tag":"travolen-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
      R"("dns_address":["172.19.0.2"],"auto_route":true,"iproute2_table_index":-1,)"
      R"("auto_redirect_input_mark":8227,"auto_redirect_output_mark":8228,"exclude_mptcp":true,)"
      R"("route_exclude_address":["192.168.0.0/16"],"include_android_user":[0,10],"udp_timeout":"-5s",)"
      R"("udp_filtering":"address_dependent",)"
      R"("platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1","server_port":8080,"match_domain":["a.com"]}}})",
      *marshalNative(t));
  tunInbound again;
  ASSERT_TRUE(unmarshalNative(*marshalNative(t), again).ok());
  EXPECT_EQ(t.Options, again.Options);

  // One element and a list of it read the same.
  tunInbound single, list;
  ASSERT_TRUE(unmarshalNative(R"({"include_uid":10123})", single).ok());
  ASSERT_TRUE(unmarshalNative(R"({"include_uid":[10123]})", list).ok());
  EXPECT_EQ(list.Options, single.Options);
  EXPECT_EQ(std::vector<uint32_t>{10123}, single.Options.IncludeUID);
}

TEST(NativeCodecTest, ReadingFailures) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"mtu":-1})", "tun.mtu: 应为 0 到 4294967295 之间的整数，实际为数字 -1"},
      {R"({"auto_route":"yes"})", "tun.auto_route: 应为布尔值，实际为字符串"},
      {R"({"platform":{"http_proxy":{"server_port":"80"}}})",
       "tun.platform.http_proxy.server_port: 应为整数，实际为字符串"},
      {R"({"dns_address":["1.2.3.04"]})", "tun.dns_address[0]: IP 地址 \"1.2.3.04\" 无效"},
      {R"({"address":[1]})", "tun.address[0]: 应为 IP 前缀字符串，实际为数字"},
      {R"({"udp_timeout":9300000000})",
       "tun.udp_timeout: 应为 -9223372036 到 9223372036 之间的整数，实际为数字 9300000000"},
      {R"({"include_uid":[1,"2"]})", "tun.include_uid[1]: 应为整数，实际为字符串"},
      {R"({"mtu":1,"mtu":2})", "第 1 行第 10 列: 字段 mtu 重复"},
      {R"({"x":1,"mtu":"a"})", "未知字段 tun.x"},
      {R"([])", "tun: 应为对象，实际为数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    tunInbound t;
    base::Error e = unmarshalNative(c.in, t);
    EXPECT_EQ(c.want, e.ToString());
  }
}

}  // namespace
}  // namespace inbound
