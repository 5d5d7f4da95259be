#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <deque>
#include <forward_list>
#include <map>
#include <type_traits>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused, as Go's scanner does, so that a hostile
// document cannot exhaust the stack of the recursive writer.
constexpr size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the offending byte as it appears in a syntax error. A byte
// of 0x80 and above is shown as the rune of that number, as Go converts it,
// escaped when that rune is not printable.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        utf8::Append(s, c);
      }
  }
  s += "'";
  return s;
}

// What a scanner step tells its caller; the order matters (everything from
// kSkipSpace on is not part of a value's text).
enum class Op {
  kContinue,
  kBeginLiteral,
  kBeginObject,
  kObjectKey,
  kObjectValue,
  kEndObject,
  kBeginArray,
  kArrayValue,
  kEndArray,
  kSkipSpace,
  kEnd,
  kError,
};

// A byte-at-a-time JSON scanner with the states of Go's encoding/json
// scanner, so that every syntax error is found at the same byte and worded
// the same way as Go's.
class Scanner {
 public:
  Op Step(unsigned char c) {
    bytes_++;
    return Dispatch(c);
  }

  Op Eof() {
    if (failed()) return Op::kError;
    if (end_top_) return Op::kEnd;
    Dispatch(' ');
    if (end_top_) return Op::kEnd;
    if (!failed()) {
      err_ = "unexpected end of JSON input";
      err_offset_ = bytes_;
      state_ = St::kError;
    }
    return Op::kError;
  }

  bool failed() const { return state_ == St::kError; }
  // Whether the value just scanned is complete (a string's closing quote or a
  // literal name's last letter).
  bool at_end_value() const { return state_ == St::kEndValue || state_ == St::kEndTop; }
  const std::string& err() const { return err_; }
  size_t err_offset() const { return err_offset_; }

