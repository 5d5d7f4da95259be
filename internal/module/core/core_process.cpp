#include "internal/module/core/core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/logfile/logfile.h"
#include "internal/logfile/redact.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/core_failure.h"
#include "internal/module/diagnostics/logs.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/errors.h"
#include "internal/paths/paths.h"
#include "internal/serviceapi/client.h"

namespace module {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyTick = 200ms;
constexpr auto kExitTick = 100ms;
constexpr auto kProbeTimeout = 2s;
constexpr auto kKillWait = 1s;
constexpr std::string_view kCheckPrefix = "sing-box 配置检查失败";
constexpr std::string_view kReadyTimeoutPrefix = "等待内核就绪超时，最后一次探测：";

std::vector<std::string> CoreArgs(const Options& opts, std::string_view verb,
                                  const std::string& config_path) {
  return {opts.SingBoxPath, std::string(verb), "--disable-color", "-c", config_path};
}

base::Error Signal(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return base::SyscallError("kill", errno);
  return {};
}

// Waits on a fixed grid of `tick`s from `start` until `done()` or `deadline`;
// whether `done()` held.
template <typename Pred>
bool PollUntil(Clock::time_point deadline, Clock::duration tick, Pred done) {
  Clock::time_point next = Clock::now();
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    next += tick;
    Clock::time_point until = std::min(next, deadline);
    std::this_thread::sleep_until(until);
  }
  return true;
}

base::Error CoreExit(base::Error last) {
  return newLifecycleFailure("service.core_exit", "sing-box 进程在就绪前退出", std::move(last));
}

std::string RecordedCode(const base::Error& cause, std::string_view code) {
  std::string found = lifecycleFailureCode(cause);
  return found.empty() ? std::string(code) : found;
}

// The control API's address as a listening socket would show it: an IP
// literal, or neither for a host name (then only the port tells).
struct controlEndpoint {
  std::optional<in_addr> v4;
  std::optional<in6_addr> v6;
  unsigned port = 0;
};

std::optional<uint32_t> ProcNetHex(std::string_view hex) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return v;
}

// Whether a local address of a /proc/<pid>/net/tcp{,6} line ("0100007F:2382")
// is the control endpoint. The kernel prints the address as 32-bit words in
// the machine's own order, so each word is stored back as it was read.
bool ListenerMatches(std::string_view local, bool six, const controlEndpoint& want) {
  size_t colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  auto port = ProcNetHex(local.substr(colon + 1));
  if (!port || *port != want.port) return false;
  std::string_view hex = local.substr(0, colon);
  const bool named = !want.v4 && !want.v6;
  if (!six) {
    auto word = ProcNetHex(hex);
    if (hex.size() != 8 || !word) return false;
    if (*word == INADDR_ANY || named) return true;
    return want.v4 && want.v4->s_addr == *word;
  }
  if (hex.size() != 32) return false;
  in6_addr a{};
  for (size_t i = 0; i < 4; ++i) {
    auto word = ProcNetHex(hex.substr(8 * i, 8));
    if (!word) return false;
    std::memcpy(&a.s6_addr[4 * i], &*word, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || named) return true;
  if (want.v6) return std::memcmp(&a, &*want.v6, sizeof a) == 0;
  // A dual-stack socket shows an IPv4 address in its mapped form.
  return IN6_IS_ADDR_V4MAPPED(&a) && std::memcmp(&a.s6_addr[12], &want.v4->s_addr, 4) == 0;
}

base::Error AddressTaken(const Options& opts) {
  const std::string address(base::TrimSpace(opts.ServiceAddress));
  return newLifecycleFailure("service.address_in_use",
                             "控制接口地址 " + address + " 已被其他进程占用");
}

// Whether the core `pid` answers the control API itself rather than another
// program holding its address.
base::Result<bool> ControlListenerOwned(pid_t pid, const Options& opts) {
  auto client = serviceapi::Client::New(opts.ServiceAddress, "");
  if (!client.ok()) return client.error();
  return serviceListenerOwnedBy(pid, client->host(), client->port());
}

}  // namespace

base::Result<singBoxCommand> newSingBoxCommand(const std::string& config_path,
                                               const Options& opts) {
  auto log_path = LogFile("core", opts);
  if (!log_path.ok()) return log_path.error();
  auto log = logfile::OpenForProcess(*log_path);
  if (!log.ok()) return log.error();
  singBoxCommand cmd;
  cmd.log = std::move(log).value();
  cmd.spawn.argv = CoreArgs(opts, "run", config_path);
  cmd.spawn.dir = opts.SingBoxDir;
  cmd.spawn.new_session = true;
  cmd.spawn.std_in = base::StdStream::Null();
  cmd.spawn.std_out = base::StdStream::Fd(cmd.log.get());
  cmd.spawn.std_err = base::StdStream::Fd(cmd.log.get());
  return cmd;
}

