#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/utf8.h"

namespace base::json {

using namespace detail;

namespace {

// Hands each member (name literal, value) of the object `text` holds, or
// each element ("", value) of its array, to `item`; false when `text` is not
// one valid JSON text of that kind.
template <typename Item>
bool SkimContainer(std::string_view text, bool object, Item item) {
  const char open = object ? '{' : '[', close = object ? '}' : ']';
  Skimmer sk(text);
  sk.Space();
  if (!sk.Take(open)) return false;
  sk.Space();
  if (!sk.Take(close)) {
    for (;;) {
      sk.Space();
      std::string_view name;
      if (object && !sk.Key(&name)) return false;
      const char* value = sk.pos();
      if (!sk.Value(1)) return false;
      if constexpr (std::is_same_v<decltype(item(name, Span(value, sk))), bool>) {
        if (!item(name, Span(value, sk))) return true;  // the caller has seen enough
      } else {
        item(name, Span(value, sk));
      }
      sk.Space();
      if (sk.Take(',')) continue;
      if (sk.Take(close)) break;
      return false;
    }
  }
  sk.Space();
  return sk.at_end();
}

}  // namespace

std::optional<std::vector<RawMember>> SkimObject(std::string_view text) {
  std::vector<RawMember> members;
  auto add = [&](std::string_view name, std::string_view value) {
    members.push_back({name, value});
  };
  if (!SkimContainer(text, true, add)) return std::nullopt;
  return members;
}

Error EachMember(std::string_view object_text,
                 const std::function<Error(std::string_view name, std::string_view value)>& fn) {
  Error first;
  auto visit = [&](std::string_view literal, std::string_view value) {
    std::string_view raw = literal.substr(1, literal.size() - 2);
    if (raw.find('\\') == std::string_view::npos && utf8::Valid(raw)) {
      first = fn(raw, value);
    } else {
      first = fn(UnquoteLiteral(literal), value);
    }
    return first.ok();
  };
  if (!SkimContainer(object_text, true, visit)) {
    return Error::New(std::string(kCodeSyntax), "json: not a valid object");
  }
  return first;
}

std::optional<std::vector<std::string_view>> SkimArray(std::string_view text) {
  std::vector<std::string_view> elements;
  auto add = [&](std::string_view, std::string_view value) { elements.push_back(value); };
  if (!SkimContainer(text, false, add)) return std::nullopt;
  return elements;
}

Error ReadObjectText(std::string_view text, const std::vector<MemberReader>& members,
                     bool refuse_unknown, std::string_view go_type, const Field& at) {
  size_t first = 0;
  while (first < text.size() && IsSpace(static_cast<unsigned char>(text[first]))) ++first;
  std::optional<std::vector<RawMember>> skimmed;
  if (first < text.size() && text[first] == '{') skimmed = SkimObject(text);
  if (!skimmed)
    return ReadObject(Value::Raw(std::string(text)), members, refuse_unknown, go_type, at);
  Error err;
  for (const RawMember& m : *skimmed) {
    const std::string key = UnquoteLiteral(m.name);
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const MemberReader& r) { return r.name == key; });
    Error e;
    if (it != members.end()) {
      Result<Value> v = Parse(m.value);
      e = it->read(v.ok() ? *v : Value());
    } else if (refuse_unknown) {
      e = UnknownFieldError(key);
    }
    if (err.ok()) err = e;
  }
  return err;
}

}  // namespace base::json