 private:
  enum class St {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError,
  };
  enum class Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Op Dispatch(unsigned char c) {
    switch (state_) {
      case St::kBeginValueOrEmpty:
        if (IsSpace(c)) return Op::kSkipSpace;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue:
        return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return Op::kSkipSpace;
        if (c == '}') {
          stack_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case St::kBeginString:
        return BeginString(c);
      case St::kEndValue:
        return EndValue(c);
      case St::kEndTop:
        return EndTop(c);
      case St::kInString:
        if (c == '"') return Next(St::kEndValue);
        if (c == '\\') return Next(St::kInStringEsc);
        if (c < 0x20) return Fail(c, "in string literal");
        return Op::kContinue;
      case St::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            return Next(St::kInString);
          case 'u':
            return Next(St::kInStringEscU);
        }
        return Fail(c, "in string escape code");
      case St::kInStringEscU:
        return Hex(c, St::kInStringEscU1);
      case St::kInStringEscU1:
        return Hex(c, St::kInStringEscU12);
      case St::kInStringEscU12:
        return Hex(c, St::kInStringEscU123);
      case St::kInStringEscU123:
        return Hex(c, St::kInString);
      case St::kNeg:
        if (c == '0') return Next(St::k0);
        if (c >= '1' && c <= '9') return Next(St::k1);
        return Fail(c, "in numeric literal");
      case St::k1:
        if (IsDigit(c)) return Op::kContinue;
        return Zero(c);
      case St::k0:
        return Zero(c);
      case St::kDot:
        if (IsDigit(c)) return Next(St::kDot0);
        return Fail(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (IsDigit(c)) return Op::kContinue;
        if (c == 'e' || c == 'E') return Next(St::kE);
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') return Next(St::kESign);
        return ESign(c);
      case St::kESign:
        return ESign(c);
      case St::kE0:
        if (IsDigit(c)) return Op::kContinue;
        return EndValue(c);
      case St::kT:
        return Letter(c, 'r', St::kTr, "in literal true (expecting 'r')");
      case St::kTr:
        return Letter(c, 'u', St::kTru, "in literal true (expecting 'u')");
      case St::kTru:
        return Letter(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
      case St::kF:
        return Letter(c, 'a', St::kFa, "in literal false (expecting 'a')");
      case St::kFa:
        return Letter(c, 'l', St::kFal, "in literal false (expecting 'l')");
      case St::kFal:
        return Letter(c, 's', St::kFals, "in literal false (expecting 's')");
      case St::kFals:
        return Letter(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
      case St::kN:
        return Letter(c, 'u', St::kNu, "in literal null (expecting 'u')");
      case St::kNu:
        return Letter(c, 'l', St::kNul, "in literal null (expecting 'l')");
      case St::kNul:
        return Letter(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      case St::kError:
        return Op::kError;
    }
    return Op::kError;
  }

  Op Next(St s) {
    state_ = s;
    return Op::kContinue;
  }

  Op Hex(unsigned char c, St next) {
    if (IsHex(c)) return Next(next);
    return Fail(c, "in \\u hexadecimal character escape");
  }

  Op Letter(unsigned char c, char want, St next, std::string_view context) {
    if (c == want) return Next(next);
    return Fail(c, context);
  }

  Op Zero(unsigned char c) {
    if (c == '.') return Next(St::kDot);
    if (c == 'e' || c == 'E') return Next(St::kE);
    return EndValue(c);
  }

  Op ESign(unsigned char c) {
    if (IsDigit(c)) return Next(St::kE0);
    return Fail(c, "in exponent of numeric literal");
  }

  Op Push(unsigned char c, Parse p, Op success) {
    stack_.push_back(p);
    if (stack_.size() <= kMaxNestingDepth) return success;
    return Fail(c, "exceeded max depth");
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = St::kEndTop;
      end_top_ = true;
    } else {
      state_ = St::kEndValue;
    }
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return Op::kSkipSpace;
    switch (c) {
      case '{':
        state_ = St::kBeginStringOrEmpty;
        return Push(c, Parse::kObjectKey, Op::kBeginObject);
      case '[':
        state_ = St::kBeginValueOrEmpty;
        return Push(c, Parse::kArrayValue, Op::kBeginArray);
      case '"':
        state_ = St::kInString;
        return Op::kBeginLiteral;
      case '-':
        state_ = St::kNeg;
        return Op::kBeginLiteral;
      case '0':
        state_ = St::k0;
        return Op::kBeginLiteral;
      case 't':
        state_ = St::kT;
        return Op::kBeginLiteral;
      case 'f':
        state_ = St::kF;
        return Op::kBeginLiteral;
      case 'n':
        state_ = St::kN;
        return Op::kBeginLiteral;
    }
    if (c >= '1' && c <= '9') {
      state_ = St::k1;
      return Op::kBeginLiteral;
    }
    return Fail(c, "looking for beginning of value");
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return Op::kSkipSpace;
    if (c == '"') {
      state_ = St::kInString;
      return Op::kBeginLiteral;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = St::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      state_ = St::kEndValue;
      return Op::kSkipSpace;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = St::kBeginValue;
          return Op::kObjectKey;
        }
        return Fail(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          state_ = St::kBeginString;
          return Op::kObjectValue;
        }
        if (c == '}') {
          Pop();
          return Op::kEndObject;
        }
        return Fail(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = St::kBeginValue;
          return Op::kArrayValue;
        }
        if (c == ']') {
          Pop();
          return Op::kEndArray;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  // Like Go's, the complaint about a byte after the top-level value is
  // recorded but the step still reports the end of the value.
  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) Fail(c, "after top-level value");
    return Op::kEnd;
  }

  Op Fail(unsigned char c, std::string_view context) {
    state_ = St::kError;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    err_offset_ = bytes_;
    return Op::kError;
  }

  St state_ = St::kBeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  size_t bytes_ = 0;
  std::string err_;
  size_t err_offset_ = 0;
};

Error ParseFailure(std::string_view code, std::string message, size_t offset) {
  return Error::WithRecord(ParseErrorOffset{static_cast<int64_t>(offset)}, std::string(code),
                           std::move(message));
}

uint32_t Hex4(std::string_view s, size_t pos) {
  uint32_t r = 0;
  for (size_t i = pos; i < pos + 4; i++) {
    unsigned char c = s[i];
    r <<= 4;
    if (IsDigit(c)) {
      r |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      r |= c - 'a' + 10;
    } else {
      r |= c - 'A' + 10;
    }
  }
  return r;
}

// Whether s[pos..] is a complete \uXXXX escape.
bool IsU4(std::string_view s, size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
  for (size_t i = pos + 2; i < pos + 6; i++) {
    if (!IsHex(s[i])) return false;
  }
  return true;
}

// The contents of a scanned string literal (without its quotes), unescaped
// as Go's decoder does it.
std::string Unquote(std::string_view s) {
  // Most strings hold no escape and only valid UTF-8: they are their bytes.
  if (s.find('\\') == std::string_view::npos && utf8::Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = Hex4(s, i);
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate followed by an escaped low one makes a
            // rune; anything else stands for U+FFFD and the next escape is
            // read on its own.
            if (r < 0xDC00 && IsU4(s, i)) {
              char32_t r2 = Hex4(s, i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                utf8::Append(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                i += 6;
                break;
              }
            }
            r = utf8::kRuneError;
          }
          utf8::Append(out, r);
          break;
        }
        default:  // '"', '\\' and '/'
          out += e;
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else {
      utf8::Rune r = utf8::Decode(s, i);
      if (r.rune == utf8::kRuneError && r.size == 1) {
        utf8::Append(out, utf8::kRuneError);
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
    }
  }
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
  Parser(std::string_view text, const ParseOptions& opts, bool stream = false, size_t offset = 0,
         bool check_only = false)
      : text_(text), opts_(opts), stream_(stream), offset_(offset), check_only_(check_only) {}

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
      return Fail(kCodeUnexpectedEOF, "unexpected EOF", text_.size());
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
    std::string key;                        // the member name whose value comes next
    std::unordered_set<std::string> names;  // only when refusing duplicates
    std::vector<std::string_view> name_views;  // the same in check-only mode
  };

  Error Fail(std::string_view code, std::string message, size_t offset) const {
    return ParseFailure(code, std::move(message), offset_ + offset);
  }

  Error SyntaxError() const { return Fail(kCodeSyntax, scanner_.err(), scanner_.err_offset()); }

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
        return Fail(kCodeDuplicateName, "json: duplicate field " + Quote(*repeated), end);
      }
    }
    size_t start = frames_.back().start;
    Value v = std::move(frames_.back().value);
    frames_.pop_back();
    if (!frames_.empty() && IsRawTop(frames_.back())) {
      Completed(Value::Raw(std::string(text_.substr(start, end - start))));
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
      return Fail(kCodeInvalidUTF8, "json: invalid UTF-8 in string", end);
    }
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (parent != nullptr && parent->is_object && parent->expect_key) {
      parent->expect_key = false;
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
          return Fail(kCodeDuplicateName, "json: duplicate field " + Quote(key), end);
        }
        parent->key = std::move(key);
      }
      return {};
    }
    if (lit[0] == 'n' && opts_.refuse_null) {
      return Fail(kCodeNull, "json: null value not allowed", end);
    }
    if (parent == nullptr || parent->build) {
      Completed(parent != nullptr && IsRawTop(*parent) ? Value::Raw(std::string(lit))
                                                       : LiteralValue(lit));
    } else {
      Completed(Value());
    }
    return {};
  }

  std::string_view text_;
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

