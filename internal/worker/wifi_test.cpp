#include "internal/worker/wifi.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/androidtools/fake_android.h"

namespace worker {
namespace {

const std::string kHeader = "Network Id      SSID                         Security type\n";

std::string Line(const std::string& id, const std::string& ssid, const std::string& security) {
  std::string l = id;
  l.resize(12, ' ');
  return l + " " + ssid + "   " + security + "\n";
}

TEST(ParseSavedWiFiNetworksTest, Tables) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string out;
    List want;
  } cases[] = {
      {"no networks", "No networks\n", {}},
      {"no networks, no newline", "  No networks", {}},
      {"header only", kHeader, {}},
      {"blanks inside kept, trailing dropped, sorted by bytes, duplicates once",
       kHeader + Line("0", "home net  ", "wpa2-psk") + Line("1", "Cafe", "open") +
           Line("2", "home net", "WPA3_SAE") + Line("         3", "alpha", "wpa^x/y"),
       {"Cafe", "alpha", "home net"}},
      {"carriage returns",
       kHeader + "0            Office   psk\r\n\r\n1            Lab   psk\r\n",
       {"Lab", "Office"}},
      {"invalid SSIDs left out",
       kHeader + Line("0", std::string(33, 'x'), "psk") + Line("1", "bad\x01name", "psk") +
           Line("2", "ok", "psk"),
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSavedWiFiNetworks(c.out);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(c.want, *got);
  }
}

TEST(ParseSavedWiFiNetworksTest, MalformedTablesFailWhole) {
  const std::string bad_header = "系统未返回有效的已保存 Wi-Fi 列表";
  const std::string bad_line = "系统返回的 Wi-Fi 名称列表格式无效";
  struct Case {
    const char* name;
    std::string out;
    std::string want;
  } cases[] = {
      {"empty", "", bad_header},
      {"header lacks SSID", "Network Id   Name   Security type\n", bad_header},
      {"header other case", "Network Id  SSID  Security Type\n", bad_header},
      {"id not a number", kHeader + Line("x1", "home", "psk"), bad_line},
      {"id above 32 bits", kHeader + Line("4294967296", "home", "psk"), bad_line},
      {"column 12 not blank", kHeader + "0           xhome   psk\n", bad_line},
      {"short line", kHeader + "0            a\n", bad_line},
      {"security starts with a digit", kHeader + Line("0", "home", "2psk"), bad_line},
      {"security with a dot", kHeader + Line("0", "home", "wpa.2"), bad_line},
      {"no blank before security", kHeader + "0            homepsk\n", bad_line},
      {"bad line after good ones", kHeader + Line("0", "a", "psk") + Line("z", "b", "psk"),
       bad_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSavedWiFiNetworks(c.out);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.want, got.error().ToString());
  }
}

const std::vector<std::string> kListArgs{"wifi", "list-networks"};

TEST(SavedWiFiNetworksTest, RunsTheToolAndParsesItsOutput) {
  androidtools::FakeAndroid android;
  android.SetOut(kListArgs, kHeader + Line("0", "home", "psk"));
  android.SetErr(kListArgs, "noise on standard error\n");
  auto got = SavedWiFiNetworks(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(std::vector<std::string>{"home"}, *got);
  EXPECT_EQ(std::vector<std::string>{"[wifi][list-networks]"}, android.Calls());
}

TEST(SavedWiFiNetworksTest, AFailingToolIsWrapped) {
  androidtools::FakeAndroid android;
  android.SetStatus(kListArgs, 3);
  auto got = SavedWiFiNetworks(base::Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("读取已保存 Wi-Fi 失败: exit status 3", got.error().ToString());
}

TEST(SavedWiFiNetworksTest, AHangingToolIsKilledAfterThreeSeconds) {
  androidtools::FakeAndroid android;
  android.SetHang(kListArgs);
  auto start = std::chrono::steady_clock::now();
  auto got = SavedWiFiNetworks(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("读取已保存 Wi-Fi 失败: context deadline exceeded", got.error().ToString());
  EXPECT_TRUE(got.error().Is(base::kCodeDeadlineExceeded));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  int pid = android.HangingPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(0, ::kill(pid, 0)) << "the hanging tool was not reaped";
}

}  // namespace
}  // namespace worker
