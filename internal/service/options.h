// The options record of the read side of proxy core control: where the
// recorded state, the core's configuration, the inbound settings and the core
// executable are, and how to reach the core's control API. Every operation of
// the package takes it by value and normalises its own copy first, so callers
// may leave the defaults blank. Also the per-operation control-API client:
// each operation makes one, bounded by its own time limit, and closes it on
// every path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/serviceapi/client.h"

namespace service {

inline constexpr std::string_view kDefaultServiceAddress = "127.0.0.1:9090";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{8};

struct ControlOptions {
  std::string CatalogRoot;
  std::string ModuleConfig;
  std::string ConfigPath;     // the core's main configuration
  std::string InboundConfig;  // empty: the configured backend is not read
  std::string StateFile;
  std::string ProgressDir;
  std::string WorkerPIDFile;
  std::string SingBoxPath;  // empty: only the recorded pid is looked up
  std::string ServiceAddress;
  std::string ServiceSecret;  // never logged or printed
  std::chrono::nanoseconds RequestTimeout{0};
};

// `o` with its blanks filled: ConfigPath from the default layout's core
// directory, ProgressDir and WorkerPIDFile from the default volatile runtime
// directory, the control API address and secret, and kDefaultRequestTimeout
// for a time-out of 0 or less. Other members stay as given.
ControlOptions Normalize(ControlOptions o);

// The control API secret used when none is given: $TRAVOLEN_SERVICE_SECRET
// when set and not blank, else a built-in word that the core's configuration
// is generated with as well.
inline constexpr std::string_view kServiceSecretEnv = "TRAVOLEN_SERVICE_SECRET";
inline constexpr std::string_view kDefaultServiceSecret = "travtok";
std::string ConfiguredSecret();

// A control-API client made for one operation, with a context derived from
// the caller's that ends after the operation's time limit. Closing the
// client and releasing the context happen when it goes away.
class OperationClient {
 public:
  // Fails with serviceapi::Client::New's error for an unusable address.
  static base::Result<OperationClient> New(const base::Context& ctx,
                                           const ControlOptions& normalized,
                                           std::chrono::nanoseconds limit);
  OperationClient(OperationClient&&) = default;
  OperationClient& operator=(OperationClient&&) = default;
  ~OperationClient();

  const serviceapi::Client& client() const { return client_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  OperationClient(serviceapi::Client c, base::WithCancelResult w)
      : client_(std::move(c)), ctx_(std::move(w.ctx)), cancel_(std::move(w.cancel)) {}
  serviceapi::Client client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Asks the running core to drop every open connection: one call on a client
// made for this operation with the options' time limit. The client's failure
// is returned as it is.
base::Error CloseAllConnections(const base::Context& ctx, ControlOptions opts);

}  // namespace service
