/*
 * Tests the Wi-Fi state reading from the message parsers up to the full reader. The parser tests
 * build real netlink messages with libnl and feed their headers in without a socket. The reader
 * tests replace sysfs with a temporary directory and nl80211 with a fake client through WiFiHooks,
 * and compare one flattened string per outcome. getNetworkStateWith is tested with lambdas for
 * both readers, and the last test runs the real chain in a private network namespace.
 */
#include "internal/worker/nl80211.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgFree>;

// Starts a generic netlink message with its header in place. The parsers look at neither the
// family number, 28 here, nor the command, so both serve just to make the message well formed.
Msg NewMsg(uint8_t cmd) {
  Msg m(nlmsg_alloc());
  genlmsg_put(m.get(), NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, NLM_F_MULTI, cmd, 0);
  return m;
}

// An empty mac leaves the attribute out, as for an interface without an address.
Msg InterfaceMsg(uint32_t index, const char* name, uint32_t type, std::string mac) {
  Msg m = NewMsg(NL80211_CMD_NEW_INTERFACE);
  nla_put_u32(m.get(), NL80211_ATTR_IFINDEX, index);
  nla_put_string(m.get(), NL80211_ATTR_IFNAME, name);
  nla_put_u32(m.get(), NL80211_ATTR_IFTYPE, type);
  if (!mac.empty()) nla_put(m.get(), NL80211_ATTR_MAC, mac.size(), mac.data());
  return m;
}

// Puts the BSS attributes inside a nest, as the kernel does. Without with_status the status
// attribute is absent, which is what ParseScanMessage takes as not associated.
Msg ScanMsg(bool with_status, const std::string& ies) {
  Msg m = NewMsg(NL80211_CMD_NEW_SCAN_RESULTS);
  nla_put_u32(m.get(), NL80211_ATTR_IFINDEX, 7);
  nlattr* bss = nla_nest_start(m.get(), NL80211_ATTR_BSS);
  nla_put(m.get(), NL80211_BSS_BSSID, 6, "\x01\x02\x03\x04\x05\x06");
  nla_put(m.get(), NL80211_BSS_INFORMATION_ELEMENTS, ies.size(), ies.data());
  if (with_status) nla_put_u32(m.get(), NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
  // Closing the nest writes its final length; the attributes put since nla_nest_start belong to it
  // only after that.
  nla_nest_end(m.get(), bss);
  return m;
}

// Encodes one element: IE(0, "cafe") is the bytes 00 04 followed by "cafe". The length is a single
// byte, so a body must stay below 256 bytes. The braces make a two-character string; parentheses
// would mean a count and a fill character.
std::string IE(uint8_t id, std::string body) {
  return std::string{static_cast<char>(id), static_cast<char>(body.size())} + body;
}

TEST(Nl80211ParseTest, InterfaceAndScanMessages) {
  // The length is spelled out because the fourth byte is NUL, where a plain C string would end
  // after three bytes.
  std::string mac("\xaa\xbb\xcc\x00\x11\x22", 6);
  auto i = ParseInterfaceMessage(nlmsg_hdr(InterfaceMsg(7, "wlan0", 2, mac).get()));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ((WiFiInterface{.index = 7, .name = "wlan0", .type = 2, .mac = mac}), *i);

  // The SSID comes second, and the parser must hand back the whole run of elements unchanged, not
  // just the name.
  std::string ies = IE(1, "\x82\x84") + IE(0, "home");
  auto e = ParseScanMessage(nlmsg_hdr(ScanMsg(true, ies).get()));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((ScanEntry{.associated = true, .ies = ies}), *e);
  auto seen = ParseScanMessage(nlmsg_hdr(ScanMsg(false, ies).get()));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->associated);

  // A scan answer without the BSS nest is not an entry.
  Msg bare = NewMsg(NL80211_CMD_NEW_SCAN_RESULTS);
  nla_put_u32(bare.get(), NL80211_ATTR_IFINDEX, 7);
  EXPECT_FALSE(ParseScanMessage(nlmsg_hdr(bare.get())).has_value());
}

// In "cut short" the first element takes 3 bytes, and the SSID header at 3 claims 9 more, which
// needs 14 bytes where there are 8. Its literal is split because "abc" would otherwise be read as
// further hex digits of the escape before it. "empty" and "missing" keep a zero-length name apart
// from none.
TEST(Nl80211ParseTest, SSIDElement) {
  struct Case {
    const char* name;
    std::string ies;
    std::optional<std::string> want;
  } cases[] = {
      {"first", IE(0, "cafe") + IE(3, "\x06"), "cafe"},
      {"after others", IE(1, "\x82") + IE(48, std::string(20, 'x')) + IE(0, "net"), "net"},
      {"empty", IE(0, ""), ""},
      {"missing", IE(1, "\x82"), std::nullopt},
      {"cut short",
       IE(1, "\x82") + std::string("\x00\x09"
                                   "abc",
                                   5),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, SSIDElement(c.ies));
  }
}

