#include "internal/module/options/telemetry_reporter.h"

#include "internal/telemetry/reporter.h"
#include "internal/worker/options.h"

namespace module {
namespace {

// The one reporter object of a process: the module's TelemetryReporter and
// the worker's TelemetryRunner at once, so the upload loop that the worker
// runs is the loop that the module's Notify wakes.
class Reporter : public TelemetryReporter, public worker::TelemetryRunner {
 public:
  explicit Reporter(std::shared_ptr<telemetry::Reporter> r) : r_(std::move(r)) {}
  base::Result<bool> RecordActive(std::chrono::system_clock::time_point now) override {
    return r_->RecordActive(now);
  }
  void Notify() override { r_->Notify(); }
  base::Error RecordStart(std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds duration, std::string_view stage,
                          bool success) override {
    return r_->RecordStart(now, duration, stage, success);
  }
  void Run(const base::Context& ctx, const std::function<bool()>& core_running,
           const std::function<void()>& on_failure) override {
    r_->Run(ctx, core_running, on_failure);
  }

 private:
  std::shared_ptr<telemetry::Reporter> r_;
};

}  // namespace

std::shared_ptr<TelemetryReporter> WrapTelemetryReporter(
    std::shared_ptr<telemetry::Reporter> reporter) {
  if (reporter == nullptr) return nullptr;
  return std::make_shared<Reporter>(std::move(reporter));
}

std::shared_ptr<TelemetryReporter> NewTelemetryReporter(const paths::Layout& layout) {
  return WrapTelemetryReporter(telemetry::New(layout.ModuleDir, layout.DevRoot));
}

}  // namespace module
