/*
 * Turns the HTTP response headers of a subscription download into a ResponseMeta record.
 * ParseMetadata drives the work: it looks up each header without regard to case, then hands titles
 * to DecodeHeaderValue, file names to DecodeDispositionFileName and quota figures to ParseUsage.
 * Those rest on the small decoders in the unnamed namespace, which take string views and report
 * malformed input as an empty optional or an unconsumed rest instead of throwing. Bad usage or
 * interval fields become diagnostics and leave the remaining metadata intact. There is no shared
 * state, but many intermediate results are views, so the header list must outlive the parsing.
 */
#include "internal/fetch/metadata.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"

namespace fetch {
namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and compares other bytes exactly, so the result does not depend on the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  // The size test must come first, because a longer suffix would make the subtraction wrap around.
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    base::utf8::Rune r = base::utf8::Decode(s);
    // A decode that consumes nothing has to end the loop, since removing zero bytes would repeat
    // forever.
    if (!base::IsSpace(r.rune) || r.size == 0) break;
    s.remove_prefix(r.size);
  }
  return s;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard padded base64; '\r' and '\n' are skipped as Go's decoder does.
std::optional<std::string> DecodeStdBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Padding is mandatory, so "YQ" is refused while "YQ==" is accepted. Empty input passes and
  // yields an empty string, not a failure.
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only in the final group. An '=' anywhere else reaches value(), gets -1 and
    // fails the whole input.
    if (last && clean[i + 3] == '=') pad = (clean[i + 2] == '=') ? 2 : 1;
    std::array<int, 4> v{};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(clean[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make one 24-bit number, and padded positions stay 0. For "YQ==", 24 << 18
    // | 16 << 12 is 6356992, whose top byte is 97, the letter 'a'.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits left over before the padding are ignored, not refused: providers'
    // encoders are not all careful, and the standard decoder is lenient too.
    out.push_back(static_cast<char>(n >> 16));
    if (pad == 2) continue;
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad == 1) continue;
    out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// RFC 2047 "Q" encoding as Go's mime package reads it.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // An escape needs two digits after the '=', so a text ending in "=4" is refused instead of
      // being read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c <= '~' && c >= ' ') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// Go's mime.WordDecoder.DecodeHeader without a charset reader: malformed words
// stay as they are; an unknown character set fails the whole value.
std::optional<std::string> DecodeRFC2047(std::string_view header) {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string buf(header.substr(0, first));
  header.remove_prefix(first);
  // True only while the last thing handled was a decoded word, which is what lets the white space
  // before the next one be dropped.
  bool between_words = false;
  for (;;) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    // After the charset there must be room for at least the encoding letter, a '?' and the closing
    // "?=". This also keeps the two index reads below in bounds. Each break in this loop leaves
    // the undecoded remainder to be appended as it stands.
    if (header.size() < cur + 4) break;
    char encoding = header[cur];
    ++cur;
    if (header[cur] != '?') break;
    ++cur;
    size_t j = header.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = header.substr(cur, j - cur);
    size_t end = j + 2;
    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') {
      content = DecodeStdBase64(text);
    } else if (encoding == 'Q' || encoding == 'q') {
      content = DecodeQ(text);
    }
    if (!content) {
      between_words = false;
      // Only the text up to and including "=?" is copied, so the scan resumes inside the malformed
      // word and can still decode a well-formed word after it.
      buf.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is dropped.
    if (start > 0 && (!between_words || HasNonWhitespace(header.substr(0, start)))) {
      buf.append(header.substr(0, start));
    }
    if (EqualFold(charset, "utf-8")) {
      buf.append(*content);
    } else if (EqualFold(charset, "iso-8859-1")) {
      // Latin-1 byte values equal their code points, so each byte is re-encoded directly. The loop
      // variable must be unsigned, or 0xE9 could turn into a negative number.
      for (unsigned char c : *content) base::utf8::Append(buf, c);
    } else if (EqualFold(charset, "us-ascii")) {
      for (unsigned char c : *content) {
        base::utf8::Append(buf, c >= 0x80 ? base::utf8::kRuneError : c);
      }
    } else {
      return std::nullopt;
    }
    header.remove_prefix(end);
    between_words = true;
  }
  buf.append(header);
  return buf;
}

// strchr also matches the terminating NUL of its list, so '\0' has to be excluded separately.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Splits off the leading run of token characters.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

struct Consumed {
  std::string value;
  std::string_view rest;
  bool ok = false;
};

