// The core control API's secret and address as the module and the worker
// both default them. The secret is never logged, printed or put on a
// command line.
#pragma once

#include <string>
#include <string_view>

#include "internal/service/options.h"

namespace worker {

// The setting that names the core control API's secret, and the word used
// when it is absent; the core's control API is configured with the same one.
inline constexpr std::string_view kServiceSecretEnv = service::kServiceSecretEnv;
inline constexpr std::string_view kDefaultServiceSecret = service::kDefaultServiceSecret;
// How Start hands a secret other than the default to the worker it spawns,
// so that no secret ever stands on a command line.
inline constexpr std::string_view kWorkerSecretEnv = "TRAVOLEN_WORKER_SERVICE_SECRET";
inline constexpr std::string_view kDefaultServiceAddress = "127.0.0.1:9090";

// $TRAVOLEN_SERVICE_SECRET when it is set and not blank, else
// kDefaultServiceSecret. Never logged or printed.
std::string DefaultServiceSecret();

}  // namespace worker
