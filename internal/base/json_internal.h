// Helpers the json_*.cpp files share: the byte-at-a-time scanner that words
// syntax errors, the skimmer that only tells valid from not, and the few
// functions more than one of those files calls. Not part of the interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace base::json::detail {

inline constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused, as Go's scanner does, so that a hostile
// document cannot exhaust the stack of the recursive writer.
inline constexpr size_t kMaxNestingDepth = 10000;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the offending byte as it appears in a syntax error. A byte
// of 0x80 and above is shown as the rune of that number, as Go converts it,
// escaped when that rune is not printable.
std::string QuoteChar(unsigned char c);

// Where a syntax fault was seen, which says what was expected there.
enum class SyntaxContext {
  kValue,         // a value was expected
  kNextElement,   // a value was expected after a comma in an array
  kKey,           // a member name was expected
  kAfterKey,      // a colon was expected
  kAfterMember,   // a comma or "}" was expected
  kAfterElement,  // a comma or "]" was expected
  kAfterTop,      // nothing but white space may follow the value
  kInString,      // a control character inside a string
  kEscape,        // a bad letter after a backslash
  kHexEscape,     // a bad digit in \uXXXX
  kNumber,        // a malformed number
  kTrue,          // a misspelt literal
  kFalse,
  kNull,
  kDepth,  // nesting too deep
};

// The fault of byte `c` at `where`, in the program's language, without its
// place ("对象最后一个成员后多了逗号", "成员名后应为冒号，实际为 'x'").
std::string SyntaxText(unsigned char c, SyntaxContext where);

// A text that ends inside a value, and one that holds no value at all.
inline constexpr std::string_view kIncompleteText = "JSON 内容不完整，意外结束";
inline constexpr std::string_view kEmptyText = "JSON 内容为空";

// The place of byte `index` of `text` as the user's editor shows it:
// "第 <line> 行第 <column> 列", both from 1, the column counted in characters.
// An index at the end of the text names the place just after its last byte.
std::string Position(std::string_view text, size_t index);
// Position in two steps, for a caller that names many places of one text in
// order: counts on from the place (`line`, `column`) of byte `from` to that
// of byte `to` (from <= to <= text.size()), then words it.
void CountPlace(std::string_view text, size_t from, size_t to, size_t& line, size_t& column);
std::string PlaceText(size_t line, size_t column);

// A failure that shows where it happened: "<Position>: <what>", with Go's
// `offset` kept in its ParseErrorOffset record.
Error PositionedFailure(std::string_view code, std::string_view text, size_t index,
                        std::string_view what, size_t offset);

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
    // Also a text cut inside a number or a literal name, which the blank
    // that ends it refuses: the text ended early, whatever that blank says.
    err_ = std::string(kIncompleteText);
    err_offset_ = bytes_;
    err_index_ = bytes_;
    state_ = St::kError;
    return Op::kError;
  }

  bool failed() const { return state_ == St::kError; }
  // Whether the value just scanned is complete (a string's closing quote or a
  // literal name's last letter).
  bool at_end_value() const { return state_ == St::kEndValue || state_ == St::kEndTop; }
  // The fault in words (without its place), Go's offset of it (the bytes
  // read when it was seen) and the index of the byte to show it at (the end
  // of the text when the text ended too early).
  const std::string& err() const { return err_; }
  size_t err_offset() const { return err_offset_; }
  size_t err_index() const { return err_index_; }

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
  using Ctx = SyntaxContext;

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
        if (c < 0x20) return Fail(c, Ctx::kInString);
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
        return Fail(c, Ctx::kEscape);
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
        return Fail(c, Ctx::kNumber);
      case St::k1:
        if (IsDigit(c)) return Op::kContinue;
        return Zero(c);
      case St::k0:
        return Zero(c);
      case St::kDot:
        if (IsDigit(c)) return Next(St::kDot0);
        return Fail(c, Ctx::kNumber);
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
        return Letter(c, 'r', St::kTr, Ctx::kTrue);
      case St::kTr:
        return Letter(c, 'u', St::kTru, Ctx::kTrue);
      case St::kTru:
        return Letter(c, 'e', St::kEndValue, Ctx::kTrue);
      case St::kF:
        return Letter(c, 'a', St::kFa, Ctx::kFalse);
      case St::kFa:
        return Letter(c, 'l', St::kFal, Ctx::kFalse);
      case St::kFal:
        return Letter(c, 's', St::kFals, Ctx::kFalse);
      case St::kFals:
        return Letter(c, 'e', St::kEndValue, Ctx::kFalse);
      case St::kN:
        return Letter(c, 'u', St::kNu, Ctx::kNull);
      case St::kNu:
        return Letter(c, 'l', St::kNul, Ctx::kNull);
      case St::kNul:
        return Letter(c, 'l', St::kEndValue, Ctx::kNull);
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
    return Fail(c, Ctx::kHexEscape);
  }

  Op Letter(unsigned char c, char want, St next, Ctx context) {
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
    return Fail(c, Ctx::kNumber);
  }

  Op Push(unsigned char c, Parse p, Op success) {
    stack_.push_back(p);
    if (stack_.size() <= kMaxNestingDepth) return success;
    return Fail(c, Ctx::kDepth);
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
    // An open array whose last step was a comma (an empty one ends before).
    if (!stack_.empty() && stack_.back() == Parse::kArrayValue) return Fail(c, Ctx::kNextElement);
    return Fail(c, Ctx::kValue);
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return Op::kSkipSpace;
    if (c == '"') {
      state_ = St::kInString;
      return Op::kBeginLiteral;
    }
    return Fail(c, Ctx::kKey);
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
        return Fail(c, Ctx::kAfterKey);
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
        return Fail(c, Ctx::kAfterMember);
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = St::kBeginValue;
          return Op::kArrayValue;
        }
        if (c == ']') {
          Pop();
          return Op::kEndArray;
        }
        return Fail(c, Ctx::kAfterElement);
    }
    return Fail(c, Ctx::kValue);
  }

  // Like Go's, the complaint about a byte after the top-level value is
  // recorded but the step still reports the end of the value.
  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) Fail(c, Ctx::kAfterTop);
    return Op::kEnd;
  }

  Op Fail(unsigned char c, Ctx context) {
    state_ = St::kError;
    err_ = SyntaxText(c, context);
    err_offset_ = bytes_;
    err_index_ = bytes_ - 1;
    return Op::kError;
  }

  St state_ = St::kBeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  size_t bytes_ = 0;
  std::string err_;
  size_t err_offset_ = 0;
  size_t err_index_ = 0;
};

