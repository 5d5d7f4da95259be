#include "internal/module/catalogops/subscription_ops.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/mutation.h"
#include "internal/catalog/query.h"
#include "internal/fetch/trust.h"
#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/configapply/policy_references.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/subscription/runtime_sync.h"
#include "internal/worker/group_update.h"
#include "internal/worker/process.h"

namespace module {
namespace {

constexpr char kComponent[] = "subscription";

catalog::Time now() {
  return std::chrono::time_point_cast<catalog::Time::duration>(std::chrono::system_clock::now());
}

// A stored schedule change reaches the worker only when it looks at the
// catalog again: it sleeps toward the nearest time it last read, which a new
// group, a shorter interval or a reset after a manual update can bring
// nearer. Inside the worker (the API) this wakes the worker's own loop.
void wakeScheduler(const Options& opts) { (void)worker::Wake(workerOptions(opts)); }

std::string updateDescription(const subscription::Outcome& out) {
  const subscription::Result& r = out.result;
  std::string text = r.not_modified ? "订阅内容未变化"
                     : r.persisted ? "订阅更新：已保存 " + std::to_string(r.node_count) + " 个节点"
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

// A new group: its id and the name the catalog gave it (made unique, so
// possibly not the one asked for).
struct NewGroup {
  std::string id;
  std::string name;
};

// Creates the subscription group, empty, under the catalog-change lock.
base::Result<NewGroup> initializeSubscription(const base::Context& ctx,
                                              const SubscriptionRequest& req) {
  auto locked = lockCatalogChange(ctx, req.options);
  if (!locked.ok()) return locked.error();
  auto run = [&]() -> base::Result<NewGroup> {
    const Options& o = locked->opts;
    if (base::Error e = ensureDefaultGroup(ctx, o); !e.ok()) return e;
    auto config = readCatalogConfig(o);
    if (!config.ok()) return config.error();
    auto native = configNativeTags(*config);
    if (!native.ok()) return native.error();
    auto id = catalog::NewSubscriptionGroupID(ctx, o.CatalogRoot);
    if (!id.ok()) return id.error();
    std::string name(base::TrimSpace(req.Name));
    if (name.empty()) {
      auto host = hostName(req.URL);
      if (host.ok()) name = *host;
    }
    base::Error e = catalog::InitializeGroup(ctx, {.root = o.CatalogRoot,
                                                   .id = *id,
                                                   .name = name,
                                                   .native_tags = std::move(*native),
                                                   .type = std::string(catalog::kTypeSubscription),
                                                   .url = req.URL,
                                                   .user_agent = req.UserAgent,
                                                   .hwid = req.HWID,
                                                   .custom_headers = req.CustomHeaders,
                                                   .auto_update = req.AutoUpdate,
                                                   .update_interval = req.UpdateInterval,
                                                   .interval_source = req.IntervalSource,
                                                   .update_via_proxy = req.UpdateViaProxy,
                                                   .include = req.Include,
                                                   .exclude = req.Exclude,
                                                   .allow_insecure = req.AllowInsecure,
                                                   .timeout = req.Timeout,
                                                   .now = {}});
    if (!e.ok()) return e;
    // The name only labels a failure of the first download; the group
    // stands without it.
    auto created = catalog::PrivateMetadata(ctx, o.CatalogRoot, *id);
    return NewGroup{*id, created.ok() ? created->name : std::string()};
  };
  auto id = run();
  locked->release();
  return id;
}

// A rename can break references of the user's configuration and changes the
// provider tag in the core, so it runs under the catalog-change lock with the
// runtime transaction; other edits run on the subscription locks alone.
subscription::EditOutcome editSubscriptionSettings(const base::Context& ctx, const Options& opts,
                                                   subscription::EditOptions edit) {
  if (!edit.Name) return subscription::Edit(ctx, std::move(edit));
  auto locked = lockCatalogChange(ctx, opts);
  if (!locked.ok()) return {{}, locked.error()};
  auto run = [&]() -> subscription::EditOutcome {
    const Options& o = locked->opts;
    auto config = readCatalogConfig(o);
    if (!config.ok()) return {{}, config.error()};
    auto native = configNativeTags(*config);
    if (!native.ok()) return {{}, native.error()};
    auto refs = readPolicyReferences(*config);
    if (!refs.ok()) return {{}, refs.error()};
    edit.NativeTags = std::move(*native);
    resourceChange change(o, edit.GroupID);
    edit.Validate = [&](const catalog::Metadata& before) -> base::Error {
      if (base::Error e = validateProviderReferences(*config, *refs, before.name, nullptr); !e.ok())
        return e;
      if (before.node_count != 0) return change.begin();
      return {};
    };
    subscription::EditOutcome out = subscription::Edit(ctx, std::move(edit));
    resourceChange::Outcome done = change.finish(ctx, "subscription", {}, out.error);
    out.error = done.error;
    if (change.opened()) {
      if (!done.error.ok() && change.phase() == kPhaseRolledBack) return {{}, done.error};
      if (done.error.ok()) {
        out.result.runtime_synced = true;
        out.result.runtime_sync_state = "applied";
        out.result.runtime_sync_pending = false;
      }
    }
    return out;
  };
  subscription::EditOutcome out = run();
  locked->release();
  return out;
}

}  // namespace

base::Result<std::string> hostName(std::string_view url) {
  auto parsed = base::url::Parse(url);
  if (!parsed.ok()) return parsed.error();
  return parsed->Hostname();
}

subscription::Outcome AddSubscription(const base::Context& ctx, const SubscriptionRequest& req) {
  auto finish = [&](subscription::Outcome out) {
    logOperation(kComponent, "subscription.add", "订阅添加", out.result.persisted, out.error,
                 req.options);
    return out;
  };
  // A blank URL can never be downloaded: such a group would fail every update.
  if (base::TrimSpace(req.URL).empty()) return finish({{}, base::Error::New("订阅 URL 不能为空")});
  catalog::Metadata settings;
  settings.update_interval = req.UpdateInterval;
  settings.update_via_proxy = req.UpdateViaProxy;
  settings.timeout = req.Timeout;
  if (base::Error e = subscription::ValidateSettings(settings); !e.ok()) return finish({{}, e});
  auto group = initializeSubscription(ctx, req);
  if (!group.ok()) return finish({{}, group.error()});
  worker::Options w = workerOptions(req.options);
  w.PersistedBeforeUpdate = true;
  subscription::Outcome out =
      worker::UpdateGroup(ctx, group->id, w, std::chrono::system_clock::now(), nullptr);
  out.error = keptGroupFailure(out.error, group->id, group->name);
  wakeScheduler(req.options);
  return finish(std::move(out));
}

base::Error keptGroupFailure(const base::Error& err, const std::string& id,
                             const std::string& name) {
  const subscription::Error* found = err.ok() ? nullptr : err.As<subscription::Error>();
  if (found == nullptr || !found->Data || !found->Data->is_object()) return err;
  std::map<std::string, base::json::Value> data;
  for (const base::json::Member& m : found->Data->object()) data[m.key] = m.value;
  data["group_id"] = base::json::Value(id);
  if (!name.empty()) data["group_name"] = base::json::Value(name);
  return subscription::newError(found->Code, found->Message,
                                base::json::Value::SortedObject(std::move(data)));
}

subscription::Outcome UpdateSubscription(const base::Context& ctx, std::string_view reference,
                                         const Options& opts) {
  subscription::Outcome out;
  auto id = catalog::ResolveGroup(ctx, opts.CatalogRoot, reference);
  if (!id.ok()) {
    out.error = id.error();
  } else {
    out = worker::UpdateGroup(ctx, *id, workerOptions(opts), std::chrono::system_clock::now(),
                              nullptr);
    if (out.error.ok() || out.result.persisted) wakeScheduler(opts);
  }
  logOperation(kComponent, "subscription.update", updateDescription(out), out.result.persisted,
               out.error, opts);
  return out;
}

subscription::EditOutcome EditSubscription(const base::Context& ctx, std::string_view reference,
                                           const Options& opts, subscription::EditOptions edit) {
  auto finish = [&](subscription::EditOutcome out) {
    if (out.error.ok() || out.result.persisted) wakeScheduler(opts);
    logOperation(kComponent, "subscription.edit", "订阅编辑", out.result.persisted, out.error,
                 opts);
    return out;
  };
  auto id = catalog::ResolveGroup(ctx, opts.CatalogRoot, reference);
  if (!id.ok()) return finish({{}, id.error()});
  edit.Root = opts.CatalogRoot;
  edit.GroupID = *id;
  edit.ProgressDir = opts.ProgressDir;
  edit.SkipUpdate = true;
  if (edit.Now == catalog::Time{}) edit.Now = now();
  const catalog::Time at = edit.Now;
  const std::string proxy = edit.ProxyURL;
  const bool fallback = edit.FallbackDirect;

  subscription::EditOutcome out = editSubscriptionSettings(ctx, opts, std::move(edit));
  if (!out.error.ok()) return finish(out);
  if (out.result.requires_update) {
    worker::Options w = workerOptions(opts);
    w.ProxyURL = proxy;
    w.FallbackDirect = fallback;
    w.PersistedBeforeUpdate = true;
    subscription::Outcome updated = worker::UpdateGroup(ctx, *id, w, at, nullptr);
    const subscription::Result& r = updated.result;
    if (r.persisted) {
      out.result.node_count = r.node_count;
      out.result.structure_changed = r.structure_changed;
      out.result.not_modified = r.not_modified;
      out.result.runtime_synced = r.runtime_synced;
      out.result.runtime_sync_state = r.runtime_sync_state;
      out.result.runtime_sync_pending = r.runtime_sync_pending;
      if (r.revision != 0) out.result.revision = r.revision;
    }
    // The settings were saved before the download, so a failed update still
    // leaves a persisted change behind.
    out.result.persisted = updated.error.ok() ? r.persisted : true;
    out.error = updated.error;
    return finish(out);
  }
  if (!serviceOperations().process_running(opts.SingBoxPath)) {
    if (base::Error e = subscription::RecordRuntimeSyncNotRunning(ctx, opts.CatalogRoot, *id, at);
        !e.ok()) {
      out.error = e;
      return finish(out);
    }
    out.result.runtime_synced = false;
    out.result.runtime_sync_state = "not_running";
  }
  return finish(out);
}

UpdateAllOutcome UpdateAllSubscriptions(const base::Context& ctx, const Options& opts) {
  UpdateAllOutcome out;
  auto ids = catalog::GroupIDs(ctx, opts.CatalogRoot, catalog::kTypeSubscription);
  // Before the first group exists there is no catalog root: nothing to do.
  if (!ids.ok() && !ids.error().Is("os.not_found")) {
    out.error = ids.error();
    logOperation(kComponent, "subscription.update-all", "全部订阅更新", false, out.error, opts);
    return out;
  }
  if (!ids.ok() || ids->empty()) {
    logOperation(kComponent, "subscription.update-all", "全部订阅更新", false, {}, opts);
    return out;
  }
  // Every group's download verifies against one trust store.
  const base::Context shared = fetch::WithTrustCache(ctx);
  for (const std::string& id : *ids) {
    subscription::Outcome r = worker::UpdateGroup(shared, id, workerOptions(opts),
                                                  std::chrono::system_clock::now(), nullptr);
    if (r.error.ok()) {
      out.summary.Updated.push_back(id);
    } else {
      out.summary.Failed.push_back(id);
      if (out.error.ok()) out.error = r.error;
    }
  }
  if (!out.summary.Updated.empty()) wakeScheduler(opts);
  const std::string text = "已完成 " + std::to_string(out.summary.Updated.size()) + " 个，失败 " +
                           std::to_string(out.summary.Failed.size()) + " 个";
  if (out.error.ok()) {
    logEventWithCode("INFO", kComponent, "subscription.update-all", "success", "", text, opts);
  } else {
    OperationFailure f = operationFailure(out.error);
    const bool partial = !out.summary.Updated.empty();
    logEventWithCode(partial ? "WARN" : "ERROR", kComponent, "subscription.update-all",
                     partial ? "partial" : "failed", f.code, text + "；首个错误：" + f.reason,
                     opts);
  }
  return out;
}

base::Error RemoveSubscription(const base::Context& ctx, std::string_view reference,
                               const Options& opts) {
  auto locked = lockCatalogChange(ctx, opts);
  if (!locked.ok()) {
    logOperation(kComponent, "subscription.remove", "订阅删除", false, locked.error(), opts);
    return locked.error();
  }
  bool persisted = false;
  auto run = [&]() -> base::Error {
    const Options& o = locked->opts;
    auto id = catalog::ResolveGroup(ctx, o.CatalogRoot, reference);
    if (!id.ok()) return id.error();
    auto meta = catalog::PrivateMetadata(ctx, o.CatalogRoot, *id);
    if (!meta.ok() || meta->type != catalog::kTypeSubscription)
      return base::Error::New("目标不是 URL 订阅");
    resourceChange change(o, *id);
    base::Error deleted = catalog::DeleteGroupWithGuard(ctx, o.CatalogRoot, *id,
                                                        [&] { return change.validate({}, true); });
    resourceChange::Outcome done = change.finish(ctx, "subscription", {}, deleted);
    persisted = deleted.ok() && !(change.opened() && change.phase() == kPhaseRolledBack);
    return done.error;
  };
  base::Error err = run();
  locked->release();
  logOperation(kComponent, "subscription.remove", "订阅删除", persisted, err, opts);
  return err;
}

}  // namespace module
