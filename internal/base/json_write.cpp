#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/utf8.h"

namespace base::json {
namespace detail {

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
  if (depth > 0) dst.append(2 * static_cast<size_t>(depth), ' ');
}

bool AppendIndent(std::string& dst, std::string_view src, int depth) {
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

// Go's form: the shortest digits that read back as f, plainly written for
// 1e-6 <= |f| < 1e21 and with an exponent ("1e-7", "1e+21") outside. A whole
// number is written with all of its digits (1.23456789e20 as
// 123456788999999995904), as std::to_chars' fixed form does. fmt's shortest
// conversion gives the digits: std::to_chars would too, but it links 130 KB
// of tables for printf-style precision that the program never asks for.
std::string FormatFloat(double f) {
  std::string s;
  if (std::signbit(f)) s += '-';
  double a = std::fabs(f);
  if (a == 0) return s + '0';
  bool exp = a < 1e-6 || a >= 1e21;
  if (!exp && a == std::trunc(a)) {
    // Below 1e21 < 2^70 the value is its 53-bit significand shifted.
    auto bits = std::bit_cast<uint64_t>(a);
    int shift = static_cast<int>(bits >> 52) - 1075;
    unsigned __int128 n = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    n = shift >= 0 ? n << shift : n >> -shift;
    char buf[24];
    char* p = buf + sizeof(buf);
    do {
      *--p = static_cast<char>('0' + static_cast<int>(n % 10));
      n /= 10;
    } while (n != 0);
    return s.append(p, buf + sizeof(buf));
  }
  auto dec = fmt::detail::dragonbox::to_decimal(a);
  uint64_t significand = dec.significand;
  int exponent = dec.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    exponent++;
  }
  std::string digits = std::to_string(significand);
  int n = static_cast<int>(digits.size());
  // The value is 0.<digits> times ten to the power of point.
  int point = n + exponent;
  if (exp) {
    s += digits[0];
    if (n > 1) s.append(".").append(digits, 1);
    int e = point - 1;
    return s.append(e < 0 ? "e-" : "e+").append(std::to_string(std::abs(e)));
  }
  if (point <= 0) return s.append("0.").append(-point, '0').append(digits);
  return s.append(digits, 0, point).append(".").append(digits, point);
}

}  // namespace detail

using namespace detail;

namespace {

void WriteCompact(std::string& out, const Value& v, bool escape_html, PieceSink* sink = nullptr) {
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
      if (!AppendReformatted(out, v.raw_text(), escape_html, false, 0, sink, v.raw_checked()) &&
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
        WriteCompact(out, e, escape_html, sink);
        if (sink != nullptr) sink->Flush(out);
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
        WriteCompact(out, m.value, escape_html, sink);
        if (sink != nullptr) sink->Flush(out);
      }
      out += '}';
      return;
    }
  }
}

// What Go's MarshalIndent writes (Marshal, then Indent) in one pass: the
// compact form of every value with the white space Indent would add, raw
// values compacted and then indented at their depth.
void WriteIndented(std::string& out, const Value& v, bool escape_html, int depth,
                   PieceSink* sink = nullptr) {
  switch (v.kind()) {
    case Value::Kind::kRaw: {
      if (AppendReformatted(out, v.raw_text(), escape_html, true, depth, sink, v.raw_checked()))
        return;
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
        WriteIndented(out, object ? v.object()[i].value : v.array()[i], escape_html, depth + 1,
                      sink);
        if (sink != nullptr) sink->Flush(out);
      }
      AppendNewline(out, depth);
      out += object ? '}' : ']';
      return;
    }
    default:
      WriteCompact(out, v, escape_html);
  }
}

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

}  // namespace

namespace detail {

bool AppendReformatted(std::string& dst, std::string_view src, bool escape, bool indent, int depth,
                       PieceSink* sink, bool checked) {
  if (!checked) {
    Skimmer sk(src);
    if (!sk.Value(0)) return false;
    sk.Space();
    if (!sk.at_end()) return false;
  }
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
        if (sink != nullptr) sink->Flush(dst);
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

}  // namespace detail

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

Error WriteTo(const Value& v, const WriteOptions& opts,
              const std::function<Error(std::string_view)>& emit, size_t piece_bytes) {
  PieceSink sink{.emit = emit, .piece_bytes = piece_bytes};
  std::string out;
  // A little headroom: a piece is handed over only after it passed the size.
  out.reserve(piece_bytes + piece_bytes / 4);
  if (opts.indent) {
    WriteIndented(out, v, opts.escape_html, 0, &sink);
  } else {
    WriteCompact(out, v, opts.escape_html, &sink);
  }
  sink.Hand(out);
  return sink.err;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    // Most text is printable ASCII that needs no escape: its run is passed
    // over in a tight loop and copied in one piece with what follows.
    while (i < s.size()) {
      unsigned char c = s[i];
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ||
          (escape_html && (c == '<' || c == '>' || c == '&')))
        break;
      i++;
    }
    if (i == s.size()) break;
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

}  // namespace base::json
