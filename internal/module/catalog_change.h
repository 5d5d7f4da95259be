// Node changes of the catalog, made while the proxy core may run. Every
// catalog change of the module takes the same locks in the system's order:
// the lifecycle lock, the recovery of an interrupted configuration
// transaction, then the editor locks of the three configuration files the
// consistency checks read. The catalog's own group and root locks come after.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/mutation.h"
#include "internal/module/options.h"

namespace module {

// The parts of a catalog change that belong to the configuration journal and
// the running core. Until the life cycle binds them, recovery finds nothing to
// finish and no core runs, so no change needs a reload; what must be bound:
//   recover     - finish or undo an interrupted configuration transaction;
//   core_running - whether the proxy core runs now;
//   reload      - write the effective configuration and reload the running
//                 core after a committed change whose structure changed; its
//                 failure must put the configuration and group files back.
struct CatalogChangeHooks {
  std::function<base::Error(const base::Context&, const Options&)> recover;
  std::function<bool(const Options&)> core_running;
  std::function<base::Error(const base::Context&, const Options&, std::string_view group_id)> reload;
  static CatalogChangeHooks Defaults();
};
CatalogChangeHooks& catalogChangeHooks();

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

// The guard of one node change: checks the candidate nodes against the user's
// configuration and notes whether the running core must reload after the
// commit.
class resourceChange {
 public:
  resourceChange(Options opts, std::string group_id)
      : opts_(std::move(opts)), group_id_(std::move(group_id)) {}
  base::Error validate(const std::vector<corefmt::Outbound>& outbounds,
                       const std::vector<corefmt::Endpoint>& endpoints, bool structure_changed);
  // Reloads when validate asked for it. A failed reload gives a zero result
  // and a service error with the code "<kind>.runtime_sync_failed".
  base::Result<catalog::MutationResult> finish(const base::Context& ctx, std::string_view kind,
                                               base::Result<catalog::MutationResult> result);
  bool reloadPending() const { return reload_; }

 private:
  Options opts_;
  std::string group_id_;
  bool reload_ = false;
};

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
                                                      std::string_view content,
                                                      bool allow_insecure, const Options& opts);
base::Result<catalog::MutationResult> NodeRemove(const base::Context& ctx,
                                                 std::string_view reference, const Options& opts);

}  // namespace module
