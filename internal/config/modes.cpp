#include "internal/config/modes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/config/strict_json.h"

namespace config {
namespace {

using strictjson::Node;

base::Error TypeError(const Node& n, std::string_view record, std::string_view path,
                      std::string_view go_type) {
  return base::Error::New("json: cannot unmarshal " + std::string(strictjson::KindName(n)) +
                          " into Go struct field " + std::string(record) + "." +
                          std::string(path) + " of type " + std::string(go_type));
}

// The first repeated member name or invalid UTF-8 anywhere in the tree, in
// text order; the core's reader refuses both even in members it ignores.
base::Error CheckTree(const Node& n) {
  if (n.kind == Node::Kind::kString && !base::utf8::Valid(n.text)) {
    return base::Error::New("json: invalid UTF-8 in string");
  }
  for (const Node& e : n.elements) {
    if (base::Error err = CheckTree(e); !err.ok()) return err;
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : n.members) {
    if (!base::utf8::Valid(key)) return base::Error::New("json: invalid UTF-8 in string");
    if (!seen.insert(key).second) return base::Error::New("json: duplicate field \"" + key + "\"");
    if (base::Error err = CheckTree(value); !err.ok()) return err;
  }
  return {};
}

const Node* Member(const Node& n, std::string_view key) {
  for (const auto& [k, v] : n.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool IsNull(const Node* n) { return n == nullptr || n->kind == Node::Kind::kNull; }

// The mode names one rule contributes, appended to `names`.
base::Error RuleNames(const Node& rule, std::string_view path, std::vector<std::string>& names);

base::Error RuleList(const Node* rules, std::string_view path, std::vector<std::string>& names) {
  if (IsNull(rules)) return {};
  if (rules->kind != Node::Kind::kArray) {
    return TypeError(*rules, "modeRule", path, "[]config.modeRule");
  }
  for (const Node& rule : rules->elements) {
    if (base::Error e = RuleNames(rule, path, names); !e.ok()) return e;
  }
  return {};
}

base::Error RuleNames(const Node& rule, std::string_view path, std::vector<std::string>& names) {
  if (rule.kind == Node::Kind::kNull) return {};
  if (rule.kind != Node::Kind::kObject) return TypeError(rule, "modeRule", path, "config.modeRule");
  std::string type;
  if (const Node* t = Member(rule, "type"); !IsNull(t)) {
    if (t->kind != Node::Kind::kString) return TypeError(*t, "modeRule", "type", "string");
    type = t->text;
  }
  if (type != "" && type != "default" && type != "logical") {
    return base::Error::New("未知规则类型: " + type);
  }
  std::vector<std::string> own;
  if (const Node* m = Member(rule, "clash_mode"); !IsNull(m)) {
    if (m->kind == Node::Kind::kString) {
      own.push_back(m->text);
    } else if (m->kind == Node::Kind::kArray) {
      for (const Node& e : m->elements) {
        if (e.kind != Node::Kind::kString) {
          return TypeError(e, "modeRule", "clash_mode", "string");
        }
        own.push_back(e.text);
      }
    } else {
      return TypeError(*m, "modeRule", "clash_mode", "config.modeNames");
    }
  }
  // Nested rules are decoded whatever the type, but only a logical rule
  // takes its names from them, and then only from them.
  std::vector<std::string> nested;
  if (base::Error e = RuleList(Member(rule, "rules"), "rules", nested); !e.ok()) return e;
  const auto& mine = type == "logical" ? nested : own;
  names.insert(names.end(), mine.begin(), mine.end());
  return {};
}

// The rules of "route" or "dns".
base::Error SectionNames(const Node& doc, std::string_view section,
                         std::vector<std::string>& names) {
  const Node* s = Member(doc, section);
  if (IsNull(s)) return {};
  if (s->kind != Node::Kind::kObject) {
    return TypeError(*s, "modeDocument", section, "config.modeSection");
  }
  return RuleList(Member(*s, "rules"), std::string(section) + ".rules", names);
}

base::Result<std::string> DefaultMode(const Node& doc) {
  const Node* exp = Member(doc, "experimental");
  if (IsNull(exp)) return std::string();
  if (exp->kind != Node::Kind::kObject) {
    return TypeError(*exp, "modeDocument", "experimental", "config.modeExperimental");
  }
  const Node* api = Member(*exp, "clash_api");
  if (IsNull(api)) return std::string();
  if (api->kind != Node::Kind::kObject) {
    return TypeError(*api, "modeExperimental", "experimental.clash_api", "option.ClashAPIOptions");
  }
  const Node* mode = Member(*api, "default_mode");
  if (IsNull(mode)) return std::string();
  if (mode->kind != Node::Kind::kString) {
    return TypeError(*mode, "ClashAPIOptions", "experimental.clash_api.default_mode", "string");
  }
  return mode->text;
}

}  // namespace

base::json::Value ToJSON(const Modes& m) {
  using base::json::Value;
  Value::Array list;
  for (const auto& s : m.Available) list.push_back(Value(s));
  Value::Object o;
  o.push_back({"mode", m.Mode});
  o.push_back({"available", Value(std::move(list))});
  return Value(std::move(o));
}

base::Result<Modes> ParseModes(std::string_view data) {
  auto doc = strictjson::ParseDocument(data);
  if (!doc.ok()) return doc.error();
  if (base::Error e = CheckTree(*doc); !e.ok()) return e;
  if (doc->kind == Node::Kind::kNull) return base::Error::New("主配置必须是 JSON 对象");
  if (doc->kind != Node::Kind::kObject) {
    return base::Error::New("json: cannot unmarshal " + std::string(strictjson::KindName(*doc)) +
                            " into Go value of type config.modeDocument");
  }
  auto configured = DefaultMode(*doc);
  if (!configured.ok()) return configured.error();
  std::vector<std::string> names;
  if (base::Error e = SectionNames(*doc, "route", names); !e.ok()) return e;
  if (base::Error e = SectionNames(*doc, "dns", names); !e.ok()) return e;

  Modes m;
  m.Mode = configured->empty() ? "Rule" : *configured;
  std::vector<std::string> others;
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : names) {
    if (n.empty() || !seen.insert(n).second) continue;
    if (n != "Rule" && n != "Global" && n != "Direct") others.push_back(n);
  }
  std::sort(others.begin(), others.end());
  m.Available = std::move(others);
  for (const char* fixed : {"Rule", "Global", "Direct"}) {
    if (seen.count(fixed) > 0) m.Available.push_back(fixed);
  }
  if (std::find(m.Available.begin(), m.Available.end(), m.Mode) == m.Available.end()) {
    m.Available.insert(m.Available.begin(), m.Mode);
  }
  return m;
}

base::Result<Modes> LoadModes(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  return ParseModes(*data);
}

}  // namespace config
