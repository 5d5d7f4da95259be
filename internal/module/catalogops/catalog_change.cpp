/*
 * Changes catalog nodes under the module's locks and keeps a running core in step with the files.
 * A node operation wraps its input in a mutation callback, and runNodeChange takes the locks,
 * resolves the group and runs that callback with resourceChange::validate as its guard. The guard
 * may open a configuration transaction, so finish must follow on the same object to commit it or
 * roll it back. Subscription updates use the other two entries: ProviderCommitGuard holds the
 * lifecycle lock over the commit, and SyncCatalog takes the locks afresh, so the guard's release
 * has to run first.
 */
#include "internal/module/catalogops/catalog_change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/query.h"
#include "internal/config/editor.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/configapply/policy_references.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"

namespace module {

namespace {

// What one catalog change holds; freed in reverse order of taking.
struct HeldLocks {
  std::unique_ptr<lifecycleLock> lifecycle;
  LockRelease editors;
  // A second call does nothing, because both members are empty after the first. lockCatalogChange
  // also calls it before the editor locks exist, when only the lifecycle lock is given back.
  void Release() {
    if (editors) editors();
    editors = nullptr;
    if (lifecycle) lifecycle->release();
    lifecycle.reset();
  }
};

}  // namespace

base::Result<LockedCatalogChange> lockCatalogChange(const base::Context& ctx, const Options& opts) {
  if (base::Error e = opts.validate(); !e.ok()) return e;
  // Shared ownership lets the release closure be copied, as std::function requires; a closure that
  // owned the unique_ptr directly could not be stored there.
  auto held = std::make_shared<HeldLocks>();
  auto lock = lockLifecycle(ctx, opts.StateFile, /*wait=*/true, opts.LogDir);
  if (!lock.ok()) return lock.error();
  held->lifecycle = std::move(*lock);
  // Recovery needs the lifecycle lock but comes before the editor locks, so an interrupted
  // transaction is settled before the configuration files are locked for the new change.
  if (base::Error e = serviceOperations().recover_config_apply(ctx, opts); !e.ok()) {
    held->Release();
    return e;
  }
  auto files = lockConfigFiles(ctx, coreConfigFiles(opts), opts);
  if (!files.ok()) {
    held->Release();
    return files.error();
  }
  held->editors = files->release;
  // Callers must go on with these options and not the ones they passed in, because only these
  // record the editor locks already held.
  LockedCatalogChange locked{.opts = files->opts, .release = nullptr};
  locked.release = [held] { held->Release(); };
  return locked;
}

base::Result<NodeReference> splitReference(std::string_view reference) {
  const size_t slash = reference.find('/');
  // Refuses a missing slash, an empty group and an empty tag. For "g/a/b" the slash is at 1, which
  // gives "g" and "a/b"; for "g/" the slash is also at 1, and 1 + 1 equals the size 2, so no tag
  // is left.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == reference.size()) {
    return base::Error::New("节点引用格式应为 <group-id>/<tag>");
  }
  return NodeReference{std::string(reference.substr(0, slash)),
                       std::string(reference.substr(slash + 1))};
}

base::Error ensureDefaultGroup(const base::Context& ctx, const Options& opts) {
  std::error_code ec;
  // An existing directory is no error, so repeated calls pass; ec is set when the path cannot be
  // made, for example because a parent is a plain file.
  std::filesystem::create_directories(opts.CatalogRoot, ec);
  if (ec) return base::Error::New("创建 Catalog 根目录: " + base::ErrnoText(ec.value()));
  ::chmod(opts.CatalogRoot.c_str(), 0700);
  // The native tags are read before the group is made, so a configuration that cannot be read
  // stops the call with no group created.
  auto config = readCatalogConfig(opts);
  if (!config.ok()) return config.error();
  auto native = configNativeTags(*config);
  if (!native.ok()) return native.error();
  return catalog::EnsureGroup(ctx, {.root = opts.CatalogRoot,
                                    .id = std::string(catalog::kLocalGroupID),
                                    .name = "本地配置",
                                    .native_tags = std::move(*native),
                                    .type = "local"});
}

base::Error resourceChange::validate(const std::vector<std::string_view>& tags,
                                     bool structure_changed) {
  // The reference check runs for every node change, with or without a core. An error from here or
  // from begin reaches the catalog as the guard's refusal, before anything is committed.
  if (base::Error e = validateResourceTags(id, tags, options); !e.ok()) return e;
  // Only a group that appears in or leaves the core's providers changes what
  // the running core must load; node edits inside a provider it re-reads.
  if (structure_changed) return begin();
  return {};
}

