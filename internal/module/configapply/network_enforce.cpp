#include "internal/module/configapply/network_enforce.h"

#include <algorithm>
#include <memory>

#include "internal/base/text.h"
#include "internal/inbound/build.h"
#include "internal/inbound/config.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/control_options.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"
#include "internal/service/mode.h"
#include "internal/service/options.h"

namespace module {
namespace {

base::Error modeUnavailable(const config::Modes& modes, const std::string& desired) {
  return service::NewError({.Code = "mode.unavailable",
                            .Message = "当前网络策略所需模式不在主配置中: " + desired,
                            .Data = config::ToJSON(modes)});
}

bool available(const config::Modes& modes, const std::string& mode) {
  return std::find(modes.Available.begin(), modes.Available.end(), mode) != modes.Available.end();
}

std::string mainConfig(const Options& opts) { return paths::Join(opts.SingBoxDir, "config.json"); }

bool coreRunning(const Options& opts) {
  return serviceOperations().find_process(opts.SingBoxPath, 0) > 0;
}

// The DNS state the inbound settings ask for under `desired_mode`, and the one
// the running core was built with.
base::Result<bool> dnsStateDiffers(const Options& opts, const std::string& desired_mode) {
  auto settings = inbound::Load(opts.InboundConfig);
  if (!settings.ok()) return settings.error();
  auto derived = inbound::WithDNSBypass(*settings, desired_mode == kDirectMode);
  if (!derived.ok()) return derived.error();
  auto wanted = inbound::DNSState(*derived);
  if (!wanted.ok()) return wanted.error();
  auto runtime = base::ReadFile(paths::Join(opts.RuntimeDir, "config.json"));
  if (!runtime.ok()) return runtime.error();
  auto current = inbound::RuntimeDNSState(*runtime);
  if (!current.ok()) return current.error();
  return *wanted != *current;
}

// The outcome of a Wi-Fi state write or removal: its failure, or nothing
// where the caller restores a core, which a record must not keep down.
base::Error wifiStateRecorded(const base::Error& err, const Options& opts) {
  if (err.ok() || !opts.volatileRecordsBestEffort) return err;
  if (opts.unwrittenRecords) {
    opts.unwrittenRecords->push_back(err.Wrap("WiFi 状态记录写入失败"));
  } else {
    logEvent("WARN", "network", "network.state", "degraded",
             "WiFi 状态记录写入失败，仍继续恢复旧运行实例: " + err.ToString(), opts);
  }
  return {};
}

}  // namespace

NetworkOutcome applyNetworkMode(const base::Context& ctx, const config::Modes& modes, bool running,
                                const Options& opts, NetworkEvaluation e) {
  if (!available(modes, e.DesiredMode)) return {e, modeUnavailable(modes, e.DesiredMode)};
  const std::string current = readWiFiState(opts.WiFiStateFile);
  if (running) {
    const service::ControlOptions control = networkControlOptions(opts);
    auto mode = service::ReadRuntimeMode(ctx, control);
    if (!mode.ok()) return {e, mode.error()};
    e.RuntimeMode = *mode;
    if (e.RuntimeMode != e.DesiredMode) {
      if (base::Error err = service::SetMode(ctx, e.DesiredMode, control); !err.ok())
        return {e, err};
      e.RuntimeMode = e.DesiredMode;
      e.Changed = true;
      if (base::Error err = service::CloseAllConnections(ctx, control); !err.ok()) {
        return {e, err.Rewrap("模式已切换，但关闭旧连接失败: " + err.ToString())};
      }
    }
  }
  if (!e.Enabled) {
    e.Reason = "WiFi 自动切换未启用";
    return {e, wifiStateRecorded(clearWiFiState(opts.WiFiStateFile), opts)};
  }
  if (e.Target.empty()) return {e, {}};
  if (current != e.Target) {
    base::Error err = writeWiFiState(opts.WiFiStateFile, e.Target);
    if (!err.ok()) {
      if (!opts.volatileRecordsBestEffort) return {e, err};
      // A record left as it was would claim the state being undone; with
      // none the next enforcement writes its target again.
      (void)clearWiFiState(opts.WiFiStateFile);
      (void)wifiStateRecorded(err, opts);
    } else {
      e.Changed = true;
    }
  }
  if (!e.Changed) {
    e.Reason = "网络策略未变化";
  } else {
    e.Reason = e.Target == kTargetBypassed ? "已切换为绕过代理" : "已切换为代理模式";
  }
  return {e, {}};
}

NetworkOutcome applyNetworkPolicy(const base::Context& ctx, const config::Modes& modes,
                                  bool running, const NetworkReload& reload, const Options& opts,
                                  NetworkEvaluation e) {
  if (!available(modes, e.DesiredMode)) return {e, modeUnavailable(modes, e.DesiredMode)};
  if (e.DesiredMode == kDirectMode) {
    if (base::Error err = validateDirectRouting(opts); !err.ok()) return {e, err};
  }
  if (!running) return applyNetworkMode(ctx, modes, running, opts, std::move(e));

  auto mode = service::ReadRuntimeMode(ctx, networkControlOptions(opts));
  if (!mode.ok()) return {e, mode.error()};
  e.RuntimeMode = *mode;
  auto differs = dnsStateDiffers(opts, e.DesiredMode);
  if (!differs.ok()) return {e, differs.error()};
  if (!*differs) return applyNetworkMode(ctx, modes, running, opts, std::move(e));

  if (base::Error err = ctx.Err(); !err.ok()) return {e, err};
  Options with = opts;
  with.networkEvaluation = std::make_shared<const NetworkEvaluation>(e);
  logEvent("INFO", "service", "network.dns", "started", "DNS 接管参数变化，重新加载 sing-box",
           opts);
  // Once the core is being reloaded the rest of the enforcement must finish,
  // whatever becomes of the caller.
  auto budget = base::WithTimeout(base::Detached(ctx), kNetworkReloadBudget);
  base::Error err = reload ? reload(budget.ctx, with) : base::Error::New("未提供重新加载操作");
  if (!err.ok()) {
    budget.cancel();
    return {e, err};
  }
  e.Changed = true;
  NetworkOutcome out = applyNetworkMode(budget.ctx, modes, running, opts, std::move(e));
  budget.cancel();
  return out;
}

NetworkOutcome applyConfiguredNetwork(const base::Context& ctx, const NetworkReload& reload,
                                      const Options& opts) {
  auto decided = configuredNetwork(ctx, opts);
  if (!decided.ok()) return {{}, decided.error()};
  NetworkEvaluation e = *decided;
  if (e.Enabled && e.Target.empty()) {
    if (coreRunning(opts)) {
      auto mode = service::ReadRuntimeMode(ctx, networkControlOptions(opts));
      if (!mode.ok()) return {e, mode.error()};
      e.RuntimeMode = *mode;
    }
    return {e, {}};
  }
  auto modes = config::LoadModes(mainConfig(opts));
  if (!modes.ok()) return {e, modes.error()};
  return applyNetworkPolicy(ctx, *modes, coreRunning(opts), reload, opts, std::move(e));
}

NetworkOutcome syncConfiguredMode(const base::Context& ctx, const Options& opts) {
  auto decided = configuredNetwork(ctx, opts);
  if (!decided.ok()) return {{}, decided.error()};
  auto modes = config::LoadModes(mainConfig(opts));
  if (!modes.ok()) return {*decided, modes.error()};
  return applyNetworkMode(ctx, *modes, true, opts, *decided);
}

NetworkOutcome EvaluateNetwork(const base::Context& ctx, std::string_view type,
                               std::string_view ssid, const Options& opts) {
  auto locks = lockModeConfig(ctx, opts);
  if (!locks.ok()) return {{}, locks.error()};
  struct releaseAtEnd {
    LockRelease release;
    ~releaseAtEnd() { release(); }
  } held{locks->release};
  const Options& locked = locks->opts;

  const bool running = coreRunning(locked);
  auto run = [&]() -> NetworkOutcome {
    auto settings = config::LoadModule(locked.ModuleConfig);
    if (!settings.ok()) return {{}, settings.error()};
    auto modes = config::LoadModes(mainConfig(locked));
    if (!modes.ok()) return {{}, modes.error()};
    std::string normalised = base::ToLowerASCII(base::TrimSpace(type));
    if (normalised != "wifi" && normalised != "not_wifi") {
      return {{}, base::Error::New("网络类型必须是 wifi 或 not_wifi")};
    }
    NetworkEvaluation e = networkPolicy(*settings, modes->Mode, normalised, ssid);
    if (e.Target.empty()) return {e, {}};
    return applyNetworkPolicy(ctx, *modes, running, reloadNetworkConfig, locked, std::move(e));
  };
  NetworkOutcome out = run();
  if (!out.error.ok() || out.evaluation.Changed) {
    const NetworkEvaluation& e = out.evaluation;
    logOperation("network", "network.policy",
                 "网络策略应用 (network_type=" + e.NetworkType + ", target=" + e.Target +
                     ", mode=" + e.DesiredMode + ")",
                 false, out.error, locked);
  }
  return out;
}

base::Error reloadNetworkConfig(const base::Context& ctx, const Options& opts) {
  auto tx = beginConfigApply(opts.ModuleConfig, opts, serviceOperations().process_running);
  if (!tx.ok()) return tx.error();
  if (opts.networkEvaluation) tx->journal.Mode = opts.networkEvaluation->RuntimeMode;
  if (base::Error err = tx->setPhase(kPhaseReloadStarted); !err.ok()) {
    return base::Error::Join({err, tx->rollback()});
  }
  reachConfigStep("reload_started");
  if (base::Error err = serviceOperations().reload(ctx, opts); !err.ok()) {
    return rollbackConfigApply(*tx, err, configRestoreCore(), opts);
  }
  reachConfigStep("reloaded");
  if (base::Error err = tx->commit(); !err.ok())
    return rollbackConfigApply(*tx, err, configRestoreCore(), opts);
  return {};
}

}  // namespace module
