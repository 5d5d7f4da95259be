// The proxy core as a process: its run and check commands, the move into the
// root control group, the liveness test on the process table, the start-time
// probe over the control API with the readiness wait built on it, and
// termination with SIGTERM and, after a grace period, SIGKILL. Also the
// recording of a failed start or in-place reload in the state file.
//
// The core runs detached in a new session and is never waited for; it is
// judged by its /proc entry (a zombie counts as gone) and by its control API.
// The check is the only child bound to a context. Everything runs on the
// caller's thread, under the lifecycle lock the caller holds; the readiness
// wait polls every 200 ms and the termination every 100 ms.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/module/options/options.h"

namespace module {

// The root control group's process list.
inline constexpr std::string_view kRootCgroupProcs = "/sys/fs/cgroup/cgroup.procs";

// The core's run command and the log it writes to. `spawn` borrows `log`'s
// descriptor for the child's output: keep `log` open until the child has
// started, then close it.
struct singBoxCommand {
  base::SpawnOptions spawn;
  base::UniqueFd log;
};

// "<core> run --disable-color -c <config_path>" in SingBoxDir, a new session,
// standard input from the null device, both output streams appended to
// sing-box.log in LogDir (opened with logfile::OpenForProcess, whose failure
// is returned), the environment inherited.
base::Result<singBoxCommand> newSingBoxCommand(const std::string& config_path, const Options& opts);

// Runs "<core> check --disable-color -c <config_path>" in SingBoxDir under
// `ctx` through runCoreCheck with the prefix "sing-box 配置检查失败".
base::Error checkPreparedConfiguration(const base::Context& ctx, const std::string& config_path,
                                       const Options& opts);

// Runs a check command to its end with both output streams in one pipe, of
// which the first kConfigCheckOutputBytes are kept. Success is exit status 0.
// When `ctx` ended: "service.config_check_cancelled" ("<prefix>: <context
// error>", cause: the context's error joined with the run error). Otherwise
// "service.config_invalid" ("<prefix>: <first fatal line, or the redacted run
// error>", cause: the run error).
base::Error runCoreCheck(const base::Context& ctx, base::RunOptions cmd, std::string_view prefix);

// Writes "<pid>\n" into the control file, which must exist (a missing file is
// success: the device has no such group). Failures: "无效的 sing-box PID: <pid>",
// "打开 root cgroup 控制文件失败: <cause>", "写入 root cgroup 失败: <cause>".
base::Error moveProcessToRootCgroup(
    pid_t pid, const std::string& control_path = std::string(kRootCgroupProcs));

// Whether /proc/<pid>/stat shows a process that is neither a zombie ("Z")
// nor dead ("X"). A pid below 1 or an unreadable entry is not alive.
bool serviceProcessAlive(pid_t pid);

// The core instance's start time (Unix ms) from the control API's readiness
// call, bounded by 2 s. The client's failures come back unchanged; a time of
// 0 or less fails with "Service API 返回的启动时间无效".
base::Result<int64_t> serviceStartedAtMillis(const base::Context& ctx, const Options& opts);

// Whether the process `pid` holds the listening TCP socket of `host`:`port`
// (the control API's address as dialled): a socket in LISTEN state in the
// process's own /proc/<pid>/net/tcp or tcp6, on that port and bound to that
// address or its family's wildcard (any address when `host` is a name),
// whose inode is among the "socket:[inode]" links of /proc/<pid>/fd. Needs
// the rights root has over the process; what cannot be read is the failure.
base::Result<bool> serviceListenerOwnedBy(pid_t pid, const std::string& host,
                                          const std::string& port);

// Polls the start time until it differs from `previous_millis` (any time
// when it is 0) while the process lives, for at most `timeout`; an answer
// counts only when the control API's listening socket is the process's own
// (serviceListenerOwnedBy). Failures: "service.address_in_use" ("控制接口地址
// <address> 已被其他进程占用") at once when another process answered there;
// "service.core_exit" ("sing-box 进程在就绪前退出", cause: the last probe's
// failure) once the process is gone; readyFailure of the caller's context
// error when `ctx` ended; readyFailure of the last meaningful probe failure
// with the message prefixed "等待内核就绪超时，最后一次探测：" when the time
// ran out.
base::Result<int64_t> waitForServiceReady(const base::Context& ctx, pid_t pid,
                                          std::chrono::nanoseconds timeout, int64_t previous_millis,
                                          const Options& opts);

// Ends the core: nothing for a pid below 1 or a process already gone; else
// SIGTERM, and when it still lives after the stop grace (10 s; see
// ServiceOperations) a logged SIGKILL, a wait of up to 1 s, and
// ErrCoreForceKilled() joined with that wait's failure. Signal failures are
// returned as they are.
base::Error terminateService(pid_t pid, const Options& opts);

// Polls liveness every 100 ms; "sing-box 未在限定时间内退出: <pid>" when the
// process outlives `timeout`.
base::Error waitServiceExit(pid_t pid, std::chrono::nanoseconds timeout);

// Records a failed start: terminates the core (through the replaceable
// termination) when pid >= 1, removes the runtime configuration, records
// "failed" with the redacted text ("<message>: <cause>", or the cause's text
// alone without a message) through the replaceable state writer, and removes
// the state file when that write failed. The code is that of the first
// lifecycleFailure in `cause`, else `code`. Logs the failure and, when a
// clean-up step failed, "启动失败后清理未完成". Returns the join of the
// lifecycleFailure, the termination error, the state-write error and the
// state-removal error ("清理未收敛的服务状态失败: <cause>").
base::Error failServiceStart(pid_t pid, int64_t started_at, std::string_view code,
                             std::string_view message, const base::Error& cause,
                             const Options& opts);

// failServiceStart with "service.state_write" and "写入 sing-box <state> 状态失败".
base::Error failServiceStateWrite(pid_t pid, int64_t started_at, std::string_view state,
                                  const base::Error& cause, const Options& opts);

// Records a failed in-place reload; the core keeps running. Records "failed"
// with the redacted cause text and returns the join of a lifecycleFailure
// ("原位重载未完成: <text>", code as in failServiceStart) and the write's
// failure. Logs nothing.
base::Error restoreReloadState(pid_t pid, int64_t started_at, std::string_view code,
                               const base::Error& cause, const Options& opts);

// Removes config.json in RuntimeDir; a file already gone is success.
base::Error cleanupRuntimeFiles(const Options& opts);

}  // namespace module
