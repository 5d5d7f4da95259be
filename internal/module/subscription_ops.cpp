/*
 * Runs subscription updates and edits for the module and writes an operation log entry for each,
 * whether it succeeds or fails. Both entry points resolve the caller's reference to a group id,
 * fill in the engine's options from the module's and call the engine. An edit may need a download
 * afterwards, in which case the update's result is merged into the edit's so that the caller gets
 * one outcome.
 */
#include "internal/module/subscription_ops.h"

#include <chrono>
#include <string>

#include "internal/catalog/query.h"
#include "internal/module/oplog.h"
#include "internal/subscription/runtime_sync.h"

namespace module {
namespace {

constexpr char kComponent[] = "subscription";

catalog::Time now() {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now());
}

// The engine's options for one update on behalf of the module.
subscription::UpdateOptions updateOptions(const Options& opts, const std::string& id, catalog::Time at) {
  subscription::UpdateOptions u;
  u.Root = opts.CatalogRoot;
  u.GroupID = id;
  u.ProgressDir = opts.ProgressDir;
  u.TransferContext = opts.TransferContext;
  u.Now = at;
  return u;
}

// The unchanged case is tested first, so it never shows a node count. A saved update of 12 nodes
// that reached the core reads "订阅更新：已保存 12 个节点，已应用到内核". After an error no runtime suffix is added.
std::string updateDescription(const subscription::Outcome& out) {
  const subscription::Result& r = out.result;
  std::string text = r.not_modified ? "订阅内容未变化"
                     : r.persisted  ? "订阅更新：已保存 " + std::to_string(r.node_count) + " 个节点"
                                    : "订阅更新";
  if (out.error.ok()) {
    if (r.runtime_synced) {
      text += "，已应用到内核";
    } else if (!r.not_modified && r.runtime_sync_state == "not_running") {
      text += "，服务未运行";
    }
  }
  return text;
}

}  // namespace

subscription::Outcome UpdateSubscription(const base::Context& ctx, std::string_view reference,
                                         const Options& opts) {
  subscription::Outcome out;
  auto id = catalog::ResolveGroup(ctx, opts.CatalogRoot, reference);
  if (!id.ok()) {
    out.error = id.error();
  } else {
    out = subscription::Update(ctx, updateOptions(opts, *id, now()));
  }
  // Reached when the reference did not resolve as well, so that failure is logged too.
  logOperation(kComponent, "subscription.update", updateDescription(out), out.result.persisted, out.error,
               opts);
  return out;
}

subscription::EditOutcome EditSubscription(const base::Context& ctx, std::string_view reference,
                                           const Options& opts, subscription::EditOptions edit) {
  // Each return path goes through here, which gives exactly one log entry per edit.
  auto finish = [&](subscription::EditOutcome out) {
    logOperation(kComponent, "subscription.edit", "订阅编辑", out.result.persisted, out.error, opts);
    return out;
  };
  auto id = catalog::ResolveGroup(ctx, opts.CatalogRoot, reference);
  if (!id.ok()) return finish({{}, id.error()});
  edit.Root = opts.CatalogRoot;
  edit.GroupID = *id;
  edit.ProgressDir = opts.ProgressDir;
  // Set whatever the caller passed, because this function runs the update itself below. edit is a
  // copy, so the caller's options do not change.
  edit.SkipUpdate = true;
  // A time given by the caller is kept, and the same time then serves the edit, the update and the
  // sync record.
  if (edit.Now == catalog::Time{}) edit.Now = now();

  subscription::EditOutcome out = subscription::Edit(ctx, edit);
  if (!out.error.ok()) return finish(out);
  if (out.result.requires_update) {
    subscription::UpdateOptions u = updateOptions(opts, *id, edit.Now);
    u.ProxyURL = edit.ProxyURL;
    u.FallbackDirect = edit.FallbackDirect;
    // Tells the engine that the edit has already been saved by the time this update starts.
    u.PersistedBeforeUpdate = true;
    subscription::Outcome updated = subscription::Update(ctx, u);
    const subscription::Result& r = updated.result;
    // When the update saved nothing, these fields keep the values that the edit returned.
    if (r.persisted) {
      out.result.node_count = r.node_count;
      out.result.structure_changed = r.structure_changed;
      out.result.not_modified = r.not_modified;
      out.result.runtime_synced = r.runtime_synced;
      out.result.runtime_sync_state = r.runtime_sync_state;
      out.result.runtime_sync_pending = r.runtime_sync_pending;
      // A zero revision from the update must not replace the one the edit produced.
      if (r.revision != 0) out.result.revision = r.revision;
    }
    // The settings were saved before the download, so a failed update still
    // leaves a persisted change behind.
    out.result.persisted = updated.error.ok() ? r.persisted : true;
    out.error = updated.error;
    return finish(out);
  }
  // No download was needed, so the group is only marked as not synced to a running core. The
  // result fields below are set after that record is stored; if storing fails, the edit's own
  // result is returned with the error.
  if (base::Error e = subscription::RecordRuntimeSyncNotRunning(ctx, opts.CatalogRoot, *id, edit.Now);
      !e.ok()) {
    out.error = e;
    return finish(out);
  }
  out.result.runtime_synced = false;
  out.result.runtime_sync_state = "not_running";
  return finish(out);
}

}  // namespace module
