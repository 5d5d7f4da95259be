/*
 * Splits URL text into parts, resolves references against a parsed URL and writes the parts back
 * as the strings a request needs. ParseUrl cuts off the fragment, scheme and query before it looks
 * at the authority, and the path is what remains. User, password and a host name are stored
 * percent-decoded, while path and query keep their escapes and are only completed on output. A
 * port stays as the text given, empty if there was none, and defaults come in through
 * EffectivePort.
 */
#include "internal/fetch/url.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "internal/fetch/errors.h"

namespace fetch {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

base::Error Invalid(std::string text) { return base::Error::New(std::string(kCodeInvalidURL), std::move(text)); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again.
base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "%4" the index i + 2 equals the size, and the text is
    // refused.
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
      return Invalid("invalid URL escape");
    }
    out.push_back(static_cast<char>(Hex(s[i + 1]) << 4 | Hex(s[i + 2])));
    i += 2;
  }
  return out;
}

// Applied before decoding, which is why "%" is allowed. A raw byte outside ASCII is refused, but
// its escaped form passes.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// True for empty text, so "host:" is accepted and counts as having no port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes into u as it goes, so after an error u is half filled and must be discarded, as ParseUrl
// does.
base::Error ParseAuthority(std::string_view auth, Url& u) {
  // The last "@" ends the user part, so an earlier one belongs to the user or password.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    u.has_user = true;
    // The first colon separates the password, so "u:p:w" gives the password "p:w". has_password
    // tells an empty password from none at all.
    size_t colon = info.find(':');
    auto user = Unescape(info.substr(0, colon));
    if (!user.ok()) return user.error();
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1));
      if (!pass.ok()) return pass.error();
      u.has_password = true;
      u.password = *pass;
    }
  }
  std::string_view port_part;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    // Stored without brackets; BracketHost puts them back wherever a port may follow.
    u.host = std::string(auth.substr(1, close - 1));
    in6_addr a6;
    if (inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return Invalid("invalid IPv6 host");
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Invalid("invalid port after host");
      port_part = rest.substr(1);
      u.port = std::string(port_part);
    }
  } else {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      port_part = auth.substr(colon + 1);
      u.port = std::string(port_part);
      auth = auth.substr(0, colon);
    }
    for (char c : auth) {
      if (!IsHostChar(c)) return Invalid("invalid character in host name");
    }
    auto host = Unescape(auth);
    if (!host.ok()) return host.error();
    u.host = *host;
  }
  if (!AllDigits(u.port)) return Invalid("invalid port after host");
  return {};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = !in.empty() && in[0] == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  // The bound includes the end of the text so that a closing slash yields one last empty segment:
  // "/a/" gives "a" and "", which join to "/a/" again.
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string_view seg = in.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the root.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += "/";
    s += out[i];
  }
  // A final "." or ".." names a directory and must keep its slash: "/a/b/.." becomes "/a/", not
  // "/a".
  if (trailing && (s.empty() || s.back() != '/')) s += "/";
  return s;
}

// Escapes what may not stand in a request line. "%" is kept as it is, so "%20" is not turned into
// "%2520", while a raw space becomes "%20". Characters in extra are let through as well.
void AppendEscaped(std::string& out, std::string_view s, const char* extra) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("-._~!$&'()*+,;=:@/%", c) != nullptr || (c != 0 && std::strchr(extra, c) != nullptr);
    if (ok) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

bool IsIPLiteral(std::string_view s) {
  std::string z(s);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, z.c_str(), &a4) == 1 || inet_pton(AF_INET6, z.c_str(), &a6) == 1;
}

// Accepts absolute URLs and relative references; a reference leaves scheme empty. Control
// characters are refused up front, so a line break cannot travel from here into a request line or
// header.
base::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Invalid("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // Goes first because everything after "#" is fragment, even a "?" or ":".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or "."; text
  // that does not fit is a relative reference.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Invalid("missing protocol scheme");
      u.scheme = LowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Kept apart from the text so that "/a?" and "/a" stay different when written out.
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash after it, as in "mailto:x", the rest has no host or path and is
  // kept whole.
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    u.has_authority = true;
    if (base::Error e = ParseAuthority(auth, u); !e.ok()) return e;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (u.scheme.empty()) {
    // A first segment with ":" would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return Invalid("first path segment in URL cannot contain colon");
  }
  u.path = std::string(rest);
  return u;
}

