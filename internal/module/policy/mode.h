// The outbound mode operations of the module layer. Reading takes no lock.
// Saving a default mode takes lockModeConfig (the lifecycle lock, the
// recovery of an interrupted configuration transaction, then the editor
// locks of the module settings, the inbound settings and the core's main
// configuration), writes the new default into the main configuration inside
// a configuration transaction, and then brings a running core to the mode
// that the configured network policy wants. The file comes first. A failure
// that leaves the core's configuration untouched keeps the new default saved
// and says so; a failure once the core is being reloaded, and a process that
// dies half way, put the old default back with the old runtime and mode, so
// the mode a restore asks for is one the restored file declares.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"
#include "internal/service/mode.h"

namespace module {

// service::ReadMode over networkControlOptions: the configured default and
// declared modes of config.json in SingBoxDir, and the running core's mode
// while a core runs (bounded by 500 ms, left empty when it cannot be read).
base::Result<service::ModeState> ReadMode(const base::Context& ctx, const Options& opts);

// Saves `mode` (taken as given, compared byte for byte) as the default mode
// of config.json in SingBoxDir and applies the configured network policy to a
// running core. Returns the mode, the running mode (empty without a core) and
// the declared modes of the file as it now stands. Failures: the locks' and
// the file's as they are; "mode.invalid" (data: the mode list) for a mode
// the configuration does not declare; "mode.runtime_sync_failed" (data:
// mode, persisted, runtime_synced, desired_mode, runtime_mode, cause) when
// the new default is saved but the running core could not follow; a failed
// reload of the core, after the rollback that restored the old default and
// runtime, as it is (joined with the rollback's own failure). Logs the
// outcome as event "mode.apply". Blocks on the locks until ctx ends.
base::Result<service::ModeState> ApplyMode(const base::Context& ctx, const std::string& mode,
                                           const Options& opts);

// The configuration `config` with experimental.clash_api.default_mode set to
// `mode`, in the document format: top-level members sorted, "experimental"
// and "clash_api" rebuilt with sorted members (created when absent or null),
// every other value written as it stood. configObject's failures and a
// decoding failure of "experimental" or "clash_api" are returned.
base::Result<std::string> replaceDefaultMode(std::string_view config, std::string_view mode);

// `object` written compactly with its members sorted by name, each value as
// it stands (a rebuilt member of a rewritten configuration).
std::string compactSortedObject(const base::json::Value& object);

}  // namespace module