base::Error resourceChange::begin() {
  ServiceOperations& ops = serviceOperations();
  // Without a running core there is nothing to reload: it reads the catalog
  // when it starts.
  if (!ops.process_running(options.SingBoxPath)) return {};
  auto tx = beginConfigApply("", options, ops.process_running);
  if (!tx.ok()) return tx.error();
  // A half-built transaction must not stay behind, since ProviderCommitGuard refuses updates for
  // as long as the transaction path exists.
  auto fail = [&](base::Error e) { return base::Error::Join({std::move(e), tx->cleanup()}); };
  const std::string group_dir = paths::Join(options.CatalogRoot, id);
  // The guard runs before the commit, so these copies still hold the group's old content, which a
  // rollback needs. Each copy is named after its file, such as "catalog-provider.json" for
  // provider.json.
  for (std::string_view file :
       {catalog::kMetaFile, catalog::kProviderFile, catalog::kHistoryFile}) {
    auto snap = createConfigSnapshot(tx->directory, "catalog-" + std::string(file),
                                     paths::Join(group_dir, std::string(file)));
    if (!snap.ok()) return fail(snap.error());
    tx->journal.Catalog.push_back(std::move(*snap));
  }
  // The directory is synced before the journal is written, so a journal that survives a crash does
  // not name copies whose directory entries were lost.
  if (base::Error e = base::SyncDir(tx->directory); !e.ok()) return fail(e);
  if (base::Error e = tx->writeJournal(); !e.ok()) return fail(e);
  // Set last: after a failure above, transaction stays empty and finish passes the guard's error
  // through without trying a rollback.
  transaction = std::move(*tx);
  return {};
}

resourceChange::Outcome resourceChange::finish(const base::Context& ctx, std::string_view kind,
                                               catalog::MutationResult result,
                                               base::Error change_error) {
  if (!transaction) return {std::move(result), std::move(change_error)};
  // A failed mutation never reached the core and goes straight to the rollback. A committed one is
  // reloaded first, and applyCatalogReload does its own rollback when that fails, so at most one
  // rollback runs here.
  base::Error err = change_error.ok() ? applyCatalogReload(ctx, *transaction, options)
                                      : rollbackConfigApply(*transaction, change_error,
                                                            configRestoreCore(), options);
  if (err.ok()) return {std::move(result), {}};
  const std::string code = std::string(kind) + ".runtime_sync_failed";
  // err is still set after a complete rollback, because the rollback then hands back the error
  // that caused it. The journal's phase therefore decides whether the old state is known to be
  // back.
  if (transaction->journal.Phase == kPhaseRolledBack) {
    base::json::Value data = base::json::Value::EmptyObject();
    data.Set("persisted", base::json::Value(false));
    data.Set("rolled_back", base::json::Value(true));
    // The result is emptied because its revision is no longer on disk; logged uses the revision to
    // tell whether the change persisted.
    return {{},
            service::NewError(
                {.Code = code, .Message = "资源变更失败，已恢复原有配置和节点", .Data = data})};
  }
  // The files may now hold the old or the new nodes, so the caller's result is passed on unchanged
  // and the cause goes along as text.
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("cause", base::json::Value(err.ToString()));
  data.Set("runtime_synced", base::json::Value(false));
  return {std::move(result),
          service::NewError({.Code = code, .Message = "未能确认资源变更或恢复结果", .Data = data})};
}

base::Error applyCatalogReload(const base::Context& ctx, configApplyTransaction& tx,
                               const Options& opts) {
  // The phase is recorded before the core is touched, so a later recovery can see that a reload
  // may have begun. Each step runs only if the one before it succeeded; when setPhase fails, the
  // core is not asked to reload.
  base::Error err = tx.setPhase(kPhaseReloadStarted);
  if (err.ok()) err = serviceOperations().reload(ctx, opts);
  if (err.ok()) err = tx.commit();
  if (err.ok()) return {};
  return rollbackConfigApply(tx, err, configRestoreCore(), opts);
}

