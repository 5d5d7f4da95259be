// The module's side of usage telemetry: the one reporter object of a process
// (package telemetry) seen through the module's TelemetryReporter, so that
// every copy of the options, the activity record, the service start and the
// background worker's upload loop share it.
#pragma once

#include <memory>

#include "internal/module/options/activity.h"

namespace telemetry {
class Reporter;
}

namespace module {

// `reporter` as the module sees it; null for null.
std::shared_ptr<TelemetryReporter> WrapTelemetryReporter(
    std::shared_ptr<telemetry::Reporter> reporter);

}  // namespace module
