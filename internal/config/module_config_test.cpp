#include "internal/config/module_config.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/testutil/testutil.h"

namespace config {
namespace {

TEST(ParseModuleTest, DefaultsAndPartialObjects) {
  auto empty = ParseModule("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().ToString();
  EXPECT_FALSE(empty->AutoStart);
  EXPECT_FALSE(empty->WiFi.Enabled);
  EXPECT_EQ("blacklist", empty->WiFi.Mode);
  EXPECT_TRUE(empty->WiFi.Blacklist.empty());
  EXPECT_TRUE(empty->WiFi.Whitelist.empty());
  EXPECT_TRUE(empty->WiFi.ProxyOnNonWiFi);

  auto partial =
      ParseModule(R"({"auto_start":true,"wifi":{"enabled":true,"whitelist":["家","b"]}})");
  ASSERT_TRUE(partial.ok()) << partial.error().ToString();
  EXPECT_TRUE(partial->AutoStart);
  EXPECT_TRUE(partial->WiFi.Enabled);
  EXPECT_EQ("blacklist", partial->WiFi.Mode);
  EXPECT_TRUE(partial->WiFi.ProxyOnNonWiFi);
  EXPECT_EQ((std::vector<std::string>{"家", "b"}), partial->WiFi.Whitelist);

  EXPECT_EQ(
      R"({"auto_start":true,"wifi":{"enabled":true,"mode":"blacklist","blacklist":[],"whitelist":["家","b"],"proxy_on_non_wifi":true}})",
      base::json::Write(ToJSON(*partial)));
}

TEST(ParseModuleTest, StrictnessInErrorOrder) {
  const std::string kNull = "模块配置字段不能为 null";
  const std::string kInvalid = "模块 JSON 配置无效: ";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"null document", "null", kNull},
      {"wifi null", R"({"wifi":null})", kNull},
      {"null in a list", R"({"wifi":{"blacklist":["a",null]}})", kNull},
      {"null before a syntax error", R"({"wifi":null,})", kNull},
      {"syntax error before a null", R"({"auto_start":tru,"wifi":null})",
       kInvalid + "invalid character ',' in literal true (expecting 'e')"},
      {"null after an unknown member", R"({"autostart":true,"wifi":null})", kNull},
      {"empty input", "", kInvalid + "EOF"},
      {"blank input", " \n", kInvalid + "EOF"},
      {"truncated", R"({"auto_start":true)", kInvalid + "unexpected EOF"},
      {"truncated after a repeated member", R"({"auto_start":true,"auto_start":true)",
       kInvalid + "unexpected EOF"},
      {"unknown member", R"({"autostart":true})", kInvalid + "json: unknown field \"autostart\""},
      {"letter case matters", R"({"Auto_Start":true})",
       kInvalid + "json: unknown field \"Auto_Start\""},
      {"unknown nested member", R"({"wifi":{"enable":true}})",
       kInvalid + "json: unknown field \"enable\""},
      {"string for bool", R"({"auto_start":"true"})",
       kInvalid + "auto_start: 应为布尔值，实际为字符串"},
      {"first failure in text order", R"({"wifi":{"mode":1},"bogus":1})",
       kInvalid + "wifi.mode: 应为字符串，实际为数字"},
      {"unknown before type error", R"({"bogus":1,"auto_start":"x"})",
       kInvalid + "json: unknown field \"bogus\""},
      {"list element type", R"({"wifi":{"blacklist":["a",2]}})",
       kInvalid + "wifi.blacklist: 应为字符串，实际为数字"},
      {"wifi not an object", R"({"wifi":[]})", kInvalid + "wifi: 应为对象，实际为数组"},
      {"document not an object", "[]", kInvalid + "应为对象，实际为数组"},
      {"repeated member", R"({"auto_start":true,"auto_start":false})",
       kInvalid + "json: duplicate field \"auto_start\""},
      {"invalid UTF-8", "{\"wifi\":{\"blacklist\":[\"\xff\"]}}",
       kInvalid + "json: invalid UTF-8 in string"},
      {"second value", "{} {}", kInvalid + "invalid character '{' after top-level value"},
      {"mode letter case", R"({"wifi":{"mode":"Blacklist"}})",
       "wifi.mode 只能是 blacklist 或 whitelist"},
      {"duplicate name", R"({"wifi":{"blacklist":["a","b","a"]}})",
       "wifi.blacklist 包含重复的 Wi-Fi 名称"},
      {"empty name", R"({"wifi":{"whitelist":[""]}})",
       "wifi.whitelist: Wi-Fi 名称必须为 1 至 32 字节的 UTF-8 文本，不能包含控制字符"},
      {"name too long", R"({"wifi":{"blacklist":[")" + std::string(33, 'a') + R"("]}})",
       "wifi.blacklist: Wi-Fi 名称必须为 1 至 32 字节的 UTF-8 文本，不能包含控制字符"},
      {"tab in name", R"({"wifi":{"blacklist":["a\tb"]}})",
       "wifi.blacklist: Wi-Fi 名称必须为 1 至 32 字节的 UTF-8 文本，不能包含控制字符"},
      {"blacklist checked before whitelist", R"({"wifi":{"whitelist":[""],"blacklist":["x","x"]}})",
       "wifi.blacklist 包含重复的 Wi-Fi 名称"},
      {"mode checked first", R"({"wifi":{"mode":"x","blacklist":[""]}})",
       "wifi.mode 只能是 blacklist 或 whitelist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseModule(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.want, r.error().ToString());
  }
}

TEST(ParseModuleTest, DecodeKeepsTheRecordThatFailsValidation) {
  auto d = DecodeModule(R"({"wifi":{"mode":"x"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ("x", d->WiFi.Mode);
  EXPECT_FALSE(d->validate().ok());
}

TEST(ValidateSSIDTest, Boundaries) {
  struct Case {
    const char* name;
    std::string ssid;
    bool ok;
  };
  const Case cases[] = {
      {"32 bytes of UTF-8", "一二三四五六七八九十ab", true},
      {"spaces kept", " home ", true},
      {"empty", "", false},
      {"33 bytes", std::string(33, 'x'), false},
      {"C1 control", "a\u0085", false},
      {"DEL", "a\x7f", false},
      {"invalid UTF-8", "a\xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok, ValidateSSID(c.ssid).ok());
  }
}

TEST(WiFiPolicyTest, Equal) {
  WiFiPolicy a, b;
  EXPECT_TRUE(a.Equal(b));
  b.Blacklist = {"x", "y"};
  a.Blacklist = {"y", "x"};
  EXPECT_FALSE(a.Equal(b));
  a.Blacklist = b.Blacklist;
  EXPECT_TRUE(a.Equal(b));
  a.ProxyOnNonWiFi = false;
  EXPECT_FALSE(a.Equal(b));
}

TEST(LoadModuleTest, ReadFailureAsItIs) {
  testutil::TempDir dir;
  auto r = LoadModule(dir.Join("config/module.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("open " + dir.Join("config/module.json") + ": no such file or directory",
            r.error().ToString());
  testutil::WriteFile(dir.Join("config/module.json"), R"({"auto_start":true})");
  auto ok = LoadModule(dir.Join("config/module.json"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->AutoStart);
}

}  // namespace
}  // namespace config
