#include <algorithm>
#include <charconv>
#include <map>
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
    return Error::New(std::string(kCodeSyntax), "不是有效的 JSON 对象");
  }
  return first;
}

std::optional<std::vector<std::string_view>> SkimArray(std::string_view text) {
  std::vector<std::string_view> elements;
  auto add = [&](std::string_view, std::string_view value) { elements.push_back(value); };
  if (!SkimContainer(text, false, add)) return std::nullopt;
  return elements;
}

std::string PlaceOf(std::string_view text, std::string_view path) {
  return Placer(text).PlaceOf(path);
}

const std::vector<RawMember>* Placer::Object(std::string_view value) {
  auto [it, added] = objects_.try_emplace(value.data());
  if (added) it->second = SkimObject(value);
  return it->second ? &*it->second : nullptr;
}

const std::vector<std::string_view>* Placer::Array(std::string_view value) {
  auto [it, added] = arrays_.try_emplace(value.data());
  if (added) it->second = SkimArray(value);
  return it->second ? &*it->second : nullptr;
}

std::string Placer::PlaceOf(std::string_view path) {
  const std::string_view text = text_;
  std::string_view value = text;
  size_t at = 0;
  while (at < text.size() && IsSpace(static_cast<unsigned char>(text[at]))) ++at;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '[') {
      const size_t close = path.find(']', i);
      if (close == std::string_view::npos) break;
      size_t index = 0;
      const char* digits = path.data() + i + 1;
      auto [end, ec] = std::from_chars(digits, path.data() + close, index);
      if (ec != std::errc() || end != path.data() + close || end == digits) break;
      const std::vector<std::string_view>* elements = Array(value);
      if (elements == nullptr || index >= elements->size()) break;
      value = (*elements)[index];
      at = static_cast<size_t>(value.data() - text.data());
      i = close + 1;
      continue;
    }
    if (path[i] == '.') ++i;
    const size_t end = std::min(path.find_first_of(".[", i), path.size());
    const std::string_view name = path.substr(i, end - i);
    const std::vector<RawMember>* members = Object(value);
    if (members == nullptr) break;
    const RawMember* found = nullptr;
    for (const RawMember& m : *members) {
      if (UnquoteLiteral(m.name) == name) found = &m;
    }
    if (found == nullptr) break;
    value = found->value;
    at = static_cast<size_t>(found->name.data() - text.data());
    i = end;
  }
  if (at < counted_) {
    counted_ = 0;
    line_ = 1;
    column_ = 1;
  }
  CountPlace(text, counted_, at, line_, column_);
  counted_ = at;
  return PlaceText(line_, column_);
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
  std::string unescaped;
  for (const RawMember& m : *skimmed) {
    // Most names and texts stand for themselves: they are looked at where
    // they are, and a text is built only for a member that has a reader.
    std::string_view key = m.name.substr(1, m.name.size() - 2);
    if (key.find('\\') != std::string_view::npos || !utf8::Valid(key)) {
      unescaped = UnquoteLiteral(m.name);
      key = unescaped;
    }
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const MemberReader& r) { return r.name == key; });
    Error e;
    if (it != members.end()) {
      if (m.value.front() == '"') {
        e = it->read(Value(UnquoteLiteral(m.value)));
      } else {
        Result<Value> v = Parse(m.value);
        e = it->read(v.ok() ? *v : Value());
      }
    } else if (refuse_unknown) {
      e = UnknownFieldError(key);
    }
    if (err.ok()) err = e;
  }
  return err;
}

}  // namespace base::json

namespace base::json {
namespace {

// The walk behind IndentedEnd over [p, end): one value at `depth`, moving `p`
// past it; false as soon as a byte is not the one the writer would put there.
class IndentedWalk {
 public:
  IndentedWalk(const char* p, const char* end) : p_(p), end_(end) {}
  const char* pos() const { return p_; }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[':
        return Container(depth);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        // The parser keeps a number's text and the writer writes it back,
        // so any number the grammar allows stands as it is.
        Skimmer sk(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (!sk.Number()) return false;
        p_ = sk.pos();
        return true;
      }
    }
  }

 private:
  // Deeper values are rare in node records; they are left to the long way.
  static constexpr int kMaxDepth = 64;

  bool Container(int depth) {
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    ++p_;
    if (Take(close)) return true;
    if (depth >= kMaxDepth) return false;
    for (;;) {
      if (!Newline(depth + 1)) return false;
      if (object && !(String() && Take(':') && Take(' '))) return false;
      if (!Value(depth + 1)) return false;
      if (Take(',')) continue;
      return Newline(depth) && Take(close);
    }
  }

  // A literal the writer writes as it reads: no escape (one could be
  // written back another way), no control byte, valid UTF-8 and neither
  // U+2028 nor U+2029, which the writer escapes.
  bool String() {
    if (!Take('"')) return false;
    const char* start = p_;
    bool ascii = true;
    while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) {
      ascii = ascii && static_cast<unsigned char>(*p_) < 0x80;
      ++p_;
    }
    if (!Take('"')) return false;
    if (ascii) return true;
    const std::string_view inner(start, static_cast<size_t>(p_ - 1 - start));
    return utf8::Valid(inner) && inner.find("\xE2\x80\xA8") == std::string_view::npos &&
           inner.find("\xE2\x80\xA9") == std::string_view::npos;
  }

  bool Newline(int depth) {
    const size_t n = 1 + 2 * static_cast<size_t>(depth);
    if (static_cast<size_t>(end_ - p_) < n || *p_ != '\n') return false;
    for (size_t i = 1; i < n; ++i) {
      if (p_[i] != ' ') return false;
    }
    p_ += n;
    return true;
  }

  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

size_t IndentedEnd(std::string_view text, size_t pos, int depth) {
  if (pos > text.size()) return std::string_view::npos;
  IndentedWalk walk(text.data() + pos, text.data() + text.size());
  if (!walk.Value(depth)) return std::string_view::npos;
  return static_cast<size_t>(walk.pos() - text.data());
}

}  // namespace base::json
