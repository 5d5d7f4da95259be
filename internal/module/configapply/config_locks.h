// The configuration-file locks that every writer of the module settings, the
// inbound settings or the core's main configuration holds, and the bundle of
// locks that a mode change or a network evaluation takes. Locks already held
// by a caller travel in Options::configEditors so that nested operations
// never wait on their own caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options/options.h"

namespace module {

// Frees what one lock call took. Safe to call more than once; an empty one does
// nothing.
using LockRelease = std::function<void()>;

struct heldConfigLocks {
  Options opts;         // carries every lock held, the caller's and the new ones
  LockRelease release;  // frees only the new ones, in reverse order of taking
};

// Drops blank paths, cleans the rest lexically and keeps the first of each
// cleaned path, in the given order.
std::vector<std::string> uniqueConfigPaths(const std::vector<std::string>& paths);

// Takes the editor locks of `paths` in ascending byte order of their cleaned
// forms, skipping those the options already hold, each wait bounded by ctx.
// On failure frees what it took and returns the failure; the caller's options
// are never changed.
base::Result<heldConfigLocks> lockConfigFiles(const base::Context& ctx,
                                              const std::vector<std::string>& paths,
                                              const Options& opts);

// The module settings, the inbound settings and the core's main configuration.
std::vector<std::string> coreConfigFiles(const Options& opts);

// The locks of a configuration apply for the document `target` (blank: none
// besides the three): unless `validate_only`, the lifecycle lock (waiting
// until ctx ends) and then the recovery of an interrupted configuration
// transaction (serviceOperations().recover_config_apply); then the editor
// locks of `target` and coreConfigFiles, in ascending path order. A
// validation takes only the editor locks, so it never waits behind a service
// action. The release frees the editor locks, then the lifecycle lock. A
// failure frees what was taken and is returned as it is.
base::Result<heldConfigLocks> lockConfigApply(const base::Context& ctx, const std::string& target,
                                              bool validate_only, const Options& opts);

// The locks of a mode change or a network evaluation: lockConfigApply with no
// target of its own, not validating.
base::Result<heldConfigLocks> lockModeConfig(const base::Context& ctx, const Options& opts);

}  // namespace module
