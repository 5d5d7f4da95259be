// The core's life cycle under the lifecycle lock: the start (a launch, or the
// adoption of a core that already runs), the stop, the in-place reload and
// the configuration check. ManageService (service_manager.h) takes the lock and
// dispatches here; the configuration and catalog transactions reach the
// start, stop, reload and restore through ServiceOperations while they hold
// their own locks. Every step is recorded in the state file through the
// replaceable state writer; a failed start or reload leaves "failed" with a
// redacted text.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/options/options.h"

namespace module {

// The core's log, sing-box.log in LogDir.
std::string coreLogPath(const Options& opts);

// Options.validate, then the core executable and main configuration (regular
// files), the catalog (a directory) and the inbound settings (existing), then
// ensureLifecycleStateDir.
base::Error validateLifecycleOptions(const Options& opts);
// The state file's directory (0700, also when it existed) and LogDir (0700).
base::Error ensureLifecycleStateDir(const Options& opts);

// Launches the core, or adopts the one already running. The caller holds the
// lifecycle lock.
base::Error StartService(const base::Context& ctx, const Options& opts);
// The launch sequence for a prepared configuration.
base::Error startPreparedService(const base::Context& ctx, const preparedConfig& prepared,
                                 Options opts);
// Prepare, check and launch, under the caller's locks.
base::Error startAppliedConfig(const base::Context& ctx, const Options& opts);

// Stops the core and records "stopped". Takes no context: a stop always runs
// to its end (up to the termination's grace).
base::Error StopService(const Options& opts);

// The reload action: regenerates, checks and applies the configuration to the
// running core by SIGHUP. The caller holds the lifecycle lock.
base::Error ReloadService(const base::Context& ctx, const Options& opts);
// The in-place sequence for a prepared configuration.
base::Error reloadPreparedService(const base::Context& ctx, const preparedConfig& prepared,
                                  Options opts);
// Prepare, check and reload, under the caller's locks.
base::Error reloadAppliedConfig(const base::Context& ctx, const Options& opts);
// Brings the core to the runtime configuration a journal restored
// (prepareFromConfigJournal), without a check: launched when no core runs,
// else reloaded in place. "旧运行时配置快照不可用: %w" when the file is gone.
base::Error reloadConfigSnapshot(const base::Context& ctx, const Options& opts,
                                 const configApplyJournal& journal);

// The scratch directory of a check: kConfigCheckPrefix, the checking
// process's pid, "-" and a random suffix.
inline constexpr std::string_view kConfigCheckPrefix = "config-check-";

// Builds the configuration in a scratch directory beside the state file and
// has the core check it. Takes the lifecycle lock by a single try; writes no
// state and leaves no scratch directory. Scratch directories of earlier
// checks whose process no longer lives are removed first.
base::Error CheckService(const base::Context& ctx, const Options& opts);

}  // namespace module