base::Error checkPreparedConfiguration(const base::Context& ctx, const std::string& config_path,
                                       const Options& opts) {
  base::RunOptions cmd;
  cmd.argv = CoreArgs(opts, "check", config_path);
  cmd.dir = opts.SingBoxDir;
  return runCoreCheck(ctx, std::move(cmd), kCheckPrefix);
}

base::Error runCoreCheck(const base::Context& ctx, base::RunOptions cmd, std::string_view prefix) {
  cmd.combine_output = true;
  cmd.max_output_bytes = kConfigCheckOutputBytes;
  // The core may be a wrapper that starts the real program as its child; a
  // check cut short must end that one too, not leave it running.
  cmd.new_process_group = true;
  auto ran = base::Run(ctx, cmd);
  base::Error run_err = ran.ok() ? base::ExitError(ran->status) : ran.error();
  if (run_err.ok()) return {};
  const std::string head = std::string(prefix) + ": ";
  if (base::Error done = ctx.Err(); !done.ok()) {
    return newLifecycleFailure("service.config_check_cancelled", head + done.ToString(),
                               base::Error::Join({done, run_err}));
  }
  std::string line = ran.ok() ? coreFailureLine(ran->std_out) : std::string();
  if (line.empty()) line = logfile::RedactMessage(run_err.ToString());
  return newLifecycleFailure("service.config_invalid", head + line, run_err);
}

base::Error moveProcessToRootCgroup(pid_t pid, const std::string& control_path) {
  if (pid < 1) return base::Error::New("无效的 sing-box PID: " + std::to_string(pid));
  auto fd = base::OpenFile(control_path, O_WRONLY);
  if (!fd.ok()) {
    if (fd.error().Is(base::kCodeNotFound)) return {};
    return fd.error().Rewrap("打开 root cgroup 控制文件失败: " + fd.error().ToString());
  }
  base::Error e = base::WriteAll(fd->get(), std::to_string(pid) + "\n", control_path);
  if (!e.ok()) return e.Rewrap("写入 root cgroup 失败: " + e.ToString());
  return {};
}

bool serviceProcessAlive(pid_t pid) {
  if (pid < 1) return false;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  rest = base::TrimSpace(rest);
  std::string_view state = rest.substr(0, rest.find_first_of(" \t\n"));
  if (state.empty()) return false;
  return state != "Z" && state != "X";
}

base::Result<int64_t> serviceStartedAtMillis(const base::Context& ctx, const Options& opts) {
  auto client = serviceapi::Client::New(opts.ServiceAddress, opts.ServiceSecret);
  if (!client.ok()) return client.error();
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
  auto started = client->Ready(probe_ctx);
  cancel();
  (void)client->Close();
  if (!started.ok()) return started.error();
  if (*started <= 0) return base::Error::New("Service API 返回的启动时间无效");
  return *started;
}

base::Result<bool> serviceListenerOwnedBy(pid_t pid, const std::string& host,
                                          const std::string& port) {
  controlEndpoint want;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), want.port);
  if (ec != std::errc() || end != port.data() + port.size() || want.port > 65535) {
    return base::Error::New("无效的控制接口端口: " + port);
  }
  if (in_addr a{}; ::inet_pton(AF_INET, host.c_str(), &a) == 1) want.v4 = a;
  if (in6_addr a{}; ::inet_pton(AF_INET6, host.c_str(), &a) == 1) want.v6 = a;

  // The process's own view: the core may live in another network namespace.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const auto& [table, six] : {std::pair{"/net/tcp", false}, std::pair{"/net/tcp6", true}}) {
    auto text = base::ReadFile(proc + table);
    if (!text.ok()) {
      // A kernel without IPv6 has no tcp6 table.
      if (six && text.error().Is(base::kCodeNotFound)) continue;
      return text.error();
    }
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!fields) continue;
      if (state == "0A" && ListenerMatches(local, six, want))
        inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;

  const std::string fd_dir = proc + "/fd";
  std::error_code err;
  for (std::filesystem::directory_iterator it(fd_dir, err), end; !err && it != end;
       it.increment(err)) {
    // A descriptor closed while the table is read has no link any more.
    std::error_code gone;
    std::filesystem::path target = std::filesystem::read_symlink(it->path(), gone);
    if (!gone && inodes.count(target.string())) return true;
  }
  if (err) return base::OsError("open", fd_dir, err.value());
  return false;
}