// Go's isValidNumber.
bool IsValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) i++;
  } else {
    return false;
  }
  if (i + 1 < n && s[i] == '.' && IsDigit(s[i + 1])) {
    i += 2;
    while (i < n && IsDigit(s[i])) i++;
  }
  if (i + 1 < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (s[i] == '+' || s[i] == '-') {
      i++;
      if (i >= n) return false;
    }
    while (i < n && IsDigit(s[i])) i++;
  }
  return i == n;
}

// Go's compact(): drops insignificant white space; with `escape`, also
// escapes "<", ">", "&", U+2028 and U+2029. On a syntax error `dst` is left
// as it was and false returned.
bool AppendCompact(std::string& dst, std::string_view src, bool escape) {
  size_t orig = dst.size();
  Scanner sc;
  size_t start = 0;
  for (size_t i = 0; i < src.size(); i++) {
    unsigned char c = src[i];
    if (escape && (c == '<' || c == '>' || c == '&')) {
      dst.append(src.substr(start, i - start));
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xF];
      start = i + 1;
    }
    if (escape && c == 0xE2 && i + 2 < src.size() &&
        static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1) == 0xA8) {
      dst.append(src.substr(start, i - start));
      dst += "\\u202";
      dst += kHex[src[i + 2] & 0xF];
      start = i + 3;
    }
    Op op = sc.Step(c);
    if (op >= Op::kSkipSpace) {
      if (op == Op::kError) break;
      dst.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  if (sc.Eof() == Op::kError) {
    dst.resize(orig);
    return false;
  }
  if (start < src.size()) dst.append(src.substr(start));
  return true;
}

