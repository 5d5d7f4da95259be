#include "internal/module/configapply/config_locks.h"

#include <algorithm>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/config/editor.h"
#include "internal/module/configapply/config_candidates.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/paths/paths.h"

namespace module {

std::vector<std::string> uniqueConfigPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    std::string cleaned = paths::Clean(p);
    if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
  }
  return out;
}

std::vector<std::string> coreConfigFiles(const Options& opts) {
  return {opts.ModuleConfig, opts.InboundConfig, paths::Join(opts.SingBoxDir, "config.json")};
}

base::Result<heldConfigLocks> lockConfigFiles(const base::Context& ctx,
                                              const std::vector<std::string>& paths,
                                              const Options& opts) {
  std::vector<std::string> ordered = uniqueConfigPaths(paths);
  std::sort(ordered.begin(), ordered.end());
  // Shared so that the release function stays copyable; only this call's
  // locks live here.
  auto taken = std::make_shared<std::vector<std::unique_ptr<config::Editor>>>();
  auto free_taken = [taken] {
    for (auto it = taken->rbegin(); it != taken->rend(); ++it) {
      if (*it) (void)(*it)->Release();
    }
    taken->clear();
  };
  Options next = opts;
  for (const auto& path : ordered) {
    if (next.configEditors.count(path) != 0) continue;
    auto lock = config::Lock(ctx, path);
    if (!lock.ok()) {
      free_taken();
      return lock.error();
    }
    next.configEditors[path] = lock.value().get();
    taken->push_back(std::move(lock).value());
  }
  return heldConfigLocks{std::move(next), free_taken};
}

base::Result<heldConfigLocks> lockConfigApply(const base::Context& ctx, const std::string& target,
                                              bool validate_only, const Options& opts) {
  std::shared_ptr<lifecycleLock> held;
  if (!validate_only) {
    auto lifecycle = lockLifecycle(ctx, opts.StateFile, true, opts.LogDir);
    if (!lifecycle.ok()) return lifecycle.error();
    held = std::move(lifecycle).value();
    if (base::Error err = serviceOperations().recover_config_apply(ctx, opts); !err.ok()) {
      held->release();
      return err;
    }
  }
  std::vector<std::string> paths = coreConfigFiles(opts);
  paths.insert(paths.begin(), target);
  auto files = lockConfigFiles(ctx, paths, opts);
  if (!files.ok()) {
    if (held) held->release();
    return files.error();
  }
  // An apply killed half-way leaves its candidate and its check directory;
  // whoever takes the same locks next clears them.
  removeOrphanedCandidates(opts);
  LockRelease release_files = files.value().release;
  return heldConfigLocks{files.value().opts, [release_files, held] {
                           release_files();
                           if (held) held->release();
                         }};
}

base::Result<heldConfigLocks> lockModeConfig(const base::Context& ctx, const Options& opts) {
  return lockConfigApply(ctx, "", false, opts);
}

}  // namespace module
