/*
 * Fills the table of operations through which service code reaches processes, state files and
 * configuration changes, and holds the single instance of it. Most entries point straight at
 * module or service functions; a few are small local functions that refuse, do nothing or set the
 * mode. Callers look entries up through serviceOperations at the time of the call, so a replaced
 * entry takes effect at once.
 */
#include "internal/module/service_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/module/control_options.h"
#include "internal/module/core_process.h"
#include "internal/module/ensure_worker.h"
#include "internal/module/service_lifecycle.h"
#include "internal/paths/paths.h"
#include "internal/service/mode.h"
#include "internal/service/process.h"

namespace module {

namespace {

// The directory of an apply transaction inside the runtime directory.
constexpr std::string_view kConfigApplyDir = ".config-apply";

base::Error refuseLeftoverTransaction(const base::Context&, const Options& opts) {
  std::string dir = paths::Join(opts.RuntimeDir, kConfigApplyDir);
  struct stat st {};
  // lstat does not follow links, so even a dangling link of this name counts as a leftover.
  if (::lstat(dir.c_str(), &st) == 0) {
    return base::Error::New("存在未完成的配置应用事务: " + dir);
  }
  // Only a missing path means that there is no transaction. Other failures, such as denied access,
  // refuse too, since the directory may exist.
  if (errno != ENOENT) return base::Error::New(std::string("检查配置应用事务失败: ") + std::strerror(errno));
  return {};
}

// Sets a running core to the configured network's desired mode. Without a
// core there is nothing to set.
base::Result<NetworkEvaluation> setDesiredMode(const base::Context& ctx, const Options& opts) {
  auto eval = configuredNetwork(ctx, opts);
  if (!eval.ok()) return eval.error();
  NetworkEvaluation out = eval.value();
  if (out.DesiredMode.empty() || !serviceOperations().process_running(opts.SingBoxPath)) return out;
  if (base::Error err = service::SetMode(ctx, out.DesiredMode, networkControlOptions(opts)); !err.ok()) return err;
  // Changed only after SetMode succeeded; on the early return above the evaluation keeps the
  // runtime mode it came with.
  out.RuntimeMode = out.DesiredMode;
  return out;
}

}  // namespace

ServiceOperations ServiceOperations::Defaults() {
  ServiceOperations o;
  o.process_running = [](const std::string& path) { return service::ProcessRunning(path); };
  o.find_process = [](const std::string& path, int64_t hint) { return service::FindProcess(path, hint); };
  o.started_at_millis = serviceStartedAtMillis;
  o.write_state = WriteServiceState;
  o.terminate = terminateService;
  o.stop = StopService;
  o.reload = reloadAppliedConfig;
  o.start = startAppliedConfig;
  o.restore = reloadConfigSnapshot;
  o.recover_config_apply = refuseLeftoverTransaction;
  // Touches nothing and reports an empty result.
  o.mark_config_apply_stopped = [](const Options&) { return StoppedApply{}; };
  o.sync_configured_mode = setDesiredMode;
  o.apply_configured_network = [](const base::Context& ctx, const auto&, const Options& opts) {
    return setDesiredMode(ctx, opts);
  };
  o.ensure_worker = EnsureWorker;
  return o;
}

ServiceOperations& serviceOperations() {
  // Built on the first call. Defaults must not call serviceOperations itself while it runs, as
  // that would re-enter this initialisation; setDesiredMode does so only when it is invoked later.
  static ServiceOperations ops = ServiceOperations::Defaults();
  return ops;
}

}  // namespace module
