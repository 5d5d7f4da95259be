// Policy groups at the module layer: reads without a lock; the selection of
// a selector's member, which holds the configuration-apply locks of the
// core's main configuration (lifecycle lock, recovery, then the editor locks
// of the main configuration, module.json and the inbound settings) and saves
// the member as the selector's default; and the latency test, which holds the
// lifecycle lock. A live selection switches the core first and saves second;
// one made while the core is stopped clears a conflicting remembered choice
// from the core's cache file before it writes the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"
#include "internal/service/policy.h"

namespace module {

// service::ReadPolicyGroups over networkControlOptions. No lock.
base::Result<service::PolicySnapshot> ReadPolicyGroups(const base::Context& ctx,
                                                       const Options& opts);

// Selects `member` of the selector `group` and saves it as the group's
// default in config.json of SingBoxDir. `core_started_at_millis` above 0
// names the ready core instance the caller saw (the core switches first);
// 0 asks for a change of the configuration alone while the service is
// stopped or failed and no core runs. Returns the snapshot (live, or built
// from the configuration) with the group's "configured_default" set.
// Failures are "policy.*" service errors (a failed save after a live switch
// is "policy.persist_failed"), or the locks', state's and files' own.
// Blocks on the locks until ctx ends.
base::Result<service::PolicySnapshot> SelectPolicyGroup(const base::Context& ctx,
                                                        int64_t core_started_at_millis,
                                                        const std::string& group,
                                                        const std::string& member,
                                                        const Options& opts);

// Asks the core instance started at `core_started_at_millis` to test the
// latency of `group`'s members, under the lifecycle lock (waiting until ctx
// ends) after the recovery of an interrupted configuration transaction.
// Nothing returned means the core accepted the request.
base::Error RequestPolicyDelay(const base::Context& ctx, int64_t core_started_at_millis,
                               const std::string& group, const Options& opts);

// The configuration (an object of raw top-level members, as configObject
// gives it) with the selector tagged `group` defaulting to `member`, in the
// document format; nullopt when its default already is `member`. Only that
// outbound entry changes in content: the other values keep their text.
base::Result<std::optional<std::string>> updateSelectorDefault(const base::json::Value& config,
                                                               std::string_view group,
                                                               std::string_view member);

}  // namespace module
