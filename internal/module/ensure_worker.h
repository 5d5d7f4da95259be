// The module's way to the background worker. workerOptions turns the module
// options into the worker's, binding the callbacks through which a worker
// calls back into the module; EnsureWorker makes sure a worker runs (waking
// one that does). A worker started from here always has the API settings
// path and the network watch, so it never finds itself needless.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options.h"
#include "internal/worker/options.h"

namespace module {

// The worker options for `opts`. The callbacks capture their own copy of
// the options. Never fails.
worker::Options workerOptions(const Options& opts);

// worker::Start with the module's bin/travolenctl and workerOptions; the
// status is dropped and Start's error returned as it is.
base::Error EnsureWorker(const base::Context& ctx, const Options& opts);

}  // namespace module
