/*
 * Runs node appends, imports, edits and removals on the catalog as one locked sequence. Each
 * public operation wraps its input in a Mutation and passes it, through nodeAppend or nodeEdit, to
 * runNodeChange. That takes the locks, resolves the group, lets the catalog call
 * resourceChange::validate on the candidate nodes, and then reloads the core if validate asked for
 * it. The reload happens before the locks are released, and the outcome is logged after that.
 * Journal recovery and core control are reached only through the replaceable hooks that
 * catalogChangeHooks holds for the whole process.
 */
#include "internal/module/catalog_change.h"

#include "internal/module/config_locks.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/catalog/layout.h"
#include "internal/catalog/query.h"
#include "internal/config/editor.h"
#include "internal/module/lifecycle_lock.h"
#include "internal/module/oplog.h"
#include "internal/module/policy_references.h"
#include "internal/service/errors.h"

namespace module {

CatalogChangeHooks CatalogChangeHooks::Defaults() {
  // With these defaults core_running answers false, so validate never requests a reload and the
  // failing reload hook is not reached. Binding core_running without also binding reload turns
  // every structural change on a running core into an error.
  return {
      .recover = [](const base::Context&, const Options&) { return base::Error(); },
      .core_running = [](const Options&) { return false; },
      .reload = [](const base::Context&, const Options&, std::string_view) {
        return base::Error::New("运行中核心的重载尚未接入");
      },
  };
}

CatalogChangeHooks& catalogChangeHooks() {
  // One instance serves the whole process and is handed out by reference, so a hook assigned here
  // affects every later catalog change until it is assigned again.
  static CatalogChangeHooks hooks = CatalogChangeHooks::Defaults();
  return hooks;
}

namespace {

// What one catalog change holds; freed in reverse order of taking.
struct HeldLocks {
  std::unique_ptr<lifecycleLock> lifecycle;
  LockRelease editors;
  // Editor locks go first and the lifecycle lock last, the reverse of taking them. Both members
  // are cleared afterwards, so a second call finds nothing to free.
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
  // Shared ownership is needed because the release callback is a std::function, which must be
  // copyable, while HeldLocks contains a unique_ptr. Copies of the callback therefore act on the
  // same locks.
  auto held = std::make_shared<HeldLocks>();
  // This waits for a busy lock instead of failing at once; the wait ends with an error when ctx
  // ends.
  auto lock = lockLifecycle(ctx, opts.StateFile, /*wait=*/true);
  if (!lock.ok()) return lock.error();
  held->lifecycle = std::move(*lock);
  // Recovery runs under the lifecycle lock but before the editor locks are taken. If it fails, the
  // change stops here, before any catalog or configuration file is read.
  if (base::Error e = catalogChangeHooks().recover(ctx, opts); !e.ok()) {
    held->Release();
    return e;
  }
  auto files = lockConfigFiles(ctx, coreConfigFiles(opts), opts);
  if (!files.ok()) {
    held->Release();
    return files.error();
  }
  held->editors = files->release;
  // Later steps must use these options and not the caller's, because only these record which
  // editor locks are already held.
  LockedCatalogChange locked{.opts = files->opts, .release = nullptr};
  locked.release = [held] { held->Release(); };
  return locked;
}

base::Result<NodeReference> splitReference(std::string_view reference) {
  const size_t slash = reference.find('/');
  // Both halves must be non-empty. For "g/" the slash is at 1 and 1 + 1 equals the size 2, so it
  // is refused; "g//" has size 3 and gives group "g" with tag "/".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == reference.size()) {
    return base::Error::New("节点引用格式应为 <group-id>/<tag>");
  }
  return NodeReference{std::string(reference.substr(0, slash)),
                       std::string(reference.substr(slash + 1))};
}

base::Error ensureDefaultGroup(const base::Context& ctx, const Options& opts) {
  std::error_code ec;
  // A root that already exists is not an error here, so this can run before every append.
  std::filesystem::create_directories(opts.CatalogRoot, ec);
  if (ec) return base::Error::New("创建 Catalog 根目录: " + ec.message());
  ::chmod(opts.CatalogRoot.c_str(), 0700);
  auto config = readCatalogConfig(opts);
  if (!config.ok()) return config.error();
  // The native tags are read from the current configuration on each call, so a configuration that
  // cannot be read or parsed stops the append before the group is ensured.
  auto native = configNativeTags(*config);
  if (!native.ok()) return native.error();
  return catalog::EnsureGroup(ctx, {.root = opts.CatalogRoot,
                                    .id = std::string(catalog::kLocalGroupID),
                                    .name = "本地配置",
                                    .native_tags = std::move(*native),
                                    .type = "local"});
}

base::Error resourceChange::validate(const std::vector<corefmt::Outbound>& outbounds,
                                     const std::vector<corefmt::Endpoint>& endpoints,
                                     bool structure_changed) {
  // A refusal returns before reload_ is set, so a rejected candidate leaves no reload pending.
  if (base::Error e = validateResourceCandidate(group_id_, outbounds, endpoints, opts_); !e.ok()) {
    return e;
  }
  // Only a group that appears in or leaves the core's providers changes what
  // the running core must load; node edits inside a provider it re-reads.
  reload_ = structure_changed && catalogChangeHooks().core_running(opts_);
  return {};
}

base::Result<catalog::MutationResult> resourceChange::finish(
    const base::Context& ctx, std::string_view kind, base::Result<catalog::MutationResult> result) {
  // A failed mutation keeps its own error and never causes a reload, even if validate had already
  // asked for one.
  if (!result.ok() || !reload_) return result;
  if (base::Error e = catalogChangeHooks().reload(ctx, opts_, group_id_); !e.ok()) {
    // The kind becomes the prefix of the code: "node" gives "node.runtime_sync_failed". The hook's
    // own error text is kept at the end of the message.
    return service::NewError({.Code = std::string(kind) + ".runtime_sync_failed",
                              .Message = "核心重载失败，已恢复变更前的配置: " + e.ToString()});
  }
  return result;
}

namespace {

using Mutation = std::function<base::Result<catalog::MutationResult>(catalog::MutationOptions)>;

struct NodeOp {
  std::string event;
  std::string description;
};

base::Result<catalog::MutationResult> runNodeChange(const base::Context& ctx,
                                                    std::string_view group_ref,
                                                    std::string_view tag, bool ensure_default,
                                                    bool allow_insecure, const Mutation& mutate,
                                                    const Options& opts) {
  auto locked = lockCatalogChange(ctx, opts);
  if (!locked.ok()) return locked.error();
  // The steps sit in a lambda so that each early return still reaches the single release below.
  auto run = [&]() -> base::Result<catalog::MutationResult> {
    // This depends on the operation and not on the group named, so an append to another group also
    // creates the local one when it is missing.
    if (ensure_default) {
      if (base::Error e = ensureDefaultGroup(ctx, locked->opts); !e.ok()) return e;
    }
    // group_ref may be a group's ID or its name; from here on only the resolved ID is used. An
    // empty reference means the local group.
    auto id = catalog::ResolveGroup(ctx, locked->opts.CatalogRoot,
                                    group_ref.empty() ? catalog::kLocalGroupID : group_ref);
    if (!id.ok()) return id.error();
    resourceChange change(locked->opts, *id);
    catalog::MutationOptions m;
    m.group_dir = locked->opts.CatalogRoot + "/" + *id;
    m.group_id = *id;
    m.tag = std::string(tag);
    m.allow_insecure = allow_insecure;
    // The guard refers to the local change object, so it must not be kept beyond the mutate call
    // below.
    m.guard = [&change](const std::vector<corefmt::Outbound>& o,
                        const std::vector<corefmt::Endpoint>& e, bool structure) {
      return change.validate(o, e, structure);
    };
    // The mutate argument is evaluated before finish is entered, so validate has already set
    // reload_ by the time finish reads it.
    return change.finish(ctx, "node", mutate(std::move(m)));
  };
  auto result = run();
  locked->release();
  return result;
}

// Writes one log line for success or failure and hands the result back unchanged. It runs after
// runNodeChange has returned, so the locks are already free.
base::Result<catalog::MutationResult> logged(const NodeOp& op,
                                             base::Result<catalog::MutationResult> result,
                                             const Options& opts) {
  // A failure carries no result: a rolled-back or refused change kept nothing.
  logOperation("node", op.event, op.description, /*persisted=*/false,
               result.ok() ? base::Error() : result.error(), opts);
  return result;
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
  // A malformed reference is logged like any other failure, though no lock was taken and no group
  // was looked up.
  if (!ref.ok()) return logged(op, ref.error(), opts);
  return logged(op, runNodeChange(ctx, ref->group, ref->tag, false, allow_insecure, mutate, opts),
                opts);
}

// The input is copied into the closure, but ctx is held by reference and must outlive it. That
// holds because the closure runs before the public operation returns.
Mutation ByInput(const base::Context& ctx, const std::string& input, bool edit) {
  return [&ctx, input, edit](catalog::MutationOptions m) {
    m.input = input;
    return edit ? catalog::EditNode(ctx, m) : catalog::AppendNode(ctx, m);
  };
}

// Unlike ByInput, this keeps only a view of the content, so the caller's buffer must stay valid
// until the operation returns.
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

base::Result<catalog::MutationResult> NodeImport(const base::Context& ctx, const std::string& input,
                                                 bool allow_insecure, const Options& opts) {
  // An import is an append to the local group; only the logged event and description differ.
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
                                                      std::string_view content,
                                                      bool allow_insecure, const Options& opts) {
  return nodeEdit(ctx, reference, kEdit, allow_insecure, ByContent(ctx, content, true), opts);
}

base::Result<catalog::MutationResult> NodeRemove(const base::Context& ctx,
                                                 std::string_view reference, const Options& opts) {
  // Removal supplies no node text, so allow_insecure is simply passed as false.
  return nodeEdit(ctx, reference, kRemove, false,
                  [&ctx](catalog::MutationOptions m) { return catalog::RemoveNode(ctx, m); }, opts);
}

}  // namespace module
