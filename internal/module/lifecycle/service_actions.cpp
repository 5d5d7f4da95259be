#include "internal/module/lifecycle/service_actions.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/inbound/config.h"
#include "internal/inbound/errors.h"
#include "internal/logfile/redact.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/core/core_process.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/core_failure.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/telemetry_reporter.h"
#include "internal/paths/paths.h"

namespace module {

namespace {

using Clock = std::chrono::system_clock;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A stat that follows links; the mode or the failure.
base::Result<mode_t> statMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::OsError("stat", path, errno);
  return st.st_mode;
}

// The state files whose failed write this process has logged already: every
// write of a restore fails alike while the runtime directory stays full.
bool firstStateWriteFailure(const std::string& path) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> lock(mu);
  return logged.insert(path).second;
}

base::Error writeState(const Options& opts, std::string_view state, int64_t pid, int64_t started_at,
                       int64_t ready_at, std::string_view error_text,
                       const std::vector<ServiceIdentity>& identity = {}) {
  base::Error err = serviceOperations().write_state(opts.StateFile, state, pid, started_at,
                                                    ready_at, error_text, identity);
  if (err.ok() || !opts.volatileRecordsBestEffort) return err;
  if (opts.unwrittenRecords) {
    opts.unwrittenRecords->push_back(err.Wrap("写入 sing-box " + std::string(state) + " 状态失败"));
  } else if (firstStateWriteFailure(opts.StateFile)) {
    logEventWithCode("WARN", "service", "service.state", "degraded", "service.state_write",
                     "服务状态写入失败，仍继续恢复旧运行实例: " + err.ToString(), opts);
  }
  return {};
}

base::Error readFailure(const base::Error& err) { return err.Wrap("读取服务状态失败"); }

// The three files the effective configuration is built from, locked for the
// caller's whole run.
base::Result<heldConfigLocks> lockBuildInputs(const base::Context& ctx, const Options& opts) {
  return lockConfigFiles(ctx, coreConfigFiles(opts), opts);
}

// Frees a lock bundle when the scope ends.
struct releaseOnExit {
  LockRelease release;
  ~releaseOnExit() {
    if (release) release();
  }
};

base::Error adoptRunningCore(const base::Context& ctx, const service::RecordedState& recorded,
                             pid_t pid, const Options& opts) {
  if (base::Error err = moveProcessToRootCgroup(pid); !err.ok()) {
    std::string text = "sing-box 无法加入 root cgroup";
    base::Error write = writeState(opts, "failed", pid, recorded.StartedAt, 0, text);
    logEvent("ERROR", "service", "service.cgroup", "failed", text + ": " + err.ToString(), opts);
    return base::Error::Join({err.Wrap(text), write});
  }
  auto probed = serviceOperations().started_at_millis(ctx, opts);
  if (!probed.ok()) {
    base::Error f = readyFailure(probed.error());
    std::string code = lifecycleFailureCode(f);
    std::string text = logfile::RedactMessage("已有 sing-box 进程，但" + f.ToString());
    base::Error write = writeState(opts, "failed", pid, recorded.StartedAt, 0, text);
    logEventWithCode("ERROR", "service", "service.start", "failed", code,
                     text + " (PID " + std::to_string(pid) + ")", opts);
    return base::Error::Join({newLifecycleFailure(code, text, probed.error()), write});
  }
  int64_t ms = probed.value();
  int64_t ready_at = recorded.ReadyAt >= 1 ? recorded.ReadyAt : nowSeconds();
  std::vector<ServiceIdentity> identity;
  if (recorded.PID == pid && recorded.CoreStartedAtMillis == ms &&
      !recorded.ActiveBackend.empty()) {
    identity.push_back({recorded.ActiveBackend, ms});
  }
  auto network = serviceOperations().apply_configured_network(ctx, reloadNetworkConfig, opts);
  if (!network.ok()) return network.error();
  service::StateRead again = ReadServiceState(opts.StateFile);
  if (again.err.ok() && again.state.State == "ready" &&
      again.state.CoreStartedAtMillis != recorded.CoreStartedAtMillis) {
    // The network policy reloaded the core and recorded the new instance.
    return {};
  }
  if (base::Error err = writeState(opts, "ready", pid, ms / 1000, ready_at, "", identity);
      !err.ok())
    return err;
  logEvent("WARN", "service", "service.start", "already-running",
           "sing-box 已在运行 (PID: " + std::to_string(pid) + ")", opts);
  return {};
}

