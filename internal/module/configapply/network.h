// The network policy's decisions: from the Wi-Fi policy of the module settings
// and the phone's current network, whether traffic is proxied (the core's
// default outbound mode) or bypasses the proxy (the mode "Direct"), and the
// file that remembers which of the two was last enforced. The decision is
// pure; configuredNetwork reads the settings, the core's modes and the
// network, and treats a network that is still coming up as "wait" rather
// than as a failure. A bypass needs the main configuration to route the
// Direct mode straight out (validateDirectRouting). Nothing here takes a lock;
// callers hold the configuration locks.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/module_config.h"
#include "internal/module/options/options.h"
#include "internal/worker/network_state.h"

namespace module {

inline constexpr std::string_view kTargetProxying = "proxying";
inline constexpr std::string_view kTargetBypassed = "bypassed";
inline constexpr std::string_view kDirectMode = "Direct";

// How long the network reader may take within the caller's context.
inline constexpr std::chrono::seconds kNetworkReadBudget{8};

struct NetworkEvaluation {
  bool Enabled = false;
  std::string NetworkType;  // "wifi" or "not_wifi"; empty while not ready
  std::string SSID;
  std::string Target;  // "proxying", "bypassed", or empty to wait
  std::string DesiredMode;
  std::string RuntimeMode;
  bool Changed = false;
  std::string Reason;

  bool operator==(const NetworkEvaluation&) const = default;
};

// {"enabled","network_type","ssid","target","desired_mode","runtime_mode",
// "changed","reason"}, the texts but "network_type" left out when empty.
base::json::Value ToJSON(const NetworkEvaluation& e);

// The decision for a network of `type` ("wifi" or "not_wifi") named `ssid`
// under the settings' Wi-Fi policy, with `default_mode` the core's default.
// SSIDs are compared byte for byte.
NetworkEvaluation networkPolicy(const config::ModuleConfig& settings, std::string_view default_mode,
                                std::string_view type, std::string_view ssid);

// The decision for the phone's current network: the options' own evaluation
// when they carry one; else from the module settings, the core's modes and,
// only when the policy is enabled, the network reader (the options' reader,
// or the default one) within kNetworkReadBudget of `ctx`. A network that is
// not ready logs one waiting line and gives {Enabled, DesiredMode = default}
// without error. Failures: the settings' and modes' read errors, "网络采集返回了
// 未知网络类型", and any other reader failure, each with an empty evaluation.
// `main_config`, when given, is configObject of the bytes of
// SingBoxDir/config.json, whose modes are then read from it instead of the
// file.
base::Result<NetworkEvaluation> configuredNetwork(const base::Context& ctx, const Options& opts,
                                                  const base::json::Value* main_config = nullptr);

// The reader used when the options carry none: the kernel's view of the
// phone's default network (worker::ReadNetworkState).
worker::NetworkStateReader defaultNetworkStateReader();

// Whether the main configuration's first route rule is exactly
// {"clash_mode":"Direct","action":"route","outbound":<a direct outbound>}.
// Read and parse failures are returned as they are; otherwise the service
// error "network.direct_route_required".
base::Error validateDirectRouting(const Options& opts);

// The Wi-Fi state file: "proxying" or "bypassed" (white space around it
// ignored), else empty, also for an empty path or an unreadable file.
std::string readWiFiState(const std::string& path);
// Replaces the file with `value` and a line feed (mode 0600, directory 0700)
// by a rename; not flushed to disk, as the state is rebuilt on the next
// enforcement. An empty path does nothing. Failures: "无效的 WiFi 代理状态",
// and the file system's errors.
base::Error writeWiFiState(const std::string& path, std::string_view value);
// Removes the file; an empty path or an absent file is no error.
base::Error clearWiFiState(const std::string& path);

}  // namespace module
