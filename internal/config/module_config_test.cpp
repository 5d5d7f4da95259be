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
       kInvalid + "第 1 行第 18 列: 字面量应为 true，实际出现 ','"},
      {"null after an unknown member", R"({"autostart":true,"wifi":null})", kNull},
      {"empty input", "", kInvalid + "JSON 内容为空"},
      {"blank input", " \n", kInvalid + "JSON 内容为空"},
      {"truncated", R"({"auto_start":true)",
       kInvalid + "第 1 行第 19 列: JSON 内容不完整，意外结束"},
      {"truncated after a repeated member", R"({"auto_start":true,"auto_start":true)",
       kInvalid + "第 1 行第 37 列: JSON 内容不完整，意外结束"},
      {"unknown member", R"({"autostart":true})", kInvalid + "未知字段 autostart"},
      {"letter case matters", R"({"Auto_Start":true})", kInvalid + "未知字段 Auto_Start"},
      {"unknown nested member", R"({"wifi":{"enable":true}})", kInvalid + "未知字段 wifi.enable"},
      {"string for bool", R"({"auto_start":"true"})",
       kInvalid + "auto_start: 应为布尔值，实际为字符串"},
      {"first failure in text order", R"({"wifi":{"mode":1},"bogus":1})",
       kInvalid + "wifi.mode: 应为字符串，实际为数字"},
      {"unknown before type error", R"({"bogus":1,"auto_start":"x"})", kInvalid + "未知字段 bogus"},
      {"list element type", R"({"wifi":{"blacklist":["a",2]}})",
       kInvalid + "wifi.blacklist[1]: 应为字符串，实际为数字"},
      {"wifi not an object", R"({"wifi":[]})", kInvalid + "wifi: 应为对象，实际为数组"},
      {"document not an object", "[]", kInvalid + "应为对象，实际为数组"},
      {"repeated member", R"({"auto_start":true,"auto_start":false})",
       kInvalid + "第 1 行第 20 列: 字段 auto_start 重复"},
      {"invalid UTF-8", "{\"wifi\":{\"blacklist\":[\"\xff\"]}}",
       kInvalid + "第 1 行第 23 列: 字符串不是有效的 UTF-8 文本"},
      {"second value", "{} {}", kInvalid + "第 1 行第 4 列: JSON 值结束后还有多余的内容 '{'"},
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