// What a start whose records were best effort returns: a failed start its
// failure; one whose core serves the records it could not write, so that
// whoever started it learns the state file is behind the core.
base::Error withUnwrittenRecords(const base::Error& started, const Options& launch) {
  if (!launch.unwrittenRecords || launch.unwrittenRecords->empty()) return started;
  base::Error unwritten = base::Error::Join(*launch.unwrittenRecords);
  if (!started.ok()) return base::Error::Join({started, unwritten});
  logEventWithCode("WARN", "service", "service.state", "degraded", "service.state_write",
                   "sing-box 已启动，但服务状态写入失败: " + unwritten.ToString(), launch);
  return unwritten.Wrap("启动 sing-box 已完成，但服务状态写入失败");
}

base::Error launchCore(const base::Context& ctx, const Options& opts) {
  logEvent("INFO", "service", "service.start", "started", "启动 sing-box 服务", opts);
  Options launch = opts;
  if (base::Error err = writeState(opts, "preparing", 0, 0, 0, ""); !err.ok()) {
    // A volatile directory without room must not keep the phone without its
    // core: the launch goes on with its records as best effort, as a
    // restart's does, and names each record it could not write. The core is
    // still found by its process, by the status and by the next stop. Any
    // other failure of the first record refuses the start.
    if (!err.Is(base::kCodeNoSpace)) return err;
    launch.volatileRecordsBestEffort = true;
    launch.unwrittenRecords = std::make_shared<std::vector<base::Error>>(
        std::vector<base::Error>{err.Wrap("写入 sing-box preparing 状态失败")});
  }
  auto prepared = Prepare(ctx, launch);
  if (!prepared.ok()) {
    return withUnwrittenRecords(failServiceStart(0, 0, "service.prepare_failed",
                                                 "运行时配置生成失败", prepared.error(), launch),
                                launch);
  }
  if (base::Error err = checkPreparedConfiguration(ctx, prepared.value().ConfigPath, launch);
      !err.ok()) {
    return withUnwrittenRecords(failServiceStart(0, 0, "service.config_invalid", "", err, launch),
                                launch);
  }
  return withUnwrittenRecords(startPreparedService(ctx, prepared.value(), launch), launch);
}

}  // namespace

std::string coreLogPath(const Options& opts) { return paths::Join(opts.LogDir, "sing-box.log"); }

base::Error ensureLifecycleStateDir(const Options& opts) {
  std::string dir = dirOf(opts.StateFile);
  if (base::Error err = base::MakeDirs(dir, 0700); !err.ok()) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return base::OsError("chmod", dir, errno);
  return base::MakeDirs(opts.LogDir, 0700);
}

base::Error validateLifecycleOptions(const Options& opts) {
  if (base::Error err = opts.validate(); !err.ok()) return err;
  struct check {
    std::string label;
    std::string path;
    bool directory;
  };
  for (const check& c :
       {check{"sing-box 二进制", opts.SingBoxPath, false},
        check{"sing-box 主配置", paths::Join(opts.SingBoxDir, "config.json"), false},
        check{"Catalog", opts.CatalogRoot, true}}) {
    auto mode = statMode(c.path);
    if (!mode.ok()) return mode.error().Wrap(c.label + "不可用");
    if (c.directory && !S_ISDIR(mode.value()))
      return base::Error::New(c.label + "不是目录: " + c.path);
    if (!c.directory && !S_ISREG(mode.value()))
      return base::Error::New(c.label + "不是普通文件: " + c.path);
  }
  if (auto mode = statMode(opts.InboundConfig); !mode.ok())
    return mode.error().Wrap("入站配置不可用");
  return ensureLifecycleStateDir(opts);
}

