// Clean-up of the core's cache file for a configuration-only selection: the
// core remembers the member last chosen in each selector group, and such a
// remembered choice would override a new configured default. Only the one
// conflicting entry is removed; everything else in the cache stays.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace module {

// Removes the remembered selection of `group` from the core's cache file when
// it is present, non-empty and differs from `member`. `config` is the core's
// main configuration as an object (members may be raw); `singbox_dir` is the
// directory a relative cache path is taken from. Never creates the file.
// Failures: a decoding error of "experimental" as it is; otherwise a
// service::Error with code "policy.cache_failed". Must run while no core runs.
base::Error clearConflictingPolicyCache(const base::json::Value& config,
                                        const std::string& singbox_dir, const std::string& group,
                                        const std::string& member);

}  // namespace module
