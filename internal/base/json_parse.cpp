#include <algorithm>
#include <deque>
#include <forward_list>
#include <optional>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/prefault.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace base::json {

using namespace detail;

namespace {

// A raw member's text: a large one (most of a large configuration) is
// copied into memory backed in one call rather than a fault at a time.
std::string CopyOf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PrefaultForWrite(out.data(), text.size());
  out.append(text);
  return out;
}

Value LiteralValue(std::string_view lit) {
  switch (lit[0]) {
    case '"':
      return Value(Unquote(lit.substr(1, lit.size() - 2)));
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'n':
      return Value();
  }
  return Value::Number(std::string(lit));
}

// Builds values from the scanner's steps in one pass, so that the checks the
// caller asks for (duplicates, null, UTF-8) are reported in text order
// together with the syntax errors.
//
// In stream mode (Go's Decoder.Decode) the parser stops at the end of the
// first value and leaves the rest of the text unread; `offset` is where the
// text began in the caller's, so that error offsets count from there.
//
// In check-only mode nothing is built: the checks run as they do when
// building, except that member names are kept as views into the text (a
// copy only for a name that unescaping changes) and a repeated one is found
// when its object closes, so a large text costs little more than itself.
class Parser {
 public:
  // `whole` is the caller's whole text, of which `text` begins at `offset`:
  // the place an error names is counted in it.
  Parser(std::string_view text, const ParseOptions& opts, bool stream = false, size_t offset = 0,
         bool check_only = false, std::string_view whole = {})
      : text_(text),
        whole_(whole.empty() ? text : whole),
        opts_(opts),
        stream_(stream),
        offset_(offset),
        check_only_(check_only) {}

  // Stream mode: how many bytes of the text the value took, trailing white
  // space not included. Valid after a successful Run.
  size_t end() const { return end_; }

  Result<Value> Run() {
    for (size_t i = 0; i < text_.size(); i++) {
      Op op = scanner_.Step(static_cast<unsigned char>(text_[i]));
      // Only a number ends here: containers, strings and literal names have
      // ended the walk at their last byte. The scanner may already have
      // complained about this byte after the value; a stream reads it later.
      if (stream_ && op == Op::kEnd) return Finish(i);
      if (scanner_.failed()) return SyntaxError();
      if (literal_open_ && (op != Op::kContinue || scanner_.at_end_value())) {
        // A number ends at the byte after it; other literals at their last.
        Error e = CompleteLiteral(op == Op::kContinue ? i + 1 : i);
        if (!e.ok()) return e;
      }
      switch (op) {
        case Op::kBeginLiteral:
          literal_open_ = true;
          literal_start_ = i;
          break;
        case Op::kBeginObject:
        case Op::kBeginArray:
          PushFrame(op == Op::kBeginObject, i);
          break;
        case Op::kEndObject:
        case Op::kEndArray:
          if (Error e = PopFrame(i + 1); !e.ok()) return e;
          break;
        default:
          break;
      }
      if (stream_ && done_) {
        end_ = i + 1;
        return std::move(result_);
      }
    }
    if (stream_) {
      if (scanner_.Eof() == Op::kEnd) return Finish(text_.size());
      return Fail(kCodeUnexpectedEOF, kIncompleteText, text_.size(), text_.size());
    }
    scanner_.Eof();
    if (scanner_.failed()) return SyntaxError();
    if (literal_open_) {
      Error e = CompleteLiteral(text_.size());
      if (!e.ok()) return e;
    }
    return std::move(result_);
  }

 private:
  struct Frame {
    bool is_object = false;
    bool build = true;       // whether `value` is being filled
    bool expect_key = true;  // objects: the next literal is a member name
    size_t start = 0;        // offset of the opening bracket
    Value value;
    std::string key;                           // the member name whose value comes next
    std::unordered_set<std::string> names;     // only when refusing duplicates
    std::vector<std::string_view> name_views;  // the same in check-only mode
    std::string_view key_literal;              // objects: the last member name, quoted
    size_t elements = 0;                       // arrays: how many elements have ended
  };