base::Error StartService(const base::Context& ctx, const Options& opts) {
  if (base::Error err = validateLifecycleOptions(opts); !err.ok()) return err;
  if (base::Error err = serviceOperations().recover_config_apply(ctx, opts); !err.ok()) return err;
  auto locks = lockBuildInputs(ctx, opts);
  if (!locks.ok()) return locks.error();
  releaseOnExit held{locks.value().release};
  const Options& locked = locks.value().opts;
  service::StateRead recorded = ReadServiceState(locked.StateFile);
  if (!recorded.err.ok()) return readFailure(recorded.err);
  pid_t pid = serviceOperations().find_process(locked.SingBoxPath, recorded.state.PID);
  if (pid >= 1) return adoptRunningCore(ctx, recorded.state, pid, locked);
  return launchCore(ctx, locked);
}

base::Error startPreparedService(const base::Context& ctx, const preparedConfig& prepared,
                                 Options opts) {
  opts.networkEvaluation = prepared.Network;
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  auto command = newSingBoxCommand(prepared.ConfigPath, opts);
  if (!command.ok())
    return failServiceStart(0, 0, "service.launch_failed", "无法打开内核日志", command.error(),
                            opts);
  coreLogCheckpoint checkpoint = checkpointCoreLog(coreLogPath(opts));

  const auto launched_at = std::chrono::steady_clock::now();
  std::string stage = "launch";
  bool succeeded = false;
  struct recordOutcome {
    const base::Context& ctx;
    const Options& opts;
    const std::chrono::steady_clock::time_point& at;
    const std::string& stage;
    const bool& success;
    ~recordOutcome() {
      if (!opts.Telemetry || !ctx.Err().ok()) return;
      (void)opts.Telemetry->RecordStart(Clock::now(), std::chrono::steady_clock::now() - at, stage,
                                        success);
    }
  } outcome{ctx, opts, launched_at, stage, succeeded};

  auto child = base::Spawn(command.value().spawn);
  if (!child.ok()) {
    command.value().log.reset();
    return failServiceStart(0, 0, "service.launch_failed", "sing-box 进程启动失败", child.error(),
                            opts);
  }
  pid_t pid = child.value().pid;
  stage = "cgroup";
  if (base::Error err = moveProcessToRootCgroup(pid); !err.ok()) {
    command.value().log.reset();
    base::Error failure = checkpoint.failure(
        coreLogPath(opts),
        newLifecycleFailure("service.cgroup_failed",
                            "sing-box 无法加入 root cgroup: " + err.ToString(), err));
    return failServiceStart(pid, 0, "service.cgroup_failed", "", failure, opts);
  }
  // The core is never waited for; it keeps its own copy of the log.
  command.value().log.reset();

  stage = "state";
  int64_t started_at = nowSeconds();
  if (base::Error err = writeState(opts, "starting", pid, started_at, 0, ""); !err.ok()) {
    return failServiceStateWrite(pid, started_at, "starting", err, opts);
  }
  stage = "ready";
  auto ready = waitForServiceReady(ctx, pid, serviceOperations().ready_timeout, 0, opts);
  if (!ready.ok()) {
    return failServiceStart(pid, started_at, "service.ready_failed", "",
                            checkpoint.failure(coreLogPath(opts), ready.error()), opts);
  }
  int64_t ms = ready.value();
  stage = "mode";
  if (auto mode = serviceOperations().sync_configured_mode(ctx, opts); !mode.ok()) {
    return failServiceStart(pid, ms / 1000, "service.mode_sync_failed", "运行时出站模式同步失败",
                            mode.error(), opts);
  }
  stage = "state";
  if (base::Error err =
          writeState(opts, "ready", pid, ms / 1000, nowSeconds(), "", {{prepared.Backend, ms}});
      !err.ok()) {
    return failServiceStateWrite(pid, ms / 1000, "ready", err, opts);
  }
  succeeded = true;
  logEvent("INFO", "service", "service.start", "success",
           "sing-box 已就绪，后端 " + prepared.Backend + "，PID " + std::to_string(pid) +
               "，耗时 " + std::to_string(millisSince(launched_at)) + " ms",
           opts);
  return {};
}

base::Error startAppliedConfig(const base::Context& ctx, const Options& opts) {
  auto prepared = Prepare(ctx, opts);
  if (!prepared.ok()) return prepared.error();
  if (base::Error err = checkPreparedConfiguration(ctx, prepared.value().ConfigPath, opts);
      !err.ok())
    return err;
  return startPreparedService(ctx, prepared.value(), opts);
}

