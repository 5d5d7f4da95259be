// The configuration apply: the one way a configuration document changes at a
// user's request. The content is checked the way its target's family demands
// (a trial preparation and the core's own check), written beside the target
// as a candidate, and switched in under a journaled transaction
// (config_journal.h); a running core is then reloaded, stopped and started on
// a new backend, or brought to the outbound mode that new module settings
// ask for. Any failure after the transaction opens is rolled back: the files,
// and when the core was touched, the old runtime.
//
// Locks, in this order: the lifecycle lock (waiting until ctx ends; not for
// a validation), the recovery of an interrupted transaction, then the editor
// locks of the target, the module settings, the inbound settings and the
// core's main configuration in ascending path order (lockConfigApply,
// config_locks.h). They
// are held from before the current content is read until after the commit
// or the rollback. Runs on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/options/options.h"

namespace module {

// Seams of the apply that its callers outside the module bind.
struct ConfigApplyHooks {
  // Tells the background worker that the module settings changed; its
  // failure is ignored. Default: worker::Wake over workerOptions.
  std::function<base::Error(const Options&)> wake_worker;
  static ConfigApplyHooks Defaults();
};
ConfigApplyHooks& configApplyHooks();

// The command-line form: the content is the file at `content_path` ("配置内容
// 文件不存在: %w" when it cannot be read). Returns the stored revision.
base::Result<std::string> ApplyConfig(const base::Context& ctx, std::string_view target,
                                      const std::string& content_path, bool validate_only,
                                      std::string_view expected_revision, const Options& opts);

// Resolves the target (runtime targets refused with "运行时配置只读"), takes
// the locks and applies or, with `validate_only`, only checks `content`.
// Returns the revision a read of the target gives afterwards; a stale
// `expected_revision` fails with ErrConfigConflict (kept through wrapping).
// Every outcome is written to the event log.
base::Result<std::string> ApplyConfigContent(const base::Context& ctx, std::string_view target,
                                             std::string_view content, bool validate_only,
                                             std::string_view expected_revision,
                                             const Options& opts);

// The apply under the locks of lockConfigApply for the same path and flag.
base::Result<std::string> applyConfigLocked(const base::Context& ctx, std::string_view target,
                                            const std::string& target_path,
                                            std::string_view content, bool validate_only,
                                            std::string_view expected_revision,
                                            const Options& opts);

// The "config.validate" or "config.apply" event-log line of an outcome.
void logConfigApply(bool validate_only, const base::Error& err, const Options& opts);

// The backend of the running core, confirmed against the recorded state and
// the core's own start time; what a repair of an unreadable inbound settings
// file while a core runs needs.
base::Result<std::string> confirmedConfigBackend(const base::Context& ctx, const Options& opts);

// The full rollback of a failure at or after the commit:
// "提交配置事务失败: %w" around `cause`.
base::Error rollbackAfterCommitFailure(configApplyTransaction& tx, const base::Error& cause,
                                       const Options& opts);

// One route rule as the route-group guard sees it.
struct routeOutboundUse {
  std::string outbound;
  std::vector<routeOutboundUse> rules;
};

// Refuses an edit of the outbounds that removes a policy group ("selector",
// "urltest", "loadbalance") which the current route's "final" or a rule's
// "outbound" (nested rules included) still names: "路由规则或默认出站仍引用策略组
// %q，请先修改引用".
base::Error validateRemovedRouteGroups(std::string_view current, std::string_view merged);

// The first removed group that `rules` route to, depth first; empty if none.
std::string removedRouteGroup(const std::vector<routeOutboundUse>& rules,
                              const std::vector<std::string>& removed);

}  // namespace module
