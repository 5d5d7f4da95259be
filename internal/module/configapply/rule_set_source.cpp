#include "internal/module/configapply/rule_set_source.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/module/core/core_process.h"

namespace module {
namespace {

using base::json::Value;

base::Error wrongKind(const Value& v, std::string_view want, std::string_view name) {
  return base::Error::New("\"" + std::string(name) + "\": " + std::string(base::json::KindName(v)) +
                          " 不是 " + std::string(want));
}

// One value or an array of them, each accepted by `item`.
base::Error readListable(const Value& v, std::string_view name,
                         const std::function<bool(const Value&)>& item, std::string_view want) {
  if (v.is_array()) {
    for (const Value& e : v.array()) {
      if (!item(e)) return wrongKind(e, want, name);
    }
    return {};
  }
  if (!item(v)) return wrongKind(v, want, name);
  return {};
}

bool isString(const Value& v) { return v.is_string(); }
bool isPort(const Value& v) {
  auto n = v.is_number() ? v.as_int64() : std::nullopt;
  return n && *n >= 0 && *n <= 65535;
}
bool isQueryType(const Value& v) { return v.is_string() || isPort(v); }

base::Error readRule(const Value& rule, int depth);

base::Error readRules(const Value& v, int depth) {
  if (!v.is_array()) return wrongKind(v, "array", "rules");
  for (size_t i = 0; i < v.array().size(); ++i) {
    if (base::Error err = readRule(v.array()[i], depth); !err.ok()) {
      return err.Wrap("rules[" + std::to_string(i) + "]");
    }
  }
  return {};
}

base::Error readRule(const Value& rule, int depth) {
  if (!rule.is_object()) return wrongKind(rule, "object", "rule");
  if (depth > 32) return base::Error::New("规则嵌套过深");
  std::string type;
  if (const Value* t = rule.Find("type")) {
    if (!t->is_string()) return wrongKind(*t, "string", "type");
    type = t->as_string();
  }
  if (type == "logical") {
    const Value* mode = rule.Find("mode");
    if (mode == nullptr || !mode->is_string()) return base::Error::New("逻辑规则缺少 \"mode\"");
    if (mode->as_string() != "and" && mode->as_string() != "or") {
      return base::Error::New("未知的逻辑模式: " + mode->as_string());
    }
    const Value* rules = rule.Find("rules");
    if (rules == nullptr || !rules->is_array() || rules->array().empty()) {
      return base::Error::New("逻辑规则缺少 \"rules\"");
    }
    for (const auto& m : rule.object()) {
      if (m.key == "type" || m.key == "mode") continue;
      if (m.key == "rules") {
        if (base::Error err = readRules(m.value, depth + 1); !err.ok()) return err;
      } else if (m.key == "invert") {
        if (!m.value.is_bool()) return wrongKind(m.value, "bool", m.key);
      } else {
        return base::json::UnknownFieldError(m.key);
      }
    }
    return {};
  }
  if (!type.empty() && type != "default") return base::Error::New("未知的规则类型: " + type);
  static const std::vector<std::string_view> kStrings = {
      "network",      "domain",         "domain_suffix", "domain_keyword",
      "domain_regex", "source_ip_cidr", "ip_cidr",       "source_port_range",
      "port_range",   "process_name",   "process_path",  "process_path_regex",
      "package_name", "network_type",   "wifi_ssid",     "wifi_bssid"};
  static const std::vector<std::string_view> kBools = {"invert", "network_is_expensive",
                                                       "network_is_constrained"};
  bool any_condition = false;
  for (const auto& m : rule.object()) {
    if (m.key == "type") continue;
    base::Error err;
    if (std::find(kStrings.begin(), kStrings.end(), m.key) != kStrings.end()) {
      err = readListable(m.value, m.key, isString, "string");
      any_condition = true;
    } else if (m.key == "source_port" || m.key == "port") {
      err = readListable(m.value, m.key, isPort, "port");
      any_condition = true;
    } else if (m.key == "query_type") {
      err = readListable(m.value, m.key, isQueryType, "query type");
      any_condition = true;
    } else if (std::find(kBools.begin(), kBools.end(), m.key) != kBools.end()) {
      if (!m.value.is_bool()) err = wrongKind(m.value, "bool", m.key);
      if (m.key != "invert") any_condition = true;
    } else {
      err = base::json::UnknownFieldError(m.key);
    }
    if (!err.ok()) return err;
  }
  if (!any_condition) return base::Error::New("规则没有任何匹配条件");
  return {};
}

}  // namespace

base::Error decodeRuleSetSource(std::string_view text) {
  auto v = base::json::Parse(text, {.refuse_duplicate_names = true});
  if (!v.ok()) return v.error();
  if (!v->is_object()) return wrongKind(*v, "object", "rule set");
  bool has_version = false;
  for (const auto& m : v->object()) {
    if (m.key == "version") {
      auto n = m.value.is_number() ? m.value.as_int64() : std::nullopt;
      if (!n) return wrongKind(m.value, "integer", "version");
      if (*n < 1 || *n > 3) return base::Error::New("未知的规则集版本: " + std::to_string(*n));
      has_version = true;
    } else if (m.key == "rules") {
      if (base::Error err = readRules(m.value, 0); !err.ok()) return err;
    } else {
      return base::json::UnknownFieldError(m.key);
    }
  }
  if (!has_version) return base::Error::New("缺少规则集版本 \"version\"");
  return {};
}

base::Error validateRuleSetCandidate(const base::Context& ctx, const std::string& candidate_path,
                                     std::string_view content, const Options& opts) {
  if (!base::json::Parse(content, {.refuse_duplicate_names = true, .refuse_invalid_utf8 = true})
           .ok()) {
    return base::Error::New("配置不是有效 JSON");
  }
  if (base::Error err = decodeRuleSetSource(content); !err.ok()) {
    return err.Rewrap("规则集格式无效: " + err.ToString());
  }
  // Keys sorted, compact: the core is only asked to load the rule set.
  Value check = Value::SortedObject(
      {{"log", Value::SortedObject({{"disabled", Value(true)}})},
       {"route", Value::SortedObject({{"rule_set", Value(Value::Array{Value::SortedObject({
                                                       {"format", Value("source")},
                                                       {"path", Value(candidate_path)},
                                                       {"tag", Value("travolen-check")},
                                                       {"type", Value("local")},
                                                   })})}})}});
  base::RunOptions cmd;
  cmd.argv = {opts.SingBoxPath, "check", "--disable-color", "-c", "stdin"};
  cmd.stdin_data = base::json::Write(check);
  return runCoreCheck(ctx, std::move(cmd), "规则集检查失败");
}

}  // namespace module
