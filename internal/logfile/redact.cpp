#include "internal/logfile/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/logfile/fold.h"
#include "internal/logfile/logfile.h"
#include "internal/logfile/rawbytes.h"

namespace logfile {
namespace {

using base::json::Value;

// Member names whose value is hidden whole, compared after NormalizeName.
constexpr std::array<std::string_view, 29> kSensitiveNames = {
    "access_token",
    "api_key",
    "auth",
    "auth_key",
    "auth_str",
    "authorization",
    "client_secret",
    "custom_headers",
    "headers",
    "hwid",
    "password",
    "pre_shared_key",
    "private_key",
    "private_key_passphrase",
    "private_key_path",
    "proxy_authorization",
    "psk",
    "public_key",
    "secret",
    "short_id",
    "token",
    "url",
    "user_agent",
    "username",
    "uuid",
    "proxy_apps",
    "bypass_apps",
    "include_package",
    "exclude_package",
};

// Key material under a "tls" or "ech" member.
constexpr std::array<std::string_view, 4> kTLSKeyNames = {"key", "key_path", "client_key",
                                                          "client_key_path"};

// The member name as the sensitive names are compared: lower-cased, with
// every "-" turned into "_".
std::string NormalizeName(std::string_view name) {
  std::string out = FoldLower(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pattern pieces of the private key markers; letter case is ignored.
constexpr std::string_view kBeginMarker = "-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----";
constexpr std::string_view kEndMarker = "-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----";

// The secret-looking key names of the key/value rules; a key only needs to
// end in one of them.
constexpr std::string_view kSecretKeyNames =
    "x-hwid|hwid|uuid|token|password|secret|auth(?:[_-]?(?:str|key))?|"
    "p(?:re)?[_-]?shared[_-]?key|psk|private[_-]?key|public[_-]?key|short[_-]?id|"
    "custom[_-]?headers";

struct Patterns {
  RE2 begin{"(?i)" + std::string(kBeginMarker)};
  RE2 end{"(?i)" + std::string(kEndMarker)};
  RE2 block{"(?is)" + std::string(kBeginMarker) + ".*?(?:" + std::string(kEndMarker) + "|\\z)"};
  RE2 url_userinfo{R"((https?://)[^/@\s]+@)"};
  RE2 query_secret{R"((?i)([?&](?:token|key|secret|password|auth|uuid|hwid)=)[^&\s]+)"};
  RE2 auth_header{
      R"((?i)((?:authorization|proxy-authorization)\s*:\s*(?:bearer|basic)\s+)[^\r\n\s,;，；。]+)"};
  RE2 secret_key{R"((?i)((?:["']?(?:)" + std::string(kSecretKeyNames) +
                 R"()["']?\s*[:=]\s*["']?))[^"'\r\n\s,;}，；。]+)"};
  // A secret-looking key whose value opens with a double quote, the key's own
  // quotes and the value's quote escaped any number of times (JSON quoted in
  // an error text, or in a JSON log line); group 1: the value quote's
  // backslashes.
  RE2 quoted_key{"(?i)(?:" + std::string(kSecretKeyNames) + R"re()\\*["']?\s*[:=]\s*(\\*)")re"};
  RE2 subscription_link{R"((?i)\bhttps?://[^\s\p{Cc}<>"'，；。]+)"};
  RE2 node_link{R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s\p{Cc}<>"'，；。]+)"};
};

const Patterns& P() {
  static const Patterns* const p = new Patterns();
  return *p;
}

// One pass of the private key rules.
std::string RedactPEMOnce(std::string_view text) {
  const Patterns& p = P();
  std::string out(text);
  re2::StringPiece end_match;
  if (p.end.Match(out, 0, out.size(), RE2::UNANCHORED, &end_match, 1)) {
    // Only a begin marker that lies wholly before the end marker counts.
    size_t end_start = static_cast<size_t>(end_match.data() - out.data());
    re2::StringPiece before(out.data(), end_start);
    if (!RE2::PartialMatch(before, p.begin)) {
      size_t end_stop = end_start + end_match.size();
      out = std::string(kPrivateKeyPlaceholder) + out.substr(end_stop);
    }
  }
  RE2::GlobalReplace(&out, p.block, std::string(kPrivateKeyPlaceholder));
  return out;
}

std::string Replace(std::string text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return text;
}

// Where a key of kSecretKeyNames opens its value with a double quote, the
// whole value up to its closing quote becomes "***", spaces and escaped quotes
// included. A value quoted inside an already quoted text closes with as many
// backslashes before its quote as it opened with (1 for one level of
// escaping, 3 for two, ...); a quote with more belongs to the value. A value
// that does not close on its line is hidden to the line's end.
std::string HideQuotedValues(const std::string& text) {
  const RE2& re = P().quoted_key;
  std::string out;
  size_t pos = 0;
  re2::StringPiece m[2];
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const size_t value = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    const size_t k = m[1].size();
    out.append(text, pos, value - pos);
    pos = value;
    if (((k + 1) & k) != 0) continue;  // not a level of escaping
    // At that level a quote closes when the run of backslashes before it,
    // taken modulo twice the level's size, is the opening run.
    const size_t modulus = 2 * (k + 1);
    size_t stop = value;
    size_t run = 0;
    for (; stop < text.size() && text[stop] != '\n' && text[stop] != '\r'; stop++) {
      if (text[stop] == '"' && run % modulus == k) {
        stop -= k;
        break;
      }
      run = text[stop] == '\\' ? run + 1 : 0;
    }
    if (stop > value) out += kSecretPlaceholder;
    pos = stop;
  }
  out.append(text, pos);
  return out;
}

// RedactJSON on `v` itself: each value is visited once, nothing is copied.
void RedactJSONInPlace(Value& v, std::string_view parent) {
  switch (v.kind()) {
    case Value::Kind::kObject:
      for (auto& m : v.object()) {
        std::string name = NormalizeName(m.key);
        if (name == "wifi" && m.value.is_object()) {
          for (auto& w : m.value.object()) {
            if (w.key == "blacklist" || w.key == "whitelist") w.value = Value(kSecretPlaceholder);
          }
        }
        if (Contains(kSensitiveNames, name)) {
          m.value = Value(kSecretPlaceholder);
        } else if ((parent == "tls" || parent == "ech") && Contains(kTLSKeyNames, name)) {
          m.value = Value(kSecretPlaceholder);
        } else {
          RedactJSONInPlace(m.value, name);
        }
      }
      return;
    case Value::Kind::kArray:
      for (Value& e : v.array()) RedactJSONInPlace(e, parent);
      return;
    case Value::Kind::kString:
      v = Value(RedactPEM(v.as_string()));
      return;
    default:
      return;
  }
}

// The length of `v` written indented by two spaces per level at nesting
// `depth`; the walk stops as soon as the length passes `limit` and then
// returns some length above it. Indentation grows with the square of the
// nesting, so a small deeply nested text must be measured before it is
// written.
size_t IndentedSize(const Value& v, size_t depth, size_t limit) {
  const bool is_object = v.is_object();
  if (!is_object && !v.is_array()) return base::json::Write(v, {.escape_html = true}).size();
  const size_t count = is_object ? v.object().size() : v.array().size();
  if (count == 0) return 2;  // {} or []
  // The brackets, the closing bracket's line, and per element its line and a
  // comma (the last element has none).
  size_t n = 2 + 1 + 2 * depth - 1;
  for (size_t i = 0; i < count; i++) {
    n += 1 + 2 * (depth + 1) + 1;
    const Value* e;
    if (is_object) {
      const base::json::Member& m = v.object()[i];
      n += base::json::Write(Value(m.key), {.escape_html = true}).size() + 2;  // the ": "
      e = &m.value;
    } else {
      e = &v.array()[i];
    }
    if (n > limit) return n;
    n += IndentedSize(*e, depth + 1, limit - n);
    if (n > limit) return n;
  }
  return n;
}

// Whether `text`, were it a JSON document, would surely pass `limit` bytes
// written indented, counted from its brackets and commas outside strings
// alone: every element takes a line indented two spaces per level, and every
// non-empty container a line for its closing bracket. Indentation grows with
// the square of the nesting, so a small text can rewrite to a huge one; this
// refuses it before anything is parsed, and keeps the walks below shallow.
bool SurelyRewritesPast(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t bound = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && bound <= limit; i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      size_t next = text.find_first_not_of(" \t\r\n", i + 1);
      if (next != std::string_view::npos && (text[next] == ']' || text[next] == '}')) {
        bound += 2;  // an empty container stays [] or {}
        i = next;
        continue;
      }
      depth++;
      bound += (2 + 2 * depth) + (1 + 2 * (depth - 1));  // opening with the first line; closing
    } else if (c == ']' || c == '}') {
      if (depth > 0) depth--;
    } else if (c == ',') {
      bound += 2 + 2 * depth;  // the comma, and the next element's line
    }
  }
  return bound > limit;
}

// Step 1 of RedactText: the whole text as one JSON object or array, unless
// its rewritten form would pass the tail read's budget.
bool RedactWholeJSON(std::string_view text, std::string* out) {
  constexpr size_t kLimit = static_cast<size_t>(kTailBudgetBytes) - 1;  // and the final newline
  if (SurelyRewritesPast(text, kLimit)) return false;
  if (!base::utf8::Valid(text)) return false;
  auto parsed = base::json::Parse(text, {.refuse_duplicate_names = true});
  if (!parsed.ok()) return false;
  Value& redacted = parsed.value();
  if (!redacted.is_object() && !redacted.is_array()) return false;
  RedactJSONInPlace(redacted, "");
  // Numbers are read as double-precision values; one that does not fit makes
  // the text stay as it is.
  bool numbers_ok = true;
  auto canonical = [&](auto&& self, Value& x) -> void {
    switch (x.kind()) {
      case Value::Kind::kNumber: {
        std::optional<double> d = x.as_double();
        if (!d || !std::isfinite(*d)) {
          numbers_ok = false;
          return;
        }
        x = Value(*d);
        return;
      }
      case Value::Kind::kArray:
        for (Value& e : x.array()) self(self, e);
        return;
      case Value::Kind::kObject: {
        auto& members = x.object();
        std::sort(
            members.begin(), members.end(),
            [](const base::json::Member& a, const base::json::Member& b) { return a.key < b.key; });
        for (auto& m : members) self(self, m.value);
        return;
      }
      default:
        return;
    }
  };
  canonical(canonical, redacted);
  if (!numbers_ok) return false;
  if (IndentedSize(redacted, 0, kLimit) > kLimit) return false;
  *out = base::json::Write(redacted, {.indent = true, .escape_html = true});
  *out += '\n';
  return true;
}

}  // namespace

