// The subscription downloader: one GET of a subscription URL over http or
// https, following the redirect rules of redirect.h, with the provider's
// response headers turned into a ResponseMeta. Every call builds its own
// connections, TLS setup and resolvers and keeps nothing once it returns (the
// trust store aside, which a context made by WithTrustCache lends it), so
// calls may run on several threads at once. The call honours the caller's
// context (resolution, connecting, TLS, headers, body) and has a time-out of
// its own that is reported apart from cancellation (code fetch.timeout).
// Error texts never hold the URL, its credentials or any header value.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fetch/dial.h"
#include "internal/fetch/metadata.h"
#include "internal/fetch/proxy.h"
#include "internal/fetch/trust.h"

namespace fetch {

// The largest body accepted, counted after gzip decoding (the client asks
// for gzip unless the caller set Accept-Encoding or Range).
inline constexpr size_t kMaxContentBytes = 20971520;
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// The seams of a download.
struct Hooks {
  DialHooks dial;
  Getenv getenv = ProcessEnvironment();
  TrustStore trust;
  ReadCertificates read_certificates = ReadCertificateFile();
  std::chrono::milliseconds tls_handshake_timeout{15000};
};

// What to download. Texts are taken as given; see Subscription.
struct Request {
  std::string url;
  std::string user_agent;  // blank: "sing-box"
  std::string hwid;        // blank: no X-HWID header
  std::map<std::string, std::string> custom_headers;
  std::string etag;                      // sent as If-None-Match when not blank
  std::string last_modified;             // sent as If-Modified-Since when not blank
  std::string proxy_url;                 // blank: the proxy the environment names
  bool allow_insecure = false;           // skip certificate verification
  std::chrono::milliseconds timeout{0};  // zero or less: 60 s
};

// The body and the parsed headers of the final response.
struct FetchResult {
  std::string content;  // empty for 304 and for every failure
  ResponseMeta meta;    // filled whenever a response arrived, also on failure
};

// A download's result and its error; `result.meta` is meaningful in both.
struct Outcome {
  FetchResult result;
  base::Error error;
};

// Whether a custom header may be set: not Host, X-HWID, User-Agent,
// If-None-Match, Content-Length or If-Modified-Since (trimmed, any case).
bool AllowedCustomHeader(std::string_view name);

// Downloads `req.url`. Fails before sending anything with "subscription URL
// is required" (fetch.url_required), "invalid proxy URL: <cause>"
// (fetch.invalid_proxy), "invalid subscription URL" (fetch.invalid_url), or
// fetch.header_refused for a managed custom header ("custom header %q is
// managed by Travolen", the first such name, reported before any other
// refusal), a custom name that is not a token, or a control character in any
// value sent (user agent, hardware id, custom and conditional values).
// Informational 1xx answers other than 101 are passed over (at most five).
// Without a response: "subscription request failed: <cause>"
// (fetch.request_failed; the cause may be a RedirectError, a lookup or dial
// failure, a TLS failure, ctx's error, or the call's time-out with code
// fetch.timeout). With one: 304 gives not_modified and no content; 2xx gives
// the body (more than kMaxContentBytes: "subscription content exceeds
// 20971520 bytes", fetch.too_large; a read failure as it is); any other
// status "subscription request failed: HTTP <status>" (fetch.http_status).
Outcome Subscription(const base::Context& ctx, const Request& req, const Hooks& hooks = Hooks());

}  // namespace fetch
