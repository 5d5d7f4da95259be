/*
 * Words JSON syntax faults with their line and column, turns string literals into the text they
 * stand for, and runs passes over whole texts. Places are counted by walking bytes, with lines and
 * columns starting at 1, while the offset in an error record is a byte count. ScanTokens keeps the
 * state between tokens itself and leaves names and scalars to ParseNext, so a fault inside a
 * scalar is found there and one between tokens here. The unquoting helpers expect literals whose
 * grammar has already been checked.
 */
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/utf8.h"

namespace base::json {
namespace detail {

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

// The offset travels as a ParseErrorOffset record beside the message, so callers can read it
// without parsing the text.
Error ParseFailure(std::string_view code, std::string message, size_t offset) {
  return Error::WithRecord(ParseErrorOffset{static_cast<int64_t>(offset)}, std::string(code),
                           std::move(message));
}

// The same byte is worded by what was expected: in [1,] the ']' arrives under kNextElement and is
// told as a trailing comma, while under kValue it is just a byte that starts no value.
std::string SyntaxText(unsigned char c, SyntaxContext where) {
  const std::string got = QuoteChar(c);
  switch (where) {
    case SyntaxContext::kValue:
      return "此处应为 JSON 值，实际为 " + got;
    case SyntaxContext::kNextElement:
      if (c == ']') return "数组最后一个元素后多了逗号";
      return "此处应为 JSON 值，实际为 " + got;
    case SyntaxContext::kKey:
      // Only a comma leads here with "}" next: "{" followed by "}" is an
      // empty object.
      if (c == '}') return "对象最后一个成员后多了逗号";
      return "此处应为带双引号的成员名，实际为 " + got;
    case SyntaxContext::kAfterKey:
      return "成员名后应为冒号，实际为 " + got;
    case SyntaxContext::kAfterMember:
      return "成员后应为逗号或 }，实际为 " + got;
    case SyntaxContext::kAfterElement:
      return "数组元素后应为逗号或 ]，实际为 " + got;
    case SyntaxContext::kAfterTop:
      return "JSON 值结束后还有多余的内容 " + got;
    case SyntaxContext::kInString:
      return "字符串中不能直接包含控制字符 " + got;
    case SyntaxContext::kEscape:
      return "字符串中的转义字符无效: " + got;
    case SyntaxContext::kHexEscape:
      return "\\u 转义后应为十六进制数字，实际为 " + got;
    case SyntaxContext::kNumber:
      return "数字格式无效，不能出现 " + got;
    case SyntaxContext::kTrue:
      return "字面量应为 true，实际出现 " + got;
    case SyntaxContext::kFalse:
      return "字面量应为 false，实际出现 " + got;
    case SyntaxContext::kNull:
      return "字面量应为 null，实际出现 " + got;
    case SyntaxContext::kDepth:
      return "嵌套层数超过 " + std::to_string(kMaxNestingDepth) + " 层";
  }
  return "此处应为 JSON 值，实际为 " + got;
}

// Continues a count: line and column must already be the place of `from`, and come back as the
// place of `to`. Passing the last result on lets a caller move forward without recounting from the
// start.
void CountPlace(std::string_view text, size_t from, size_t to, size_t& line, size_t& column) {
  for (size_t i = from; i < to; i++) {
    unsigned char b = text[i];
    if (b == '\n') {
      line++;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {  // a continuation byte adds no character
      column++;
    }
  }
}

std::string PlaceText(size_t line, size_t column) {
  return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

// An index past the end is cut to the text's size, so a fault at the end of "[1," is placed at
// column 4, one past the last character.
std::string Position(std::string_view text, size_t index) {
  size_t line = 1, column = 1;
  CountPlace(text, 0, std::min(index, text.size()), line, column);
  return PlaceText(line, column);
}

Error PositionedFailure(std::string_view code, std::string_view text, size_t index,
                        std::string_view what, size_t offset) {
  return ParseFailure(code, Position(text, index) + ": " + std::string(what), offset);
}

namespace {

// Expects four hex digits at pos and checks nothing: a byte that is neither a digit nor a to f is
// taken as A to F.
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

}  // namespace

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
      // A size of 1 marks a byte that could not be decoded; U+FFFD written properly in the source
      // takes three bytes and is copied as it stands.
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

// The fraction and exponent steps move on only when their start looks right, and the final i == n
// refuses whatever is left. "1." stops at the point with i = 1 and n = 2; "01" stops after the
// zero.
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
      // "1e+" ends here: the sign was taken and no digit can follow.
      if (i >= n) return false;
    }
    while (i < n && IsDigit(s[i])) i++;
  }
  return i == n;
}

}  // namespace detail

