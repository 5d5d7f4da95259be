/*
 * The four-argument RecordActivity makes the decisions through hooks, and the three-argument one
 * calls it with the real clock and EnsureWorker.
 */
#include "internal/module/options/activity.h"

#include "internal/module/options/ensure_worker.h"

namespace module {

void RecordActivity(const base::Context& ctx, bool ensure_worker, const Options& opts,
                    const ActivityHooks& hooks) {
  if (opts.Telemetry == nullptr || ctx.Done()) return;
  auto added = opts.Telemetry->RecordActive(hooks.now());
  // A failed record and a duplicate both end here; ok() comes first because the result holds a
  // value only on success.
  if (!added.ok() || !*added) return;
  opts.Telemetry->Notify();
  if (ensure_worker && hooks.ensure_worker) {
    (void)hooks.ensure_worker(ctx, opts);  // the worker is best effort here
  }
}

void RecordActivity(const base::Context& ctx, bool ensure_worker, const Options& opts) {
  ActivityHooks hooks;
  hooks.ensure_worker = EnsureWorker;
  RecordActivity(ctx, ensure_worker, opts, hooks);
}

}  // namespace module
