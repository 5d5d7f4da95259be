// The upload client: one POST of a JSON batch to the analytics service over
// the download client's connection layer (its dialling, the proxies the
// environment names, TLS with its trust store). Five seconds for the whole
// exchange, redirects never followed (a redirect is the reply), at most 4096
// reply bytes read, and the connection closed afterwards.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fetch/fetch.h"

namespace telemetry {

struct UploadReply {
  int status = 0;
  std::string retry_after;  // the Retry-After header, "" when absent
  base::Error body_error;   // reading the reply body failed
};

// Posts `body` to `endpoint` with "Content-Type: application/json" and
// "User-Agent: Travolen". Fails with "统计请求无法创建" (code
// telemetry.request) for an endpoint that does not read as an http(s) URL,
// and with the connection's error when no reply came (ctx's own error when
// ctx ended).
base::Result<UploadReply> post(const base::Context& ctx, const std::string& endpoint,
                               const std::string& body, const fetch::Hooks& hooks);

}  // namespace telemetry
