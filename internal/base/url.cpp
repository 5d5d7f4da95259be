#include "internal/base/url.h"

#include <algorithm>

#include "internal/base/text.h"

namespace base::url {
namespace {

// Go's text of a failure, with the offending part of the input quoted. It
// rides on the failures made here and is dropped before a caller sees them,
// unless the caller asked for Go's texts.
struct GoText {
  std::string text;
};

base::Error Invalid(std::string text) {
  return base::Error::New(std::string(kCodeInvalid), std::move(text));
}

// A failure whose private text is `text` and whose Go text is `go_text`.
base::Error Invalid(std::string text, std::string go_text) {
  return base::Error::WithRecord(GoText{std::move(go_text)}, std::string(kCodeInvalid),
                                 std::move(text));
}

// The failure as the caller may see it: without any part of the input.
base::Error Private(const base::Error& e) { return Invalid(e.ToString()); }

// Unescape, with Go's texts riding on its failures.
base::Result<std::string> UnescapeImpl(std::string_view s, Encoding mode);

// Go's *url.Error text: `parse "<input>": <reason>`.
base::Error GoError(std::string_view input, const base::Error& e) {
  const GoText* g = e.As<GoText>();
  return Invalid("parse " + base::Quote(input) + ": " + (g != nullptr ? g->text : e.ToString()));
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether `c` is one of the bytes of `set` (never NUL).
bool OneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c) || OneOf(c, "-_.~")) return false;
  // A host keeps the sub-delimiters, and what Go lets through for IPv6
  // literals and zones.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\""))
    return false;
  if (OneOf(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return OneOf(c, "/;,?");
      case Encoding::kUserPassword:
        return OneOf(c, "@/?:");
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      case Encoding::kHost:
      case Encoding::kZone:
        return true;
    }
  }
  return !(mode == Encoding::kFragment && OneOf(c, "!()*"));
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Go's validEncoded: whether `s` may stand as the written form of a path.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    // The sub-delimiters, and "[" "]" that browsers leave alone.
    if (OneOf(static_cast<unsigned char>(ch), "!$&'()*+,;=:@[]%")) continue;
    if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
  }
  return true;
}

// `rest` starts at the offending "%"; Go quotes up to three bytes of it.
base::Error EscapeError(std::string_view rest) {
  return Invalid("invalid URL escape", "invalid URL escape " + base::Quote(rest.substr(0, 3)));
}

base::Error PortError(std::string_view colon_port) {
  return Invalid("invalid port after host",
                 "invalid port " + base::Quote(colon_port) + " after host");
}

bool HasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || OneOf(c, "-._:~!$&'()*+,;=%@");
  });
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return PortError(host.substr(close + 1));
    // An IPv6 zone ("%25eth0") may hold bytes a host may not, so it is
    // unescaped by its own rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = UnescapeImpl(host.substr(0, zone), Encoding::kHost);
      if (!a.ok()) return a.error();
      auto b = UnescapeImpl(host.substr(zone, close - zone), Encoding::kZone);
      if (!b.ok()) return b.error();
      auto c = UnescapeImpl(host.substr(close), Encoding::kHost);
      if (!c.ok()) return c.error();
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return PortError(host.substr(colon));
  }
  return UnescapeImpl(host, Encoding::kHost);
}

struct Authority {
  std::optional<Userinfo> user;
  std::string host;
};

