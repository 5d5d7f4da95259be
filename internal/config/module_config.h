// The module's own settings, the file config/module.json: whether the proxy
// service starts at boot, and the Wi-Fi policy that decides by the name of
// the connected Wi-Fi network whether traffic is proxied. The file is read
// strictly (unknown members, repeated members and null anywhere are refused)
// because a misspelt member would otherwise silently keep its default; the
// configuration apply parses new content with the same rules before saving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace config {

inline constexpr std::string_view kWiFiBlacklist = "blacklist";
inline constexpr std::string_view kWiFiWhitelist = "whitelist";

struct WiFiPolicy {
  bool Enabled = false;
  std::string Mode = std::string(kWiFiBlacklist);  // "blacklist" or "whitelist"
  std::vector<std::string> Blacklist;
  std::vector<std::string> Whitelist;
  bool ProxyOnNonWiFi = true;

  // Same switches and the same names in the same order in both lists.
  bool Equal(const WiFiPolicy& other) const;
};

struct ModuleConfig {
  bool AutoStart = false;
  WiFiPolicy WiFi;

  // The mode must be "blacklist" or "whitelist"; then every name of the
  // blacklist and then of the whitelist must pass ValidateSSID ("wifi.%s:
  // %w") and be unique within its list ("wifi.%s 包含重复的 Wi-Fi 名称").
  base::Error validate() const;
};

// Every default: no automatic start, policy off, "blacklist", empty lists,
// proxying on networks other than Wi-Fi.
ModuleConfig DefaultModule();

// Reads the file (a read failure, a missing file included, is returned as it
// is) and parses it with ParseModule.
base::Result<ModuleConfig> LoadModule(const std::string& path);

// Decodes and validates module.json content. Decoding: the first syntax
// error or null token in text order fails ("模块 JSON 配置无效: %w" or
// "模块配置字段不能为 null"); then the one top-level object is decoded over
// the defaults and fails with "模块 JSON 配置无效: %w" for, in this order, a
// text that is empty or ends early, the first repeated member or text that
// is not UTF-8, the first unknown member or value of the wrong type, and
// anything after the object. Then validate().
base::Result<ModuleConfig> ParseModule(std::string_view data);

// ParseModule without the validation, for callers that want the decoded
// record even when it does not validate.
base::Result<ModuleConfig> DecodeModule(std::string_view data);

// A Wi-Fi name: 1 to 32 bytes of UTF-8 without control characters (U+0000 to
// U+001F and U+007F to U+009F); nothing is trimmed.
base::Error ValidateSSID(std::string_view ssid);

// The settings as written to module.json, members in field order.
base::json::Value ToJSON(const ModuleConfig& c);

}  // namespace config
