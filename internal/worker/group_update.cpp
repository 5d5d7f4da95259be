/*
 * Runs a subscription update and then carries the persisted group over to the running core.
 * UpdateGroup calls the update and, when it persisted something, passes the result to
 * applyRuntimeSync. That one gets a state from applyUpdateEffects, which calls the SyncCatalog
 * callback and has an "applied" answer verified against the core, and then records the outcome.
 * The result object travels along and is filled in on the way, because the error builders copy its
 * fields into their data.
 */
#include "internal/worker/group_update.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/query.h"
#include "internal/provider/document.h"
#include "internal/provider/summary.h"
#include "internal/serviceapi/client.h"
#include "internal/subscription/runtime_sync.h"

namespace worker {
namespace {

using base::json::Value;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::chrono::seconds kRecordBudget{5};

bool CoreRunning(const Options& o) { return hooks().is_process_running(o.SingBoxPath); }

// The state when the callback could not tell: a core found now means the
// attempt failed against it, no core means there is nothing to apply yet.
std::string StateByProcess(const Options& o) { return CoreRunning(o) ? "failed" : "not_running"; }

// The synchronisation members are parameters instead of being read from r, because
// runtimeSyncFailure reports fixed values whatever r holds.
Value FailureData(const subscription::Result& r, bool synced, const std::string& state,
                  bool pending, const base::Error& cause) {
  // Members in byte order, as every map is written.
  Value data = Value::EmptyObject();
  data.Set("cause", Value(cause.ToString()));
  data.Set("group_id", Value(r.group_id));
  data.Set("persisted", Value(r.persisted));
  data.Set("runtime_sync_pending", Value(pending));
  data.Set("runtime_sync_state", Value(state));
  data.Set("runtime_synced", Value(synced));
  return data;
}

}  // namespace

GroupUpdateHooks& groupUpdateHooks() {
  // One instance for the process, created at first use and returned by reference, so a replaced
  // hook applies to later updates too.
  static GroupUpdateHooks h;
  return h;
}

base::Error runtimeSyncFailure(const subscription::Result& r, const base::Error& cause) {
  return subscription::newError("subscription.runtime_sync_failed",
                                std::string(subscription::kRuntimeSyncFailedText),
                                FailureData(r, false, "failed", true, cause));
}

// Copies the synchronisation fields as they stand in r, so callers have to bring the result up to
// date first.
base::Error persistedEffectFailure(const subscription::Result& r, const base::Error& cause) {
  return subscription::newError(
      "subscription.persisted_effect_failed", std::string(subscription::kPersistedEffectFailedText),
      FailureData(r, r.runtime_synced, r.runtime_sync_state, r.runtime_sync_pending, cause));
}

bool runtimeProviderMatches(const std::vector<serviceapi::GroupItem>& items,
                            const std::string& runtime_tag, const std::set<std::string>& expected) {
  // The slash keeps similar tags apart: for "g1", the items "g1/x" and "g10/y" give just {x}.
  const std::string prefix = runtime_tag + "/";
  std::set<std::string> seen;
  for (const serviceapi::GroupItem& item : items) {
    if (item.tag.size() >= prefix.size() && item.tag.compare(0, prefix.size(), prefix) == 0) {
      seen.insert(item.tag.substr(prefix.size()));
    }
  }
  // Equality fails for a node that is missing as well as for one left over from earlier content;
  // duplicates and order do not matter.
  return seen == expected;
}

base::Error verifyRuntimeState(const base::Context& ctx, const std::string& id, const Options& o) {
  auto tag = catalog::RuntimeTag(ctx, o.Root, id);
  if (!tag.ok()) return tag.error();
  auto doc = provider::LoadAllowEmpty(
      ctx, catalog::JoinPath(catalog::GroupDir(o.Root, id), catalog::kProviderFile));
  if (!doc.ok()) return doc.error().Wrap("读取已持久化 Provider 失败");
  std::set<std::string> expected;
  for (const provider::NodeSummary& n : provider::Inspect(*doc)) expected.insert(n.tag);
  // An empty set would equal what a core without any of the group's nodes shows, and so would pass
  // without proving anything.
  if (expected.empty()) return base::Error::New("运行时 Provider " + *tag + " 没有可验证节点");
  auto client = serviceapi::Client::New(o.ServiceAddress, o.ServiceSecret);
  if (!client.ok()) return client.error();
  // Closes the client on every return below. The result of closing is dropped, since it says
  // nothing about the nodes.
  struct Closer {
    serviceapi::Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{*client};

  const GroupUpdateHooks& h = groupUpdateHooks();
  // The budget starts here, so loading the provider file and creating the client do not use it up.
  auto bounded = base::WithTimeout(ctx, h.verify_budget);
  base::Error last;
  for (;;) {
    auto items = client->Outbounds(bounded.ctx);
    if (!items.ok()) {
      // A call cut short by the budget itself says nothing about the core;
      // what the core last answered is the finding.
      if (!last.ok() && bounded.ctx.Done() && !ctx.Done()) return last;
      // Also reached when the budget cuts off the first call, with no earlier finding to return,
      // and when ctx itself has ended; the call's own error is then what gets reported.
      last = items.error().Wrap("读取 Service API 出站失败");
    } else if (runtimeProviderMatches(*items, *tag, expected)) {
      return {};
    } else {
      last = base::Error::New("Service API 中的 Provider " + *tag + " 节点与持久化内容不一致");
    }
    // The core re-reads a changed provider.json by itself; give it time.
    (void)bounded.ctx.WaitUntil(base::Context::Clock::now() + h.verify_interval);
    // Both failing branches set last, so running out of time returns the latest finding and not an
    // empty error.
    if (bounded.ctx.Done()) return last;
  }
}

// In the outcome, state and core_running are separate answers. applyRuntimeSync picks the kind of
// failure by core_running, while state goes into the result. A failure can thus have state
// "failed" with core_running false, when the callback did not report a core but the process is
// found.
SyncOutcome applyUpdateEffects(const base::Context& ctx, const subscription::Result& result,
                               const std::string& id, const Options& o) {
  if (!o.SyncCatalog) {
    return {.state = StateByProcess(o),
            .core_running = false,
            .error = base::Error::New("未配置 Catalog 同步回调")};
  }
  SyncOutcome synced = o.SyncCatalog(ctx, id, result.structure_changed);
  if (!synced.error.ok()) {
    if (synced.core_running)
      return {.state = "failed", .core_running = true, .error = synced.error};
    return {.state = StateByProcess(o), .core_running = false, .error = synced.error};
  }
  // No core is a regular outcome without an error: the group is persisted and there is nothing to
  // verify.
  if (synced.state == "not_running")
    return {.state = "not_running", .core_running = synced.core_running, .error = {}};
  if (synced.state == "applied") {
    // The callback's "applied" is not taken at its word; it counts once the core lists the
    // persisted nodes.
    if (base::Error e = groupUpdateHooks().verify_runtime_state(ctx, id, o); !e.ok()) {
      return {.state = "failed", .core_running = true, .error = e};
    }
    return {.state = "applied", .core_running = true, .error = {}};
  }
  // Any other state, even "failed" without an error, becomes an error that quotes it.
  return {.state = StateByProcess(o),
          .core_running = synced.core_running,
          .error = base::Error::New("Catalog 同步返回无效状态: " + synced.state)};
}

subscription::Outcome applyRuntimeSync(const base::Context& ctx, subscription::Result result,
                                       const std::string& id, const Options& o,
                                       const Logger& logger, SysTime now) {
  SyncOutcome effects = applyUpdateEffects(ctx, result, id, o);
  // A cancelled or timed-out caller still gets its outcome recorded.
  auto record = base::WithTimeout(base::Detached(ctx), kRecordBudget);
  const base::Context& rctx = record.ctx;
  const catalog::Time at = std::chrono::time_point_cast<catalog::Time::duration>(now);
  // Set before any error is built, because persistedEffectFailure reads these fields.
  result.runtime_sync_state = effects.state;
  result.runtime_synced = effects.state == "applied";
  // Refers into result, so result may be moved away only after the recorders have used it.
  const std::string& gid = result.group_id;

  if (!effects.error.ok()) {
    base::Error cause = effects.error;
    base::Error err;
    if (effects.core_running) {
      result.runtime_sync_pending = true;
      if (base::Error e = subscription::RecordRuntimeSyncFailure(rctx, o.Root, gid, cause, at);
          !e.ok()) {
        // A failure to record joins the original cause, so the error and the log line show both.
        cause = base::Error::Join({cause, e});
      }
      err = runtimeSyncFailure(result, cause);
      logWorker(
          logger, "ERROR", "subscription.runtime-sync", "failed",
          std::string(subscription::kRuntimeSyncFailedText) + ": " + id + ": " + cause.ToString());
    } else {
      // An absent core does not create a pending synchronisation, but one already pending stays.
      // With "not_running", false stays false and true stays true; with "failed" it becomes true.
      const bool pending = result.runtime_sync_pending || effects.state != "not_running";
      result.runtime_sync_pending = pending;
      if (base::Error e =
              subscription::RecordPersistedEffectFailure(rctx, o.Root, gid, pending, cause, at);
          !e.ok()) {
        cause = base::Error::Join({cause, e});
      }
      err = persistedEffectFailure(result, cause);
      logWorker(logger, "ERROR", "subscription.effect", "failed",
                std::string(subscription::kPersistedEffectFailedText) + ": " + id + ": " +
                    cause.ToString());
    }
    return {std::move(result), std::move(err)};
  }
  if (effects.state == "not_running") {
    if (base::Error e = subscription::RecordRuntimeSyncNotRunning(rctx, o.Root, gid, at); !e.ok()) {
      // Built in its own statement because the braces below are evaluated left to right and would
      // have moved result away first.
      base::Error err = persistedEffectFailure(result, e);
      return {std::move(result), std::move(err)};
    }
    return {std::move(result), {}};
  }
  result.runtime_sync_pending = false;
  if (base::Error e = subscription::RecordRuntimeSyncSuccess(rctx, o.Root, gid, at); !e.ok()) {
    // The core has the nodes but the success was not recorded, so the synchronisation counts as
    // pending again. runtime_synced stays true, and the error data shows both.
    result.runtime_sync_pending = true;
    base::Error err = persistedEffectFailure(result, e);
    return {std::move(result), std::move(err)};
  }
  return {std::move(result), {}};
}

subscription::Outcome UpdateGroup(const base::Context& ctx, const std::string& id, const Options& o,
                                  SysTime now, const Logger& logger) {
  // Looked up once before the update, which receives this answer; applyUpdateEffects looks again
  // where it needs to, since the core may start or stop meanwhile.
  const bool running = CoreRunning(o);
  subscription::UpdateOptions u;
  u.Root = o.Root;
  u.GroupID = id;
  u.ProgressDir = o.ProgressDir;
  u.ProxyURL = o.ProxyURL;
  u.FallbackDirect = o.FallbackDirect;
  u.CoreRunning = running;
  u.GuardProviderCommit = o.GuardProviderCommit;
  u.TransferContext = o.TransferContext;
  u.PersistedBeforeUpdate = o.PersistedBeforeUpdate;
  u.OnStage = o.SubscriptionStages;
  u.Now = std::chrono::time_point_cast<catalog::Time::duration>(now);
  subscription::Outcome updated = subscription::Update(ctx, std::move(u));
  if (updated.error.ok())
    return applyRuntimeSync(ctx, std::move(updated.result), id, o, logger, now);
  // The caller had already persisted the group before this update, which itself persisted nothing.
  // The result is marked as persisted and given the id, and the error is converted to say so. No
  // synchronisation runs on this path.
  if (o.PersistedBeforeUpdate && !updated.result.persisted) {
    updated.result.group_id = id;
    updated.result.persisted = true;
    return {std::move(updated.result), subscription::MarkPersistedError(updated.error)};
  }
  if (updated.result.persisted) {
    // The commit happened and a later step failed: the core still has to
    // get the committed nodes.
    subscription::Outcome synced =
        applyRuntimeSync(ctx, std::move(updated.result), id, o, logger, now);
    // The update's error is kept even when the synchronisation succeeds, so the caller learns that
    // a later step failed.
    base::Error err =
        synced.error.ok() ? updated.error : base::Error::Join({updated.error, synced.error});
    return {std::move(synced.result), std::move(err)};
  }
  // Nothing was persisted, so the core is left alone and no synchronisation outcome is recorded.
  return updated;
}

}  // namespace worker
