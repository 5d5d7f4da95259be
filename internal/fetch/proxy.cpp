/*
 * Picks the proxy for one target URL from variables read through a Getenv function, so a caller
 * can supply an environment of its own. ProxyFromEnvironment takes the variable that fits the
 * target's scheme, parses it, and only then asks NotProxied whether the target is exempt.
 * NotProxied normalises the host and tries the NO_PROXY entries in turn with EntryMatches, which
 * compares address ranges, single addresses or domain names. A proxy given by the caller goes
 * through ParseProxyURL instead, where no exemptions apply.
 */
#include "internal/fetch/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/text.h"
#include "internal/fetch/errors.h"

namespace fetch {
namespace {

using base::url::URL;

bool KnownProxyScheme(const std::string& s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton reads up to a terminating NUL, which a string_view does not promise, hence the copy.
  std::string z(s);
  IP ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
    // IPv4-mapped addresses compare as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
      return ip;
    }
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

// The caller must keep `bits` within 32 for IPv4 and 128 for IPv6, or the loop compares bytes
// beyond the address. Zero bits match every address of the same family.
bool PrefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.family != ip.family) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For /20 the first two bytes are compared in full; 4 bits remain, and 0xff << 4 cut to a byte
    // is 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    return std::make_pair(std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2)));
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as fe80::1, which must
  // stay whole for ParseIP.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1)));
}

// Whether one NO_PROXY entry (trimmed, lower case) covers the target.
bool EntryMatches(const std::string& p, const std::string& host, const std::string& port,
                  const std::optional<IP>& ip) {
  if (p == "*") return true;
  if (size_t slash = p.find('/'); slash != std::string::npos) {
    std::optional<IP> net = ParseIP(p.substr(0, slash));
    base::Result<int64_t> bits = base::ParseInt(p.substr(slash + 1), 10, 32);
    if (net && bits.ok() && *bits >= 0 && *bits <= (net->family == AF_INET ? 32 : 128)) {
      // A valid range settles the entry alone, without a port. A target given by name has no `ip`
      // and does not match, since nothing is resolved here.
      return ip && PrefixMatch(*net, static_cast<int>(*bits), *ip);
    }
  }
  std::string phost = p, pport;
  if (auto hp = SplitHostPort(p)) {
    if (hp->first.empty()) return false;
    phost = hp->first;
    pport = hp->second;
  }
  bool port_ok = pport.empty() || pport == port;
  if (std::optional<IP> pip = ParseIP(phost)) {
    return ip && pip->family == ip->family && pip->bytes == ip->bytes && port_ok;
  }
  if (phost.empty()) return false;
  if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
  bool match_host = false;
  // The added dot keeps matches on label borders: example.com becomes .example.com, which fits
  // a.example.com but not notexample.com. `match_host` then lets the bare domain match as well,
  // which entries written with a leading dot do not get.
  if (phost[0] != '.') {
    match_host = true;
    phost = "." + phost;
  }
  bool suffix = host.size() >= phost.size() &&
                host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
  return (suffix || (match_host && host == phost.substr(1))) && port_ok;
}

bool NotProxied(std::string_view no_proxy, const URL& target) {
  std::string host = base::ToLowerASCII(base::TrimSpace(target.Hostname()));
  std::string port = base::url::EffectivePort(target);
  if (host == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;
  size_t pos = 0;
  // After the last entry `pos` is size + 1, which ends the loop. With "a,b" it goes 0, 2, 4.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string p = base::ToLowerASCII(base::TrimSpace(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (!p.empty() && EntryMatches(p, host, port, ip)) return true;
  }
  return false;
}

std::optional<std::string> FirstSet(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty variable counts as unset, so the lower-case name still gets its turn.
    if (auto v = getenv(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

Getenv ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<URL> ParseProxyURL(std::string_view text) {
  base::Result<URL> u = base::url::Parse(text);
  if (!u.ok()) return u.error().Wrap("invalid proxy URL", std::string(kCodeInvalidProxy));
  return u;
}

base::Result<std::optional<URL>> ProxyFromEnvironment(const Getenv& getenv, const URL& target) {
  std::optional<std::string> value;
  if (target.scheme == "https") {
    value = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    value = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
    // A CGI request may set HTTP_PROXY through the "Proxy:" request header.
    if (value && getenv("REQUEST_METHOD").value_or("") != "") {
      // This comes before the NO_PROXY test, so the error is returned even for a target that would
      // be exempt.
      return base::Error::New(std::string(kCodeInvalidProxy),
                              "refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!value) return std::optional<URL>();
  base::Result<URL> proxy = base::url::Parse(*value);
  if (!proxy.ok() || !KnownProxyScheme(proxy->scheme)) {
    // "127.0.0.1:7080" and "localhost:7080" mean an http proxy.
    proxy = base::url::Parse("http://" + *value);
    // A value that reads as no URL at all names no proxy, as for every other
    // program that honours these variables.
    if (!proxy.ok()) return std::optional<URL>();
  }
  if (NotProxied(FirstSet(getenv, "NO_PROXY", "no_proxy").value_or(""), target))
    return std::optional<URL>();
  return std::optional<URL>(std::move(proxy.value()));
}

}  // namespace fetch
