#include "internal/config/strict_json.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace config::strictjson {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error Syntax(unsigned char c, std::string_view context) {
  return base::Error::New(std::string(kCodeSyntax),
                          "invalid character " + QuoteChar(c) + std::string(context));
}

base::Error Eof(std::string_view text) {
  return base::Error::New(std::string(kCodeUnexpectedEOF), std::string(text));
}

// Scanners of the scalars, shared by both readers. Each starts at the first
// byte of its value, moves `pos` past it and fills `out`; at the end of the
// text inside the value it returns Eof(eof_text).
base::Error ScanString(std::string_view d, size_t& pos, std::string& out,
                       std::string_view eof_text) {
  pos++;  // opening quote
  out.clear();
  while (true) {
    if (pos >= d.size()) return Eof(eof_text);
    unsigned char c = d[pos];
    if (c == '"') {
      pos++;
      return {};
    }
    if (c < 0x20) return Syntax(c, " in string literal");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      pos++;
      continue;
    }
    pos++;
    if (pos >= d.size()) return Eof(eof_text);
    c = d[pos];
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at, char32_t& r) -> base::Error {
          r = 0;
          for (size_t i = 0; i < 4; i++) {
            if (at + i >= d.size()) return Eof(eof_text);
            int v = HexValue(d[at + i]);
            if (v < 0) return Syntax(d[at + i], " in \\u hexadecimal character escape");
            r = r * 16 + v;
          }
          return {};
        };
        char32_t r;
        if (base::Error e = hex4(pos + 1, r); !e.ok()) return e;
        pos += 4;
        // A surrogate pair written as two escapes is one rune; a lone
        // surrogate decodes as U+FFFD, as Go does.
        if (r >= 0xD800 && r < 0xDC00 && d.substr(pos + 1, 2) == "\\u") {
          char32_t r2;
          if (hex4(pos + 3, r2).ok() && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
            pos += 6;
          }
        }
        if (r >= 0xD800 && r < 0xE000) r = base::utf8::kRuneError;
        base::utf8::Append(out, r);
        break;
      }
      default:
        return Syntax(c, " in string escape code");
    }
    pos++;
  }
}

base::Error ScanNumber(std::string_view d, size_t& pos, std::string& out,
                       std::string_view eof_text) {
  const size_t start = pos;
  auto at_end = [&] { return pos >= d.size(); };
  if (d[pos] == '-') {
    pos++;
    if (at_end()) return Eof(eof_text);
    if (!IsDigit(d[pos])) return Syntax(d[pos], " in numeric literal");
  }
  if (d[pos] == '0') {
    pos++;
  } else {
    while (!at_end() && IsDigit(d[pos])) pos++;
  }
  if (!at_end() && d[pos] == '.') {
    pos++;
    if (at_end()) return Eof(eof_text);
    if (!IsDigit(d[pos])) return Syntax(d[pos], " after decimal point in numeric literal");
    while (!at_end() && IsDigit(d[pos])) pos++;
  }
  if (!at_end() && (d[pos] == 'e' || d[pos] == 'E')) {
    pos++;
    if (!at_end() && (d[pos] == '+' || d[pos] == '-')) pos++;
    if (at_end()) return Eof(eof_text);
    if (!IsDigit(d[pos])) return Syntax(d[pos], " in exponent of numeric literal");
    while (!at_end() && IsDigit(d[pos])) pos++;
  }
  out.assign(d.substr(start, pos - start));
  return {};
}

base::Error ScanLiteral(std::string_view d, size_t& pos, std::string_view word,
                        std::string_view eof_text) {
  for (size_t i = 0; i < word.size(); i++) {
    if (pos + i >= d.size()) return Eof(eof_text);
    if (d[pos + i] != word[i]) {
      return Syntax(d[pos + i], " in literal " + std::string(word) + " (expecting " +
                                    QuoteChar(word[i]) + ")");
    }
  }
  pos += word.size();
  return {};
}

// One scalar at `pos` (the caller has ruled out '{' and '[').
base::Error ScanScalar(std::string_view d, size_t& pos, Node& out, std::string_view eof_text) {
  unsigned char c = d[pos];
  if (c == '"') {
    out.kind = Node::Kind::kString;
    return ScanString(d, pos, out.text, eof_text);
  }
  if (c == '-' || IsDigit(c)) {
    out.kind = Node::Kind::kNumber;
    return ScanNumber(d, pos, out.text, eof_text);
  }
  if (c == 't' || c == 'f') {
    out.kind = Node::Kind::kBool;
    out.boolean = c == 't';
    return ScanLiteral(d, pos, c == 't' ? "true" : "false", eof_text);
  }
  if (c == 'n') {
    out.kind = Node::Kind::kNull;
    return ScanLiteral(d, pos, "null", eof_text);
  }
  return Syntax(c, " looking for beginning of value");
}