  // A failure shown at byte `index` of the text, with Go's `offset`.
  Error Fail(std::string_view code, std::string_view what, size_t index, size_t offset) const {
    return PositionedFailure(code, whole_, offset_ + index, what, offset_ + offset);
  }

  Error SyntaxError() const {
    return Fail(kCodeSyntax, scanner_.err(), scanner_.err_index(), scanner_.err_offset());
  }

  // The member path of the value being read in the innermost open container
  // ("wifi.blacklist[1]", "route.rules[0].clash_mode"), as the user wrote the
  // names; empty at the top level.
  std::string Path() const { return Path(frames_.size()); }
  // The same for the container that `depth` open containers hold.
  std::string Path(size_t depth) const {
    std::string path;
    for (size_t i = 0; i < depth; i++) {
      const Frame& f = frames_[i];
      if (f.is_object) {
        if (f.key_literal.empty()) break;
        if (!path.empty()) path += '.';
        path += Unquote(f.key_literal.substr(1, f.key_literal.size() - 2));
      } else {
        path += "[" + std::to_string(f.elements) + "]";
      }
    }
    return path;
  }

  // Stream mode: the top-level number that ends before byte `end`.
  Result<Value> Finish(size_t end) {
    if (literal_open_) {
      Error e = CompleteLiteral(end);
      if (!e.ok()) return e;
    }
    end_ = end;
    return std::move(result_);
  }

  bool IsRawTop(const Frame& f) const { return raw_top_ && &f == &frames_.front(); }

  void PushFrame(bool is_object, size_t start) {
    Frame f;
    f.is_object = is_object;
    f.start = start;
    if (frames_.empty()) {
      raw_top_ = is_object && opts_.raw_members;
      f.build = !check_only_;
    } else {
      const Frame& parent = frames_.back();
      f.build = parent.build && !IsRawTop(parent);
    }
    if (f.build) f.value = is_object ? Value::EmptyObject() : Value::EmptyArray();
    frames_.push_back(std::move(f));
  }

  Error PopFrame(size_t end) {
    if (check_only_ && frames_.back().is_object && opts_.refuse_duplicate_names) {
      std::vector<std::string_view>& names = frames_.back().name_views;
      std::sort(names.begin(), names.end());
      auto repeated = std::adjacent_find(names.begin(), names.end());
      if (repeated != names.end()) {
        std::string path = Path(frames_.size() - 1);
        path += (path.empty() ? "" : ".") + std::string(*repeated);
        return Fail(kCodeDuplicateName, "字段 " + path + " 重复", end - 1, end);
      }
    }
    size_t start = frames_.back().start;
    Value v = std::move(frames_.back().value);
    frames_.pop_back();
    if (!frames_.empty() && IsRawTop(frames_.back())) {
      Completed(ValueAccess::CheckedRaw(std::string(text_.substr(start, end - start))));
    } else {
      Completed(std::move(v));
    }
    return {};
  }

  // A value ended: it becomes the result, an element or a member's value.
  void Completed(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& parent = frames_.back();
    if (!parent.is_object) parent.elements++;
    if (parent.is_object) {
      parent.expect_key = true;
      if (parent.build)
        parent.value.object().push_back(Member{std::move(parent.key), std::move(v)});
    } else if (parent.build) {
      parent.value.array().push_back(std::move(v));
    }
  }