Error ParseFailure(std::string_view code, std::string message, size_t offset);

// The contents of a scanned string literal (without its quotes), unescaped
// as Go's decoder does it.
std::string Unquote(std::string_view s);

// Go's isValidNumber.
bool IsValidNumber(std::string_view s);

// Go's compact(): drops insignificant white space; with `escape`, also
// escapes "<", ">", "&", U+2028 and U+2029. On a syntax error `dst` is left
// as it was and false returned.
bool AppendCompact(std::string& dst, std::string_view src, bool escape);

void AppendNewline(std::string& dst, int depth);

// Go's json.Indent(dst, src, "", "  "), as if `src` stood `depth` levels
// deep in a larger text.
bool AppendIndent(std::string& dst, std::string_view src, int depth = 0);

// Go's float64 encoder: shortest digits, 'f' form for 1e-6 <= |x| < 1e21,
// else 'e' form with a one-digit negative exponent not padded ("1e-7").
std::string FormatFloat(double f);

// Where a piecewise write sends its text: the writers call Flush between
// elements, which hands what `dst` holds over once it is a piece's worth, so
// that a large text is never held whole. After a failure of `emit` the rest
// of the text is dropped and the failure kept.
struct PieceSink {
  const std::function<Error(std::string_view)>& emit;
  size_t piece_bytes;
  Error err;

  void Flush(std::string& dst) {
    if (dst.size() >= piece_bytes) Hand(dst);
  }
  void Hand(std::string& dst) {
    if (err.ok() && !dst.empty()) err = emit(dst);
    dst.clear();
  }
};

// What AppendCompact writes (and, with `indent`, AppendIndent at `depth`
// writes over that) in one pass, for a text the skimmer finds valid: the
// scanner's byte-at-a-time states are only needed to word an error. False,
// with `dst` untouched, for any other text. With `sink`, `dst` is flushed to
// it after each element's comma.
// With `checked`, `src` is known to be valid (the parser read it) and is
// not checked again.
bool AppendReformatted(std::string& dst, std::string_view src, bool escape, bool indent, int depth,
                       PieceSink* sink = nullptr, bool checked = false);

// What only the parser may make: a raw value of a text it found valid.
struct ValueAccess {
  static Value CheckedRaw(std::string text) {
    Value v = Value::Raw(std::move(text));
    v.raw_checked_ = true;
    return v;
  }
};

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
    // Indented text has long runs of spaces: they are passed eight at a time.
    constexpr uint64_t kEightSpaces = 0x2020202020202020ULL;
    if (p_ < end_ && !IsSpace(static_cast<unsigned char>(*p_))) return;
    while (p_ < end_) {
      if (end_ - p_ >= 8) {
        uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        if (word == kEightSpaces) {
          p_ += 8;
          continue;
        }
      }
      if (!IsSpace(static_cast<unsigned char>(*p_))) return;
      ++p_;
    }
  }

  bool String() {
    if (!Take('"')) return false;
    for (;;) {
      // Eight bytes at a time while none of them can end the plain run (a
      // word that might goes to the byte loop, which decides).
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, sizeof w);
        const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
        const uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((w - kOnes * 0x20) & ~w);
        if ((stop & kHighs) != 0) break;
        p_ += 8;
      }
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
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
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

// The text from `start` to where the skimmer stands (right after a value).
inline std::string_view Span(const char* start, const Skimmer& sk) {
  return std::string_view(start, static_cast<size_t>(sk.pos() - start));
}

}  // namespace base::json::detail
