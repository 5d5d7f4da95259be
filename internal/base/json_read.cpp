#include <algorithm>
#include <map>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/text.h"

namespace base::json {

using namespace detail;

namespace {

// A raw value read back as a value of its own, for the typed readers.
const Value& Resolve(const Value& v, Value& storage) {
  if (!v.is_raw()) return v;
  Result<Value> r = Parse(v.raw_text());
  storage = r.ok() ? std::move(r).value() : Value();
  return storage;
}

}  // namespace

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
    case Value::Kind::kRaw:
      break;
  }
  std::string_view t = v.raw_text();
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) i++;
  if (i == t.size()) return "null";
  return KindNameAt(t[i]);
}

std::string_view KindNameAt(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Field Field::Member(std::string_view record_name, std::string_view name) const {
  Field f;
  f.record = std::string(record_name);
  f.path = path.empty() ? std::string(name) : path + "." + std::string(name);
  return f;
}

Field Field::Element(size_t index) const {
  Field f = *this;
  f.path += "[" + std::to_string(index) + "]";
  return f;
}

namespace {

// The kind a reader needs, told from the type it reads into. Whatever is not
// a scalar, a list or one of the few texts with a format of their own is a
// record, which JSON writes as an object.
std::string_view WantedKind(std::string_view go_type) {
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"bool", "布尔值"},
      {"string", "字符串"},
      {"float32", "数字"},
      {"float64", "数字"},
      {"time.Time", "RFC 3339 时间字符串"},
      {"badoption.Duration", "时长字符串"},
      {"netip.Addr", "IP 地址字符串"},
      {"netip.Prefix", "IP 前缀字符串"},
      {"config.modeNames", "字符串或字符串数组"},
  };
  if (auto it = kNamed.find(go_type); it != kNamed.end()) return it->second;
  std::string_view bare = go_type;
  if (bare.rfind("u", 0) == 0) bare.remove_prefix(1);
  if (bare == "int" || bare == "int8" || bare == "int16" || bare == "int32" || bare == "int64")
    return "整数";
  if (go_type.rfind("[]", 0) == 0) return "数组";
  return "对象";
}

// The kind a value has: "number <text>" (a number that did not fit) keeps its
// text, so that the user sees which one.
std::string ActualKind(std::string_view what) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"null", "null"},     {"bool", "布尔值"}, {"number", "数字"},
      {"string", "字符串"}, {"array", "数组"},  {"object", "对象"},
  };
  if (auto it = kNames.find(what); it != kNames.end()) return std::string(it->second);
  if (what.rfind("number ", 0) == 0) return "数字 " + std::string(what.substr(7));
  return std::string(what);
}

// "<path>: 应为<want>，实际为<actual>"; a top-level value has no path.
Error KindError(std::string_view want, std::string_view actual, const Field& at) {
  // A space sets Latin letters and digits apart from the Chinese around them.
  auto spaced = [](std::string_view word) {
    const bool latin = !word.empty() && static_cast<unsigned char>(word[0]) < 0x80;
    return (latin ? " " : "") + std::string(word);
  };
  std::string msg = at.path.empty() ? std::string() : at.path + ": ";
  msg += "应为" + spaced(want) + "，实际为" + spaced(actual);
  return Error::WithRecord(FieldPath{at.path}, std::string(kCodeType), std::move(msg));
}

// Whether a number's text is an integer (so that only its size can be wrong).
bool IntegerText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Error TypeError(std::string_view what, std::string_view go_type, const Field& at) {
  return KindError(WantedKind(go_type), ActualKind(what), at);
}

Error RangeError(std::string_view number_text, int64_t min, int64_t max, const Field& at) {
  std::string want = IntegerText(number_text)
                         ? std::to_string(min) + " 到 " + std::to_string(max) + " 之间的整数"
                         : std::string("整数");
  return KindError(want, "数字 " + std::string(number_text), at);
}

Error UnknownFieldError(std::string_view name, const Field& at) {
  std::string path = at.Member("", name).path;
  std::string msg = "未知字段 " + path;
  return Error::WithRecord(FieldPath{std::move(path)}, std::string(kCodeUnknownField),
                           std::move(msg));
}

Error ReadObject(const Value& v, const std::vector<MemberReader>& members, bool refuse_unknown,
                 std::string_view go_type, const Field& at) {
  Value storage;
  const Value& o = Resolve(v, storage);
  if (o.is_null()) return {};
  if (!o.is_object()) return TypeError(KindName(o), go_type, at);
  Error first;
  for (const Member& m : o.object()) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const MemberReader& r) { return r.name == m.key; });
    Error e;
    if (it != members.end()) {
      e = it->read(m.value);
    } else if (refuse_unknown) {
      e = UnknownFieldError(m.key, at);
    }
    if (first.ok()) first = e;
  }
  return first;
}

Error ReadBool(const Value& v, bool& out, const Field& at) {
  Value storage;
  const Value& b = Resolve(v, storage);
  if (b.is_null()) return {};
  if (!b.is_bool()) return TypeError(KindName(b), "bool", at);
  out = b.as_bool();
  return {};
}

Error ReadString(const Value& v, std::string& out, const Field& at) {
  Value storage;
  const Value& s = Resolve(v, storage);
  if (s.is_null()) return {};
  if (!s.is_string()) return TypeError(KindName(s), "string", at);
  out = s.as_string();
  return {};
}

Error ReadInt(const Value& v, int64_t& out, const Field& at, std::string_view go_type, int64_t min,
              int64_t max) {
  Value storage;
  const Value& n = Resolve(v, storage);
  if (n.is_null()) return {};
  if (!n.is_number()) return TypeError(KindName(n), go_type, at);
  std::optional<int64_t> i = n.as_int64();
  if (!i || *i < min || *i > max) return RangeError(n.number_text(), min, max, at);
  out = *i;
  return {};
}

Error ReadStrings(const Value& v, std::vector<std::string>& out, const Field& at) {
  Value storage;
  const Value& a = Resolve(v, storage);
  if (a.is_null()) {
    out.clear();
    return {};
  }
  if (!a.is_array()) return TypeError(KindName(a), "[]string", at);
  std::vector<std::string> list(a.array().size());
  Error first;
  for (size_t i = 0; i < list.size(); i++) {
    Error e = ReadString(a.array()[i], list[i], at.Element(i));
    if (first.ok()) first = e;
  }
  out = std::move(list);
  return first;
}

bool IsBytesText(std::string_view s) {
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') text += c;
  }
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), in_alphabet);
}

}  // namespace base::json
