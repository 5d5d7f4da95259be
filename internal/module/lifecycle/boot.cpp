#include "internal/module/lifecycle/boot.h"

#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/config/module_config.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/lifecycle/service_manager.h"

namespace module {

base::Error Boot(const base::Context& ctx, const Options& options) {
  const Options opts = options;  // the one copy both threads read
  if (base::Error err = base::MakeDirs(opts.LogDir, 0700); !err.ok()) return err;
  logEvent("INFO", "service", "module.boot", "started", "Travolen 开机服务启动", opts);
  logEvent("INFO", "service", "module.boot", "waiting", "等待 Android 启动完成", opts);
  base::RunOptions wait;
  wait.argv = {"resetprop", "-w", "sys.boot_completed", "0"};
  auto run = base::Run(ctx, wait);
  if (!run.ok() && run.error().Is(base::kCodeExecNotFound)) {
    // Met when the boot entry is run by hand off the phone, or on a phone
    // whose root framework lacks the tool: say which, not how exec failed.
    return run.error().Rewrap(
        "等待系统启动完成失败: 找不到 resetprop 命令；开机流程由 Root "
        "框架的开机脚本在手机上运行，resetprop 由 Root 框架提供");
  }
  if (!run.ok()) return run.error().Wrap("等待系统启动完成失败");
  if (base::Error exit = base::ExitError(run.value().status); !exit.ok())
    return exit.Wrap("等待系统启动完成失败");
  logEvent("INFO", "service", "module.boot", "ready", "Android 启动完成", opts);

  std::thread repair(
      [&ctx, &opts, task = serviceOperations().repair_google_connectivity] { task(ctx, opts); });
  struct joinOnExit {
    std::thread& t;
    ~joinOnExit() { t.join(); }
  } join{repair};

  if (base::Error err = serviceOperations().ensure_worker(ctx, opts); !err.ok()) {
    logEvent("WARN", "service", "worker.start", "failed",
             "后台 Worker 启动失败，可稍后手动重试: " + err.ToString(), opts);
  }
  auto settings = config::LoadModule(opts.ModuleConfig);
  if (!settings.ok()) return settings.error().Wrap("加载模块配置失败");
  if (settings.value().AutoStart) {
    if (auto started = ManageService(ctx, "start", opts); !started.ok()) {
      logEvent(
          "WARN", "service", "service.start", "failed",
          "代理服务开机启动失败，可在导入节点或修正配置后手动启动: " + started.error().ToString(),
          opts);
    }
  } else {
    logEvent("INFO", "service", "service.start", "skipped", "开机自启动已禁用，跳过启动", opts);
  }
  logEvent("INFO", "service", "module.boot", "success", "开机服务流程结束", opts);
  return {};
}

}  // namespace module