void AppendNewline(std::string& dst, int depth) {
  dst += '\n';
  for (int i = 0; i < depth; i++) dst += "  ";
}

// Go's json.Indent(dst, src, "", "  "), as if `src` stood `depth` levels
// deep in a larger text.
bool AppendIndent(std::string& dst, std::string_view src, int depth = 0) {
  size_t orig = dst.size();
  Scanner sc;
  bool need_indent = false;
  for (unsigned char c : src) {
    Op op = sc.Step(c);
    if (op == Op::kSkipSpace) continue;
    if (op == Op::kError) break;
    if (need_indent && op != Op::kEndObject && op != Op::kEndArray) {
      need_indent = false;
      depth++;
      AppendNewline(dst, depth);
    }
    // Bytes inside literals, punctuation in strings included, go out as
    // they are.
    if (op == Op::kContinue) {
      dst += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // The newline waits for the first element, so that empty
        // containers stay {} and [].
        need_indent = true;
        dst += static_cast<char>(c);
        break;
      case ',':
        dst += ',';
        AppendNewline(dst, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          depth--;
          AppendNewline(dst, depth);
        }
        dst += static_cast<char>(c);
        break;
      default:
        dst += static_cast<char>(c);
    }
  }
  if (sc.Eof() == Op::kError) {
    dst.resize(orig);
    return false;
  }
  return true;
}

// Go's float64 encoder: shortest digits, 'f' form for 1e-6 <= |x| < 1e21,
// else 'e' form with a one-digit negative exponent not padded ("1e-7").
std::string FormatFloat(double f) {
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

bool AppendReformatted(std::string& dst, std::string_view src, bool escape, bool indent, int depth);

void WriteCompact(std::string& out, const Value& v, bool escape_html) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      if (v.number_text().empty()) {
        out += '0';
      } else if (IsValidNumber(v.number_text())) {
        out += v.number_text();
      } else {
        out += "null";
      }
      return;
    case Value::Kind::kString:
      AppendString(out, v.as_string(), escape_html);
      return;
    case Value::Kind::kRaw:
      if (!AppendReformatted(out, v.raw_text(), escape_html, false, 0) &&
          !AppendCompact(out, v.raw_text(), escape_html)) {
        out += "null";
      }
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out += ',';
        first = false;
        WriteCompact(out, e, escape_html);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m.key, escape_html);
        out += ':';
        WriteCompact(out, m.value, escape_html);
      }
      out += '}';
      return;
    }
  }
}

// What Go's MarshalIndent writes (Marshal, then Indent) in one pass: the
// compact form of every value with the white space Indent would add, raw
// values compacted and then indented at their depth.
void WriteIndented(std::string& out, const Value& v, bool escape_html, int depth) {
  switch (v.kind()) {
    case Value::Kind::kRaw: {
      if (AppendReformatted(out, v.raw_text(), escape_html, true, depth)) return;
      std::string compact;
      if (!AppendCompact(compact, v.raw_text(), escape_html)) {
        out += "null";
      } else {
        AppendIndent(out, compact, depth);
      }
      return;
    }
    case Value::Kind::kArray:
    case Value::Kind::kObject: {
      const bool object = v.is_object();
      const size_t n = object ? v.object().size() : v.array().size();
      if (n == 0) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        AppendNewline(out, depth + 1);
        if (object) {
          AppendString(out, v.object()[i].key, escape_html);
          out += ": ";
        }
        WriteIndented(out, object ? v.object()[i].value : v.array()[i], escape_html, depth + 1);
      }
      AppendNewline(out, depth);
      out += object ? '}' : ']';
      return;
    }
    default:
      WriteCompact(out, v, escape_html);
  }
}

