// Policy groups at the module layer: reads without a lock, and the rewrite
// that saves a selector's chosen member as its default in the core's main
// configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options.h"
#include "internal/service/policy.h"

namespace module {

// service::ReadPolicyGroups over networkControlOptions. No lock.
base::Result<service::PolicySnapshot> ReadPolicyGroups(const base::Context& ctx,
                                                       const Options& opts);

// The configuration (an object of raw top-level members, as configObject
// gives it) with the selector tagged `group` defaulting to `member`, in the
// document format; nullopt when its default already is `member`. Only that
// outbound entry changes in content: the other values keep their text.
base::Result<std::optional<std::string>> updateSelectorDefault(const base::json::Value& config,
                                                               std::string_view group,
                                                               std::string_view member);

}  // namespace module