// Answers with preset results and notes which interface was scanned. The note goes through a
// pointer because readWiFiNetwork destroys the client before the test can look at it.
struct FakeClient : Nl80211Client {
  base::Result<std::vector<WiFiInterface>> interfaces = std::vector<WiFiInterface>{};
  base::Result<std::vector<ScanEntry>> scan = std::vector<ScanEntry>{};
  std::vector<WiFiInterface>* scanned = nullptr;

  base::Result<std::vector<WiFiInterface>> Interfaces() override { return interfaces; }
  base::Result<std::vector<ScanEntry>> Scan(const WiFiInterface& i) override {
    if (scanned) scanned->push_back(i);
    return scan;
  }
};

class ReadWiFiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.sysfs_net = dir_.path();
    // The path gives wlan0 a phy80211 entry, and its existence is all that the stat in
    // readWiFiNetwork asks for. Other interfaces get none unless a test adds it.
    testutil::WriteFile(dir_.path() + "/wlan0/phy80211/name", "phy0");
    // Reads the fixture's fields at the time of opening, so a test can change them between two
    // reads.
    hooks_.open = [this](const base::Context&) -> base::Result<std::unique_ptr<Nl80211Client>> {
      ++opens_;
      if (!open_error_.ok()) return open_error_;
      auto c = std::make_unique<FakeClient>();
      c->interfaces = interfaces_;
      c->scan = scan_;
      c->scanned = &scanned_;
      return std::unique_ptr<Nl80211Client>(std::move(c));
    };
  }

  // Flattens a result to "type|ssid|interface", or to the error text with a prefix telling
  // not-ready errors from other failures.
  std::string Read(const std::string& iface) {
    auto r = readWiFiNetwork(base::Context::Background(), iface, hooks_);
    if (!r.ok())
      return (r.error().Is(ErrNetworkNotReady()) ? "not ready: " : "error: ") +
             r.error().ToString();
    return r->NetworkType + "|" + r->SSID + "|" + r->ActiveInterface;
  }

  testutil::TempDir dir_;
  WiFiHooks hooks_;
  int opens_ = 0;
  base::Error open_error_;
  // p2p0 comes first, so the reader has to pick by name and not take the first entry; a wrong pick
  // would give "not_wifi" for its type 10.
  base::Result<std::vector<WiFiInterface>> interfaces_ = std::vector<WiFiInterface>{
      {.index = 3, .name = "p2p0", .type = 10},
      {.index = 7, .name = "wlan0", .type = kIfTypeStation, .mac = "\x01\x02\x03\x04\x05\x06"}};
  base::Result<std::vector<ScanEntry>> scan_ = std::vector<ScanEntry>{};
  std::vector<WiFiInterface> scanned_;
};

// The first entry is not associated and the third is too late, so the second must win. Its byte e9
// does not form valid UTF-8 before "-" and comes out as ef bf bd, the encoding of U+FFFD.
TEST_F(ReadWiFiTest, AssociatedStationGivesItsSSID) {
  scan_ = std::vector<ScanEntry>{{.associated = false, .ies = IE(0, "neighbour")},
                                 {.associated = true, .ies = IE(1, "\x82") + IE(0, "caf\xe9-net")},
                                 {.associated = true, .ies = IE(0, "later")}};
  EXPECT_EQ("wifi|caf\xef\xbf\xbd-net|wlan0", Read("wlan0"));
  // One scan, for index 7 with its 6-byte address, shows that the listed interface was passed on
  // whole.
  ASSERT_EQ(1u, scanned_.size());
  EXPECT_EQ(7u, scanned_[0].index);
  EXPECT_EQ(6u, scanned_[0].mac.size());
}

