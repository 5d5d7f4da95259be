#include "internal/service/options.h"

#include <cstdlib>

#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace service {

ControlOptions Normalize(ControlOptions o) {
  // The layout is only consulted for a blank member: computing it reads the
  // environment and the executable's location.
  auto layout = [] { return paths::Default(); };
  if (o.ConfigPath.empty()) o.ConfigPath = paths::SingBoxConfig(layout().SingBoxDir());
  if (o.ProgressDir.empty()) o.ProgressDir = layout().ProgressDir();
  if (o.WorkerPIDFile.empty()) o.WorkerPIDFile = layout().WorkerPID();
  if (o.ServiceAddress.empty()) o.ServiceAddress = std::string(kDefaultServiceAddress);
  if (o.ServiceSecret.empty()) o.ServiceSecret = ConfiguredSecret();
  if (o.RequestTimeout <= std::chrono::nanoseconds::zero())
    o.RequestTimeout = kDefaultRequestTimeout;
  return o;
}

std::string ConfiguredSecret() {
  const char* v = std::getenv(std::string(kServiceSecretEnv).c_str());
  if (v != nullptr && !base::TrimSpace(v).empty()) return std::string(v);
  return std::string(kDefaultServiceSecret);
}

base::Result<OperationClient> OperationClient::New(const base::Context& ctx,
                                                   const ControlOptions& normalized,
                                                   std::chrono::nanoseconds limit) {
  auto client = serviceapi::Client::New(normalized.ServiceAddress, normalized.ServiceSecret);
  if (!client.ok()) return client.error();
  return OperationClient(std::move(*client), base::WithTimeout(ctx, limit));
}

OperationClient::~OperationClient() {
  (void)client_.Close();
  cancel_();
}

base::Error CloseAllConnections(const base::Context& ctx, ControlOptions opts) {
  opts = Normalize(std::move(opts));
  auto op = OperationClient::New(ctx, opts, opts.RequestTimeout);
  if (!op.ok()) return op.error();
  return op->client().CloseAllConnections(op->ctx());
}

}  // namespace service