worker::SyncOutcome SyncCatalog(const base::Context& ctx, const std::string& group_id,
                                bool structure_changed, const Options& opts) {
  // The lock wait is bounded apart from the caller: a cancelled update must
  // still get its committed nodes to the core, and a long service action
  // must not hold the update for ever.
  auto bounded = base::WithTimeout(base::Detached(ctx), kCatalogSyncLockWait);
  // The bounded context covers the lock wait and the provider lookup below, while the reload runs
  // under the caller's own ctx.
  auto locked = lockCatalogChange(bounded.ctx, opts);
  if (!locked.ok()) return {.state = "", .core_running = false, .error = locked.error()};
  // The destructor frees the locks on each return below. It is declared after locked, which o
  // refers into, and before tx, so the transaction object is gone before the locks are.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{locked->release};
  const Options& o = locked->opts;
  ServiceOperations& ops = serviceOperations();
  if (ops.find_process(o.SingBoxPath, 0) < 1)
    return {.state = "not_running", .core_running = false, .error = {}};
  // Both conditions are needed. Even with an unchanged structure the core must reload if its
  // effective configuration does not list the provider, since it then has nothing to re-read for
  // this group.
  if (!structure_changed && runtimeHasProvider(bounded.ctx, group_id, o)) {
    return {.state = "applied", .core_running = true, .error = {}};
  }
  // The subscription's commit is already final: the transaction keeps no
  // copies of the group, only of the configuration.
  auto tx = beginConfigApply("", o, ops.process_running);
  if (!tx.ok()) return {.state = "", .core_running = true, .error = tx.error()};
  if (base::Error e = applyCatalogReload(ctx, *tx, o); !e.ok()) {
    return {.state = "", .core_running = true, .error = e};
  }
  return {.state = "applied", .core_running = true, .error = {}};
}

subscription::CommitGuard ProviderCommitGuard(const Options& opts) {
  // opts is captured by value because the guard is called after this function has returned.
  return [opts](const std::string& group_id,
                const provider::Document& doc) -> base::Result<subscription::ReleaseFunc> {
    auto lock = acquireLifecycleLock(opts.StateFile, opts.LogDir);
    if (!lock.ok())
      return subscription::newError("subscription.busy", "服务配置正在变更，请稍后更新订阅");
    // The shared pointer makes the lock copyable for the returned std::function. Each refusal
    // below releases it explicitly; on success it stays held until the caller runs the release.
    std::shared_ptr<lifecycleLock> held(std::move(*lock));
    struct stat st {};
    const std::string dir = configTransactionPath(opts);
    // Only ENOENT proves that no transaction exists. Success and other errors, such as EACCES,
    // count as an open one, so a path that cannot be examined refuses the update.
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) {
      held->release();
      return subscription::newError("subscription.busy", "有未完成的配置事务，请先恢复服务配置");
    }
    if (base::Error e = validateResourceCandidate(group_id, doc.outbounds, doc.endpoints, opts);
        !e.ok()) {
      held->release();
      if (const service::Error* s = e.As<service::Error>())
        return subscription::newError(s->Code, s->Message);
      return subscription::newError("provider.invalid", "无法验证订阅节点与原生配置的引用关系");
    }
    return subscription::ReleaseFunc([held] { held->release(); });
  };
}

