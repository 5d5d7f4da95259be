/*
 * Turns the module's options into the worker's: paths and settings are copied over, and callbacks
 * lead back into network evaluation, provider commits and catalog sync. Those callbacks work from
 * a copy of the options stripped of the caller's per-run state. Whether the core runs is offered
 * only alongside telemetry, and is worked out afresh from the state file and process table on each
 * call.
 */
#include "internal/module/lifecycle/worker_options.h"

#include <memory>

#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/core/service_state.h"
#include "internal/module/options/activity.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/paths/paths.h"
#include "internal/service/process.h"

namespace module {

bool coreRunning(const std::string& state_file, const std::string& core) {
  service::StateRead read = ReadServiceState(state_file);
  if (!read.err.ok() || read.state.State != "ready" || read.state.PID <= 0) return false;
  // A recorded "ready" can outlive the core: if the file says 812 and the lookup does not return
  // 812, the result is false.
  return service::FindProcess(core, read.state.PID) == static_cast<pid_t>(read.state.PID);
}

worker::Options workerOptionsWithCallbacks(const Options& opts) {
  worker::Options w;
  w.Root = opts.CatalogRoot;
  w.ProgressDir = opts.ProgressDir;
  w.TransferContext = opts.TransferContext;
  w.SubscriptionStages = opts.SubscriptionStages;
  w.PIDFile = opts.WorkerPIDFile;
  w.LogFile = opts.WorkerLogFile;
  w.ModuleConfig = opts.ModuleConfig;
  w.APIConfig = paths::New(opts.ModuleDir).APIConfig();
  w.SingBoxPath = opts.SingBoxPath;
  w.ServiceAddress = opts.ServiceAddress;
  w.ServiceSecret = opts.ServiceSecret;
  w.NetworkWatchEnabled = true;
  // The worker's callbacks run on its own threads and start from nothing
  // held: locks and a cached evaluation of the caller belong to the caller's
  // run.
  Options own = opts;
  // Both fields are emptied before the lambdas below are built, because each copies `own` at its
  // creation.
  own.configEditors.clear();
  own.networkEvaluation.reset();
  w.NetworkEvaluate = [own](const base::Context& ctx, const std::string& type,
                            const std::string& ssid) {
    return EvaluateNetwork(ctx, type, ssid, own).error;
  };
  w.GuardProviderCommit = ProviderCommitGuard(own);
  w.SyncCatalog = [own](const base::Context& ctx, const std::string& id, bool structure_changed) {
    return SyncCatalog(ctx, id, structure_changed, own);
  };
  w.Now = [] { return std::chrono::system_clock::now(); };
  // The reporter uploads only when it can also run the worker's upload loop.
  if (auto runner = std::dynamic_pointer_cast<worker::TelemetryRunner>(opts.Telemetry)) {
    // A null reporter, or one that is no runner, fails the cast and leaves both fields unset here.
    w.Telemetry = runner;
    w.CoreRunning = [state_file = opts.StateFile, core = opts.SingBoxPath] {
      return coreRunning(state_file, core);
    };
  }
  return w;
}

}  // namespace module
