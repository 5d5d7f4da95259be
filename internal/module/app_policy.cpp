#include "internal/module/app_policy.h"

#include <algorithm>

#include "internal/inbound/packages.h"

namespace module {
namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

base::json::Value listJSON(const std::vector<std::string>& list) {
  base::json::Value::Array a;
  for (const auto& e : list) a.push_back(base::json::Value(e));
  return a.empty() ? base::json::Value::EmptyArray() : base::json::Value(std::move(a));
}

}  // namespace

base::json::Value ToJSON(const AppPolicy& p) {
  return base::json::Value(base::json::Value::Object{{"enabled", p.Enabled},
                                                     {"mode", p.Mode},
                                                     {"proxy_apps", p.ProxyApps},
                                                     {"bypass_apps", p.BypassApps}});
}

AppPolicy appPolicy(const inbound::AppPolicy& p) {
  return AppPolicy{p.Enabled, p.Mode, joined(p.ProxyApps), joined(p.BypassApps)};
}

base::Result<AppPolicy> LoadAppPolicy(const std::string& path) {
  auto cfg = inbound::Load(path);
  if (!cfg.ok()) return cfg.error();
  return appPolicy(cfg->App);
}

base::Error applyAppVerb(inbound::AppPolicy& policy, std::string_view verb, std::string_view argument) {
  if (verb == "add" || verb == "remove") {
    auto ref = inbound::ParsePackageRef(argument);
    if (!ref.ok()) return ref.error();
    const std::string text = ref->String();
    if (verb == "add") {
      auto& list = policy.Mode == "whitelist" ? policy.ProxyApps : policy.BypassApps;
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
      policy.Enabled = true;
    } else {
      std::erase(policy.ProxyApps, text);
      std::erase(policy.BypassApps, text);
    }
    return {};
  }
  if (verb == "mode") {
    if (argument != "blacklist" && argument != "whitelist") {
      return base::Error::New("应用模式应为 blacklist 或 whitelist");
    }
    policy.Mode = std::string(argument);
    policy.Enabled = true;
    return {};
  }
  if (verb == "enable" || verb == "disable") {
    policy.Enabled = verb == "enable";
    return {};
  }
  return base::Error::New("未知应用操作: " + std::string(verb));
}

std::string appSectionDocument(const inbound::AppPolicy& policy) {
  using base::json::Value;
  // Keys sorted: the stored section is written with sorted keys.
  Value app = Value::SortedObject({{"bypass_apps", listJSON(policy.BypassApps)},
                                   {"enabled", Value(policy.Enabled)},
                                   {"mode", Value(policy.Mode)},
                                   {"proxy_apps", listJSON(policy.ProxyApps)}});
  return base::json::Write(Value::SortedObject({{"app", std::move(app)}}));
}

}  // namespace module
