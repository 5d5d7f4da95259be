// The boot entry: waits for Android to finish booting, then repairs the
// vendor firewall's Google blocks in parallel, makes sure the worker runs and
// starts the proxy service when the settings ask for it.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options/options.h"

namespace module {

// Fails only when the log directory cannot be made, the boot wait fails
// (nothing else has started then) or module.json cannot be read; the worker
// and the service start only log their failures. Every return after the wait
// comes after the firewall repair has ended.
base::Error Boot(const base::Context& ctx, const Options& opts);

}  // namespace module
