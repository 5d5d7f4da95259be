#include "internal/config/module_config.h"

#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/utf8.h"

namespace config {
namespace {

namespace json = base::json;

constexpr std::string_view kInvalidPrefix = "模块 JSON 配置无效: ";

base::Error ReadWiFi(const json::Value& v, WiFiPolicy& w, const json::Field& at) {
  auto field = [&](std::string_view name) { return at.Member("WiFiPolicy", name); };
  return json::ReadObject(
      v,
      {
          {"enabled",
           [&](const json::Value& m) { return json::ReadBool(m, w.Enabled, field("enabled")); }},
          {"mode",
           [&](const json::Value& m) { return json::ReadString(m, w.Mode, field("mode")); }},
          {"blacklist",
           [&](const json::Value& m) {
             return json::ReadStrings(m, w.Blacklist, field("blacklist"));
           }},
          {"whitelist",
           [&](const json::Value& m) {
             return json::ReadStrings(m, w.Whitelist, field("whitelist"));
           }},
          {"proxy_on_non_wifi",
           [&](const json::Value& m) {
             return json::ReadBool(m, w.ProxyOnNonWiFi, field("proxy_on_non_wifi"));
           }},
      },
      /*refuse_unknown=*/true, "config.WiFiPolicy", at);
}

base::Error ReadModule(const json::Value& v, ModuleConfig& c) {
  const json::Field top;
  return json::ReadObject(v,
                          {
                              {"auto_start",
                               [&](const json::Value& m) {
                                 return json::ReadBool(m, c.AutoStart,
                                                       top.Member("ModuleConfig", "auto_start"));
                               }},
                              {"wifi",
                               [&](const json::Value& m) {
                                 return ReadWiFi(m, c.WiFi, top.Member("ModuleConfig", "wifi"));
                               }},
                          },
                          /*refuse_unknown=*/true, "config.ModuleConfig", top);
}

base::Error Invalid(const base::Error& cause) {
  return cause.Rewrap(std::string(kInvalidPrefix) + cause.ToString());
}

}  // namespace

bool WiFiPolicy::Equal(const WiFiPolicy& o) const {
  return Enabled == o.Enabled && Mode == o.Mode && ProxyOnNonWiFi == o.ProxyOnNonWiFi &&
         Blacklist == o.Blacklist && Whitelist == o.Whitelist;
}

ModuleConfig DefaultModule() { return ModuleConfig{}; }

base::Error ValidateSSID(std::string_view ssid) {
  bool ok = !ssid.empty() && ssid.size() <= 32 && base::utf8::Valid(ssid);
  for (size_t i = 0; ok && i < ssid.size();) {
    base::utf8::Rune r = base::utf8::Decode(ssid, i);
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) ok = false;
    i += r.size;
  }
  if (ok) return {};
  return base::Error::New("Wi-Fi 名称必须为 1 至 32 字节的 UTF-8 文本，不能包含控制字符");
}

base::Error ModuleConfig::validate() const {
  if (WiFi.Mode != kWiFiBlacklist && WiFi.Mode != kWiFiWhitelist) {
    return base::Error::New("wifi.mode 只能是 blacklist 或 whitelist");
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {kWiFiBlacklist, &WiFi.Blacklist}, {kWiFiWhitelist, &WiFi.Whitelist}};
  for (const auto& [name, list] : lists) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& ssid : *list) {
      if (base::Error e = ValidateSSID(ssid); !e.ok()) {
        return e.Wrap("wifi." + std::string(name));
      }
      if (!seen.insert(ssid).second) {
        return base::Error::New("wifi." + std::string(name) + " 包含重复的 Wi-Fi 名称");
      }
    }
  }
  return {};
}

base::Result<ModuleConfig> DecodeModule(std::string_view data) {
  // Whichever comes first in the text decides between a syntax error and a
  // null; both are found by one walk over every token.
  if (base::Error e = json::ScanTokens(data); !e.ok()) {
    if (e.Is(json::kCodeNull)) return base::Error::New("模块配置字段不能为 null");
    return Invalid(e);
  }
  size_t pos = 0;
  auto doc =
      json::ParseNext(data, pos, {.refuse_duplicate_names = true, .refuse_invalid_utf8 = true});
  if (!doc.ok()) {
    // The whole value is read before anything in it is judged, so a text
    // that ends early says so even after a repeated name.
    size_t plain_pos = 0;
    if (auto plain = json::ParseNext(data, plain_pos); !plain.ok()) return Invalid(plain.error());
    return Invalid(doc.error());
  }
  ModuleConfig c = DefaultModule();
  if (base::Error e = ReadModule(*doc, c); !e.ok()) return Invalid(e);
  if (base::Error e = json::CheckEnd(data, pos); !e.ok()) return Invalid(e);
  return c;
}

base::Result<ModuleConfig> ParseModule(std::string_view data) {
  auto c = DecodeModule(data);
  if (!c.ok()) return c;
  if (base::Error e = c->validate(); !e.ok()) return e;
  return c;
}

base::Result<ModuleConfig> LoadModule(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  return ParseModule(*data);
}

base::json::Value ToJSON(const ModuleConfig& c) {
  using base::json::Value;
  auto strings = [](const std::vector<std::string>& list) {
    Value::Array a;
    for (const auto& s : list) a.push_back(Value(s));
    return Value(std::move(a));
  };
  Value::Object wifi;
  wifi.push_back({"enabled", c.WiFi.Enabled});
  wifi.push_back({"mode", c.WiFi.Mode});
  wifi.push_back({"blacklist", strings(c.WiFi.Blacklist)});
  wifi.push_back({"whitelist", strings(c.WiFi.Whitelist)});
  wifi.push_back({"proxy_on_non_wifi", c.WiFi.ProxyOnNonWiFi});
  Value::Object o;
  o.push_back({"auto_start", c.AutoStart});
  o.push_back({"wifi", Value(std::move(wifi))});
  return Value(std::move(o));
}

}  // namespace config