base::Error StopService(const Options& opts) {
  if (base::Error err = ensureLifecycleStateDir(opts); !err.ok()) return err;
  service::StateRead read = ReadServiceState(opts.StateFile);
  base::Error read_err = read.err;
  service::RecordedState recorded = read_err.ok() ? read.state : service::RecordedState{};
  pid_t pid = serviceOperations().find_process(opts.SingBoxPath, recorded.PID);
  logEvent("INFO", "service", "service.stop", "started", "停止 sing-box 服务", opts);
  base::Error stopping = writeState(opts, "stopping", pid > 0 ? pid : 0, recorded.StartedAt, 0, "");
  if (pid >= 1) {
    if (base::Error err = terminateService(pid, opts); !err.ok()) {
      std::string text = logfile::RedactMessage("sing-box 进程停止失败: " + err.ToString());
      base::Error failed = writeState(opts, "failed", pid, recorded.StartedAt, 0, text);
      logEventWithCode("ERROR", "service", "service.stop", "failed", "service.stop_failed",
                       text + " (PID " + std::to_string(pid) + ")", opts);
      return base::Error::Join(
          {newLifecycleFailure("service.stop_failed", text, err), read_err, stopping, failed});
    }
  }
  base::Error cleanup = cleanupRuntimeFiles(opts);
  base::Error stopped = writeState(opts, "stopped", 0, 0, 0, "");
  if (base::Error unconfirmed = base::Error::Join({read_err, stopping, stopped});
      !unconfirmed.ok()) {
    logEventWithCode("ERROR", "service", "service.stop", "failed", "service.state_write",
                     "核心已退出，但无法确认服务状态已保存: " + unconfirmed.ToString(), opts);
    return unconfirmed.Wrap("停止 sing-box 已完成，但服务状态写入失败");
  }
  if (!cleanup.ok()) {
    logEventWithCode("WARN", "service", "service.stop", "partial", "service.cleanup_failed",
                     "核心已退出，但运行时配置清理失败: " + cleanup.ToString(), opts);
  } else {
    logEvent("INFO", "service", "service.stop", "success", "sing-box 服务已停止", opts);
  }
  return {};
}

base::Error reloadPreparedService(const base::Context& ctx, const preparedConfig& prepared,
                                  Options opts) {
  opts.networkEvaluation = prepared.Network;
  service::StateRead read = ReadServiceState(opts.StateFile);
  service::RecordedState recorded = read.err.ok() ? read.state : service::RecordedState{};
  pid_t pid = serviceOperations().find_process(opts.SingBoxPath, recorded.PID);
  if (pid < 1) return base::Error::New("sing-box 未运行，无法重新加载");
  auto before = serviceOperations().started_at_millis(ctx, opts);
  if (!before.ok()) return readyFailure(before.error());
  int64_t ms0 = before.value();
  if (base::Error err = writeState(opts, "starting", pid, ms0 / 1000, 0, ""); !err.ok()) return err;
  coreLogCheckpoint checkpoint = checkpointCoreLog(coreLogPath(opts));
  const auto signalled_at = std::chrono::steady_clock::now();
  if (::kill(pid, SIGHUP) != 0) {
    base::Error cause = base::Error::New("发送 SIGHUP 失败: " + base::ErrnoText(errno));
    return restoreReloadState(pid, ms0 / 1000, "service.reload_signal", cause, opts);
  }
  auto ready = waitForServiceReady(ctx, pid, serviceOperations().ready_timeout, ms0, opts);
  if (!ready.ok()) {
    return restoreReloadState(pid, ms0 / 1000, "service.ready_failed",
                              checkpoint.failure(coreLogPath(opts), ready.error()), opts);
  }
  int64_t ms1 = ready.value();
  if (auto mode = serviceOperations().sync_configured_mode(ctx, opts); !mode.ok()) {
    return restoreReloadState(pid, ms1 / 1000, "service.mode_sync_failed", mode.error(), opts);
  }
  if (base::Error err =
          writeState(opts, "ready", pid, ms1 / 1000, nowSeconds(), "", {{prepared.Backend, ms1}});
      !err.ok()) {
    return err;
  }
  logEvent("INFO", "service", "service.reload", "success",
           "sing-box 已应用新配置，PID " + std::to_string(pid) + "，耗时 " +
               std::to_string(millisSince(signalled_at)) + " ms",
           opts);
  return {};
}

