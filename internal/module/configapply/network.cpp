#include "internal/module/configapply/network.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/config/modes.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"
#include "internal/worker/nl80211.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

bool Listed(const std::vector<std::string>& list, std::string_view ssid) {
  return std::find(list.begin(), list.end(), ssid) != list.end();
}

// The member `key` of a rule as text; missing or of another kind is empty.
std::string RuleText(const Value& rule, std::string_view key) {
  const Value* v = rule.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

json::Value ToJSON(const NetworkEvaluation& e) {
  Value::Object o;
  o.push_back({"enabled", e.Enabled});
  o.push_back({"network_type", e.NetworkType});
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o.push_back({key, v});
  };
  text("ssid", e.SSID);
  text("target", e.Target);
  text("desired_mode", e.DesiredMode);
  text("runtime_mode", e.RuntimeMode);
  o.push_back({"changed", e.Changed});
  text("reason", e.Reason);
  return Value(std::move(o));
}

NetworkEvaluation networkPolicy(const config::ModuleConfig& settings, std::string_view default_mode,
                                std::string_view type, std::string_view ssid) {
  const config::WiFiPolicy& policy = settings.WiFi;
  NetworkEvaluation e{.Enabled = policy.Enabled,
                      .NetworkType = std::string(type),
                      .SSID = std::string(ssid),
                      .Target = std::string(kTargetProxying),
                      .DesiredMode = std::string(default_mode)};
  if (policy.Enabled) {
    bool bypass = false;
    if (type == "wifi") {
      if (ssid.empty()) {
        e.Target.clear();
        e.Reason = "WiFi 已连接但 SSID 尚不可读";
        return e;
      }
      if (policy.Mode == config::kWiFiWhitelist) {
        bypass = !Listed(policy.Whitelist, ssid);
      } else if (policy.Mode == config::kWiFiBlacklist) {
        bypass = Listed(policy.Blacklist, ssid);
      }
    } else if (type == "not_wifi") {
      bypass = !policy.ProxyOnNonWiFi;
    }
    if (bypass) {
      e.Target = std::string(kTargetBypassed);
      e.DesiredMode = std::string(kDirectMode);
    }
  }
  if (e.DesiredMode == kDirectMode) e.Target = std::string(kTargetBypassed);
  return e;
}

worker::NetworkStateReader defaultNetworkStateReader() { return worker::ReadNetworkState; }

base::Result<NetworkEvaluation> configuredNetwork(const base::Context& ctx, const Options& opts,
                                                  const Value* main_config) {
  if (opts.networkEvaluation) return *opts.networkEvaluation;
  auto settings = config::LoadModule(opts.ModuleConfig);
  if (!settings.ok()) return settings.error();
  auto modes = main_config != nullptr
                   ? config::ModesOfObject(*main_config)
                   : config::LoadModes(paths::Join(opts.SingBoxDir, "config.json"));
  if (!modes.ok()) return modes.error();
  if (!settings->WiFi.Enabled) return networkPolicy(*settings, modes->Mode, "not_wifi", "");

  worker::NetworkStateReader reader =
      opts.NetworkStateReader ? opts.NetworkStateReader : defaultNetworkStateReader();
  base::WithCancelResult bounded = base::WithTimeout(ctx, kNetworkReadBudget);
  base::Result<worker::NetworkState> state = reader(bounded.ctx);
  bounded.cancel();
  base::Error err = state.ok() ? base::Error() : state.error();
  if (state.ok()) {
    if (state->NetworkType != "wifi" && state->NetworkType != "not_wifi") {
      return base::Error::New("网络采集返回了未知网络类型");
    }
    if (state->NetworkType == "wifi" && state->SSID.empty()) {
      err = worker::NetworkNotReady("Wi-Fi 名称尚不可读");
    }
  }
  if (err.Is(worker::ErrNetworkNotReady())) {
    logEvent("INFO", "service", "network.read", "waiting",
             "网络尚未就绪：等待 Android 网络默认路由", opts);
    return NetworkEvaluation{.Enabled = true, .DesiredMode = modes->Mode};
  }
  if (!err.ok()) return err;
  return networkPolicy(*settings, modes->Mode, state->NetworkType, state->SSID);
}

