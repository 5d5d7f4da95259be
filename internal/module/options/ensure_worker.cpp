#include "internal/module/options/ensure_worker.h"

#include "internal/paths/paths.h"
#include "internal/service/operations.h"
#include "internal/worker/process.h"

namespace module {

base::Result<service::WorkerState> workerStatus(const base::Context& ctx,
                                                const service::ControlOptions& o) {
  worker::Options w = worker::NewOptions(o.CatalogRoot);
  w.ProgressDir = o.ProgressDir;
  w.PIDFile = o.WorkerPIDFile;
  w.ModuleConfig = o.ModuleConfig;
  auto st = worker::ReadStatus(ctx, w);
  if (!st.ok()) return st.error();
  return service::WorkerState{.state = st->State, .pid = st->PID};
}

namespace {

// The service status reads the worker's part through its operations record;
// package service sits below the worker, so the module fills that member in
// whenever it is linked into a program.
[[maybe_unused]] const bool kWorkerStatusBound = [] {
  service::operations().worker_status = workerStatus;
  return true;
}();

}  // namespace

namespace {

// Set once, at static initialisation, by the layer above (BindWorkerOptions).
worker::Options (*workerOptionsMaker)(const Options&) = nullptr;

}  // namespace

void BindWorkerOptions(worker::Options (*make)(const Options& opts)) { workerOptionsMaker = make; }

worker::Options workerOptions(const Options& opts) { return workerOptionsMaker(opts); }

base::Error EnsureWorker(const base::Context& ctx, const Options& opts) {
  auto st = worker::Start(ctx, paths::New(opts.ModuleDir).Executable(), workerOptions(opts));
  return st.ok() ? base::Error() : st.error();
}

}  // namespace module
