// Asio and OpenSSL plumbing shared by the sources of this package (never
// included from outside it): running an io_context under a Context,
// connecting a socket over the resolver chain, and the trust store.
#pragma once

#include <openssl/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fetch/dial.h"
#include "internal/fetch/trust.h"

namespace fetch::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The completion handler of the package's operations: one named type, so
// that each operation on a stream is compiled once however many call sites
// start it. Records the outcome and that the operation ended.
struct OpDone {
  boost::system::error_code* ec;
  bool* done;

  template <typename... Results>
  void operator()(const boost::system::error_code& e, const Results&...) const {
    *ec = e;
    *done = true;
  }
};

// Runs `io` until `done` is set or ctx ends. When ctx ends first, runs
// `abort` (which must make the pending operations complete, usually by
// closing sockets), waits for them and returns ctx.Err(); otherwise ok.
base::Error RunUntil(const base::Context& ctx, asio::io_context& io, const bool& done,
                     const std::function<void()>& abort);

// Connects `sock` to host:port (see DialContext). `family` is AF_UNSPEC,
// AF_INET or AF_INET6.
base::Error Connect(const base::Context& ctx, asio::io_context& io, tcp::socket& sock,
                    const std::string& host, const std::string& port, const DialHooks& hooks,
                    int family);

// A new reference to the trust store for `trust`: the one of ctx's cache
// (WithTrustCache) when it carries one, else one built now. Null only when
// OpenSSL could not allocate a store.
X509_STORE* AcquireTrustStore(const base::Context& ctx, const TrustStore& trust,
                              const ReadCertificates& read);

}  // namespace fetch::internal