base::Result<int64_t> waitForServiceReady(const base::Context& ctx, pid_t pid,
                                          std::chrono::nanoseconds timeout, int64_t previous_millis,
                                          const Options& opts) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, timeout);
  base::Error last;  // the last meaningful probe failure
  Clock::time_point next = Clock::now();
  while (serviceProcessAlive(pid)) {
    auto started = serviceStartedAtMillis(wait_ctx, opts);
    if (started.ok()) {
      if (previous_millis == 0 || *started != previous_millis) {
        // Any program may hold the address before the core binds it; only
        // the core's own socket makes its answer the core's.
        auto owned = ControlListenerOwned(pid, opts);
        if (owned.ok()) {
          cancel();
          if (*owned) return *started;
          return AddressTaken(opts);
        }
        last = owned.error();
      } else {
        last = errUnchangedCoreInstance();
      }
    } else if (last.ok() || !wait_ctx.Done()) {
      // A probe cut off by the deadline does not hide an earlier answer.
      last = started.error();
    }
    // Like a ticker that holds one missed tick: after a slow probe the next
    // one follows at once, then the grid resumes.
    next += kReadyTick;
    if (Clock::time_point now = Clock::now(); next < now) next = now;
    (void)wait_ctx.WaitUntil(next);
    if (wait_ctx.Done()) {
      cancel();
      if (base::Error own = ctx.Err(); !own.ok()) return readyFailure(own);
      if (!serviceProcessAlive(pid)) return CoreExit(last);
      lifecycleFailure f = classifyReadyFailure(last);
      return newLifecycleFailure(f.code, std::string(kReadyTimeoutPrefix) + f.message, last);
    }
  }
  cancel();
  return CoreExit(last);
}

base::Error terminateService(pid_t pid, const Options& opts) {
  if (pid < 1 || !serviceProcessAlive(pid)) return {};
  if (base::Error e = Signal(pid, SIGTERM); !e.ok()) return e;
  const Clock::time_point deadline = Clock::now() + serviceOperations().stop_grace;
  if (PollUntil(deadline, kExitTick, [pid] { return !serviceProcessAlive(pid); })) return {};
  logEvent("WARN", "service", "service.stop", "forced", "sing-box 未在限定时间内退出，改用 SIGKILL",
           opts);
  if (base::Error e = Signal(pid, SIGKILL); !e.ok()) return e;
  return base::Error::Join({ErrCoreForceKilled(), waitServiceExit(pid, kKillWait)});
}

base::Error waitServiceExit(pid_t pid, std::chrono::nanoseconds timeout) {
  if (PollUntil(Clock::now() + timeout, kExitTick, [pid] { return !serviceProcessAlive(pid); }))
    return {};
  return base::Error::New("sing-box 未在限定时间内退出: " + std::to_string(pid));
}

base::Error failServiceStart(pid_t pid, int64_t started_at, std::string_view code,
                             std::string_view message, const base::Error& cause,
                             const Options& opts) {
  const ServiceOperations& ops = serviceOperations();
  const std::string recorded_code = RecordedCode(cause, code);
  std::string text = cause.ToString();
  if (!message.empty()) text = std::string(message) + ": " + text;
  text = logfile::RedactMessage(text);

  base::Error terminate_err;
  if (pid >= 1) terminate_err = ops.terminate(pid, opts);
  base::Error cleanup_err = cleanupRuntimeFiles(opts);
  base::Error write_err = ops.write_state(opts.StateFile, "failed", pid, started_at, 0, text, {});
  base::Error remove_err;
  if (!write_err.ok() && ::unlink(opts.StateFile.c_str()) != 0 && errno != ENOENT) {
    base::Error e = base::OsError("remove", opts.StateFile, errno);
    remove_err = e.Rewrap("清理未收敛的服务状态失败: " + e.ToString());
  }
  logEventWithCode("ERROR", "service", "service.start", "failed", recorded_code, text, opts);
  if (base::Error cleanup = base::Error::Join({terminate_err, cleanup_err, write_err, remove_err});
      !cleanup.ok()) {
    logEventWithCode("WARN", "service", "service.start", "failed", "service.cleanup_failed",
                     "启动失败后清理未完成: " + cleanup.ToString(), opts);
  }
  return base::Error::Join(
      {newLifecycleFailure(recorded_code, text, cause), terminate_err, write_err, remove_err});
}

base::Error failServiceStateWrite(pid_t pid, int64_t started_at, std::string_view state,
                                  const base::Error& cause, const Options& opts) {
  return failServiceStart(pid, started_at, "service.state_write",
                          "写入 sing-box " + std::string(state) + " 状态失败", cause, opts);
}

base::Error restoreReloadState(pid_t pid, int64_t started_at, std::string_view code,
                               const base::Error& cause, const Options& opts) {
  const std::string recorded_code = RecordedCode(cause, code);
  std::string text = logfile::RedactMessage(cause.ToString());
  base::Error write_err =
      serviceOperations().write_state(opts.StateFile, "failed", pid, started_at, 0, text, {});
  return base::Error::Join(
      {newLifecycleFailure(recorded_code, "原位重载未完成: " + text, cause), write_err});
}

base::Error cleanupRuntimeFiles(const Options& opts) {
  std::string path = paths::RuntimeConfig(opts.RuntimeDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
  return {};
}

}  // namespace module
