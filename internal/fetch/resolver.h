// Name resolution of the download client: a chain of resolvers asked in
// order, each under a time-out of its own, until one gives addresses. The
// default chain is the platform's resolver (the system's resolver
// configuration and hosts file) followed by four fixed public DNS servers,
// because on a phone the platform's configuration is often unreadable for a
// static program. Resolvers use c-ares, so every lookup honours the caller's
// context (cancellation and deadline) and falls back from UDP to TCP when an
// answer is truncated.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fetch {

// One way to look names up. Implementations are immutable and thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of `host` as text, in preference order; an
  // empty list when the name has none. Blocks until an answer, a failure
  // (code fetch.lookup) or the end of `ctx` (its error).
  virtual base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                        const std::string& host) const = 0;
  // What the resolver asks, for error texts ("system", "8.8.8.8:53").
  virtual std::string Name() const = 0;
};

using ResolverChain = std::vector<std::shared_ptr<const Resolver>>;

// The fixed public servers asked after the platform's resolver.
inline const std::vector<std::string> kFallbackDNSServers = {"223.5.5.5:53", "119.29.29.29:53",
                                                             "1.1.1.1:53", "8.8.8.8:53"};

inline constexpr std::chrono::seconds kResolverTimeout{3};

// The platform's resolver: the servers and options of `resolv_conf` (empty
// means the system's file) and the hosts file.
std::shared_ptr<const Resolver> NewPlatformResolver(std::string resolv_conf = {});

// A resolver that sends every query to `server` ("ip:port", IPv6 in
// brackets), over UDP and over TCP when the answer is truncated, waiting at
// most `timeout` for each query.
std::shared_ptr<const Resolver> NewServerResolver(
    std::string server, std::chrono::milliseconds timeout = kResolverTimeout);

// The platform's resolver followed by one server resolver per entry of
// `servers`.
ResolverChain NewResolverChain(const std::vector<std::string>& servers = kFallbackDNSServers,
                               std::string resolv_conf = {});

// Asks each resolver in order, each under its own `per_resolver` time-out (a
// child of ctx), and returns the first non-empty answer. Fails with "lookup
// <host>: <last error>" (code fetch.lookup), or "lookup <host>: DNS returned
// no address" when no resolver failed but none had an address; returns the
// context's error at once when ctx ends.
base::Result<std::vector<std::string>> LookupIPAddresses(
    const base::Context& ctx, const std::string& host, const ResolverChain& chain,
    std::chrono::milliseconds per_resolver = kResolverTimeout);

}  // namespace fetch
