// The module's subscription operations for the command line and the API:
// update one group and edit one group's settings. Each resolves its group
// reference (an id, or the unique name of a group), runs the subscription
// engine with the module's progress directory and transfer context, and
// writes one line of the operation log when it ends. The engine takes its
// own catalog locks (the group lock for the whole download); no lock of the
// module is held around it. The proxy core is taken as not running: no
// commit guard runs, and a committed group is marked "not_running".
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/module/options.h"
#include "internal/subscription/edit.h"
#include "internal/subscription/update.h"

namespace module {

// One update of the group `reference` names. A resolution failure comes
// back unchanged with the empty result; otherwise the engine's outcome.
subscription::Outcome UpdateSubscription(const base::Context& ctx, std::string_view reference,
                                         const Options& opts);

// Applies `edit` (its settings and Now; the rest is filled here) to the
// group `reference` names, then, when a download setting changed, updates
// the group. The update's result members replace the edit's once it
// persisted; a failed update after a saved edit reports persisted true.
subscription::EditOutcome EditSubscription(const base::Context& ctx, std::string_view reference,
                                           const Options& opts, subscription::EditOptions edit);

}  // namespace module
