// URLs as the download client reads them: absolute http and https URLs of
// subscriptions and proxies, Location references resolved against the request
// that was redirected (RFC 3986), origins compared for the redirect rules, and
// the texts put on the wire (host header, request target, dial address). The
// parser keeps the path and query as written and refuses control characters,
// malformed hosts and ports. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fetch {

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_user = false;
  std::string user;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  bool has_authority = false;  // "//" was present
  std::string host;            // without brackets; lower case kept as written
  std::string port;            // as written; empty when absent
  std::string opaque;          // "mailto:x" style rest, when not hierarchical
  std::string path;            // as written (still escaped)
  bool has_query = false;
  std::string query;  // as written, without "?"
  std::string fragment;
  bool operator==(const Url&) const = default;
};

// Parses an absolute URL or a relative reference. Fails (code
// fetch.invalid_url) on control characters, a malformed scheme, host or port,
// or a malformed percent-escape in the user info.
base::Result<Url> ParseUrl(std::string_view text);

// The reference `ref` resolved against `from` (RFC 3986 section 5.2).
base::Result<Url> ResolveReference(const Url& from, std::string_view ref);

// The port of `u`, or the default port of its scheme ("80" for http, "443"
// for https, "1080" for socks5 and socks5h, "" otherwise).
std::string EffectivePort(const Url& u);

// "host:port" with the effective port, IPv6 hosts in brackets.
std::string HostPortOf(const Url& u);

// The Host header: the host (bracketed for IPv6) and the port only when
// written in the URL.
std::string HostHeaderOf(const Url& u);

// The request target of an origin-form request: escaped path ("/" when
// empty) and query. Bytes that may not appear raw are percent-encoded.
std::string RequestTargetOf(const Url& u);

// The URL as text, without the fragment (for absolute-form requests).
std::string UrlString(const Url& u);

// Same scheme and host (both without regard to case) and same effective port.
bool SameOrigin(const Url& a, const Url& b);

// Whether `s` is an IP address literal (IPv4 dotted quad or IPv6).
bool IsIPLiteral(std::string_view s);

}  // namespace fetch
