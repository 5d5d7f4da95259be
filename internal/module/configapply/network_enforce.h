// The enforcing half of the network policy: a decision (network.h) is made
// real on the running core by checking that its mode exists (and, for
// "Direct", that the main configuration routes it straight out), reloading the
// core inside a configuration transaction when the managed inbound's DNS
// handling must change with the mode, switching the core's mode and closing
// its connections, and recording the outcome in the Wi-Fi state file.
//
// Locks: EvaluateNetwork takes the mode-configuration locks (lifecycle lock,
// recovery, editor locks of the three configuration files) for its whole
// run; every other entry runs under its caller's locks. A reload triggered
// here runs on a detached budget of its own, so a cancelled caller never
// leaves a half-reloaded core.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/modes.h"
#include "internal/module/configapply/network.h"
#include "internal/module/options/options.h"

namespace module {

// The budget of a reload that the policy triggers.
inline constexpr std::chrono::seconds kNetworkReloadBudget{90};

// What a policy that needs a reload calls; the options carry the evaluation.
using NetworkReload = std::function<base::Error(const base::Context&, const Options&)>;

// An evaluation together with the failure that ended it: a failure keeps the
// steps done so far, which the operation log and the callers report.
struct NetworkOutcome {
  NetworkEvaluation evaluation;
  base::Error error;
};

// The evaluation of a given network ("wifi" or "not_wifi", case and blanks
// ignored; the SSID as given) under the mode-configuration locks, enforced on
// the running core. A change or a failure is logged as "network.policy".
NetworkOutcome EvaluateNetwork(const base::Context& ctx, std::string_view type,
                               std::string_view ssid, const Options& opts);

// Decides for the phone's current network and enforces it; while the network
// is not ready only the running core's mode is read.
NetworkOutcome applyConfiguredNetwork(const base::Context& ctx, const NetworkReload& reload,
                                      const Options& opts);

// The enforcement of `evaluation`: mode check, Direct route check, a reload
// when the DNS state must change (core running only), then applyNetworkMode.
NetworkOutcome applyNetworkPolicy(const base::Context& ctx, const config::Modes& modes,
                                  bool running, const NetworkReload& reload, const Options& opts,
                                  NetworkEvaluation evaluation);

// The last step: the core's mode set to the desired one (connections closed
// after a switch) and the Wi-Fi state file written or removed. Under a
// restore (Options::volatileRecordsBestEffort) a state file that cannot be
// written is removed instead and the failure only logged.
NetworkOutcome applyNetworkMode(const base::Context& ctx, const config::Modes& modes, bool running,
                                const Options& opts, NetworkEvaluation evaluation);

// Decides (the options' evaluation when they carry one) and forces the core,
// taken as running, to the desired mode; no Direct route check, no reload.
NetworkOutcome syncConfiguredMode(const base::Context& ctx, const Options& opts);

// The policy's reload: a configuration transaction on the module settings,
// the options' evaluation's runtime mode recorded, the core reloaded on a
// freshly prepared configuration, then commit; any failure rolls back.
base::Error reloadNetworkConfig(const base::Context& ctx, const Options& opts);

}  // namespace module
