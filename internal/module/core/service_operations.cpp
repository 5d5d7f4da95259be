#include "internal/module/service_operations.h"

#include <memory>

#include "internal/module/control_options.h"
#include "internal/module/core_process.h"
#include "internal/module/ensure_worker.h"
#include "internal/module/google_firewall.h"
#include "internal/module/network_enforce.h"
#include "internal/module/service_lifecycle.h"
#include "internal/paths/paths.h"
#include "internal/service/mode.h"
#include "internal/service/process.h"

namespace module {

namespace {

// The outcome as the table's callers read it: the evaluation, or the failure
// carrying the evaluation it had reached (found with As<NetworkEvaluation>),
// so that no caller has to evaluate the network again to report it.
base::Result<NetworkEvaluation> asResult(NetworkOutcome out) {
  if (out.error.ok()) return std::move(out.evaluation);
  if (out.evaluation.DesiredMode.empty()) return out.error;
  std::string text = out.error.ToString();
  return base::Error::WithRecord(std::move(out.evaluation), "", std::move(text), std::move(out.error));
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

}  // namespace

ServiceOperations ServiceOperations::Defaults() {
  ServiceOperations o;
  o.process_running = [](const std::string& path) { return service::ProcessRunning(path); };
  o.find_process = [](const std::string& path, int64_t hint) { return service::FindProcess(path, hint); };
  o.started_at_millis = serviceStartedAtMillis;
  o.write_state = WriteServiceState;
  o.terminate = terminateService;
  o.stop = StopService;
  o.reload = reloadAppliedConfig;
  o.start = startAppliedConfig;
  o.restore = reloadConfigSnapshot;
  o.recover_config_apply = recoverConfigApply;
  o.mark_config_apply_stopped = markStopped;
  o.sync_configured_mode = [](const base::Context& ctx, const Options& opts) {
    return asResult(syncConfiguredMode(ctx, opts));
  };
  o.apply_configured_network = [](const base::Context& ctx, const NetworkReload& reload, const Options& opts) {
    return asResult(applyConfiguredNetwork(ctx, reload, opts));
  };
  o.ensure_worker = EnsureWorker;
  o.repair_google_connectivity = RepairGoogleConnectivityAtBoot;
  return o;
}

ServiceOperations& serviceOperations() {
  static ServiceOperations ops = ServiceOperations::Defaults();
  return ops;
}

}  // namespace module
