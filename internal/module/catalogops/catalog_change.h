// Node changes of the catalog, made while the proxy core may run. Every
// catalog change of the module takes the same locks in the system's order:
// the lifecycle lock, the recovery of an interrupted configuration
// transaction, then the editor locks of the three configuration files the
// consistency checks read. The catalog's own group and root locks come after.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/mutation.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/options/options.h"
#include "internal/subscription/update.h"
#include "internal/worker/options.h"

namespace module {

// How long the catalog synchronisation after an update waits for the locks.
inline constexpr std::chrono::seconds kCatalogSyncLockWait{5};

// Takes the catalog-change locks. The returned options record the held editor
// locks; `release` frees them and then the lifecycle lock. Nothing is held
// after a failure.
struct LockedCatalogChange {
  Options opts;
  std::function<void()> release;
};
base::Result<LockedCatalogChange> lockCatalogChange(const base::Context& ctx, const Options& opts);

// "<group>/<tag>": cut at the first "/"; the tag may contain "/".
struct NodeReference {
  std::string group;
  std::string tag;
  bool operator==(const NodeReference&) const = default;
};
base::Result<NodeReference> splitReference(std::string_view reference);

// Creates the local group "default" ("本地配置") when it is missing.
base::Error ensureDefaultGroup(const base::Context& ctx, const Options& opts);

// The runtime transaction of one catalog change made by the module (a node
// operation, a subscription rename or removal). `validate` is the guard the
// catalog calls before its commit: it checks the candidate nodes against the
// user's configuration and, when the group gains its first node or loses its
// last while the core runs, `begin` opens a configuration transaction with
// the group's meta.json, provider.json and history.jsonl copied into it.
// `finish` then reloads the core and commits, or puts everything back.
// Lives on one thread, under the catalog-change locks of `options`.
class resourceChange {
 public:
  resourceChange(Options opts, std::string group_id)
      : options(std::move(opts)), id(std::move(group_id)) {}

  base::Error validate(const std::vector<std::string_view>& tags, bool structure_changed);
  // Opens the transaction when a core runs; nothing otherwise. A failure
  // after the opening removes the transaction again and is joined with any
  // failure of that removal.
  base::Error begin();

  struct Outcome {
    catalog::MutationResult result;
    base::Error error;
  };
  // Without an open transaction the result and error pass through. With one,
  // a failed change is rolled back and a successful one reloaded; a failure
  // is a service error "<kind>.runtime_sync_failed": "资源变更失败，已恢复原有
  // 配置和节点" with an empty result when the transaction ended rolled back,
  // else "未能确认资源变更或恢复结果" with the result kept.
  Outcome finish(const base::Context& ctx, std::string_view kind, catalog::MutationResult result,
                 base::Error change_error);

  bool opened() const { return transaction.has_value(); }
  // The open transaction's phase; empty when none was opened.
  std::string phase() const { return transaction ? transaction->journal.Phase : std::string(); }

  Options options;
  std::string id;
  std::optional<configApplyTransaction> transaction;  // set only by begin
};

// Reloads the core through the replaceable reload inside `tx` ("reload_started",
// reload, "committed"); any failure is rolled back and the rollback's answer
// returned.
base::Error applyCatalogReload(const base::Context& ctx, configApplyTransaction& tx,
                               const Options& opts);

// Brings the running core up to date after a committed subscription update:
// waits at most 5 s (whatever ctx does) for the catalog-change locks, then
// "not_running" without a core, "applied" without a reload when the structure
// kept and the effective configuration lists the provider, else a reload
// inside a configuration transaction under ctx. A lock failure reports the
// core as not running; later failures as running.
worker::SyncOutcome SyncCatalog(const base::Context& ctx, const std::string& group_id,
                                bool structure_changed, const Options& opts);

// The guard a subscription update runs right before its commit: takes the
// lifecycle lock by a single try and keeps it until the returned release
// runs; refuses while a configuration transaction exists; checks the nodes.
// Failures are subscription errors ("subscription.busy", the check's code, or
// "provider.invalid" when the check could not run).
subscription::CommitGuard ProviderCommitGuard(const Options& opts);

// The node operations. Each takes the catalog-change locks, runs the catalog
// mutation under the consistency guard, reloads the running core when the
// group gained its first node or lost its last, and logs one line.
base::Result<catalog::MutationResult> NodeAppend(const base::Context& ctx, std::string_view group,
                                                 const std::string& input, bool allow_insecure,
                                                 const Options& opts);
base::Result<catalog::MutationResult> NodeAppendContent(const base::Context& ctx,
                                                        std::string_view group,
                                                        std::string_view content,
                                                        bool allow_insecure, const Options& opts);
base::Result<catalog::MutationResult> NodeImport(const base::Context& ctx, const std::string& input,
                                                 bool allow_insecure, const Options& opts);
base::Result<catalog::MutationResult> NodeImportContent(const base::Context& ctx,
                                                        std::string_view content,
                                                        bool allow_insecure, const Options& opts);
base::Result<catalog::MutationResult> NodeEdit(const base::Context& ctx, std::string_view reference,
                                               const std::string& input, bool allow_insecure,
                                               const Options& opts);
base::Result<catalog::MutationResult> NodeEditContent(const base::Context& ctx,
                                                      std::string_view reference,
                                                      std::string_view content, bool allow_insecure,
                                                      const Options& opts);
base::Result<catalog::MutationResult> NodeRemove(const base::Context& ctx,
                                                 std::string_view reference, const Options& opts);

}  // namespace module