// A raw value read back as a value of its own, for the typed readers.
const Value& Resolve(const Value& v, Value& storage) {
  if (!v.is_raw()) return v;
  Result<Value> r = Parse(v.raw_text());
  storage = r.ok() ? std::move(r).value() : Value();
  return storage;
}

}  // namespace

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
Value Value::EmptyArray() { return Value(Array{}); }
Value Value::EmptyObject() { return Value(Object{}); }
Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}
Value::Value(int v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(long long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
Value::Value(unsigned long long v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}

Value::Value(double v) {
  if (std::isfinite(v)) {
    kind_ = Kind::kNumber;
    text_ = FormatFloat(v);
  }
}

Value::Value(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(text);
  return v;
}

Value Value::SortedObject(std::map<std::string, Value> m) {
  Object o;
  o.reserve(m.size());
  for (auto& [k, v] : m) o.push_back(Member{k, std::move(v)});
  return Value(std::move(o));
}

Value::Array& Value::array() { return array_; }
const Value::Array& Value::array() const { return array_; }
Value::Object& Value::object() { return object_; }
const Value::Object& Value::object() const { return object_; }

std::optional<int64_t> Value::as_int64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> Value::as_uint64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::kNumber || !IsValidNumber(text_)) return std::nullopt;
  double d = 0;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, d);
  if (r.ec == std::errc()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Go's ParseFloat refuses an overflow but reads an underflow as zero. The
  // decimal magnitude tells them apart: where the first significant digit
  // stands relative to the point, shifted by the exponent.
  size_t i = text_[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen_point = false, seen_digit = false;
  for (; i < text_.size() && text_[i] != 'e' && text_[i] != 'E'; i++) {
    if (text_[i] == '.') {
      seen_point = true;
    } else if (text_[i] != '0' || seen_digit) {
      seen_digit = true;
      if (!seen_point) magnitude++;
    } else if (seen_point) {
      magnitude--;
    }
  }
  if (i < text_.size()) {
    int64_t e = 0;
    const char* p = text_.data() + i + 1;
    if (*p == '+') p++;
    auto er = std::from_chars(p, end, e);
    if (er.ec != std::errc())
      e = *p == '-' ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    magnitude += e;
  }
  if (magnitude > 0) return std::nullopt;
  return text_[0] == '-' ? -0.0 : 0.0;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : object_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) {
    assert(kind_ == Kind::kNull);
    *this = EmptyObject();
  }
  for (Member& m : object_) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  object_.push_back(Member{std::move(key), std::move(v)});
  return object_.back().value;
}

bool Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  auto it =
      std::remove_if(object_.begin(), object_.end(), [&](const Member& m) { return m.key == key; });
  bool removed = it != object_.end();
  object_.erase(it, object_.end());
  return removed;
}

Value& Value::Push(Value v) {
  if (kind_ != Kind::kArray) {
    assert(kind_ == Kind::kNull);
    *this = EmptyArray();
  }
  array_.push_back(std::move(v));
  return array_.back();
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return bool_ == o.bool_;
    case Kind::kNumber:
    case Kind::kString:
    case Kind::kRaw:
      return text_ == o.text_;
    case Kind::kArray:
      return array_ == o.array_;
    case Kind::kObject:
      return object_ == o.object_;
  }
  return false;
}

