// The client of the proxy core's local control API, the gRPC-Web service
// "daemon.StartedService" spoken over plain HTTP/1.1 on a loopback address.
// Every call is one POST carrying one request frame; the reply is read frame by
// frame until its trailer. A call is bounded only by its context: the context's
// deadline and cancellation end it at any point, also while it waits on a
// silent stream. A Client is made per operation for one address and secret and
// closed by its maker; it caches nothing and may be used by several threads at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/serviceapi/errors.h"
#include "internal/serviceapi/records.h"

namespace serviceapi {

// The core's version answer.
struct VersionInfo {
  std::string version;
  int32_t api_version = 0;
  bool operator==(const VersionInfo&) const = default;
};

class Client {
 public:
  // Makes a client for `address` ("127.0.0.1:9090" or "http://host:port",
  // blanks and a trailing "/" allowed) and the bearer `secret` (empty: no
  // Authorization header). Failures (code serviceapi.address): "Service API
  // address is empty", "parse Service API address: ...", "unsupported Service
  // API scheme %q", "Service API host is empty", "Service API address must not
  // contain a path".
  static base::Result<Client> New(std::string_view address, std::string_view secret);

  // "http://host:port", never ending in "/".
  const std::string& base_url() const { return base_url_; }
  // The host and port that calls dial ("127.0.0.1" for an empty host name,
  // an IPv6 literal without its brackets, "80" for no port).
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

  // Drops idle connections. Calls open one connection each and close it when
  // they return, so there is nothing to drop; kept so that every maker closes
  // what it made. Always succeeds.
  base::Error Close() { return {}; }

  // The readiness probe: the start time (Unix ms) of the core instance. Fails
  // with "读取 Service API 版本失败: <cause>", with ErrAPIVersionTooOld()
  // wrapped as "Service API 版本过旧: 核心=<v>, Travolen 最低要求=1", with
  // StartedAt's failure, or with ErrNoActiveInstance() itself.
  base::Result<int64_t> Ready(const base::Context& ctx) const;

  // The methods below each name one remote procedure. They return the
  // transport's failure (the context's error when it ended; "Post \"<url>\":
  // ..." with a base::Errno record for a socket failure), an HTTPError, a
  // trailer's failure, a framing failure or the codec's failure, unchanged.
  base::Result<VersionInfo> Version(const base::Context& ctx) const;
  base::Result<int64_t> StartedAt(const base::Context& ctx) const;
  // The first message of a status stream with a 1 s interval.
  base::Result<serviceapi::Status> Status(const base::Context& ctx) const;
  // Hands each status message to `consumer` until the stream ends, the
  // consumer fails (its error is returned) or the context ends. A nil consumer
  // fails at once with "Service API status consumer is nil".
  base::Error SubscribeStatus(
      const base::Context& ctx, std::chrono::nanoseconds interval,
      const std::function<base::Error(const serviceapi::Status&)>& consumer) const;
  base::Result<serviceapi::Mode> Mode(const base::Context& ctx) const;
  base::Error SetMode(const base::Context& ctx, std::string_view mode) const;
  // Hands each mode change (empty when the message holds none) to `consumer`;
  // nil: "Service API clash mode consumer is nil".
  base::Error SubscribeClashMode(
      const base::Context& ctx,
      const std::function<base::Error(const std::string&)>& consumer) const;
  // The groups of the first message of the groups stream (empty when the core
  // ends the stream with status 0 first).
  base::Result<std::vector<Group>> Groups(const base::Context& ctx) const;
  // Hands each message's whole group list to `consumer`; nil: "Service API
  // groups consumer is nil".
  base::Error SubscribeGroups(
      const base::Context& ctx,
      const std::function<base::Error(const std::vector<Group>&)>& consumer) const;
  // The outbounds of the first message of the outbounds stream.
  base::Result<std::vector<GroupItem>> Outbounds(const base::Context& ctx) const;
  base::Error Select(const base::Context& ctx, std::string_view group,
                     std::string_view member) const;
  base::Error URLTest(const base::Context& ctx, std::string_view group) const;
  base::Error CloseAllConnections(const base::Context& ctx) const;

  // The ways a call consumes its reply.
  enum class Form { kUnary, kOneShot, kSubscription };
  // One call of `method` (the name after "/daemon.StartedService/") with an
  // encoded request message. Unary and one-shot return the first data payload
  // (empty when none came); a subscription hands every payload to `each` and
  // returns an empty payload. Exposed for the package's methods and tests.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view request, Form form,
                                 const std::function<base::Error(std::string)>& each = {}) const;

 private:
  Client() = default;

  std::string base_url_;  // "http://" + host[:port]
  std::string host_;      // for connecting; brackets of an IPv6 literal removed
  std::string port_;
  std::string host_header_;
  std::string secret_;
};

}  // namespace serviceapi
