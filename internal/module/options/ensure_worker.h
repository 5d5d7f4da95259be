// The module's way to the background worker. workerOptions turns the module
// options into the worker's, binding the callbacks through which a worker
// calls back into the module; EnsureWorker makes sure a worker runs (waking
// one that does). A worker started from here always has the API settings
// path and the network watch, so it never finds itself needless.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options/options.h"
#include "internal/service/operations.h"
#include "internal/service/options.h"
#include "internal/worker/options.h"

namespace module {

// The worker options for `opts`. The callbacks capture their own copy of
// the options. Never fails. The callbacks reach the network policy and the
// catalog operations, which sit above this library: the life cycle's library
// binds the maker (BindWorkerOptions) in every program that links it.
worker::Options workerOptions(const Options& opts);

// Records what workerOptions returns; called once, at static
// initialisation, by the library that defines the callbacks.
void BindWorkerOptions(worker::Options (*make)(const Options& opts));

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
