/*
 * Downloads one subscription by GET, hop by hop. Subscription checks the request and builds its
 * headers before any connection is made, then loops with a new ClientConn for each hop until a
 * response is not a redirect to follow. BuildHeaders gives the first hop's headers,
 * CheckSubscriptionRedirect derives those of later hops, and Open adds what depends on the hop:
 * request target, credentials and the offer of gzip. One time-out spans the whole chain. Failures
 * on the way to a final response are wrapped by RequestFailed; a failed body read is returned as
 * it is.
 */
#include "internal/fetch/fetch.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/fetch/conn.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/redirect.h"

namespace fetch {
namespace {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using base::url::URL;

bool IsTokenChar(unsigned char c) {
  // The range test refuses space, control characters and non-ASCII bytes; the list holds the
  // separators that HTTP keeps out of tokens.
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Control characters (horizontal tab aside) could end the header line or the
// request; such a value is never sent.
bool ValidHeaderValue(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 values are accepted; as signed chars they
  // would be negative and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Go's CanonicalMIMEHeaderKey for a valid token.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // True at the start and after each hyphen: "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Replaces the value of a header whose name matches in any case, or appends a new one. This lets a
// custom "accept" take the place of the default instead of going out beside it.
void SetHeader(Headers& h, std::string name, std::string value) {
  for (Header& x : h) {
    if (base::ToLowerASCII(x.name) == base::ToLowerASCII(name)) {
      x.value = std::move(value);
      return;
    }
  }
  h.push_back({std::move(name), std::move(value)});
}

base::Error Refused(std::string text) {
  return base::Error::New(std::string(kCodeHeaderRefused), std::move(text));
}

base::Result<Headers> BuildHeaders(const Request& req) {
  // A managed name is the user's mistake in the group settings and is named
  // as such whatever else is wrong; std::map iterates in ascending byte
  // order of the names, so the first refused name is the one reported.
  for (const auto& entry : req.custom_headers) {
    if (!AllowedCustomHeader(entry.first)) {
      return Refused("custom header " + base::Quote(entry.first) + " is managed by Travolen");
    }
  }
  Headers h;
  // A blank agent is replaced rather than refused, so its characters are not checked.
  const bool default_agent = base::TrimSpace(req.user_agent).empty();
  if (!default_agent && !ValidHeaderValue(req.user_agent))
    return Refused("user agent is not a valid header value");
  SetHeader(h, "User-Agent", default_agent ? "sing-box" : req.user_agent);
  SetHeader(h, "Accept", "*/*");
  if (!base::TrimSpace(req.hwid).empty()) {
    if (!ValidHeaderValue(req.hwid)) return Refused("hardware id is not a valid header value");
    SetHeader(h, "X-Hwid", req.hwid);
  }
  // Names that differ only in case are separate map keys but one header. The later in byte order
  // wins: of "X-A" and "x-a" the value of "x-a" is sent.
  for (const auto& [name, value] : req.custom_headers) {
    if (!ValidHeaderName(name))
      return Refused("custom header " + base::Quote(name) + " is not a valid header name");
    if (!ValidHeaderValue(value))
      return Refused("custom header " + base::Quote(name) + " has an invalid value");
    std::string canonical = CanonicalName(name);
    // Framing headers of the request are the client's own.
    if (canonical == "Transfer-Encoding" || canonical == "Trailer") continue;
    SetHeader(h, canonical, value);
  }
  if (!base::TrimSpace(req.etag).empty()) {
    if (!ValidHeaderValue(req.etag)) return Refused("entity tag is not a valid header value");
    SetHeader(h, "If-None-Match", req.etag);
  }
  if (!base::TrimSpace(req.last_modified).empty()) {
    if (!ValidHeaderValue(req.last_modified))
      return Refused("last-modified time is not a valid header value");
    SetHeader(h, "If-Modified-Since", req.last_modified);
  }
  return h;
}

bool HasHeader(const Headers& h, std::string_view name) { return HeaderValue(h, name).has_value(); }

// The client asks for gzip, and then undoes it, only when the caller chose
// neither an encoding nor a byte range (a range of compressed bytes could not
// be decoded on its own).
bool ClientAsksGzip(const Headers& h) {
  return !HasHeader(h, "Accept-Encoding") && !HasHeader(h, "Range");
}

// 304 is left out on purpose: it answers the conditional headers and is a result, not a hop.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Connects and sends the GET of `url` with `headers`.
base::Error Open(ClientConn& conn, const URL& url, const Headers& headers,
                 const std::optional<URL>& proxy) {
  if (base::Error e = conn.Connect(url, proxy); !e.ok()) return e;
  const bool absolute_form = conn.absolute_form();
  ClientConn::Request req{
      http::verb::get,
      absolute_form ? base::url::AbsoluteRequestTarget(url) : base::url::RequestTarget(url), 11};
  // AllowedCustomHeader refuses a custom Host, so the inserts below do not add a second one from
  // there.
  req.set(http::field::host, url.host);
  for (const Header& h : headers) req.insert(h.name, h.value);
  // An Authorization header of the caller's own takes precedence over the user info in the URL.
  if (url.user && !HasHeader(headers, "Authorization"))
    req.set(http::field::authorization, BasicAuth(url));
  // Absolute form implies an http proxy, so `proxy` has a value here. In the other cases the
  // request goes to the target itself, which must not see the proxy's credentials.
  if (absolute_form && proxy->user) req.set(http::field::proxy_authorization, BasicAuth(*proxy));
  if (ClientAsksGzip(headers)) req.set(http::field::accept_encoding, "gzip");
  return conn.Send(req);
}

// The cause stays in the chain, so callers can still find kCodeTimeout with Is() or a
// RedirectError with As().
base::Error RequestFailed(const base::Error& cause) {
  return cause.Wrap("subscription request failed", std::string(kCodeRequestFailed));
}

}  // namespace

bool AllowedCustomHeader(std::string_view name) {
  // Trimming makes " Host " count as managed; otherwise it would be reported as an invalid name.
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n != "host" && n != "x-hwid" && n != "user-agent" && n != "if-none-match" &&
         n != "content-length" && n != "if-modified-since";
}

Outcome Subscription(const base::Context& ctx, const Request& req, const Hooks& hooks) {
  Outcome out;
  if (base::TrimSpace(req.url).empty()) {
    out.error = base::Error::New(std::string(kCodeURLRequired), "subscription URL is required");
    return out;
  }
  std::chrono::milliseconds timeout = req.timeout.count() > 0 ? req.timeout : kDefaultTimeout;
  std::optional<URL> fixed_proxy;
  if (!req.proxy_url.empty()) {
    base::Result<URL> p = ParseProxyURL(req.proxy_url);
    if (!p.ok()) {
      out.error = p.error();
      return out;
    }
    fixed_proxy = std::move(p.value());
  }
  base::Result<URL> parsed = base::url::Parse(req.url);
  if (!parsed.ok()) {
    out.error = base::Error::New(std::string(kCodeInvalidURL), "invalid subscription URL");
    return out;
  }
  URL url = std::move(parsed.value());
  base::Result<Headers> first_headers = BuildHeaders(req);
  if (!first_headers.ok()) {
    out.error = first_headers.error();
    return out;
  }
  // Tested after the headers, so a refused header is reported before an unsupported scheme. An URL
  // without a scheme ends here too, with "" in the text.
  if (url.scheme != "http" && url.scheme != "https") {
    out.error = RequestFailed(base::Error::New(
        std::string(kCodeInvalidURL), "unsupported protocol scheme " + base::Quote(url.scheme)));
    return out;
  }
  // A URL naming only a port ("http://:80/") has no host either.
  if (url.Hostname().empty()) {
    out.error = RequestFailed(
        base::Error::New(std::string(kCodeInvalidURL), "http: no Host in request URL"));
    return out;
  }
  // Started once for the whole chain: ten hops share one `timeout`. ClientConn gets ctx as well,
  // to tell the caller's cancellation from this time-out.
  base::WithCancelResult call = base::WithTimeout(ctx, timeout);
  // Made at the first https hop: a plain http download never loads a
  // certificate.
  std::unique_ptr<ssl::context> tls;
  Headers headers = *first_headers;
  std::vector<URL> via;
  // Each pass makes one request. The chain is bounded by CheckSubscriptionRedirect, which sees in
  // `via` how many were made.
  for (;;) {
    std::optional<URL> proxy = fixed_proxy;
    // Asked again at each hop, because the environment's answer depends on the target: a hop from
    // http to https may need another proxy.
    if (!proxy) {
      base::Result<std::optional<URL>> env = ProxyFromEnvironment(hooks.getenv, url);
      if (!env.ok()) {
        out.error = RequestFailed(env.error());
        return out;
      }
      proxy = *env;
    }
    if (url.scheme == "https" && tls == nullptr)
      tls = NewTLSContext(ctx, hooks, req.allow_insecure);
    // Declared inside the loop, so it is destroyed before `tls` and `call`, which it refers to.
    auto exchange =
        std::make_unique<ClientConn>(ctx, call.ctx, timeout, "download", hooks, tls.get());
    if (base::Error e = Open(*exchange, url, headers, proxy); !e.ok()) {
      out.error = RequestFailed(e);
      return out;
    }
    int status = exchange->status();
    Headers response = exchange->response_headers();
    std::optional<std::string_view> location = HeaderValue(response, "Location");
    // A redirect status without a Location is not followed; it falls through to the status check
    // and is reported as, say, "HTTP 302".
    if (IsRedirect(status) && location && !location->empty()) {
      base::Result<URL> next = base::url::ResolveReference(url, *location);
      if (!next.ok()) {
        out.error = RequestFailed(
            next.error().Wrap("failed to parse Location header", std::string(kCodeInvalidURL)));
        return out;
      }
      // `via` must already hold the current URL when the check runs. The check gets the first
      // hop's headers and the whole chain, not the last hop's headers, so it judges each hop by
      // the full history.
      via.push_back(url);
      base::Result<Headers> hop =
          CheckSubscriptionRedirect(std::optional<URL>(*next), via, *first_headers);
      if (!hop.ok()) {
        out.error = RequestFailed(hop.error());
        return out;
      }
      url = std::move(next.value());
      headers = std::move(hop.value());
      continue;
    }
    // Filled before the status is judged, so that a 404 or a failed body read still carries the
    // provider's metadata.
    out.result.meta = ParseMetadata(status, response);
    if (status == 304) {
      out.result.meta.not_modified = true;
      return out;
    }
    if (status < 200 || status > 299) {
      out.error = base::Error::New(std::string(kCodeHTTPStatus),
                                   fmt::format("subscription request failed: HTTP {}", status));
      return out;
    }
    // The client asked for gzip itself, so it undoes it; a caller who chose
    // an Accept-Encoding or a Range gets the bytes as sent.
    bool gzip =
        ClientAsksGzip(headers) &&
        base::ToLowerASCII(HeaderValue(response, "Content-Encoding").value_or("")) == "gzip";
    std::string body;
    // Asking for one byte beyond the limit tells a body of exactly 20971520 bytes, which passes,
    // from a longer one, without reading the rest of it.
    if (base::Error e = exchange->ReadBody(body, gzip, kMaxContentBytes + 1); !e.ok()) {
      out.error = e;
      return out;
    }
    if (body.size() > kMaxContentBytes) {
      out.error =
          base::Error::New(std::string(kCodeTooLarge),
                           fmt::format("subscription content exceeds {} bytes", kMaxContentBytes));
      return out;
    }
    // The only place that sets the content, so every failure leaves it empty.
    out.result.content = std::move(body);
    return out;
  }
}

}  // namespace fetch
