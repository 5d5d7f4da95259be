#include "internal/module/service_operations.h"

#include "internal/module/core_process.h"
#include "internal/service/process.h"

namespace module {

ServiceOperations ServiceOperations::Defaults() {
  ServiceOperations o;
  o.process_running = [](const std::string& path) { return service::ProcessRunning(path); };
  o.find_process = [](const std::string& path, int64_t hint) { return service::FindProcess(path, hint); };
  o.started_at_millis = serviceStartedAtMillis;
  o.write_state = WriteServiceState;
  o.terminate = terminateService;
  return o;
}

ServiceOperations& serviceOperations() {
  static ServiceOperations ops = ServiceOperations::Defaults();
  return ops;
}

}  // namespace module
