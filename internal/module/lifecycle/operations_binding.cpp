// What the layers below call upward, bound once at static initialisation:
// the service actions, the configuration transaction's steps and the network
// policy in the operation table, and the worker's callbacks behind
// workerOptions.
#include <memory>

#include "internal/module/configapply/config_journal.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/lifecycle/service_actions.h"
#include "internal/module/lifecycle/worker_options.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/module/policy/google_firewall.h"

namespace module {

namespace {

// The outcome as the table's callers read it: the evaluation, or the failure
// carrying the evaluation it had reached (found with As<NetworkEvaluation>),
// so that no caller has to evaluate the network again to report it.
base::Result<NetworkEvaluation> asResult(NetworkOutcome out) {
  if (out.error.ok()) return std::move(out.evaluation);
  if (out.evaluation.DesiredMode.empty()) return out.error;
  std::string text = out.error.ToString();
  return base::Error::WithRecord(std::move(out.evaluation), "", std::move(text),
                                 std::move(out.error));
}

ServiceOperations::StoppedApply markStopped(const Options& opts) {
  auto marked = markConfigApplyStopped(opts);
  if (!marked.ok()) return {.error = marked.error()};
  ServiceOperations::StoppedApply out{.error = marked->error};
  if (marked->present) {
    auto tx = std::make_shared<configApplyTransaction>(std::move(marked->tx));
    out.mark_cleanup_failed = [tx] { return tx->markCleanupFailed(); };
  }
  return out;
}

void bindAbove(ServiceOperations& o) {
  o.stop = StopService;
  o.reload = reloadAppliedConfig;
  o.start = startAppliedConfig;
  o.restore = reloadConfigSnapshot;
  o.recover_config_apply = recoverConfigApply;
  o.mark_config_apply_stopped = markStopped;
  o.sync_configured_mode = [](const base::Context& ctx, const Options& opts) {
    return asResult(syncConfiguredMode(ctx, opts));
  };
  o.apply_configured_network = [](const base::Context& ctx, const NetworkReload& reload,
                                  const Options& opts) {
    return asResult(applyConfiguredNetwork(ctx, reload, opts));
  };
  o.repair_google_connectivity = RepairGoogleConnectivityAtBoot;
}

}  // namespace

}  // namespace module

// The library's link option names this symbol, so every program that links
// the module keeps this object even when it calls nothing else of the life
// cycle: without it a configuration apply would find the table's start, stop
// and reload empty.
extern "C" {
extern const bool travolen_module_bound_above;
}
const bool travolen_module_bound_above = [] {
  module::ServiceOperations::BindAbove(module::bindAbove);
  module::BindWorkerOptions(module::workerOptionsWithCallbacks);
  return true;
}();