  Error CompleteLiteral(size_t end) {
    literal_open_ = false;
    std::string_view lit = text_.substr(literal_start_, end - literal_start_);
    bool is_string = lit[0] == '"';
    if (is_string && opts_.refuse_invalid_utf8 && !utf8::Valid(lit.substr(1, lit.size() - 2))) {
      return Fail(kCodeInvalidUTF8, "字符串不是有效的 UTF-8 文本", literal_start_, end);
    }
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (parent != nullptr && parent->is_object && parent->expect_key) {
      parent->expect_key = false;
      parent->key_literal = lit;
      if (check_only_) {
        if (opts_.refuse_duplicate_names) {
          std::string_view raw = lit.substr(1, lit.size() - 2);
          if (raw.find('\\') != std::string_view::npos || !utf8::Valid(raw)) {
            unescaped_.push_back(Unquote(raw));
            raw = unescaped_.back();
          }
          parent->name_views.push_back(raw);
        }
        return {};
      }
      if (parent->build || opts_.refuse_duplicate_names) {
        std::string key = Unquote(lit.substr(1, lit.size() - 2));
        if (opts_.refuse_duplicate_names && !parent->names.insert(key).second) {
          return Fail(kCodeDuplicateName, "字段 " + Path() + " 重复", literal_start_, end);
        }
        parent->key = std::move(key);
      }
      return {};
    }
    if (lit[0] == 'n' && opts_.refuse_null) {
      std::string path = Path();
      return Fail(kCodeNull, path.empty() ? "不能为 null" : path + " 不能为 null", literal_start_,
                  end);
    }
    if (parent == nullptr || parent->build) {
      Completed(parent != nullptr && IsRawTop(*parent) ? ValueAccess::CheckedRaw(std::string(lit))
                                                       : LiteralValue(lit));
    } else {
      Completed(Value());
    }
    return {};
  }

  std::string_view text_;
  std::string_view whole_;
  const ParseOptions& opts_;
  const bool stream_;
  const size_t offset_;
  const bool check_only_;
  std::deque<std::string> unescaped_;  // names that check-only mode had to unescape
  Scanner scanner_;
  std::vector<Frame> frames_;
  bool raw_top_ = false;  // the top-level object keeps its members raw
  bool literal_open_ = false;
  size_t literal_start_ = 0;
  Value result_;
  bool done_ = false;  // the top-level value is complete
  size_t end_ = 0;
};

// Builds the values Parser builds, in one recursive pass over a text that is
// most likely valid, with the checks of `opts`. It gives up on anything
// Parser would refuse and on nesting deeper than it cares to recurse; Parser
// then decides, so the error (and which fault comes first in the text) is
// always Parser's.
class QuickParser {
 public:
  explicit QuickParser(std::string_view text, const ParseOptions& opts = {})
      : sk_(text), opts_(opts) {}

