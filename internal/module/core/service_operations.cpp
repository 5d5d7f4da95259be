#include "internal/module/core/service_operations.h"

#include "internal/module/core/core_process.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/service/process.h"

namespace module {

namespace {

// Set once, at static initialisation, by the layer above (BindAbove).
void (*boundAbove)(ServiceOperations&) = nullptr;

}  // namespace

ServiceOperations ServiceOperations::Defaults() {
  ServiceOperations o;
  o.process_running = [](const std::string& path) { return service::ProcessRunning(path); };
  o.find_process = [](const std::string& path, int64_t hint) {
    return service::FindProcess(path, hint);
  };
  o.started_at_millis = serviceStartedAtMillis;
  o.write_state = WriteServiceState;
  o.terminate = terminateService;
  o.ensure_worker = EnsureWorker;
  if (boundAbove != nullptr) boundAbove(o);
  return o;
}

void ServiceOperations::BindAbove(void (*bind)(ServiceOperations&)) { boundAbove = bind; }

ServiceOperations& serviceOperations() {
  static ServiceOperations ops = ServiceOperations::Defaults();
  return ops;
}

}  // namespace module
