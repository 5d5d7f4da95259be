#include "internal/module/ensure_worker.h"

#include "internal/paths/paths.h"
#include "internal/worker/process.h"

namespace module {

base::Error EnsureWorker(const base::Context& ctx, const Options& opts) {
  auto st = worker::Start(ctx, paths::New(opts.ModuleDir).Executable(), workerOptions(opts));
  return st.ok() ? base::Error() : st.error();
}

}  // namespace module