  std::optional<Value> Run() {
    Value v;
    if (!Build(&v, 1)) return std::nullopt;
    sk_.Space();
    if (!sk_.at_end()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;
  // Objects up to this many members find a repeated name by a linear look
  // through their names; larger ones through a hash set.
  static constexpr size_t kLinearNames = 32;

  // The members of an object whose name was seen. Names are looked at as
  // they stand in the text when that is what they unescape to.
  struct Names {
    size_t first = 0;  // where this object's names start in names_
    std::unordered_set<std::string_view> large;
  };

  std::string_view NameOf(std::string_view literal) {
    std::string_view inner = literal.substr(1, literal.size() - 2);
    if (inner.find('\\') == std::string_view::npos && utf8::Valid(inner)) return inner;
    return owned_.emplace_front(Unquote(inner));
  }

  // Whether `literal` names a member not named before in this object.
  bool NewName(Names& seen, std::string_view literal) {
    std::string_view name = NameOf(literal);
    if (!seen.large.empty()) return seen.large.insert(name).second;
    for (size_t i = seen.first; i < names_.size(); ++i) {
      if (names_[i] == name) return false;
    }
    names_.push_back(name);
    if (names_.size() - seen.first > kLinearNames) {
      seen.large.insert(names_.begin() + static_cast<std::ptrdiff_t>(seen.first), names_.end());
      names_.resize(seen.first);
    }
    return true;
  }

  // A string literal that the options accept.
  bool CheckedString(const char* start) {
    if (!sk_.String()) return false;
    if (!opts_.refuse_invalid_utf8) return true;
    std::string_view inner(start + 1, static_cast<size_t>(sk_.pos() - start) - 2);
    return utf8::Valid(inner);
  }

  // One value into `*out`, or only checked when `out` is null.
  bool Build(Value* out, int depth) {
    sk_.Space();
    if (sk_.at_end()) return false;
    const char* start = sk_.pos();
    switch (*start) {
      case '{': {
        if (depth > kMaxDepth) return false;
        sk_.Take('{');
        if (out != nullptr) *out = Value::EmptyObject();
        sk_.Space();
        if (sk_.Take('}')) return true;
        // The members of the top-level object stay raw when asked.
        const bool raw = opts_.raw_members && depth == 1 && out != nullptr;
        const bool build = out != nullptr;
        Names seen{.first = names_.size()};
        bool ok = true;
        for (;;) {
          std::string_view name;
          if (!sk_.Key(&name)) {
            ok = false;
            break;
          }
          if (opts_.refuse_invalid_utf8 && !utf8::Valid(name.substr(1, name.size() - 2))) {
            ok = false;
            break;
          }
          if (opts_.refuse_duplicate_names && !NewName(seen, name)) {
            ok = false;
            break;
          }
          Value* slot = nullptr;
          if (build) {
            Value::Object& members = out->object();
            members.push_back(Member{UnquoteLiteral(name), Value()});
            slot = &members.back().value;
          }
          if (raw) {
            sk_.Space();
            const char* value = sk_.pos();
            if (!Build(nullptr, depth + 1)) {
              ok = false;
              break;
            }
            *slot = ValueAccess::CheckedRaw(CopyOf(Span(value, sk_)));
          } else if (!Build(slot, depth + 1)) {
            ok = false;
            break;
          }
          sk_.Space();
          if (sk_.Take(',')) continue;
          ok = sk_.Take('}');
          break;
        }
        names_.resize(seen.first);
        return ok;
      }
      case '[': {
        if (depth > kMaxDepth) return false;
        sk_.Take('[');
        if (out != nullptr) *out = Value::EmptyArray();
        sk_.Space();
        if (sk_.Take(']')) return true;
        for (;;) {
          Value* slot = nullptr;
          if (out != nullptr) slot = &out->array().emplace_back();
          if (!Build(slot, depth + 1)) return false;
          sk_.Space();
          if (sk_.Take(',')) continue;
          return sk_.Take(']');
        }
      }
      case '"':
        if (!CheckedString(start)) return false;
        if (out != nullptr) *out = Value(UnquoteLiteral(Span(start, sk_)));
        return true;
      case 't':
        if (out != nullptr) *out = Value(true);
        return sk_.Word("true");
      case 'f':
        if (out != nullptr) *out = Value(false);
        return sk_.Word("false");
      case 'n':
        if (opts_.refuse_null) return false;
        if (out != nullptr) *out = Value();
        return sk_.Word("null");
      default:
        if (!sk_.Number()) return false;
        if (out != nullptr) *out = Value::Number(std::string(start, sk_.pos()));
        return true;
    }
  }

  Skimmer sk_;
  const ParseOptions& opts_;
  std::vector<std::string_view> names_;   // names of the objects open, outermost first
  std::forward_list<std::string> owned_;  // unescaped names the text does not hold as they are
};

std::optional<Value> QuickParse(std::string_view text, const ParseOptions& opts) {
  return QuickParser(text, opts).Run();
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  // Most texts are valid: they get the quick build, and only a text it gives
  // up on is read by the scanner, which finds the fault as Go does.
  if (std::optional<Value> v = QuickParse(text, opts)) return std::move(*v);
  return Parser(text, opts).Run();
}

Result<Value> ParseNext(std::string_view text, size_t& pos, const ParseOptions& opts) {
  size_t start = std::min(pos, text.size());
  size_t first = start;
  while (first < text.size() && IsSpace(text[first])) first++;
  if (first == text.size()) return ParseFailure(kCodeEOF, std::string(kEmptyText), text.size());
  Parser parser(text.substr(start), opts, /*stream=*/true, start, /*check_only=*/false, text);
  Result<Value> v = parser.Run();
  if (v.ok()) pos = start + parser.end();
  return v;
}

Error CheckNext(std::string_view text, size_t& pos, const ParseOptions& opts) {
  size_t start = std::min(pos, text.size());
  size_t first = start;
  while (first < text.size() && IsSpace(text[first])) first++;
  if (first == text.size()) return ParseFailure(kCodeEOF, std::string(kEmptyText), text.size());
  Parser parser(text.substr(start), opts, /*stream=*/true, start, /*check_only=*/true, text);
  Result<Value> v = parser.Run();
  if (!v.ok()) return v.error();
  pos = start + parser.end();
  return {};
}

}  // namespace base::json