// Reads either a bare token or a quoted string. On failure the rest is the untouched input, and
// ConsumeMediaParam relies on that to tell a failure from an empty quoted value.
Consumed ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v, false};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest, !tok.empty()};
  }
  std::string buffer;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {buffer, v.substr(i + 1), true};
    // Browsers send unescaped backslashes in Windows paths; only an escaped
    // special character is unescaped.
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      buffer.push_back(v[i + 1]);
      ++i;
      continue;
    }
    if (r == '\r' || r == '\n') return {"", v, false};
    buffer.push_back(r);
  }
  return {"", v, false};
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// Parses one "; name=value" group, allowing white space around each piece. The name is lowercased
// so that later map lookups ignore case; the value keeps its case.
std::optional<Param> ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimLeftSpace(after);
  if (rest.empty() || rest[0] != '=') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  Consumed c = ConsumeValue(rest);
  // An empty quoted string is a value; nothing consumed is not.
  if (c.value.empty() && c.rest.size() == rest.size()) return std::nullopt;
  return Param{base::ToLowerASCII(name), std::move(c.value), c.rest};
}

// Expects charset'language'text. The language is skipped, and only the text after the second quote
// is percent-decoded, so utf-8'en'a%20b gives "a b".
std::optional<std::string> Decode2231(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLowerASCII(v.substr(0, a));
  if (charset.empty() || (charset != "us-ascii" && charset != "utf-8")) return std::nullopt;
  auto dec = base::url::PathUnescape(v.substr(b + 1));
  if (!dec.ok()) return std::nullopt;
  return std::move(dec).value();
}

// Accepts a lone token as well as type/subtype, which lets a disposition such as "attachment" go
// through the same parser as "text/plain".
bool CheckMediaType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  return !sub.empty() && rest2.empty();
}

// Go's path.Base.
std::string PathBase(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  if (p.empty()) return "/";
  return p;
}

}  // namespace

// The first matching header wins. The returned view points into the header list and is valid only
// as long as that list is unchanged.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string UsageJSON(const Usage& u) {
  std::string out = "{";
  auto add = [&](const char* key, const std::optional<int64_t>& v) {
    if (!v) return;
    // A length above 1 means a field already follows the brace. With only upload 1 and total 5
    // set, the result is {"upload":1,"total":5}.
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", key, *v);
  };
  add("upload", u.upload);
  add("download", u.download);
  add("total", u.total);
  add("expire", u.expire);
  return out + "}";
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  std::string_view base_part = v.substr(0, v.find(';'));
  MediaType mt;
  mt.type = std::string(base::TrimSpace(base::ToLowerASCII(base_part)));
  if (!CheckMediaType(mt.type)) return std::nullopt;
  // Parameters whose names hold '*' are RFC 2231 parts, stitched below.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  // What remains is either empty or starts with the ';' that ConsumeMediaParam requires.
  v.remove_prefix(base_part.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    std::optional<Param> p = ConsumeMediaParam(v);
    if (!p) {
      if (base::TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      return std::nullopt;
    }
    std::map<std::string, std::string>* pmap = &mt.params;
    if (size_t star = p->name.find('*'); star != std::string::npos) {
      // Grouped by the part before the first '*' but stored under the full name: "filename*0*"
      // goes into the "filename" group with its suffix intact, and the suffix later tells how to
      // decode it.
      pmap = &continuation[p->name.substr(0, star)];
    }
    if (auto it = pmap->find(p->name); it != pmap->end() && it->second != p->value) {
      return std::nullopt;  // duplicate names must agree
    }
    (*pmap)[p->name] = p->value;
    v = p->rest;
  }
  for (const auto& [key, parts] : continuation) {
    // A single "name*" parameter takes precedence over numbered pieces and, if it decodes,
    // replaces a plain "name". If it does not decode, the plain value stays.
    if (auto it = parts.find(key + "*"); it != parts.end()) {
      if (auto dec = Decode2231(it->second)) mt.params[key] = *dec;
      continue;
    }
    std::string buf;
    bool valid = false;
    // Pieces are joined in numeric order whatever their order in the header, stopping at the first
    // gap: pieces 0, 1 and 3 yield only 0 and 1.
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = parts.find(simple); it != parts.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later starred pieces are just
      // percent-encoded.
      if (n == 0) {
        if (auto dec = Decode2231(it->second)) buf += *dec;
      } else {
        if (auto dec = base::url::PathUnescape(it->second); dec.ok()) buf += *dec;
      }
    }
    if (valid) mt.params[key] = buf;
  }
  return mt;
}