// The "no SSID element" case succeeds with an empty name at this level; turning that into not
// ready is left to getNetworkStateWith. Type 3 stands for any type other than kIfTypeStation.
TEST_F(ReadWiFiTest, OutcomesOfTheListings) {
  struct Case {
    const char* name;
    std::string iface;
    std::vector<WiFiInterface> interfaces;
    std::vector<ScanEntry> scan;
    std::string want;
  } cases[] = {
      {"not associated",
       "wlan0",
       {{.index = 7, .name = "wlan0", .type = 2}},
       {{.associated = false, .ies = IE(0, "x")}},
       "not ready: Android 网络尚未就绪: 无线出口尚未关联"},
      {"no station", "wlan0", {{.index = 7, .name = "wlan0", .type = 3}}, {}, "not_wifi||wlan0"},
      {"not listed",
       "wlan0",
       {{.index = 3, .name = "wlan1", .type = 2}},
       {},
       "not ready: Android 网络尚未就绪: 无线出口接口尚不可读"},
      {"no SSID element",
       "wlan0",
       {{.index = 7, .name = "wlan0", .type = 2}},
       {{.associated = true, .ies = IE(1, "\x82")}},
       "wifi||wlan0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interfaces_ = c.interfaces;
    scan_ = c.scan;
    EXPECT_EQ(c.want, Read(c.iface));
  }
}

// rmnet0 has a directory without phy80211 and eth9 has no directory at all; both stats fail with
// ENOENT. The open count proves that the client was not asked.
TEST_F(ReadWiFiTest, NoWirelessDeviceSkipsNl80211) {
  testutil::WriteFile(dir_.path() + "/rmnet0/type", "530");
  EXPECT_EQ("not_wifi||rmnet0", Read("rmnet0"));
  EXPECT_EQ("not_wifi||eth9", Read("eth9"));
  EXPECT_EQ(0, opens_);
}

// Each step clears the failure before it, so that the read gets as far as the next one: opening,
// listing, then scanning.
TEST_F(ReadWiFiTest, FailuresCarryTheirStep) {
  open_error_ = base::Error::New("resolve nl80211: Object not found");
  EXPECT_EQ("error: 打开 Wi-Fi 状态接口失败: resolve nl80211: Object not found", Read("wlan0"));
  open_error_ = base::Error();
  interfaces_ = base::Error::New("Operation not supported");
  EXPECT_EQ("error: 读取 Wi-Fi 接口失败: Operation not supported", Read("wlan0"));
  interfaces_ = std::vector<WiFiInterface>{{.index = 7, .name = "wlan0", .type = 2}};
  scan_ = base::Error::New("Network is down");
  EXPECT_EQ("error: 读取实际出口 Wi-Fi 名称失败: Network is down", Read("wlan0"));
}

TEST(NetworkStateWithTest, CombinesTheReaders) {
  auto ctx = base::Context::Background();
  RouteReader route = [](const base::Context&) -> base::Result<std::string> {
    return std::string("wlan0");
  };
  auto wifi = [](std::string type, std::string ssid) -> WiFiReader {
    return [=](const base::Context&, const std::string& iface) -> base::Result<NetworkState> {
      // The differing interface name shows that the result takes the route's "wlan0" and not the
      // reader's.
      return NetworkState{.NetworkType = type, .SSID = ssid, .ActiveInterface = "other-" + iface};
    };
  };
  auto r = getNetworkStateWith(ctx, wifi("wifi", "home"), route);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((NetworkState{.NetworkType = "wifi", .SSID = "home", .ActiveInterface = "wlan0"}), *r);

  auto unnamed = getNetworkStateWith(ctx, wifi("wifi", ""), route);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ("Android 网络尚未就绪: Wi-Fi 名称尚不可读", unnamed.error().ToString());
  EXPECT_TRUE(unnamed.error().Is(ErrNetworkNotReady()));

  RouteReader no_route = [](const base::Context&) -> base::Result<std::string> {
    return NetworkNotReady("默认路由表中没有可用网络接口");
  };
  // Without an egress there is nothing to ask about, so the Wi-Fi reader must not run and the
  // route's error must arrive unchanged.
  bool asked = false;
  WiFiReader spy = [&](const base::Context&, const std::string&) -> base::Result<NetworkState> {
    asked = true;
    return NetworkState{};
  };
  auto failed = getNetworkStateWith(ctx, spy, no_route);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ("Android 网络尚未就绪: 默认路由表中没有可用网络接口", failed.error().ToString());
  EXPECT_FALSE(asked);
}

// The rule sends traffic whose low 16 mark bits are zero to table 1010, whose default route makes
// veth7 the egress. A veth has no phy80211 entry, so the expected answer needs no Wi-Fi hardware.
// Outside a private namespace the test returns before touching any routes.
TEST(ReadNetworkStateTest, VethEgressIsNotWifi) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(testutil::Ip(R"(
    link add veth7 type veth peer name peer7
    link set veth7 up
    route add default dev veth7 table 1010
    rule add fwmark 0/0xffff table 1010 priority 9000
  )"));
  auto r = ReadNetworkState(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((NetworkState{.NetworkType = "not_wifi", .ActiveInterface = "veth7"}), *r);
}

}  // namespace
}  // namespace worker
