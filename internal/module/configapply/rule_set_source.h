// A strict reader of the core's plain rule-set source format, so that a local
// rule set is refused here with a readable reason before the core sees it:
// {"version": 1..3, "rules": [headless rule, ...]}, where a rule is either a
// default rule of match lists or a logical rule ("type": "logical", "mode"
// "and"/"or", "rules" nested). Unknown members and wrong kinds are refused,
// as the core's own reader refuses them; a list member may be one value or an
// array of them.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options/options.h"

namespace module {

base::Error decodeRuleSetSource(std::string_view text);

// The candidate check of a local rule set at `candidate_path`: syntactic
// JSON, the format reader ("规则集格式无效: ..."), then the core's own check
// of a configuration that only loads the rule set ("规则集检查失败: ...").
base::Error validateRuleSetCandidate(const base::Context& ctx, const std::string& candidate_path,
                                     std::string_view content, const Options& opts);

}  // namespace module
