// The connection layer of the package's HTTP clients (the subscription
// download and the telemetry upload): one request on one connection, direct
// or through a proxy (CONNECT or absolute-form for http proxies, SOCKS5 with
// the target's name handed to the proxy), TLS 1.2 or newer with the trust
// store and host-name checks, and the response read with Beast. Every wait
// honours two contexts: the caller's, whose end is reported as its own
// error, and the call's own time-out, reported as "<what> time-out of <d>
// exceeded" (code fetch.timeout).
//
// This header pulls in Beast and Asio: include it only from .cpp files.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/metadata.h"

namespace fetch {

// A TLS client context: TLS 1.2 at least, ALPN "http/1.1", and peer
// verification unless `insecure`, against the trust store of `hooks` (the one
// ctx's trust cache holds, when it carries one).
std::unique_ptr<boost::asio::ssl::context> NewTLSContext(const base::Context& ctx,
                                                         const Hooks& hooks, bool insecure);

// "Basic <base64 of user:password>" for a URL that carries user info.
std::string BasicAuth(const base::url::URL& u);

// One request on one connection. Not thread-safe; the contexts, hooks and TLS
// context must outlive it. Without a TLS context only http targets can be
// reached (an https one fails with fetch.tls).
class ClientConn {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // `parent` is the caller's context, `ctx` its child with the call's
  // `timeout`; `what` names the call in the time-out's text ("download").
  ClientConn(const base::Context& parent, const base::Context& ctx,
             std::chrono::milliseconds timeout, std::string what, const Hooks& hooks,
             boost::asio::ssl::context* tls);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Connects to the URL's host (through `proxy` when set) and, for https,
  // completes the TLS handshake. Failures: the dial's, fetch.proxy, fetch.tls,
  // or a context's error as described above.
  base::Error Connect(const base::url::URL& url, const std::optional<base::url::URL>& proxy);
  // Whether requests must name the absolute URL (an http target through an
  // http proxy). Valid after Connect.
  bool absolute_form() const { return absolute_form_; }

  // Writes `req` and reads the response header, passing over up to five
  // informational answers (101 ends the exchange like any other status).
  // Failures: fetch.protocol or a context's error.
  base::Error Send(const Request& req);

  int status() const;
  Headers response_headers() const;

  // Reads the body into `out`, decoding gzip when `gzip`, and stops once
  // `out` holds at least `max_bytes` bytes (what lies beyond is never read,
  // so a failure further on is not seen). A body cut short fails with
  // "unexpected EOF".
  base::Error ReadBody(std::string& out, bool gzip, size_t max_bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool absolute_form_ = false;
};

}  // namespace fetch
