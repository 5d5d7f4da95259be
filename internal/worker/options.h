// The worker's settings record and the helpers that the worker process, its
// scheduler and the group update share. Every worker operation takes Options
// by value: the paths it works on, the core control API's address and
// secret, and the callbacks through which the worker reaches the module (the
// catalog synchronisation, the provider commit guard, the network policy,
// the telemetry runner, the API host). Callbacks capture what they need when
// they are made; the record holds no lock and owns nothing but its strings
// and shared references.
//
// Whether a process is a live worker, and whether the proxy core runs, are
// read from /proc and never fail: an unreadable entry is a process that does
// not run. Both tests are reachable through hooks() so that tests can stand
// in for them.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/subscription/update.h"
#include "internal/worker/channel.h"
#include "internal/worker/network_state.h"
#include "internal/worker/secret.h"

namespace worker {

// One line of the worker's log, without its newline. Absent: no logging.
using Logger = std::function<void(std::string_view line)>;

// The scheduler's sleep. C() becomes readable once when the timer fires;
// Stop() reports whether the timer was still pending.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual const Channel& C() const = 0;
  virtual bool Stop() = 0;
};
using TimerFactory = std::function<std::unique_ptr<Timer>(std::chrono::nanoseconds)>;

// The usage-telemetry upload loop as the worker sees it. Notify never
// blocks; Run returns when its context ends. Called from the worker's
// threads.
class TelemetryRunner {
 public:
  virtual ~TelemetryRunner() = default;
  virtual void Notify() = 0;
  // `core_running` and `on_failure` may be null; on_failure follows every
  // failed upload cycle.
  virtual void Run(const base::Context& ctx, const std::function<bool()>& core_running,
                   const std::function<void()>& on_failure) = 0;
};

// What the catalog synchronisation callback reports.
struct SyncOutcome {
  std::string state;  // "applied" or "not_running"
  bool core_running = false;
  base::Error error;
};

struct Options;

// Updates one due group: (ctx, group id, options, now, logger).
using UpdateGroupFunc =
    std::function<subscription::Outcome(const base::Context&, const std::string&, const Options&,
                                        std::chrono::system_clock::time_point, const Logger&)>;

struct Options {
  std::string Root;          // catalog root; required
  std::string ProgressDir;   // subscription progress directory
  std::string PIDFile;       // required
  std::string LogFile;       // handed to a spawned worker
  std::string ModuleConfig;  // module.json; required
  // Not empty: the worker never ends by itself and Stop waits up to 660 s.
  std::string APIConfig;
  std::string SingBoxPath;
  std::string ServiceAddress;
  std::string ServiceSecret;  // never logged, never on a command line
  std::string ProxyURL;
  bool FallbackDirect = false;
  std::optional<base::Context> TransferContext;
  bool PersistedBeforeUpdate = false;
  // Told each stage of a group update as it begins; empty in the worker.
  subscription::StageFunc SubscriptionStages;
  bool NetworkWatchEnabled = false;
  std::function<SyncOutcome(const base::Context&, const std::string& group_id,
                            bool structure_changed)>
      SyncCatalog;
  subscription::CommitGuard GuardProviderCommit;
  std::function<base::Error(const base::Context&, const std::string& network_type,
                            const std::string& ssid)>
      NetworkEvaluate;
  worker::NetworkEventSource NetworkEventSource;  // absent: defaultNetworkEventSource
  worker::NetworkStateReader NetworkStateReader;  // absent: ReadNetworkState
  std::chrono::nanoseconds NetworkDebounceInterval{0};
  std::function<std::chrono::system_clock::time_point()> Now;  // required
  TimerFactory NewTimer;                                       // absent: system timers
  std::function<bool()> CoreRunning;
  // Runs beside the scheduler in the worker process; `wake` receives one
  // wake per SIGUSR1.
  std::function<base::Error(const base::Context&, const Channel& wake)> RunServer;
  std::shared_ptr<TelemetryRunner> Telemetry;
  // The update of one due group; absent: UpdateGroup (group_update.h).
  UpdateGroupFunc UpdateGroup;
};

// Every member empty or absent except: Root, ProgressDir and PIDFile
// ("subscriptions" and "worker.pid" in the default layout's volatile runtime
// directory), ServiceAddress, ServiceSecret (DefaultServiceSecret) and Now
// (the system clock).
Options NewOptions(std::string root);

// The first of: "Catalog 根目录不能为空", "PID 文件不能为空", "模块配置不能为空"
// (each for a member blank after trimming), "Worker 时钟不能为空" (no Now).
base::Error validateOptions(const Options& o);

// pid > 0 and /proc/<pid> exists.
bool isProcessRunningPID(pid_t pid);
// Whether `pid` is this module's worker on `pid_file`: isProcessRunningPID;
// the process runs this very program or the module's (bin/travolenctl of the
// default layout, which the module's own start spawns), by
// service::RunsProgram, so a worker under the emulator that runs the caller
// counts too; and its command line has an element "worker" directly
// followed by "run" and names `pid_file` (compared absolute, after lexical
// cleaning) by its last "--pid-file" option in any of the forms the flag
// parser takes, or, without one, is the default pid file of the layout. A
// pid that a record names after its worker ended may belong to anything,
// and its arguments prove nothing.
bool isWorkerProcessPID(pid_t pid, const std::string& pid_file);
// The same for a worker running `program`.
bool isWorkerProcessOf(pid_t pid, const std::string& pid_file, const std::string& program);
// Whether some process's first command-line element equals `path` exactly.
bool isProcessRunning(const std::string& path);

// The package's replaceable operations, filled with the defaults.
struct Hooks {
  Hooks();
  // The live-worker test (pid, pid file) of the pid-file lock, the start,
  // the wake, the stop and the status.
  std::function<bool(pid_t, const std::string&)> is_worker_process = isWorkerProcessPID;
  // The core-process test of the group update.
  std::function<bool(const std::string&)> is_process_running = isProcessRunning;
  // The network watcher the scheduler runs while the Wi-Fi policy is on;
  // returns when ctx ends. Default: runNetworkWatcher (network_watch.h).
  std::function<void(const base::Context&, const Logger&, const Options&)> run_network_watcher;
  // The scheduler's sleep of `d` measured on `clock`, when the options carry
  // no NewTimer. Default: newClockTimer (scheduler.h).
  std::function<std::unique_ptr<Timer>(clockid_t clock, std::chrono::nanoseconds d)> clock_timer;
};
Hooks& hooks();
void resetHooks();

// Writes one "worker" line at `level` through `logger` in the log files'
// entry format (current local time, no error code, message redacted); the
// message is already formatted. Nothing without a logger.
void logWorker(const Logger& logger, std::string_view level, std::string_view event,
               std::string_view result, std::string_view message);

}  // namespace worker
