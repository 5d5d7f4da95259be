#include "internal/module/lifecycle/service_manager.h"

#include "internal/base/text.h"
#include "internal/module/core/core_process.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/lifecycle/service_actions.h"
#include "internal/module/options/control_options.h"
#include "internal/module/options/errors.h"

namespace module {

namespace {

// The stop action: the user's stop also marks an unfinished configuration
// transaction to stay stopped, and only a clean stop lets the recovery run.
base::Error stopAction(const Options& opts) {
  ServiceOperations& ops = serviceOperations();
  ServiceOperations::StoppedApply marked = ops.mark_config_apply_stopped(opts);
  base::Error stop = StopService(opts);
  base::Error cleanup_mark;
  if (marked.mark_cleanup_failed && stop.Is(ErrCoreForceKilled()))
    cleanup_mark = marked.mark_cleanup_failed();
  if (base::Error err = base::Error::Join({marked.error, stop, cleanup_mark}); !err.ok())
    return err;
  // A stop that was asked for finishes its recovery even when the command is
  // being cancelled, but never for long.
  auto bounded = base::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<base::Context::Clock::duration>(ops.stop_recovery));
  base::Error err = ops.recover_config_apply(bounded.ctx, opts);
  bounded.cancel();
  return err;
}

// The restart action. A stop that ended the core but could not record it
// (a full runtime directory) must not leave the phone without a core: the
// start runs all the same, with its records as best effort, and the stop's
// failure is still reported. A stop that did not end the core, or had to
// kill it by force, starts nothing.
base::Error restartAction(const base::Context& ctx, const Options& opts) {
  base::Error stop = StopService(opts);
  if (stop.ok()) return StartService(ctx, opts);
  if (stop.Is(ErrCoreForceKilled()) || serviceOperations().find_process(opts.SingBoxPath, 0) > 0)
    return stop;
  Options unrecorded = opts;
  unrecorded.volatileRecordsBestEffort = true;
  return base::Error::Join({stop, StartService(ctx, unrecorded)});
}

}  // namespace

base::json::Value ToJSON(const ServiceResult& r) {
  return base::json::Value(
      base::json::Value::Object{{"action", r.Action}, {"status", service::ToJSON(r.Status)}});
}

base::Result<ServiceResult> serviceResult(const base::Context& ctx, std::string_view action,
                                          const Options& opts) {
  auto status = service::ReadStatus(ctx, networkControlOptions(opts));
  if (!status.ok()) return status.error();
  return ServiceResult{std::string(action), std::move(status).value()};
}

base::Result<ServiceResult> ManageService(const base::Context& ctx, std::string_view action,
                                          const Options& opts) {
  std::string verb(base::TrimSpace(action));
  if (verb == "status") return serviceResult(ctx, verb, opts);
  if (verb == "check") {
    if (base::Error err = CheckService(ctx, opts); !err.ok()) return err;
    return serviceResult(ctx, verb, opts);
  }
  if (verb != "start" && verb != "stop" && verb != "restart" && verb != "reload" &&
      verb != "toggle") {
    return base::Error::New("未知服务操作: " + verb);
  }
  auto lock = acquireLifecycleLock(opts.StateFile, opts.LogDir);
  if (!lock.ok()) return lock.error();

  if (verb == "toggle") {
    service::StateRead read = ReadServiceState(opts.StateFile);
    if (!read.err.ok()) return read.err.Wrap("读取服务状态失败");
    const std::string& state = read.state.State;
    if (state == "ready") {
      verb = "stop";
    } else if (state == "starting" || state == "stopping" || state == "preparing") {
      return base::Error::New("服务正在切换 (" + state + ")");
    } else {
      verb = "start";
    }
  }

  base::Error err;
  if (verb == "start") {
    err = StartService(ctx, opts);
  } else if (verb == "reload") {
    err = ReloadService(ctx, opts);
  } else if (verb == "restart") {
    err = restartAction(ctx, opts);
  } else {
    err = stopAction(opts);
  }
  if (!err.ok()) return err;
  if (verb == "start" || verb == "restart") {
    if (base::Error worker = serviceOperations().ensure_worker(ctx, opts); !worker.ok()) {
      logEvent("WARN", "service", "worker.start", "failed",
               "后台 Worker 启动失败: " + worker.ToString(), opts);
    }
  }
  return serviceResult(ctx, verb, opts);
}

}  // namespace module
