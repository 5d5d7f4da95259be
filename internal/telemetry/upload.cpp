/*
 * Sends one JSON batch as an HTTP POST and returns the status, the Retry-After header and any
 * error from reading the body. The endpoint is checked and the proxy chosen before a connection is
 * set up; then connecting, sending and reading run in that order, and an error in the first two
 * ends the call.
 */
#include "internal/telemetry/upload.h"

#include "internal/base/url.h"
#include "internal/fetch/conn.h"
#include "internal/telemetry/reporter.h"

namespace telemetry {

namespace http = boost::beast::http;

base::Result<UploadReply> post(const base::Context& ctx, const std::string& endpoint,
                               const std::string& body, const fetch::Hooks& hooks) {
  base::Result<base::url::URL> url = base::url::Parse(endpoint);
  if (!url.ok() || (url.value().scheme != "https" && url.value().scheme != "http") ||
      url.value().Hostname().empty()) {
    return base::Error::New(std::string(kCodeRequest), "统计请求无法创建");
  }
  base::Result<std::optional<base::url::URL>> proxy =
      fetch::ProxyFromEnvironment(hooks.getenv, url.value());
  if (!proxy.ok()) return proxy.error();
  base::WithCancelResult call = base::WithTimeout(ctx, kUploadTimeout);
  // Stays null for plain http. Declared before conn, it is destroyed after it, so the raw pointer
  // handed to conn remains valid throughout.
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (url.value().scheme == "https") tls = fetch::NewTLSContext(ctx, hooks, false);
  fetch::ClientConn conn(ctx, call.ctx,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout),
                         "upload", hooks, tls.get());
  if (base::Error e = conn.Connect(url.value(), proxy.value()); !e.ok()) return e;
  fetch::ClientConn::Request req{http::verb::post,
                                 conn.absolute_form()
                                     ? base::url::AbsoluteRequestTarget(url.value())
                                     : base::url::RequestTarget(url.value()),
                                 11};
  req.set(http::field::host, url.value().host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "Travolen");
  if (conn.absolute_form() && proxy.value()->user) {
    req.set(http::field::proxy_authorization, fetch::BasicAuth(*proxy.value()));
  }
  req.body() = body;
  // Derives the Content-Length from the body, so the body has to be set first.
  req.prepare_payload();
  if (base::Error e = conn.Send(req); !e.ok()) return e;
  UploadReply reply;
  reply.status = conn.status();
  const fetch::Headers headers = conn.response_headers();
  if (auto v = fetch::HeaderValue(headers, "Retry-After")) reply.retry_after = std::string(*v);
  std::string discarded;
  // A failed read does not fail the call: the status and Retry-After are already known and still
  // reach the caller.
  reply.body_error = conn.ReadBody(discarded, false, kMaxReplyBytes);
  return reply;
}

}  // namespace telemetry
