// The outbound mode operations of the module layer. Reading takes no lock;
// saving a default mode (which takes the lifecycle and configuration locks)
// joins this file with the configuration apply.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options.h"
#include "internal/service/mode.h"

namespace module {

// service::ReadMode over networkControlOptions: the configured default and
// declared modes of config.json in SingBoxDir, and the running core's mode
// while a core runs (bounded by 500 ms, left empty when it cannot be read).
base::Result<service::ModeState> ReadMode(const base::Context& ctx, const Options& opts);

}  // namespace module
