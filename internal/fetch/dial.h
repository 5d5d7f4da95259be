// Dialling of the download client and of the telemetry upload: TCP
// connections to "host:port" where a host name is resolved over a resolver
// chain (the platform's resolver, then fixed public servers) and the
// addresses are tried one after another in the order given.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fetch/resolver.h"

namespace fetch {

// The seams of dialling: which resolvers to ask and how long to wait.
struct DialHooks {
  ResolverChain resolvers = NewResolverChain();
  std::chrono::milliseconds resolve_timeout = kResolverTimeout;  // per resolver
  std::chrono::milliseconds connect_timeout{15000};              // per address
};

// An open connected socket; closed when the object goes away.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  int fd() const { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Dials `address` ("host:port", IPv6 in brackets) over `network` ("tcp",
// "tcp4" or "tcp6"). A host that is an IP literal, or an address without a
// port, is dialled as it is; a name is resolved with LookupIPAddresses. The
// first successful connection is returned (close-on-exec, TCP keep-alive
// every 30 s); otherwise the last dial error (code fetch.dial), the lookup's
// error, "DNS returned no usable address" (fetch.no_address) or ctx's error.
base::Result<Conn> DialContext(const base::Context& ctx, std::string_view network,
                               std::string_view address, const DialHooks& hooks = DialHooks());

// Whether `s` is an IP address literal (IPv4 dotted quad or IPv6).
bool IsIPLiteral(std::string_view s);

}  // namespace fetch
