// The group update: one subscription update, then bringing the running proxy
// core up to date with the group. The scheduler runs it for due groups and
// the module's subscription operations for add, update, edit and update-all.
// After a commit it asks the options' SyncCatalog callback to apply the group
// (the worker package cannot reach the core's configuration itself: the
// module binds SyncCatalog, GuardProviderCommit and NetworkEvaluate to its own
// operations in module::workerOptionsWithCallbacks, in
// internal/module/lifecycle/worker_options.cpp, for the worker and for the
// module's subscription commands alike),
// checks through the core's control API that the core's nodes of the group's
// provider equal the persisted ones, and records the outcome in the group's
// meta.json (and history) through the subscription recorders. The result
// tells apart: nothing persisted; persisted with no core; persisted and
// "applied"; persisted but the synchronisation or its recording failed.
//
// Takes no lock of its own: the update takes the catalog's, the guard the
// lifecycle lock at the commit, SyncCatalog the catalog-change lock after the
// update returned, and the recorders the catalog locks again.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/serviceapi/records.h"
#include "internal/subscription/update.h"
#include "internal/worker/options.h"

namespace worker {

// Updates group `id` and synchronises the running core with it; `logger` may
// be absent (the module's operations log their own outcome). The error is
// the update's, the synchronisation's, or both joined; subscription errors
// "subscription.runtime_sync_failed" and "subscription.persisted_effect_failed"
// report a persisted group whose synchronisation failed.
subscription::Outcome UpdateGroup(const base::Context& ctx, const std::string& id, const Options& o,
                                  std::chrono::system_clock::time_point now, const Logger& logger);

// --- the parts, exposed for tests ---

// Runs the synchronisation and records its outcome in the group (under a
// recording budget of 5 s that ignores ctx's cancellation).
subscription::Outcome applyRuntimeSync(const base::Context& ctx, subscription::Result result,
                                       const std::string& id, const Options& o,
                                       const Logger& logger,
                                       std::chrono::system_clock::time_point now);

// The synchronisation callback and the verification turned into a state
// ("applied", "not_running", "failed"), whether the core runs, and an error.
SyncOutcome applyUpdateEffects(const base::Context& ctx, const subscription::Result& result,
                               const std::string& id, const Options& o);

// Polls the core's outbounds for up to 5 s until the nodes of the group's
// provider equal those of its provider.json. Reached through hooks.
base::Error verifyRuntimeState(const base::Context& ctx, const std::string& id, const Options& o);

// Whether the outbounds tagged "<runtime_tag>/<x>" are exactly `expected`
// (as a set; other outbounds are ignored).
bool runtimeProviderMatches(const std::vector<serviceapi::GroupItem>& items,
                            const std::string& runtime_tag, const std::set<std::string>& expected);

// The two failure records of a persisted group whose synchronisation failed.
base::Error runtimeSyncFailure(const subscription::Result& r, const base::Error& cause);
base::Error persistedEffectFailure(const subscription::Result& r, const base::Error& cause);

// The replaceable verification of the group update.
struct GroupUpdateHooks {
  std::function<base::Error(const base::Context&, const std::string& id, const Options&)>
      verify_runtime_state = verifyRuntimeState;
  // Between the polls of the verification; tests need not shorten it.
  std::chrono::milliseconds verify_interval{100};
  std::chrono::milliseconds verify_budget{5000};
};
GroupUpdateHooks& groupUpdateHooks();

}  // namespace worker
