// The module's way to the background worker. workerOptions turns the module
// options into the worker's, binding the callbacks through which a worker
// calls back into the module; EnsureWorker makes sure a worker runs (waking
// one that does). A worker started from here always has the API settings
// path and the network watch, so it never finds itself needless.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options.h"
#include "internal/service/operations.h"
#include "internal/service/options.h"
#include "internal/worker/options.h"

namespace module {

// The worker options for `opts`. The callbacks capture their own copy of
// the options. Never fails.
worker::Options workerOptions(const Options& opts);

// Whether the proxy core runs as recorded: the state file at `state_file`
// reads "ready" with a pid above 0, and that pid is the core `core` in the
// process table. Never fails; anything unreadable is false.
bool coreRunning(const std::string& state_file, const std::string& core);

// The worker's part of the service status: worker::ReadStatus over the
// default worker options for o's catalog root with o's progress directory,
// worker pid file and module settings path. Bound as the service status's
// worker_status whenever this file is linked in.
base::Result<service::WorkerState> workerStatus(const base::Context& ctx,
                                                const service::ControlOptions& o);

// worker::Start with the module's bin/travolenctl and workerOptions; the
// status is dropped and Start's error returned as it is.
base::Error EnsureWorker(const base::Context& ctx, const Options& opts);

}  // namespace module
