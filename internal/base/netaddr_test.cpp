#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(NetAddrTest, ReadsAddressesStrictlyAndWritesCanonicalText) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1"},  // the longer zero run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},            // a tie goes to the first run
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},         // one zero group stays
      {"::", "::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"fe80::1%eth0", ""},
      {"12345::1", ""},
      {"", ""},
      {" 1.2.3.4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseIPAddr(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_TRUE(a.error().Is(kCodeBadAddress));
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().ToString();
    EXPECT_EQ(c.out, a->String());
  }
  EXPECT_EQ("IP 地址 \"fe80::1%eth0\" 无效: 不支持 IPv6 区域标识",
            ParseIPAddr("fe80::1%eth0").error().ToString());
}

TEST(NetAddrTest, ReadsPrefixes) {
  struct Case {
    std::string in;
    std::string out;  // the canonical text, or the error text
    bool ok;
  } cases[] = {
      {"172.19.0.1/30", "172.19.0.1/30", true},  // the host part is kept
      {"fdfe:DCBA::1/126", "fdfe:dcba::1/126", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4", "IP 前缀 \"1.2.3.4\" 无效: 缺少 \"/\"", false},
      {"1.2.3.4/08", "IP 前缀 \"1.2.3.4/08\" 无效: 前缀长度 \"08\" 无效", false},
      {"1.2.3.4/", "IP 前缀 \"1.2.3.4/\" 无效: 前缀长度 \"\" 无效", false},
      {"1.2.3.4/33", "IP 前缀 \"1.2.3.4/33\" 无效: 前缀长度超出范围", false},
      {"::/129", "IP 前缀 \"::/129\" 无效: 前缀长度超出范围", false},
      {"fe80::1%1/64", "IP 前缀 \"fe80::1%1/64\" 无效: 不支持 IPv6 区域标识", false},
      {"x/8", "IP 前缀 \"x/8\" 无效: IP 地址 \"x\" 无效", false},
      {"300.1.1.1/30", "IP 前缀 \"300.1.1.1/30\" 无效: IP 地址 \"300.1.1.1\" 无效", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseIPPrefix(c.in);
    ASSERT_EQ(c.ok, p.ok());
    EXPECT_EQ(c.out, c.ok ? p->String() : p.error().ToString());
  }
}

TEST(NetAddrTest, ClassifiesUnspecifiedAndMulticast) {
  struct Case {
    std::string in;
    bool unspecified, multicast;
  } cases[] = {
      {"0.0.0.0", true, false},   {"::", true, false},         {"224.0.0.1", false, true},
      {"239.1.1.1", false, true}, {"ff02::1", false, true},    {"::ffff:224.0.0.1", false, true},
      {"10.0.0.1", false, false}, {"127.0.0.1", false, false}, {"fe80::1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseIPAddr(c.in);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(c.unspecified, a->IsUnspecified());
    EXPECT_EQ(c.multicast, a->IsMulticast());
  }
  EXPECT_FALSE(IPAddr{}.IsUnspecified());
  EXPECT_FALSE(IPAddr{}.IsMulticast());
  EXPECT_EQ("", IPPrefix{}.String());
}

TEST(NetAddrTest, ReadsMACNotations) {
  struct Case {
    std::string in;
    size_t bytes;  // 0: refused
  } cases[] = {
      {"00:11:22:33:44:55", 6},
      {"00-11-22-33-44-AA", 6},
      {"0011.2233.4455", 6},
      {"00:11:22:33:44:55:66:77", 8},
      {"0011.2233.4455.6677", 8},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", 20},
      {"00:11:22:33:44", 0},
      {"00:11-22:33:44:55", 0},  // mixed separators
      {"00:11:22:33:44:5g", 0},
      {"001122334455", 0},
      {"00:11:22:33:44:55:66", 0},  // seven bytes
      {"0011.2233.445", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = ParseMAC(c.in);
    if (c.bytes == 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ("MAC 地址 " + c.in + " 无效", m.error().ToString());
      continue;
    }
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(c.bytes, m->size());
  }
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0xaa}),
            *ParseMAC("0011.2233.44aA"));
}

}  // namespace
}  // namespace base