base::Result<Node> Parse(std::string_view d, size_t& pos, std::string_view eof_text, int depth) {
  Node n;
  if (depth > 10000) return base::Error::New(std::string(kCodeSyntax), "exceeded max depth");
  if (!SkipSpace(d, pos)) return Eof(eof_text);
  unsigned char c = d[pos];
  if (c == '[') {
    n.kind = Node::Kind::kArray;
    pos++;
    if (!SkipSpace(d, pos)) return Eof(eof_text);
    if (d[pos] == ']') {
      pos++;
      return n;
    }
    while (true) {
      auto v = Parse(d, pos, eof_text, depth + 1);
      if (!v.ok()) return v.error();
      n.elements.push_back(std::move(*v));
      if (!SkipSpace(d, pos)) return Eof(eof_text);
      if (d[pos] == ',') {
        pos++;
        continue;
      }
      if (d[pos] == ']') {
        pos++;
        return n;
      }
      return Syntax(d[pos], " after array element");
    }
  }
  if (c == '{') {
    n.kind = Node::Kind::kObject;
    pos++;
    bool first = true;
    while (true) {
      if (!SkipSpace(d, pos)) return Eof(eof_text);
      if (first && d[pos] == '}') {
        pos++;
        return n;
      }
      first = false;
      if (d[pos] != '"') return Syntax(d[pos], " looking for beginning of object key string");
      std::string key;
      if (base::Error e = ScanString(d, pos, key, eof_text); !e.ok()) return e;
      if (!SkipSpace(d, pos)) return Eof(eof_text);
      if (d[pos] != ':') return Syntax(d[pos], " after object key");
      pos++;
      auto v = Parse(d, pos, eof_text, depth + 1);
      if (!v.ok()) return v.error();
      n.members.emplace_back(std::move(key), std::move(*v));
      if (!SkipSpace(d, pos)) return Eof(eof_text);
      if (d[pos] == ',') {
        pos++;
        continue;
      }
      if (d[pos] == '}') {
        pos++;
        return n;
      }
      return Syntax(d[pos], " after object key:value pair");
    }
  }
  if (base::Error e = ScanScalar(d, pos, n, eof_text); !e.ok()) return e;
  return n;
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Go quotes the byte as the rune of the same number.
  std::string s;
  base::utf8::Append(s, c);
  std::string q = base::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kNumber: return "number";
    case Node::Kind::kString: return "string";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
  }
  return "";
}

bool SkipSpace(std::string_view data, size_t& pos) {
  while (pos < data.size() && IsSpace(data[pos])) pos++;
  return pos < data.size();
}

base::Error ScanTokens(std::string_view d) {
  enum class State {
    kTopValue, kArrayStart, kArrayValue, kArrayComma,
    kObjectStart, kObjectKey, kObjectColon, kObjectValue, kObjectComma,
  };
  State state = State::kTopValue;
  std::vector<State> stack;
  auto value_allowed = [&] {
    return state == State::kTopValue || state == State::kArrayStart ||
           state == State::kArrayValue || state == State::kObjectValue;
  };
  auto value_end = [&] {
    if (state == State::kArrayStart || state == State::kArrayValue) state = State::kArrayComma;
    if (state == State::kObjectValue) state = State::kObjectComma;
  };
  auto token_error = [&](unsigned char c) {
    std::string_view context;
    switch (state) {
      case State::kTopValue:
      case State::kArrayStart:
      case State::kArrayValue:
      case State::kObjectValue: context = " looking for beginning of value"; break;
      case State::kArrayComma: context = " after array element"; break;
      case State::kObjectKey: context = " looking for beginning of object key string"; break;
      case State::kObjectColon: context = " after object key"; break;
      case State::kObjectComma: context = " after object key:value pair"; break;
      case State::kObjectStart: break;  // Go's token stream names no context here
    }
    return Syntax(c, context);
  };
  constexpr std::string_view kEof = "unexpected EOF";

  size_t pos = 0;
  while (SkipSpace(d, pos)) {
    unsigned char c = d[pos];
    switch (c) {
      case '[':
      case '{':
        if (!value_allowed()) return token_error(c);
        stack.push_back(state);
        state = c == '[' ? State::kArrayStart : State::kObjectStart;
        pos++;
        break;
      case ']':
      case '}': {
        bool ok = c == ']' ? (state == State::kArrayStart || state == State::kArrayComma)
                           : (state == State::kObjectStart || state == State::kObjectComma);
        if (!ok) return token_error(c);
        state = stack.back();
        stack.pop_back();
        value_end();
        pos++;
        break;
      }
      case ':':
        if (state != State::kObjectColon) return token_error(c);
        state = State::kObjectValue;
        pos++;
        break;
      case ',':
        if (state == State::kArrayComma) {
          state = State::kArrayValue;
        } else if (state == State::kObjectComma) {
          state = State::kObjectKey;
        } else {
          return token_error(c);
        }
        pos++;
        break;
      default: {
        if (c == '"' && (state == State::kObjectStart || state == State::kObjectKey)) {
          std::string key;
          if (base::Error e = ScanString(d, pos, key, kEof); !e.ok()) return e;
          state = State::kObjectColon;
          break;
        }
        if (!value_allowed()) return token_error(c);
        Node n;
        if (base::Error e = ScanScalar(d, pos, n, kEof); !e.ok()) return e;
        if (n.kind == Node::Kind::kNull) return base::Error::New(std::string(kCodeNull), "null");
        value_end();
        break;
      }
    }
  }
  return {};
}

base::Result<Node> ParseValue(std::string_view data, size_t& pos, std::string_view eof_text) {
  return Parse(data, pos, eof_text, 0);
}

base::Result<Node> ParseDocument(std::string_view data) {
  size_t pos = 0;
  auto n = Parse(data, pos, "unexpected end of JSON input", 0);
  if (!n.ok()) return n;
  if (SkipSpace(data, pos)) return Syntax(data[pos], " after top-level value");
  return n;
}

}  // namespace config::strictjson
