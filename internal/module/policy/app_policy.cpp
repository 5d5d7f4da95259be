/*
 * Edits and displays the per-app policy of the inbound settings. An update takes the apply locks,
 * reads the stored settings, changes a copy of the policy by one verb, and hands the resulting
 * "app" section to the config apply, which does the storing. Two forms leave here: the section
 * document with lists as JSON arrays, and the display form with lists joined by commas.
 */
#include "internal/module/policy/app_policy.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/inbound/packages.h"
#include "internal/module/configapply/config_apply.h"
#include "internal/module/diagnostics/oplog.h"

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

// An empty list takes the explicit EmptyArray value, so the section shows [] for it.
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

base::Error applyAppVerb(inbound::AppPolicy& policy, std::string_view verb,
                         std::string_view argument) {
  if (verb == "add" || verb == "remove") {
    auto ref = inbound::ParsePackageRef(argument);
    if (!ref.ok()) return ref.error();
    // Comparison uses the parsed reference's text, not the argument: "007:com.example.app" is
    // stored as "7:com.example.app", and adding either spelling again finds that entry.
    const std::string text = ref->String();
    if (verb == "add") {
      // A mode other than "whitelist" edits the bypass list. The opposite list is left alone, so
      // one app may stand in both.
      auto& list = policy.Mode == "whitelist" ? policy.ProxyApps : policy.BypassApps;
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
      // Adding switches the policy on even when the entry was already listed.
      policy.Enabled = true;
    } else {
      // Removal ignores the mode and clears both lists. An entry that is not there is no error,
      // and Enabled keeps its value.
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
  // The members in the order of the policy record, as every other writer of
  // the settings keeps them: a verb then changes only what it changes.
  Value app(Value::Object{{"enabled", Value(policy.Enabled)},
                          {"mode", Value(policy.Mode)},
                          {"proxy_apps", listJSON(policy.ProxyApps)},
                          {"bypass_apps", listJSON(policy.BypassApps)}});
  return base::json::Write(Value::SortedObject({{"app", std::move(app)}}));
}

base::Result<AppPolicy> UpdateApp(const base::Context& ctx, std::string_view verb,
                                  std::string_view argument, const Options& opts) {
  // The steps sit in a lambda so that each early return still reaches the one logOperation call
  // below.
  auto run = [&]() -> base::Result<AppPolicy> {
    if (base::Error err = opts.validate(); !err.ok()) return err;
    auto locks = lockConfigApply(ctx, opts.InboundConfig, false, opts);
    if (!locks.ok()) return locks.error();
    // The destructor releases the locks on every return after this point, and does so before the
    // lambda's caller writes the log.
    struct releaseAtEnd {
      LockRelease release;
      ~releaseAtEnd() { release(); }
    } held{locks->release};
    // Reading happens under the locks; a policy read earlier could overwrite an edit that another
    // holder had just stored.
    auto bytes = base::ReadFile(opts.InboundConfig);
    if (!bytes.ok()) return bytes.error();
    auto settings = inbound::Parse(*bytes);
    if (!settings.ok()) return settings.error();
    inbound::AppPolicy policy = settings->App;
    if (base::Error err = applyAppVerb(policy, verb, argument); !err.ok()) return err;
    auto applied = applyConfigLocked(ctx, "inbound/app", opts.InboundConfig,
                                     appSectionDocument(policy), false, "", locks->opts);
    if (!applied.ok()) return applied.error();
    return appPolicy(policy);
  };
  auto result = run();
  logOperation("app", "app-policy.update", "分应用策略更新", false,
               result.ok() ? base::Error() : result.error(), opts);
  return result;
}

}  // namespace module
