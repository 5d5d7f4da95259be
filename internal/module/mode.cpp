/*
 * Hands a mode read to the service package, converting the module options afresh on each call.
 */
#include "internal/module/mode.h"

#include "internal/module/control_options.h"

namespace module {

base::Result<service::ModeState> ReadMode(const base::Context& ctx, const Options& opts) {
  return service::ReadMode(ctx, networkControlOptions(opts));
}

}  // namespace module
