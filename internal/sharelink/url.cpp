#include "internal/sharelink/url.h"

#include <algorithm>

namespace sharelink::url {
namespace {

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

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

base::Error EscapeError() { return base::Error::New("invalid URL escape"); }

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
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return base::Error::New("invalid port after host");
    // An IPv6 zone ("%25eth0") may hold bytes a host may not, so it is
    // unescaped by its own rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!a.ok()) return a.error();
      auto b = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!b.ok()) return b.error();
      auto c = Unescape(host.substr(close), Encoding::kHost);
      if (!c.ok()) return c.error();
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return base::Error::New("invalid port after host");
  }
  return Unescape(host, Encoding::kHost);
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
  if (!ValidUserinfo(info)) return base::Error::New("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Encoding::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Encoding::kUserPassword);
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
      if (i == 0) return base::Error::New("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Not a scheme character: the whole text is a path.
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  const bool host_like = mode == Encoding::kHost || mode == Encoding::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError();
      auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Within a host only non-ASCII bytes may be escaped (and %25, the zone
      // marker); a zone may escape what a host could hold. Go also refuses
      // escaped non-ASCII bytes in a zone although its writer escapes them so;
      // they are accepted here, or a link written here could not be read.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return EscapeError();
      if (mode == Encoding::kZone && s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
          ShouldEscape(v, Encoding::kHost)) {
        return EscapeError();
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (c == '+') {
      out.push_back(mode == Encoding::kQueryComponent ? ' ' : '+');
    } else {
      if (host_like && c < 0x80 && ShouldEscape(c, mode)) {
        return base::Error::New("invalid character in host name");
      }
      out.push_back(static_cast<char>(c));
    }
    i++;
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

std::string Get(const Values& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) continue;
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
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

base::Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  URL u;
  // As in Go, control bytes are refused before the fragment only.
  if (HasCTL(rest)) return base::Error::New("net/url: invalid control character in URL");
  if (rest == "*") {
    u.path = "*";
  } else {
    auto split = GetScheme(rest);
    if (!split.ok()) return split.error();
    u.scheme = Lower(split->scheme);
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
        u.opaque = std::string(rest);
        rest = {};
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        // A colon in the first segment would read as a scheme.
        return base::Error::New("first path segment in URL cannot contain colon");
      }
    }
    if (u.opaque.empty() && rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      auto a = ParseAuthority(authority);
      if (!a.ok()) return a.error();
      u.user = std::move(a->user);
      u.host = std::move(a->host);
    }
    if (u.opaque.empty()) {
      auto path = Unescape(rest, Encoding::kPath);
      if (!path.ok()) return path.error();
      u.path = std::move(*path);
    }
  }
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Encoding::kFragment);
    if (!fragment.ok()) return fragment.error();
    u.fragment = std::move(*fragment);
  }
  return u;
}

}  // namespace sharelink::url
