// The worker as a process: running it in the foreground (RunProcess),
// spawning it detached (Start), waking it (SIGUSR1), stopping it (SIGTERM)
// and reading its status. One worker runs per pid file:
//
//   <pid file>            the worker's pid and "\n", 0600, rewritten only by
//                         the worker that holds the lock directory
//   <pid file>.lock/      made with mkdir while a worker owns the pid file;
//     pid                 its owner's pid and "\n"
//   <pid file>.flock      a lock file held only while a worker checks and
//                         takes the two above, so two workers starting at
//                         once never both win
//
// A lock directory or pid file left by a worker that died is taken over. A
// process counts as the worker only while it runs this very program and its
// command line holds "worker run" and names the pid file
// (isWorkerProcessPID), so a recycled pid is never signalled, whatever
// arguments its new process carries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/worker/channel.h"
#include "internal/worker/options.h"

namespace worker {

struct Status {
  std::string State = "stopped";  // "running" or "stopped"
  int64_t PID = 0;                // left out of the JSON when 0
  int64_t Nearest = 0;            // Unix seconds of the nearest update; 0: none
  bool operator==(const Status&) const = default;
};
base::json::Value ToJSON(const Status& s);

// Runs the worker in this process until ctx ends, SIGTERM or SIGINT
// arrives, or nothing needs a worker: takes the pid file, runs the
// scheduler and, with RunServer, the server beside it, each woken by
// SIGUSR1. Returns the scheduler's and the server's errors joined; nil on
// an orderly end. Blocks the worker signals in the calling thread.
base::Error RunProcess(const base::Context& ctx, Logger logger, Options o);

// Makes sure a worker runs: wakes a live one, returns "stopped" without
// spawning when nothing needs a worker, else spawns `executable` detached
// in its own process group with /dev/null as its streams and waits up to
// 2 s for its pid in the pid file. Relative path options, and relative
// module and runtime directories in the environment, reach the worker made
// absolute against the caller's working directory.
base::Result<Status> Start(const base::Context& ctx, const std::string& executable, Options o);

// SIGUSR1 to a live worker; nil when none runs.
base::Error Wake(const Options& o);

// SIGTERM to a live worker and a wait for it (10 s; 660 s with APIConfig);
// without one, removes the pid file.
base::Error Stop(const Options& o);

// A logger appending to `path` through the log layer, or writing to
// standard error with a local date and time when the path is blank. The
// closer does nothing.
struct OpenedLogger {
  Logger logger;
  std::function<void()> close;
};
base::Result<OpenedLogger> OpenLogger(const std::string& path);

// "running" with the pid and the nearest update for a live worker, else
// "stopped".
base::Result<Status> ReadStatus(const base::Context& ctx, const Options& o);

// Blocks SIGTERM, SIGINT and SIGUSR1 in the calling thread, so that the
// threads started afterwards leave them to the one thread of withSignals.
void BlockWorkerSignals();

// --- the parts, exposed for tests ---

base::Error acquirePID(const std::string& pid_file);
void releasePID(const std::string& pid_file);
int64_t readPID(const std::string& path);
base::Error terminateProcess(pid_t pid);
bool waitProcessStop(pid_t pid, std::chrono::milliseconds limit);
base::Error waitForWorkerPID(const base::Context& ctx, const std::string& pid_file, pid_t pid,
                             std::chrono::milliseconds limit);
base::Error prepareProcessEnvironment();

// A context that ends on SIGTERM or SIGINT (or with its parent), a channel
// woken by each SIGUSR1, and the function that ends both. One thread takes
// the signals through a signalfd; they stay blocked after stop.
struct Signals {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<Channel> wake;
  std::function<void()> stop;
};
base::Result<Signals> withSignals(const base::Context& ctx);

}  // namespace worker