void AppendIndented(std::string& out, const Value& v, int depth, bool escape_html) {
  WriteIndented(out, v, escape_html, depth);
}

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  if (opts.indent) {
    WriteIndented(out, v, opts.escape_html, 0);
  } else {
    WriteCompact(out, v, opts.escape_html);
  }
  return out;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (r.rune == utf8::kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r.rune & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

namespace {
std::optional<Value> QuickParse(std::string_view text, const ParseOptions& opts);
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
  if (first == text.size()) return ParseFailure(kCodeEOF, "EOF", text.size());
  Parser parser(text.substr(start), opts, /*stream=*/true, start);
  Result<Value> v = parser.Run();
  if (v.ok()) pos = start + parser.end();
  return v;
}

Error CheckNext(std::string_view text, size_t& pos, const ParseOptions& opts) {
  size_t start = std::min(pos, text.size());
  size_t first = start;
  while (first < text.size() && IsSpace(text[first])) first++;
  if (first == text.size()) return ParseFailure(kCodeEOF, "EOF", text.size());
  Parser parser(text.substr(start), opts, /*stream=*/true, start, /*check_only=*/true);
  Result<Value> v = parser.Run();
  if (!v.ok()) return v.error();
  pos = start + parser.end();
  return {};
}

Error CheckEnd(std::string_view text, size_t pos) {
  for (size_t i = pos; i < text.size(); i++) {
    unsigned char c = text[i];
    if (!IsSpace(c)) {
      return ParseFailure(kCodeSyntax,
                          "invalid character " + QuoteChar(c) + " after top-level value", i + 1);
    }
  }
  return {};
}

Error ScanTokens(std::string_view text) {
  // The token stream's own states; the scalars between delimiters are read
  // as single values with the shared scanner, as Go's Token does.
  enum class Tok {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };
  Tok state = Tok::kTopValue;
  std::vector<Tok> stack;
  auto value_allowed = [&] {
    return state == Tok::kTopValue || state == Tok::kArrayStart || state == Tok::kArrayValue ||
           state == Tok::kObjectValue;
  };
  auto value_end = [&] {
    if (state == Tok::kArrayStart || state == Tok::kArrayValue) state = Tok::kArrayComma;
    if (state == Tok::kObjectValue) state = Tok::kObjectComma;
  };
  // Go counts this offset before the byte, unlike the scanner's.
  auto token_error = [&](unsigned char c, size_t at) {
    std::string_view context;
    switch (state) {
      case Tok::kTopValue:
      case Tok::kArrayStart:
      case Tok::kArrayValue:
      case Tok::kObjectValue:
        context = " looking for beginning of value";
        break;
      case Tok::kArrayComma:
        context = " after array element";
        break;
      case Tok::kObjectKey:
        context = " looking for beginning of object key string";
        break;
      case Tok::kObjectColon:
        context = " after object key";
        break;
      case Tok::kObjectComma:
        context = " after object key:value pair";
        break;
      case Tok::kObjectStart:  // the token stream names no context here
        break;
    }
    return ParseFailure(kCodeSyntax, "invalid character " + QuoteChar(c) + std::string(context),
                        at);
  };
  const ParseOptions scalar{.refuse_null = true};

  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsSpace(text[pos])) pos++;
    if (pos == text.size()) return {};
    unsigned char c = text[pos];
    switch (c) {
      case '[':
      case '{':
        if (!value_allowed()) return token_error(c, pos);
        stack.push_back(state);
        state = c == '[' ? Tok::kArrayStart : Tok::kObjectStart;
        pos++;
        break;
      case ']':
      case '}': {
        bool closes = c == ']' ? (state == Tok::kArrayStart || state == Tok::kArrayComma)
                               : (state == Tok::kObjectStart || state == Tok::kObjectComma);
        if (!closes) return token_error(c, pos);
        state = stack.back();
        stack.pop_back();
        value_end();
        pos++;
        break;
      }
      case ':':
        if (state != Tok::kObjectColon) return token_error(c, pos);
        state = Tok::kObjectValue;
        pos++;
        break;
      case ',':
        if (state == Tok::kArrayComma) {
          state = Tok::kArrayValue;
        } else if (state == Tok::kObjectComma) {
          state = Tok::kObjectKey;
        } else {
          return token_error(c, pos);
        }
        pos++;
        break;
      default: {
        bool key = c == '"' && (state == Tok::kObjectStart || state == Tok::kObjectKey);
        if (!key && !value_allowed()) return token_error(c, pos);
        Result<Value> v = ParseNext(text, pos, scalar);
        if (!v.ok()) return v.error();
        if (key) {
          state = Tok::kObjectColon;
        } else {
          value_end();
        }
        break;
      }
    }
  }
}