base::Result<Authority> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  Authority out{.user = std::nullopt, .host = std::move(*host)};
  if (at == std::string_view::npos) return out;
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Invalid("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = info.find(':');
  auto name = UnescapeImpl(info.substr(0, colon), Encoding::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = UnescapeImpl(info.substr(colon + 1), Encoding::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = std::move(*password);
    user.password_set = true;
  }
  out.user = std::move(user);
  return out;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

base::Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Invalid("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Not a scheme character: the whole text is a path.
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// Splits host:port as Go's splitHostPort does for Hostname and Port.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

namespace {

base::Result<std::string> UnescapeImpl(std::string_view s, Encoding mode) {
  const bool host_like = mode == Encoding::kHost || mode == Encoding::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return EscapeError(s.substr(i));
      auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Within a host only non-ASCII bytes may be escaped (and %25, the zone
      // marker); a zone may escape what a host could hold. Go also refuses
      // escaped non-ASCII bytes in a zone although its writer escapes them so;
      // they are accepted here, or a link written here could not be read.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return EscapeError(s.substr(i));
      if (mode == Encoding::kZone && s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
          ShouldEscape(v, Encoding::kHost)) {
        return EscapeError(s.substr(i));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (c == '+') {
      out.push_back(mode == Encoding::kQueryComponent ? ' ' : '+');
    } else {
      if (host_like && c < 0x80 && ShouldEscape(c, mode)) {
        return Invalid("主机名中有无效字符", "主机名中有无效字符 " + base::Quote(s.substr(i, 1)));
      }
      out.push_back(static_cast<char>(c));
    }
    i++;
  }
  return out;
}

}  // namespace

base::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  auto r = UnescapeImpl(s, mode);
  if (!r.ok()) return Private(r.error());
  return r;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}

std::string Get(const Values& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

namespace {

// Go's parseQuery: every readable pair is kept; `first_error` (when given)
// receives the first pair that could not be read.
Values ParseQueryPairs(std::string_view query, Error* first_error) {
  Values out;
  auto note = [&](Error e) {
    if (first_error != nullptr && first_error->ok()) *first_error = std::move(e);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      note(Error::New(std::string(kCodeInvalid), "invalid semicolon separator in query"));
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      note(key.error());
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      note(value.error());
      continue;
    }
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

}  // namespace

Values ParseQuery(std::string_view query) { return ParseQueryPairs(query, nullptr); }

Result<Values> ParseQueryStrict(std::string_view query) {
  Error first;
  Values v = ParseQueryPairs(query, &first);
  if (!first.ok()) return first;
  return v;
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }
Values URL::Query() const { return ParseQuery(raw_query); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = UnescapeImpl(raw_path, Encoding::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = UnescapeImpl(raw_fragment, Encoding::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (omit_host && host.empty() && !user) {
        // "scheme:/path" stays without an empty authority.
      } else {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, Encoding::kUserPassword);
          if (user->password_set) out += ":" + Escape(user->password, Encoding::kUserPassword);
          out += "@";
        }
        out += Escape(host, Encoding::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds a colon would read as a
    // scheme; "./" keeps it a path.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

namespace {

// Go's setPath: `p` is the path as written; raw_path keeps it only when the
// default escaping of the unescaped path would differ.
base::Error SetPath(URL& u, std::string_view p) {
  auto path = UnescapeImpl(p, Encoding::kPath);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  if (Escape(u.path, Encoding::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

// Go's resolvePath: `ref` (escaped) merged onto `base` (escaped), then "."
// and ".." segments removed (RFC 3986 sections 5.2.3 and 5.2.4).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last segment written, but never the leading "/".
      size_t index = dst.rfind('/');
      dst.resize(index == 0 ? 1 : index);
      first = index == 0;
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  // The leading "/" written first must not double one that came with the path.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

base::Result<URL> ParseReference(std::string_view rest) {
  URL u;
  // As in Go, control bytes are refused before the fragment only.
  if (HasCTL(rest)) return Invalid("net/url: invalid control character in URL");
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(rest);
  if (!split.ok()) return split.error();
  u.scheme = ToLowerASCII(split->scheme);
  rest = split->rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // A colon in the first segment would read as a scheme.
      return Invalid("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    auto a = ParseAuthority(authority);
    if (!a.ok()) return a.error();
    u.user = std::move(a->user);
    u.host = std::move(a->host);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  if (base::Error e = SetPath(u, rest); !e.ok()) return e;
  return u;
}

}  // namespace

base::Result<URL> Parse(std::string_view raw, ErrorText text) {
  size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  auto u = ParseReference(rest);
  if (!u.ok()) return text == ErrorText::kGo ? GoError(rest, u.error()) : Private(u.error());
  if (hash != std::string_view::npos) {
    auto fragment = UnescapeImpl(raw.substr(hash + 1), Encoding::kFragment);
    if (!fragment.ok())
      return text == ErrorText::kGo ? GoError(raw, fragment.error()) : Private(fragment.error());
    u->fragment = std::move(*fragment);
    std::string_view written = raw.substr(hash + 1);
    if (Escape(u->fragment, Encoding::kFragment) != written) u->raw_fragment = std::string(written);
  }
  return u;
}

URL ResolveReference(const URL& from, const URL& ref) {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = from.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute URL or a network-path reference keeps its own authority.
    (void)SetPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = from.raw_query;
    if (ref.fragment.empty()) {
      u.fragment = from.fragment;
      u.raw_fragment = from.raw_fragment;
    }
  }
  if (ref.path.empty() && !from.opaque.empty()) {
    u.opaque = from.opaque;
    u.user.reset();
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  u.host = from.host;
  u.user = from.user;
  (void)SetPath(u, ResolvePath(from.EscapedPath(), ref.EscapedPath()));
  return u;
}

base::Result<URL> ResolveReference(const URL& from, std::string_view ref) {
  auto r = Parse(ref);
  if (!r.ok()) return r.error();
  return ResolveReference(from, *r);
}

std::string EffectivePort(const URL& u) {
  if (std::string port = u.Port(); !port.empty()) return port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  if (u.scheme == "socks5" || u.scheme == "socks5h") return "1080";
  return "";
}

std::string HostPort(const URL& u) {
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + EffectivePort(u);
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && ToLowerASCII(a.Hostname()) == ToLowerASCII(b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

std::string RequestTarget(const URL& u) {
  std::string out = u.opaque;
  if (out.empty()) {
    out = u.EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = u.scheme + ":" + out;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += "?";
    for (char ch : u.raw_query) {
      auto c = static_cast<unsigned char>(ch);
      if (IsAlnum(c) || OneOf(c, "-._~!$&'()*+,;=:@/?%")) {
        out.push_back(ch);
      } else {
        AppendPercent(out, c);
      }
    }
  }
  return out;
}

std::string AbsoluteRequestTarget(const URL& u) {
  return u.scheme + "://" + u.host + RequestTarget(u);
}

}  // namespace base::url
