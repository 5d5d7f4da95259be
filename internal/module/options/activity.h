// User activity for usage telemetry. After a command (and after a request to
// the HTTPS API) the module records the day's activity event with the
// telemetry reporter; only when that event is new does it wake the reporter's
// upload loop and, when asked, make sure the background worker runs so that
// the event gets uploaded. Without a reporter nothing happens at all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/options/options.h"
#include "internal/paths/paths.h"

namespace module {

// What the module needs of the usage-telemetry reporter. One reporter is
// shared by every copy of the options of a process; its operations may be
// called from any thread.
class TelemetryReporter {
 public:
  virtual ~TelemetryReporter() = default;
  // Records the "module_active" event unless one was recorded for the same
  // day and module version; whether an event was added.
  virtual base::Result<bool> RecordActive(std::chrono::system_clock::time_point now) = 0;
  // Wakes this process's upload loop without blocking.
  virtual void Notify() = 0;
  // Records the outcome of a start of the core that ended at `now` after
  // `duration` at `stage` ("launch", "cgroup", "state", "ready", "mode");
  // an unknown stage fails before anything is recorded.
  virtual base::Error RecordStart(std::chrono::system_clock::time_point now,
                                  std::chrono::nanoseconds duration, std::string_view stage,
                                  bool success) = 0;
  // The upload loop, for the background worker; returns when ctx ends.
  // `core_running` and `on_failure` may be null.
  virtual void Run(const base::Context& ctx, const std::function<bool()>& core_running,
                   const std::function<void()>& on_failure) = 0;
};

// The reporter for a layout, or null when telemetry is off. Telemetry is only
// ever on for the installed module directory (layout.IsLive()) in a build
// that carries the analytics credentials (telemetry_reporter.cpp).
std::shared_ptr<TelemetryReporter> NewTelemetryReporter(const paths::Layout& layout);

// The outside steps of RecordActivity.
struct ActivityHooks {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Makes sure the background worker runs (waking one that does).
  std::function<base::Error(const base::Context&, const Options&)> ensure_worker;
};

// Records activity: nothing without a reporter or when ctx has ended;
// otherwise RecordActive, and only when it added an event, Notify and (when
// `ensure_worker`) the hooks' ensure_worker. Every failure is swallowed.
void RecordActivity(const base::Context& ctx, bool ensure_worker, const Options& opts,
                    const ActivityHooks& hooks);
void RecordActivity(const base::Context& ctx, bool ensure_worker, const Options& opts);

}  // namespace module