using namespace detail;

// The reported offset is i + 1, so it counts the offending byte: for "{} {}" from 2 the brace at
// index 3 gives offset 4.
Error CheckEnd(std::string_view text, size_t pos) {
  for (size_t i = pos; i < text.size(); i++) {
    unsigned char c = text[i];
    if (!IsSpace(c)) {
      return PositionedFailure(kCodeSyntax, text, i, SyntaxText(c, SyntaxContext::kAfterTop),
                               i + 1);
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
  // Holds the state outside each open container, to be restored when the container closes.
  std::vector<Tok> stack;
  auto value_allowed = [&] {
    return state == Tok::kTopValue || state == Tok::kArrayStart || state == Tok::kArrayValue ||
           state == Tok::kObjectValue;
  };
  // A finished value moves an array or object on to its comma state; at the top the state stays
  // kTopValue, so another value may follow directly.
  auto value_end = [&] {
    if (state == Tok::kArrayStart || state == Tok::kArrayValue) state = Tok::kArrayComma;
    if (state == Tok::kObjectValue) state = Tok::kObjectComma;
  };
  // Go counts this offset before the byte, unlike the scanner's.
  auto token_error = [&](unsigned char c, size_t at) {
    SyntaxContext where = SyntaxContext::kValue;
    switch (state) {
      case Tok::kTopValue:
      case Tok::kArrayStart:
      case Tok::kObjectValue:
        where = SyntaxContext::kValue;
        break;
      case Tok::kArrayValue:
        where = SyntaxContext::kNextElement;
        break;
      case Tok::kArrayComma:
        where = SyntaxContext::kAfterElement;
        break;
      case Tok::kObjectKey:
        where = SyntaxContext::kKey;
        break;
      case Tok::kObjectColon:
        where = SyntaxContext::kAfterKey;
        break;
      case Tok::kObjectComma:
        where = SyntaxContext::kAfterMember;
        break;
      case Tok::kObjectStart:  // "}" here closes an empty object
        where = SyntaxContext::kKey;
        break;
    }
    return PositionedFailure(kCodeSyntax, text, at, SyntaxText(c, where), at);
  };
  const ParseOptions scalar{.refuse_null = true};

  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsSpace(text[pos])) pos++;
    // The end between two tokens counts as success even with containers still open: "[1" passes,
    // while "[tr" fails inside ParseNext.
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
        // After a comma the state is kArrayValue or kObjectKey, and neither closes here, which is
        // how [1,] and {"a":1,} are refused.
        bool closes = c == ']' ? (state == Tok::kArrayStart || state == Tok::kArrayComma)
                               : (state == Tok::kObjectStart || state == Tok::kObjectComma);
        if (!closes) return token_error(c, pos);
        // The outer state must be back before value_end runs, because the closed container is
        // itself a value there. In [[1]] the inner ']' restores kArrayStart, which then becomes
        // kArrayComma.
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
        // A string in a name's place is read like any scalar, so the name "null" does not trip
        // refuse_null.
        bool key = c == '"' && (state == Tok::kObjectStart || state == Tok::kObjectKey);
        if (!key && !value_allowed()) return token_error(c, pos);
        // On success ParseNext moves pos past the scalar, so no step forward is needed here.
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
  // A cut text such as "[1" takes each byte without error; only the end check refuses it.
  return sc.Eof() != Op::kError;
}

std::string UnquoteLiteral(std::string_view literal) {
  return Unquote(literal.substr(1, literal.size() - 2));
}

// The result has the same length as the input and keeps its line breaks, so a fault found in it
// has the same place in the original.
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
        // Skipping the escaped byte keeps \" from ending the string. A backslash at the very end
        // can carry i past n, which the loop conditions allow for.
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

}  // namespace base::json
