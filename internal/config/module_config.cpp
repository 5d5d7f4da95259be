#include "internal/config/module_config.h"

#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/config/strict_json.h"

namespace config {
namespace {

using strictjson::Node;

constexpr std::string_view kInvalidPrefix = "模块 JSON 配置无效: ";

// Decodes one object of a record type, Go's strict way: members matched by
// exact name, the first failure in text order kept. `type_name` and `path`
// name the record and its place for Go's "cannot unmarshal" texts.
class Decoder {
 public:
  base::Error err;

  void Fail(std::string text) {
    if (err.ok()) err = base::Error::New(std::move(text));
  }
  void TypeError(const Node& n, std::string_view record, std::string_view path,
                 std::string_view go_type) {
    Fail("json: cannot unmarshal " + std::string(strictjson::KindName(n)) +
         " into Go struct field " + std::string(record) + "." + std::string(path) + " of type " +
         std::string(go_type));
  }
  void CheckText(const std::string& s) {
    if (!base::utf8::Valid(s)) Fail("json: invalid UTF-8 in string");
  }

  void Bool(const Node& n, bool& out, std::string_view record, std::string_view path) {
    if (n.kind != Node::Kind::kBool) return TypeError(n, record, path, "bool");
    out = n.boolean;
  }
  void String(const Node& n, std::string& out, std::string_view record, std::string_view path) {
    if (n.kind != Node::Kind::kString) return TypeError(n, record, path, "string");
    CheckText(n.text);
    out = n.text;
  }
  void Strings(const Node& n, std::vector<std::string>& out, std::string_view record,
               std::string_view path) {
    if (n.kind != Node::Kind::kArray) return TypeError(n, record, path, "[]string");
    out.clear();
    for (const Node& e : n.elements) {
      std::string s;
      String(e, s, record, path);
      out.push_back(std::move(s));
    }
  }

  // Runs `member` for each member; unknown and repeated names fail here.
  template <typename F>
  void Members(const Node& n, std::initializer_list<std::string_view> known, F member) {
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : n.members) {
      CheckText(key);
      if (!seen.insert(key).second) Fail("json: duplicate field \"" + key + "\"");
      bool is_known = false;
      for (std::string_view k : known) is_known = is_known || k == key;
      if (!is_known) {
        Fail("json: unknown field \"" + key + "\"");
        continue;
      }
      member(key, value);
    }
  }

  void WiFi(const Node& n, WiFiPolicy& w) {
    if (n.kind != Node::Kind::kObject) {
      return TypeError(n, "ModuleConfig", "wifi", "config.WiFiPolicy");
    }
    Members(n, {"enabled", "mode", "blacklist", "whitelist", "proxy_on_non_wifi"},
            [&](const std::string& key, const Node& v) {
              if (key == "enabled") Bool(v, w.Enabled, "WiFiPolicy", "wifi.enabled");
              if (key == "mode") String(v, w.Mode, "WiFiPolicy", "wifi.mode");
              if (key == "blacklist") Strings(v, w.Blacklist, "WiFiPolicy", "wifi.blacklist");
              if (key == "whitelist") Strings(v, w.Whitelist, "WiFiPolicy", "wifi.whitelist");
              if (key == "proxy_on_non_wifi") {
                Bool(v, w.ProxyOnNonWiFi, "WiFiPolicy", "wifi.proxy_on_non_wifi");
              }
            });
  }

  void Module(const Node& n, ModuleConfig& c) {
    if (n.kind != Node::Kind::kObject) {
      return Fail("json: cannot unmarshal " + std::string(strictjson::KindName(n)) +
                  " into Go value of type config.ModuleConfig");
    }
    Members(n, {"auto_start", "wifi"}, [&](const std::string& key, const Node& v) {
      if (key == "auto_start") Bool(v, c.AutoStart, "ModuleConfig", "auto_start");
      if (key == "wifi") WiFi(v, c.WiFi);
    });
  }
};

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
  if (base::Error e = strictjson::ScanTokens(data); !e.ok()) {
    if (e.Is(strictjson::kCodeNull)) return base::Error::New("模块配置字段不能为 null");
    return Invalid(e);
  }
  size_t pos = 0;
  if (!strictjson::SkipSpace(data, pos)) return Invalid(base::Error::New("EOF"));
  auto node = strictjson::ParseValue(data, pos, "unexpected EOF");
  if (!node.ok()) return Invalid(node.error());
  ModuleConfig c = DefaultModule();
  Decoder d;
  d.Module(*node, c);
  if (!d.err.ok()) return Invalid(d.err);
  if (strictjson::SkipSpace(data, pos)) {
    return Invalid(base::Error::New("invalid character " + strictjson::QuoteChar(data[pos]) +
                                    " after top-level value"));
  }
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
