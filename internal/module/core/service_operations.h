// The service life cycle's replaceable operations: one record of function
// values, each initialised to the real operation, through which the
// configuration and catalog transactions reach the core, and through which
// the life cycle itself writes the state and terminates a core after a
// failed start. Tests replace single members (and shorten the long waits);
// nothing else of the life cycle is mutable global state. Not synchronised:
// replace members only while no operation runs.
//
// The record breaks the module's one cycle: the life cycle starts the core
// through the configuration transaction and the network policy, and those
// stop, reload and recover the core while they hold their locks. So it lives
// here, in the core layer below both, and names their types only by
// declaration. The members marked "bound above" call operations of a higher
// layer: that layer's library hands Defaults() a binder once, at static
// initialisation (BindAbove), and makes every program that links it keep the
// binder's object, so Defaults() is the complete set of real operations in
// every program of the module and a test resets with
// `serviceOperations() = ServiceOperations::Defaults()`. A program that
// links only the lower layers has those members empty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/core/service_state.h"
#include "internal/module/options/options.h"

namespace module {

struct configApplyJournal;

struct ServiceOperations {
  // Whether a process other than the caller runs the core executable
  // (service::ProcessRunning).
  std::function<bool(const std::string& core_path)> process_running;
  // The core's pid for an executable path and a hint, 0 when none
  // (service::FindProcess).
  std::function<pid_t(const std::string& core_path, int64_t hint)> find_process;
  // The running core's start time in Unix ms (serviceStartedAtMillis).
  std::function<base::Result<int64_t>(const base::Context&, const Options&)> started_at_millis;
  // Every state write of the life cycle (WriteServiceState).
  std::function<base::Error(const std::string& path, std::string_view state, int64_t pid,
                            int64_t started_at, int64_t ready_at, std::string_view error_text,
                            const std::vector<ServiceIdentity>& identity)>
      write_state;
  // The termination after a failed start (terminateService).
  std::function<base::Error(pid_t pid, const Options&)> terminate;

  // Bound above. Stops the core (StopService).
  std::function<base::Error(const Options&)> stop;
  // Bound above. Reloads the running core with the applied configuration (reloadAppliedConfig).
  std::function<base::Error(const base::Context&, const Options&)> reload;
  // Bound above. Starts the core with the applied configuration (startAppliedConfig).
  std::function<base::Error(const base::Context&, const Options&)> start;
  // Bound above. Brings the core back to the runtime configuration a journal's snapshot
  // restored (reloadConfigSnapshot).
  std::function<base::Error(const base::Context&, const Options&, const configApplyJournal&)>
      restore;

  // Bound above. The configuration transaction's steps that the life cycle calls: the
  // recovery (recoverConfigApply), the stop mark (markConfigApplyStopped),
  // the mode sync (syncConfiguredMode) and the adoption's network step
  // (applyConfiguredNetwork).
  std::function<base::Error(const base::Context&, const Options&)> recover_config_apply;
  // An unfinished transaction marked "keep stopped": `mark_cleanup_failed` is
  // set only when one exists; `error` is the mark's own failure.
  struct StoppedApply {
    std::function<base::Error()> mark_cleanup_failed;
    base::Error error;
  };
  std::function<StoppedApply(const Options&)> mark_config_apply_stopped;
  // Forces the running core to the desired mode after a start or reload.
  std::function<base::Result<NetworkEvaluation>(const base::Context&, const Options&)>
      sync_configured_mode;
  // The adoption's network step; `reload` is what a policy needing a reload calls.
  std::function<base::Result<NetworkEvaluation>(
      const base::Context&,
      const std::function<base::Error(const base::Context&, const Options&)>& reload,
      const Options&)>
      apply_configured_network;

  // Makes sure the background worker runs after a start; its failure is only
  // logged. Default: EnsureWorker.
  std::function<base::Error(const base::Context&, const Options&)> ensure_worker;
  // Bound above. The boot's parallel repair of the vendor firewall's Google blocks
  // (RepairGoogleConnectivityAtBoot); it never fails.
  std::function<void(const base::Context&, const Options&)> repair_google_connectivity;

  // The long waits. Only tests shorten them.
  std::chrono::nanoseconds ready_timeout =
      std::chrono::seconds(30);  // readiness after launch or reload
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(10);     // SIGTERM before SIGKILL
  std::chrono::nanoseconds stop_recovery = std::chrono::seconds(10);  // the recovery after a stop

  // The real operations: this layer's, then those the binder of the layer
  // above sets.
  static ServiceOperations Defaults();
  // Records the binder that Defaults() applies; the higher layer calls it at
  // static initialisation, before anything reads the record.
  static void BindAbove(void (*bind)(ServiceOperations&));
};

// The package's record.
ServiceOperations& serviceOperations();

}  // namespace module