std::string RedactPEM(std::string_view text) {
  if (text.find("-----") == std::string_view::npos) return std::string(text);
  // The rules are applied until nothing changes: an end marker left over after
  // a complete block (a second block whose beginning is missing) is handled
  // like one at the start, so redacting twice gives the same text. Each change
  // shortens the text, so this ends.
  MaskedText cur = MaskRawBytes(text);
  for (;;) {
    std::string next = RedactPEMOnce(cur.text);
    if (next == cur.text) break;
    cur.text = std::move(next);
  }
  return cur.masked ? UnmaskRawBytes(cur.text) : std::move(cur.text);
}

base::json::Value RedactJSON(const base::json::Value& value, std::string_view parent) {
  Value out = value;
  RedactJSONInPlace(out, parent);
  return out;
}

std::string RedactText(std::string_view text) {
  const Patterns& p = P();
  std::string json;
  MaskedText masked =
      RedactWholeJSON(text, &json) ? MaskedText{std::move(json), false} : MaskRawBytes(text);
  std::string out = RedactPEM(masked.text);
  out = Replace(std::move(out), p.url_userinfo, "\\1***@");
  out = Replace(std::move(out), p.query_secret, "\\1***");
  out = Replace(std::move(out), p.auth_header, "\\1***");
  out = HideQuotedValues(out);
  out = Replace(std::move(out), p.secret_key, "\\1***");
  out = Replace(std::move(out), p.subscription_link, kSubscriptionLinkPlaceholder);
  out = Replace(std::move(out), p.node_link, kNodeLinkPlaceholder);
  return masked.masked ? UnmaskRawBytes(out) : out;
}

std::string RedactMessage(std::string_view text) {
  std::string redacted = RedactText(text);
  std::string line;
  line.reserve(redacted.size());
  size_t runes = 0;
  bool pending_space = false;
  for (size_t i = 0; i < redacted.size();) {
    base::utf8::Rune r = base::utf8::Decode(redacted, i);
    bool valid = !(r.rune == base::utf8::kRuneError && r.size == 1);
    if (valid && base::IsSpace(r.rune)) {
      pending_space = !line.empty();
    } else {
      if (pending_space) {
        line += ' ';
        runes++;
        pending_space = false;
      }
      line.append(redacted, i, r.size);
      runes++;
    }
    i += r.size;
  }
  if (runes <= kMaxMessageRunes) return line;
  // A cut text is rebuilt rune by rune, so a byte that is not UTF-8 comes out
  // as U+FFFD and no character is split.
  std::string cut;
  size_t n = 0;
  for (size_t i = 0; i < line.size() && n < kMaxMessageRunes; n++) {
    base::utf8::Rune r = base::utf8::Decode(line, i);
    base::utf8::Append(cut, r.rune);
    i += r.size;
  }
  cut += "…";
  return cut;
}

}  // namespace logfile
