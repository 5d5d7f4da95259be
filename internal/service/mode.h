// The outbound mode as the read side sees it: the configured default and the
// declared modes of the core's main configuration, and the running core's
// current mode through its control API. SetMode forces the running core's
// mode and checks that it took. Nothing here takes a lock or writes a file;
// saving a default mode belongs to the module layer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/service/options.h"

namespace service {

// The time limit of one read of the running mode.
inline constexpr std::chrono::milliseconds kRuntimeModeTimeout{500};

struct ModeState {
  std::string Mode;         // the configured default mode
  std::string RuntimeMode;  // empty: no core, or its mode could not be read
  std::vector<std::string> Available;
  bool operator==(const ModeState&) const = default;
};

// {"mode", "runtime_mode" (left out when empty), "available"}.
base::json::Value ToJSON(const ModeState& m);

// The configured mode list (its read or parse failure is returned) and, when
// a core process runs, its current mode; a failed runtime read only leaves
// RuntimeMode empty. Blocks for at most kRuntimeModeTimeout on the core.
base::Result<ModeState> ReadMode(const base::Context& ctx, ControlOptions opts);

// The running core's current mode, read once within kRuntimeModeTimeout. The
// client's failure is returned; an empty mode fails with "核心未返回当前模式".
base::Result<std::string> ReadRuntimeMode(const base::Context& ctx, ControlOptions opts);

// Switches the running core to `mode` and reads it back within the request
// time-out; a different answer (compared byte for byte) fails with
// "核心模式未生效: 期望 <mode>，实际 <reported>".
base::Error SetMode(const base::Context& ctx, std::string_view mode, ControlOptions opts);

}  // namespace service
