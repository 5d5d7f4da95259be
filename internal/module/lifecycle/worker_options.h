// The worker's callbacks into the module: the module options turned into the
// worker's, with the callbacks through which a worker evaluates the network,
// guards a provider commit and syncs the catalog with the running core. They
// reach the network policy and the catalog operations, so they live above
// them; the layers below get them through workerOptions (ensure_worker.h),
// which operations_binding.cpp binds to workerOptionsWithCallbacks.
#pragma once

#include <string>

#include "internal/module/options/options.h"
#include "internal/worker/options.h"

namespace module {

// The worker options for `opts`, callbacks bound. The callbacks capture their
// own copy of the options. Never fails.
worker::Options workerOptionsWithCallbacks(const Options& opts);

// Whether the proxy core runs as recorded: the state file at `state_file`
// reads "ready" with a pid above 0, and that pid is the core `core` in the
// process table. Never fails; anything unreadable is false.
bool coreRunning(const std::string& state_file, const std::string& core);

}  // namespace module