namespace {

using Mutation = std::function<base::Result<catalog::MutationResult>(catalog::MutationOptions)>;

struct NodeOp {
  std::string event;
  std::string description;
};

resourceChange::Outcome runNodeChange(const base::Context& ctx, std::string_view group_ref,
                                      std::string_view tag, bool ensure_default,
                                      bool allow_insecure, const Mutation& mutate,
                                      const Options& opts) {
  auto locked = lockCatalogChange(ctx, opts);
  if (!locked.ok()) return {{}, locked.error()};
  // The steps sit in a lambda so that each early return still reaches the single release below.
  // The change object and its transaction are destroyed before the locks are freed.
  auto run = [&]() -> resourceChange::Outcome {
    // The local group has to exist before ResolveGroup looks for it, or the first append to an
    // empty catalog would find no group.
    if (ensure_default) {
      if (base::Error e = ensureDefaultGroup(ctx, locked->opts); !e.ok()) return {{}, e};
    }
    auto id = catalog::ResolveGroup(ctx, locked->opts.CatalogRoot,
                                    group_ref.empty() ? catalog::kLocalGroupID : group_ref);
    if (!id.ok()) return {{}, id.error()};
    resourceChange change(locked->opts, *id);
    catalog::MutationOptions m;
    m.group_dir = locked->opts.CatalogRoot + "/" + *id;
    m.group_id = *id;
    m.tag = std::string(tag);
    m.allow_insecure = allow_insecure;
    // change is captured by reference, so the guard may run only while this lambda is active. A
    // transaction it opens is stored in change, where finish finds it.
    m.guard = [&change](const std::vector<std::string_view>& tags, bool structure) {
      return change.validate(tags, structure);
    };
    auto mutated = mutate(std::move(m));
    // finish is needed on failure too, since the guard may have opened a transaction before the
    // mutation failed.
    if (!mutated.ok()) return change.finish(ctx, "node", {}, mutated.error());
    return change.finish(ctx, "node", *mutated, {});
  };
  resourceChange::Outcome out = run();
  locked->release();
  return out;
}

base::Result<catalog::MutationResult> logged(const NodeOp& op, resourceChange::Outcome out,
                                             const Options& opts) {
  // A failure whose result still has a revision left its change on disk.
  logOperation("node", op.event, op.description, /*persisted=*/out.result.revision > 0, out.error,
               opts);
  if (!out.error.ok()) return out.error;
  return out.result;
}

const NodeOp kAppend{"node.append", "节点添加"};
const NodeOp kImport{"node.import", "节点导入"};
const NodeOp kEdit{"node.edit", "节点编辑"};
const NodeOp kRemove{"node.remove", "节点删除"};

base::Result<catalog::MutationResult> nodeAppend(const base::Context& ctx, std::string_view group,
                                                 const NodeOp& op, bool allow_insecure,
                                                 const Mutation& mutate, const Options& opts) {
  return logged(op, runNodeChange(ctx, group, "", true, allow_insecure, mutate, opts), opts);
}

base::Result<catalog::MutationResult> nodeEdit(const base::Context& ctx, std::string_view reference,
                                               const NodeOp& op, bool allow_insecure,
                                               const Mutation& mutate, const Options& opts) {
  auto ref = splitReference(reference);
  // A malformed reference is refused before a lock is taken, yet it still gets its log line.
  if (!ref.ok()) return logged(op, {{}, ref.error()}, opts);
  return logged(op, runNodeChange(ctx, ref->group, ref->tag, false, allow_insecure, mutate, opts),
                opts);
}

// The callback copies input but refers to ctx, so it must run before the public operation returns,
// as it does inside runNodeChange.
Mutation ByInput(const base::Context& ctx, const std::string& input, bool edit) {
  return [&ctx, input, edit](catalog::MutationOptions m) {
    m.input = input;
    return edit ? catalog::EditNode(ctx, m) : catalog::AppendNode(ctx, m);
  };
}

// Here content stays a view of the caller's buffer, so the callback must not outlive the call that
// supplied it.
Mutation ByContent(const base::Context& ctx, std::string_view content, bool edit) {
  return [&ctx, content, edit](catalog::MutationOptions m) {
    return edit ? catalog::EditNodeContent(ctx, content, m)
                : catalog::AppendNodeContent(ctx, content, std::move(m));
  };
}

}  // namespace

base::Result<catalog::MutationResult> NodeAppend(const base::Context& ctx, std::string_view group,
                                                 const std::string& input, bool allow_insecure,
                                                 const Options& opts) {
  return nodeAppend(ctx, group, kAppend, allow_insecure, ByInput(ctx, input, false), opts);
}

base::Result<catalog::MutationResult> NodeAppendContent(const base::Context& ctx,
                                                        std::string_view group,
                                                        std::string_view content,
                                                        bool allow_insecure, const Options& opts) {
  return nodeAppend(ctx, group, kAppend, allow_insecure, ByContent(ctx, content, false), opts);
}

// An import is an append to the local group; only its log event differs from NodeAppend with an
// empty group.
base::Result<catalog::MutationResult> NodeImport(const base::Context& ctx, const std::string& input,
                                                 bool allow_insecure, const Options& opts) {
  return nodeAppend(ctx, "", kImport, allow_insecure, ByInput(ctx, input, false), opts);
}

base::Result<catalog::MutationResult> NodeImportContent(const base::Context& ctx,
                                                        std::string_view content,
                                                        bool allow_insecure, const Options& opts) {
  return nodeAppend(ctx, "", kImport, allow_insecure, ByContent(ctx, content, false), opts);
}

base::Result<catalog::MutationResult> NodeEdit(const base::Context& ctx, std::string_view reference,
                                               const std::string& input, bool allow_insecure,
                                               const Options& opts) {
  return nodeEdit(ctx, reference, kEdit, allow_insecure, ByInput(ctx, input, true), opts);
}

base::Result<catalog::MutationResult> NodeEditContent(const base::Context& ctx,
                                                      std::string_view reference,
                                                      std::string_view content, bool allow_insecure,
                                                      const Options& opts) {
  return nodeEdit(ctx, reference, kEdit, allow_insecure, ByContent(ctx, content, true), opts);
}

base::Result<catalog::MutationResult> NodeRemove(const base::Context& ctx,
                                                 std::string_view reference, const Options& opts) {
  // A removal brings in no node, so allow_insecure is fixed to false.
  return nodeEdit(
      ctx, reference, kRemove, false,
      [&ctx](catalog::MutationOptions m) { return catalog::RemoveNode(ctx, m); }, opts);
}

}  // namespace module
