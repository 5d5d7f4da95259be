// Which proxy a request goes through. A proxy URL given by the caller is used
// for every request of a download; otherwise the environment decides, by the
// usual rules: HTTPS_PROXY (or https_proxy) for https targets, HTTP_PROXY (or
// http_proxy) for http targets, never for localhost and loopback addresses,
// and not for hosts that NO_PROXY (or no_proxy) names ("*", IP addresses,
// CIDR ranges, domains with their subdomains, ".domain" and "*.domain" for
// subdomains only, each optionally with a port). Proxies are http (CONNECT
// for https targets, absolute-form requests for http targets), socks5 and
// socks5h; the target's name is always handed to the proxy, never resolved
// here. Pure functions, thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/url.h"

namespace fetch {

// Reads an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
Getenv ProcessEnvironment();

// Parses a proxy URL given by the caller. Fails (fetch.invalid_proxy) when it
// does not parse or names no host.
base::Result<base::url::URL> ParseProxyURL(std::string_view text);

// The proxy the environment names for `target`, or nullopt for a direct
// connection (also when the variable's value does not read as a URL). Fails
// only for an http target in a CGI environment (REQUEST_METHOD set), where
// HTTP_PROXY may come from a request header.
base::Result<std::optional<base::url::URL>> ProxyFromEnvironment(const Getenv& getenv,
                                                                 const base::url::URL& target);

}  // namespace fetch