base::Error validateDirectRouting(const Options& opts) {
  auto bytes = base::ReadFile(paths::Join(opts.SingBoxDir, "config.json"));
  if (!bytes.ok()) return bytes.error();
  auto doc = json::Parse(*bytes);
  if (!doc.ok()) return doc.error();

  // The core reads both lists through typed records; only these members
  // matter here, so the rest is skipped.
  std::vector<Value> rules;
  std::set<std::string> direct_tags;
  json::Field top;
  base::Error e = json::ReadObject(
      *doc,
      {{"route",
        [&](const Value& route) {
          return json::ReadObject(
              route,
              {{"rules",
                [&](const Value& list) -> base::Error {
                  if (list.is_null()) return {};
                  if (!list.is_array()) {
                    return json::TypeError(
                        json::KindName(list), "[]map[string]json.RawMessage",
                        top.Member("directConfig", "route").Member("routeConfig", "rules"));
                  }
                  for (size_t i = 0; i < list.array().size(); i++) {
                    const Value& rule = list.array()[i];
                    if (!rule.is_object() && !rule.is_null()) {
                      return json::TypeError(json::KindName(rule), "map[string]json.RawMessage",
                                             top.Member("directConfig", "route")
                                                 .Member("routeConfig", "rules")
                                                 .Element(i));
                    }
                  }
                  rules = list.array();
                  return {};
                }}},
              false, "module.routeConfig", top.Member("directConfig", "route"));
        }},
       {"outbounds",
        [&](const Value& list) -> base::Error {
          if (list.is_null()) return {};
          if (!list.is_array()) {
            return json::TypeError(json::KindName(list), "[]module.outboundRef",
                                   top.Member("directConfig", "outbounds"));
          }
          for (size_t i = 0; i < list.array().size(); i++) {
            const Value& o = list.array()[i];
            std::string type, tag;
            json::Field at = top.Member("directConfig", "outbounds").Element(i);
            base::Error err = json::ReadObject(
                o,
                {{"type",
                  [&](const Value& v) {
                    return json::ReadString(v, type, at.Member("outboundRef", "type"));
                  }},
                 {"tag",
                  [&](const Value& v) {
                    return json::ReadString(v, tag, at.Member("outboundRef", "tag"));
                  }}},
                false, "module.outboundRef", at);
            if (!err.ok()) return err;
            if (type == "direct") direct_tags.insert(tag);
          }
          return {};
        }}},
      false, "module.directConfig", {});
  if (!e.ok()) return e;

  if (!rules.empty() && rules.front().is_object()) {
    const Value& first = rules.front();
    std::set<std::string> keys;
    for (const json::Member& m : first.object()) keys.insert(m.key);
    std::string outbound = RuleText(first, "outbound");
    if (keys.size() == 3 && RuleText(first, "clash_mode") == kDirectMode &&
        RuleText(first, "action") == "route" && direct_tags.count(outbound) > 0) {
      return {};
    }
  }
  return service::NewError(
      {.Code = "network.direct_route_required",
       .Message = "直连模式要求 route.rules 首条为 Direct 路由，并指向 direct 类型出站"});
}

std::string readWiFiState(const std::string& path) {
  if (path.empty()) return "";
  auto bytes = base::ReadFile(path, 4096);
  if (!bytes.ok()) return "";
  std::string_view v = base::TrimSpace(*bytes);
  if (v == kTargetBypassed || v == kTargetProxying) return std::string(v);
  return "";
}

base::Error writeWiFiState(const std::string& path, std::string_view value) {
  if (path.empty()) return {};
  if (value != kTargetProxying && value != kTargetBypassed) {
    return base::Error::New("无效的 WiFi 代理状态");
  }
  base::AtomicWriteOptions o{.mode = 0600, .dir_mode = 0700, .temp_pattern = ".wifi-state-*"};
  o.steps.sync = [](int, std::string_view) { return base::Error(); };
  return base::WriteFileAtomic(path, std::string(value) + "\n", o);
}

base::Error clearWiFiState(const std::string& path) {
  if (path.empty()) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
  return {};
}

}  // namespace module