// Reads "key=number" fields separated by ';'. Fields without '=' or with an empty value are
// skipped silently, and a repeated key keeps its last valid number. The result is empty if no
// known key was set, though diagnostics already added remain.
std::optional<Usage> ParseUsage(std::string_view value, std::vector<Diagnostic>& diagnostics) {
  if (base::TrimSpace(value).empty()) return std::nullopt;
  Usage usage;
  bool any = false;
  size_t pos = 0;
  for (;;) {
    size_t semi = value.find(';', pos);
    std::string_view part = base::TrimSpace(
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string key = base::ToLowerASCII(base::TrimSpace(part.substr(0, eq)));
      std::string_view raw = base::TrimSpace(part.substr(eq + 1));
      if (!raw.empty()) {
        base::Result<int64_t> n = base::ParseInt(raw, 10, 64);
        // The number is checked before the key is looked up, so an unknown key with a bad number
        // is reported while one with a good number is ignored.
        if (!n.ok() || *n < 0) {
          diagnostics.push_back({.index = 0,
                                 .source = base::utf8::ToValid(key),
                                 .code = std::string(kCodeUserinfoInvalid),
                                 .message = "invalid subscription-userinfo field"});
        } else {
          std::optional<int64_t>* slot = key == "upload"     ? &usage.upload
                                         : key == "download" ? &usage.download
                                         : key == "total"    ? &usage.total
                                         : key == "expire"   ? &usage.expire
                                                             : nullptr;
          if (slot != nullptr) {
            *slot = *n;
            any = true;
          }
        }
      }
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (!any) return std::nullopt;
  return usage;
}

// Tries the "base64:" form first, then encoded words, then the raw text. Base64 that fails, is
// blank or is not valid UTF-8 falls through to the next step instead of giving an empty title.
std::string DecodeHeaderValue(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return "";
  constexpr std::string_view kPrefix = "base64:";
  if (v.size() >= kPrefix.size() && EqualFold(v.substr(0, kPrefix.size()), kPrefix)) {
    if (auto dec = DecodeStdBase64(base::TrimSpace(v.substr(kPrefix.size())))) {
      std::string_view t = base::TrimSpace(*dec);
      if (!t.empty() && base::utf8::Valid(t)) return std::string(t);
    }
  }
  if (auto dec = DecodeRFC2047(v)) return base::utf8::ToValid(*dec);
  return base::utf8::ToValid(v);
}

std::string DecodeDispositionFileName(std::string_view value) {
  if (base::TrimSpace(value).empty()) return "";
  std::optional<MediaType> mt = ParseMediaType(value);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  std::string name(base::TrimSpace(it->second));
  if (name.empty()) return "";
  // Unescaping has to precede the path split, so that separators written as %2F or %5C are seen by
  // it. If it fails, the name is kept as received.
  if (name.find('%') != std::string::npos) {
    if (auto dec = base::url::PathUnescape(name); dec.ok()) {
      std::string_view t = base::TrimSpace(*dec);
      if (!t.empty()) name = std::string(t);
    }
  }
  for (char& c : name) {
    // Backslashes become slashes so that PathBase also cuts Windows paths: "C:\dev\a.yaml" is
    // reduced to "a.yaml".
    if (c == '\\') c = '/';
  }
  std::string elem = PathBase(name);
  if (elem == "." || elem == "/" || elem == "..") return "";
  for (std::string_view ext : {".yaml", ".yml", ".txt", ".json"}) {
    if (HasSuffixFold(elem, ext)) {
      elem.resize(elem.size() - ext.size());
      // At most one extension is removed, so "a.yaml.txt" becomes "a.yaml".
      break;
    }
  }
  return base::utf8::ToValid(base::TrimSpace(elem));
}

ResponseMeta ParseMetadata(int status, const Headers& headers) {
  ResponseMeta m;
  m.status_code = status;
  auto get = [&](std::string_view name) -> std::string_view {
    // An absent header and an empty one look the same from here on.
    return HeaderValue(headers, name).value_or(std::string_view());
  };
  m.etag = base::utf8::ToValid(get("ETag"));
  m.last_modified = base::utf8::ToValid(get("Last-Modified"));
  m.content_disposition = base::utf8::ToValid(get("Content-Disposition"));
  m.profile_web_page_url = base::utf8::ToValid(get("Profile-Web-Page-URL"));
  if (!m.content_disposition.empty())
    m.file_name = DecodeDispositionFileName(get("Content-Disposition"));
  m.profile_title = DecodeHeaderValue(get("Profile-Title"));
  std::string_view interval = base::TrimSpace(get("Profile-Update-Interval"));
  if (!interval.empty()) {
    base::Result<int64_t> hours = base::ParseInt(interval, 10, 64);
    // An interval whose seconds do not fit is as unusable as a malformed one.
    if (hours.ok() && *hours >= 1 && *hours <= std::numeric_limits<int64_t>::max() / 3600) {
      m.update_interval = *hours * 3600;
    } else {
      m.diagnostics.push_back({.index = 0,
                               .source = "",
                               .code = std::string(kCodeUpdateIntervalInvalid),
                               .message = "invalid profile-update-interval header"});
    }
  }
  m.usage = ParseUsage(get("Subscription-Userinfo"), m.diagnostics);
  return m;
}

}  // namespace fetch