base::Error reloadAppliedConfig(const base::Context& ctx, const Options& opts) {
  auto prepared = Prepare(ctx, opts);
  if (!prepared.ok()) return prepared.error().Wrap("重新加载配置生成失败");
  if (base::Error err = checkPreparedConfiguration(ctx, prepared.value().ConfigPath, opts);
      !err.ok())
    return err;
  return reloadPreparedService(ctx, prepared.value(), opts);
}

base::Error reloadConfigSnapshot(const base::Context& ctx, const Options& opts,
                                 const configApplyJournal& journal) {
  const preparedConfig snapshot = prepareFromConfigJournal(opts, journal);
  if (auto mode = statMode(snapshot.ConfigPath); !mode.ok())
    return mode.error().Wrap("旧运行时配置快照不可用");
  if (serviceOperations().find_process(opts.SingBoxPath, 0) < 1)
    return startPreparedService(ctx, snapshot, opts);
  return reloadPreparedService(ctx, snapshot, opts);
}

base::Error ReloadService(const base::Context& ctx, const Options& opts) {
  if (base::Error err = validateLifecycleOptions(opts); !err.ok()) return err;
  if (base::Error err = serviceOperations().recover_config_apply(ctx, opts); !err.ok()) return err;
  auto locks = lockBuildInputs(ctx, opts);
  if (!locks.ok()) return locks.error();
  releaseOnExit held{locks.value().release};
  const Options& locked = locks.value().opts;
  auto run = [&]() -> base::Error {
    service::StateRead recorded = ReadServiceState(locked.StateFile);
    if (!recorded.err.ok()) return readFailure(recorded.err);
    if (serviceOperations().find_process(locked.SingBoxPath, recorded.state.PID) < 1) {
      return base::Error::New("sing-box 未运行，无法重新加载");
    }
    auto probed = serviceOperations().started_at_millis(ctx, locked);
    if (!probed.ok()) return readyFailure(probed.error());
    auto settings = inbound::Load(locked.InboundConfig);
    if (!settings.ok()) return settings.error();
    const std::string& active = recorded.state.ActiveBackend;
    if (!active.empty() && active != settings.value().Backend) {
      return inbound::validationError("inbound.restart_required", "",
                                      "运行后端与配置不同，请通过入站设置切换或重启服务");
    }
    logEvent("INFO", "service", "service.reload", "started", "重新加载 sing-box 配置", locked);
    return reloadAppliedConfig(ctx, locked);
  };
  base::Error err = run();
  if (!err.ok()) logOperation("service", "service.reload", "重新加载 sing-box", false, err, locked);
  return err;
}

base::Error CheckService(const base::Context& ctx, const Options& opts) {
  if (base::Error err = validateLifecycleOptions(opts); !err.ok()) return err;
  auto lifecycle = acquireLifecycleLock(opts.StateFile, opts.LogDir);
  if (!lifecycle.ok()) return lifecycle.error();
  if (base::Error err = serviceOperations().recover_config_apply(ctx, opts); !err.ok()) return err;
  auto locks = lockBuildInputs(ctx, opts);
  if (!locks.ok()) return locks.error();
  releaseOnExit held{locks.value().release};
  // A check killed before its clean-up leaves its directory, which holds the
  // whole effective configuration; the pid in the name tells whose it was.
  const std::string runtime_dir = dirOf(opts.StateFile);
  base::RemoveOrphans(runtime_dir, kConfigCheckPrefix, "");
  std::string pattern =
      paths::Join(runtime_dir, base::OrphanablePrefix(kConfigCheckPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::OsError("mkdir", pattern, errno).Wrap("创建配置检查目录失败");
  }
  struct removeDir {
    std::string path;
    ~removeDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } scratch{pattern};
  Options check = locks.value().opts;
  check.RuntimeDir = scratch.path;
  auto prepared = Prepare(ctx, check);
  if (!prepared.ok()) return prepared.error();
  return checkPreparedConfiguration(ctx, prepared.value().ConfigPath, check);
}

}  // namespace module