// Returns the absolute form of ref as seen from a parsed URL. The fragment comes from ref alone,
// and an error is one from parsing ref.
base::Result<Url> ResolveReference(const Url& from, std::string_view ref) {
  base::Result<Url> parsed = ParseUrl(ref);
  if (!parsed.ok()) return parsed.error();
  Url r = std::move(parsed.value());
  if (!r.scheme.empty()) {
    if (r.opaque.empty()) r.path = RemoveDotSegments(r.path);
    return r;
  }
  Url t;
  t.scheme = from.scheme;
  t.fragment = r.fragment;
  // A reference such as "//other/x" keeps only the scheme of the base. User and password are taken
  // from the reference, so the base's credentials do not move to another host.
  if (r.has_authority) {
    t.has_authority = true;
    t.has_user = r.has_user;
    t.user = r.user;
    t.has_password = r.has_password;
    t.password = r.password;
    t.host = r.host;
    t.port = r.port;
    t.path = RemoveDotSegments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
    return t;
  }
  t.has_authority = from.has_authority;
  t.has_user = from.has_user;
  t.user = from.user;
  t.has_password = from.has_password;
  t.password = from.password;
  t.host = from.host;
  t.port = from.port;
  // An empty path means the same document: "?y" against "/a/b?x" gives "/a/b?y", and "#f" keeps
  // "?x".
  if (r.path.empty()) {
    t.path = from.path;
    t.has_query = r.has_query || from.has_query;
    t.query = r.has_query ? r.query : from.query;
    return t;
  }
  if (r.path[0] == '/') {
    t.path = RemoveDotSegments(r.path);
  } else {
    std::string merged;
    if (from.has_authority && from.path.empty()) {
      merged = "/" + r.path;
    } else {
      size_t slash = from.path.rfind('/');
      // Replaces what follows the base's last slash: "../d" against "/a/b/c" merges to "/a/b/../d"
      // and then becomes "/a/d".
      merged = (slash == std::string::npos ? "" : from.path.substr(0, slash + 1)) + r.path;
    }
    t.path = RemoveDotSegments(merged);
  }
  t.has_query = r.has_query;
  t.query = r.query;
  return t;
}

// Returns empty text for a scheme without a default here, so callers must allow for that.
std::string EffectivePort(const Url& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  if (u.scheme == "socks5" || u.scheme == "socks5h") return "1080";
  return "";
}

static std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string HostPortOf(const Url& u) { return BracketHost(u.host) + ":" + EffectivePort(u); }

// Leaves out a port that was not written in the URL, whereas HostPortOf fills in the default. User
// and password appear in neither.
std::string HostHeaderOf(const Url& u) {
  return u.port.empty() ? BracketHost(u.host) : BracketHost(u.host) + ":" + u.port;
}

// An empty path is sent as "/", since a request line needs a target. The query may also contain
// "?", which in a path is escaped.
std::string RequestTargetOf(const Url& u) {
  std::string out;
  if (u.path.empty()) {
    out = "/";
  } else {
    AppendEscaped(out, u.path, "");
  }
  if (u.has_query) {
    out += "?";
    AppendEscaped(out, u.query, "?");
  }
  return out;
}

// The result has no user, password or fragment, and an empty path comes out as "/", so it can
// differ from the text that was parsed.
std::string UrlString(const Url& u) {
  std::string out = u.scheme + ":";
  if (!u.opaque.empty()) return out + u.opaque;
  if (u.has_authority) out += "//" + HostHeaderOf(u);
  return out + RequestTargetOf(u);
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && LowerASCII(a.host) == LowerASCII(b.host) && EffectivePort(a) == EffectivePort(b);
}

}  // namespace fetch
