#include "internal/config/modes.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/file.h"

namespace config {
namespace {

namespace json = base::json;
using json::Value;

base::Error TypeError(const Value& v, std::string_view record, std::string_view path,
                      std::string_view go_type) {
  return json::TypeError(json::KindName(v), go_type,
                         json::Field{.record = std::string(record), .path = std::string(path)});
}

bool IsNull(const Value* v) { return v == nullptr || v->is_null(); }

// The mode names one rule contributes, appended to `names`; `path` is the
// rule's own place ("route.rules[1]").
base::Error RuleNames(const Value& rule, const std::string& path, std::vector<std::string>& names);

base::Error RuleList(const Value* rules, const std::string& path, std::vector<std::string>& names) {
  if (IsNull(rules)) return {};
  if (!rules->is_array()) return TypeError(*rules, "modeRule", path, "[]config.modeRule");
  for (size_t i = 0; i < rules->array().size(); i++) {
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (base::Error e = RuleNames(rules->array()[i], at, names); !e.ok()) return e;
  }
  return {};
}

base::Error RuleNames(const Value& rule, const std::string& path, std::vector<std::string>& names) {
  if (rule.is_null()) return {};
  if (!rule.is_object()) return TypeError(rule, "modeRule", path, "config.modeRule");
  std::string type;
  if (const Value* t = rule.Find("type"); !IsNull(t)) {
    if (!t->is_string()) return TypeError(*t, "modeRule", path + ".type", "string");
    type = t->as_string();
  }
  if (type != "" && type != "default" && type != "logical") {
    return base::Error::New("未知规则类型: " + type);
  }
  std::vector<std::string> own;
  if (const Value* m = rule.Find("clash_mode"); !IsNull(m)) {
    if (m->is_string()) {
      own.push_back(m->as_string());
    } else if (m->is_array()) {
      for (size_t i = 0; i < m->array().size(); i++) {
        const Value& e = m->array()[i];
        if (!e.is_string()) {
          return TypeError(e, "modeRule", path + ".clash_mode[" + std::to_string(i) + "]",
                           "string");
        }
        own.push_back(e.as_string());
      }
    } else {
      return TypeError(*m, "modeRule", path + ".clash_mode", "config.modeNames");
    }
  }
  // Nested rules are decoded whatever the type, but only a logical rule
  // takes its names from them, and then only from them.
  std::vector<std::string> nested;
  if (base::Error e = RuleList(rule.Find("rules"), path + ".rules", nested); !e.ok()) return e;
  const auto& mine = type == "logical" ? nested : own;
  names.insert(names.end(), mine.begin(), mine.end());
  return {};
}

// The rules of "route" or "dns".
base::Error SectionNames(const Value& doc, std::string_view section,
                         std::vector<std::string>& names) {
  const Value* s = doc.Find(section);
  if (IsNull(s)) return {};
  if (!s->is_object()) {
    return TypeError(*s, "modeDocument", std::string(section), "config.modeSection");
  }
  return RuleList(s->Find("rules"), std::string(section) + ".rules", names);
}

base::Result<std::string> DefaultMode(const Value& doc) {
  const Value* exp = doc.Find("experimental");
  if (IsNull(exp)) return std::string();
  if (!exp->is_object()) {
    return TypeError(*exp, "modeDocument", "experimental", "config.modeExperimental");
  }
  const Value* api = exp->Find("clash_api");
  if (IsNull(api)) return std::string();
  if (!api->is_object()) {
    return TypeError(*api, "modeExperimental", "experimental.clash_api", "option.ClashAPIOptions");
  }
  const Value* mode = api->Find("default_mode");
  if (IsNull(mode)) return std::string();
  if (!mode->is_string()) {
    return TypeError(*mode, "ClashAPIOptions", "experimental.clash_api.default_mode", "string");
  }
  return mode->as_string();
}

// The first byte of `text` that is no white space, or 0.
char FirstByte(std::string_view text) {
  const size_t at = text.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? '\0' : text[at];
}

// The values read from a section's text: of the section only its "rules",
// of the rules only those that may name a mode, and of each of those only
// what names modes ("type", "clash_mode" and its nested "rules"); a value of
// another kind than expected is kept whole, so that its kind is told as
// before. The text is valid JSON (a raw member), so
// a skim fails only on a kind it does not take. A large configuration is
// mostly rules: building them all as values would weigh many times their
// text.
base::Result<Value> PrunedRules(std::string_view text);

base::Result<Value> PrunedObject(std::string_view text, bool rule) {
  if (FirstByte(text) != '{') return json::Parse(text);  // not an object: as it is
  Value out = Value::EmptyObject();
  base::Error inner;
  base::Error err = json::EachMember(text, [&](std::string_view name, std::string_view value) {
    if (out.Find(name) != nullptr) return base::Error();  // the first of a name is read
    const bool wanted = name == "rules" || (rule && (name == "type" || name == "clash_mode"));
    if (!wanted) return base::Error();
    auto v = name == "rules" ? PrunedRules(value) : json::Parse(value);
    if (!v.ok()) return inner = v.error();
    out.object().push_back({std::string(name), std::move(*v)});
    return base::Error();
  });
  if (!inner.ok()) return inner;
  if (!err.ok()) return json::Parse(text);  // a text the skim refuses: the parser says why
  return out;
}

base::Result<Value> PrunedRules(std::string_view text) {
  std::optional<std::vector<std::string_view>> elements;
  if (FirstByte(text) == '[') elements = json::SkimArray(text);
  if (!elements) return json::Parse(text);  // not an array: as it is
  Value out = Value::EmptyArray();
  for (std::string_view rule : *elements) {
    // A rule whose text names none of the members read, not even through an
    // escape, names no mode and cannot fail: it is left unread, a null in its
    // stead, so that the rules after it keep the places a finding names. Most
    // rules match traffic and are such.
    if (rule.front() == '{' && rule.find('\\') == std::string_view::npos &&
        rule.find("clash_mode") == std::string_view::npos &&
        rule.find("type") == std::string_view::npos &&
        rule.find("rules") == std::string_view::npos) {
      out.array().emplace_back();
      continue;
    }
    auto v = PrunedObject(rule, true);
    if (!v.ok()) return v.error();
    out.array().push_back(std::move(*v));
  }
  return out;
}

// The members that name modes, decoded, of an object whose members may be
// raw texts; other values are returned as they are.
base::Result<Value> ReadMembers(const Value& doc) {
  if (!doc.is_object()) return doc;
  Value read = Value::EmptyObject();
  for (const json::Member& m : doc.object()) {
    if (m.key != "experimental" && m.key != "route" && m.key != "dns") continue;
    if (read.Find(m.key) != nullptr) continue;  // the first member of a name is the one read
    if (!m.value.is_raw()) {
      read.object().push_back(m);
      continue;
    }
    auto v = m.key == "experimental" ? json::Parse(m.value.raw_text())
                                     : PrunedObject(m.value.raw_text(), false);
    if (!v.ok()) return v.error();
    read.object().push_back({m.key, std::move(*v)});
  }
  return read;
}

// The document with repeated member names and text that is not UTF-8
// refused anywhere, the core's reader refuses both even in members it
// ignores. Like Go's Unmarshal, which checks the whole text before decoding,
// a syntax error anywhere wins over those.
//
// Only "experimental", "route" and "dns" are read: the other members (the
// outbounds are most of a large configuration) are checked but not built.
base::Result<Value> ParseDocument(std::string_view data) {
  auto doc = json::Parse(
      data, {.refuse_duplicate_names = true, .raw_members = true, .refuse_invalid_utf8 = true});
  if (!doc.ok() && !doc.error().Is(json::kCodeSyntax)) {
    if (auto plain = json::Parse(data); !plain.ok()) return plain.error();
  }
  if (!doc.ok() || !doc->is_object()) return doc;
  return ReadMembers(*doc);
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

namespace {

base::Result<Modes> ModesOf(base::Result<base::json::Value> doc) {
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return base::Error::New("主配置必须是 JSON 对象");
  if (!doc->is_object()) return TypeError(*doc, "", "", "config.modeDocument");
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

}  // namespace

base::Result<Modes> ParseModes(std::string_view data) { return ModesOf(ParseDocument(data)); }

base::Result<Modes> ModesOfObject(const base::json::Value& object) {
  return ModesOf(ReadMembers(object));
}

base::Result<Modes> LoadModes(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  return ParseModes(*data);
}

}  // namespace config