bool Valid(std::string_view text) {
  Scanner sc;
  for (unsigned char c : text) {
    if (sc.Step(c) == Op::kError) return false;
  }
  return sc.Eof() != Op::kError;
}

namespace {

// Bytes that a string literal holds as they are: no quote, no backslash, no
// control character.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The walk behind SkimObject and SkimArray: the grammar of the scanner above
// without its byte-at-a-time states, so that a large document is checked at
// the speed of a plain loop. It answers only valid or not; the scanner keeps
// the wording of the errors.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }
  bool Peek(char c) const { return p_ < end_ && *p_ == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  void Space() {
    while (p_ < end_ && IsSpace(static_cast<unsigned char>(*p_))) ++p_;
  }

  bool String() {
    if (!Take('"')) return false;
    for (;;) {
      while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_ || !IsHex(static_cast<unsigned char>(*p_))) return false;
            ++p_;
          }
          break;
        default:
          return false;
      }
    }
  }

  // One value, white space before it skipped; `depth` containers are open
  // around it.
  bool Value(size_t depth) {
    Space();
    std::vector<char> open;  // '{' or '[' of each container entered here
    for (;;) {
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (depth + open.size() + 1 > kMaxNestingDepth) return false;
          Space();
          if (Take('}')) break;
          open.push_back('{');
          if (!Key()) return false;
          continue;
        case '[':
          ++p_;
          if (depth + open.size() + 1 > kMaxNestingDepth) return false;
          Space();
          if (Take(']')) break;
          open.push_back('[');
          continue;
        case '"':
          if (!String()) return false;
          break;
        case 't':
          if (!Word("true")) return false;
          break;
        case 'f':
          if (!Word("false")) return false;
          break;
        case 'n':
          if (!Word("null")) return false;
          break;
        default:
          if (!Number()) return false;
      }
      // A value ended: close what it completes, then find the next one.
      for (;;) {
        if (open.empty()) return true;
        Space();
        if (Take(',')) {
          if (open.back() == '{' && !Key()) return false;
          if (open.back() == '[') Space();
          break;
        }
        if (!Take(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon, white space before, between and after;
  // the name's literal, quotes included, into `name` when given.
  bool Key(std::string_view* name = nullptr) {
    Space();
    const char* start = p_;
    if (!String()) return false;
    if (name != nullptr) *name = std::string_view(start, static_cast<size_t>(p_ - start));
    Space();
    if (!Take(':')) return false;
    Space();
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && IsDigit(static_cast<unsigned char>(*p_))) ++p_;
    return p_ != start;
  }

  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// Appends a string literal of a valid text with "<", ">", "&", U+2028 and
// U+2029 escaped, as AppendCompact escapes them.
void AppendEscapedLiteral(std::string& dst, std::string_view lit) {
  size_t start = 0;
  for (size_t i = 0; i < lit.size(); ++i) {
    const unsigned char c = lit[i];
    if (c == '<' || c == '>' || c == '&') {
      dst.append(lit.substr(start, i - start));
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xF];
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < lit.size() && static_cast<unsigned char>(lit[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(lit[i + 2]) & ~1) == 0xA8) {
      dst.append(lit.substr(start, i - start));
      dst += "\\u202";
      dst += kHex[lit[i + 2] & 0xF];
      start = i + 3;
      i += 2;
    }
  }
  dst.append(lit.substr(start));
}

// What AppendCompact writes (and, with `indent`, AppendIndent at `depth`
// writes over that) in one pass, for a text the skimmer finds valid: the
// scanner's byte-at-a-time states are only needed to word an error. False,
// with `dst` untouched, for any other text.
bool AppendReformatted(std::string& dst, std::string_view src, bool escape, bool indent, int depth) {
  Skimmer sk(src);
  if (!sk.Value(0)) return false;
  sk.Space();
  if (!sk.at_end()) return false;
  const char* p = src.data();
  const char* const end = p + src.size();
  bool need_indent = false;  // a container opened and its first element not yet seen
  while (p < end) {
    const unsigned char c = *p;
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendNewline(dst, ++depth);
    }
    switch (c) {
      case '"': {
        const char* start = p++;
        // The text is valid: the literal ends at an unescaped quote, and no
        // escape's second byte can end it.
        for (;;) {
          while (kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
          if (*p == '"') break;
          p += 2;
        }
        ++p;
        const std::string_view lit(start, static_cast<size_t>(p - start));
        if (escape) {
          AppendEscapedLiteral(dst, lit);
        } else {
          dst.append(lit);
        }
        continue;
      }
      case '{':
      case '[':
        dst += static_cast<char>(c);
        need_indent = indent;
        break;
      case ',':
        dst += ',';
        if (indent) AppendNewline(dst, depth);
        break;
      case ':':
        dst += indent ? ": " : ":";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else if (indent) {
          AppendNewline(dst, --depth);
        }
        dst += static_cast<char>(c);
        break;
      default: {
        // A number or a literal name, up to the next delimiter.
        const char* start = p;
        while (p < end && !IsSpace(static_cast<unsigned char>(*p)) && *p != ',' && *p != '}' &&
               *p != ']') {
          ++p;
        }
        dst.append(start, static_cast<size_t>(p - start));
        continue;
      }
    }
    ++p;
  }
  return true;
}

// The text from `start` to where the skimmer stands (right after a value).
std::string_view Span(const char* start, const Skimmer& sk) {
  return std::string_view(start, static_cast<size_t>(sk.pos() - start));
}

// Builds the values Parser builds, in one recursive pass over a text that is
// most likely valid, with the checks of `opts`. It gives up on anything
// Parser would refuse and on nesting deeper than it cares to recurse; Parser
// then decides, so the error (and which fault comes first in the text) is
// always Parser's.
class QuickParser {
 public:
  explicit QuickParser(std::string_view text, const ParseOptions& opts = {}) : sk_(text), opts_(opts) {}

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
            *slot = Value::Raw(std::string(Span(value, sk_)));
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
  std::vector<std::string_view> names_;  // names of the objects open, outermost first
  std::forward_list<std::string> owned_;  // unescaped names the text does not hold as they are
};

std::optional<Value> QuickParse(std::string_view text, const ParseOptions& opts) {
  return QuickParser(text, opts).Run();
}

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
  auto add = [&](std::string_view name, std::string_view value) { members.push_back({name, value}); };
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
  if (!skimmed) return ReadObject(Value::Raw(std::string(text)), members, refuse_unknown, go_type, at);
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

std::string UnquoteLiteral(std::string_view literal) {
  return Unquote(literal.substr(1, literal.size() - 2));
}

std::string Compact(std::string_view valid_text) {
  std::string out;
  out.reserve(valid_text.size());
  if (!AppendCompact(out, valid_text, false)) return std::string(valid_text);
  return out;
}

std::string Indent(std::string_view valid_text) {
  std::string out;
  out.reserve(valid_text.size() * 2);
  if (!AppendIndent(out, valid_text)) return std::string(valid_text);
  return out;
}

std::string StripComments(std::string_view text) {
  std::string out(text);
  const size_t n = text.size();
  auto blank = [&](size_t i) {
    if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
  };
  for (size_t i = 0; i < n;) {
    char c = text[i];
    if (c == '"') {
      for (i++; i < n && text[i] != '"'; i++) {
        if (text[i] == '\\') i++;
      }
      i++;
    } else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
      for (; i < n && text[i] != '\n'; i++) blank(i);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      blank(i);
      blank(i + 1);
      for (i += 2; i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'); i++) blank(i);
      if (i < n) {
        blank(i);
        blank(i + 1);
        i += 2;
      }
    } else {
      i++;
    }
  }
  return out;
}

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
  if (bare == "int" || bare == "int8" || bare == "int16" || bare == "int32" || bare == "int64") return "整数";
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
  return Error::New(std::string(kCodeType), std::move(msg));
}

// Whether a number's text is an integer (so that only its size can be wrong).
bool IntegerText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

Error UnknownFieldError(std::string_view name) {
  return Error::New(std::string(kCodeUnknownField), "json: unknown field " + Quote(name));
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
      e = UnknownFieldError(m.key);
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
    Error e = ReadString(a.array()[i], list[i], at);
    if (first.ok()) first = e;
  }
  out = std::move(list);
  return first;
}

}  // namespace base::json
