#include "internal/service/operations.h"

#include <chrono>

#include "internal/inbound/config.h"
#include "internal/service/process.h"

namespace service {

Operations Operations::Defaults() {
  Operations o;
  o.find_process = [](const std::string& path, int64_t hint) { return FindProcess(path, hint); };
  o.inbound_backend = [](const std::string& path) -> base::Result<std::string> {
    auto settings = inbound::Load(path);
    if (!settings.ok()) return settings.error();
    return std::move(settings).value().Backend;
  };
  o.worker_status = [](const base::Context&, const ControlOptions&) -> base::Result<WorkerState> {
    return WorkerState{};
  };
  o.now_unix = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  return o;
}

Operations& operations() {
  static Operations ops = Operations::Defaults();
  return ops;
}

}  // namespace service
