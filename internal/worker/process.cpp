/*
 * Controls and runs a single background worker, with the pid file as the meeting point between
 * controller and worker. On the controlling side, Start, Wake, Stop and ReadStatus read a pid from
 * that file, confirm through the is_worker_process hook that the process is the worker, and only
 * then signal it or report on it. On the worker side, RunProcess claims the pid file, turns
 * signals into a cancelled context and channel wakes, runs the scheduler and an optional server,
 * then gives the file up. Start joins the two sides: it spawns the worker and polls until the
 * child's pid appears in the file.
 */
#include "internal/worker/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/logfile/logfile.h"
#include "internal/logfile/zone.h"
#include "internal/paths/paths.h"
#include "internal/processlock/processlock.h"
#include "internal/worker/memory.h"
#include "internal/worker/scheduler.h"

extern char** environ;

namespace worker {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kStartWait{2000};
constexpr milliseconds kStopWait{10'000};
constexpr milliseconds kStopWaitWithAPI{660'000};
// Two workers checking the lock directory at once never take more than a
// few file operations; anything longer is a stuck holder.
constexpr std::chrono::seconds kCheckLockWait{10};

std::string LockDir(const std::string& pid_file) { return pid_file + ".lock"; }
std::string CheckLock(const std::string& pid_file) { return pid_file + ".flock"; }
std::string OwnPIDLine() { return std::to_string(::getpid()) + "\n"; }

// Failures are dropped here. In AcquireLocked, a directory that could not be removed shows up as
// the second MakeDir failing.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Error MakeDir(const std::string& path) {
  // A plain mkdir fails when the directory already exists, and that failure is what makes the
  // directory a claim only one process can win.
  while (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    return base::OsError("mkdir", path, errno);
  }
  return {};
}

base::Error WritePIDFile(const std::string& path) {
  return base::WriteFileAtomic(path, OwnPIDLine(),
                               base::AtomicWriteOptions{.mode = 0600, .make_dirs = false});
}

// A zombie has ended; only its parent's wait keeps its /proc entry.
bool Gone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return !isProcessRunningPID(pid);
  // The command name in stat stands in parentheses and may itself contain ')', so the search runs
  // from the end. In "42 (a) b) Z" the last ')' is at index 8 and the state letter at index 10.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The caller must hold the CheckLock file. The order is lock directory, own pid inside it, then
// the pid file; each failure after the directory is made removes it again, so a failed start
// leaves no claim behind.
base::Error AcquireLocked(const std::string& pid_file) {
  const std::string dir = LockDir(pid_file);
  if (base::Error e = MakeDir(dir); !e.ok()) {
    if (!e.Is(base::kCodeExist)) return e;
    // A missing or unreadable owner gives 0 and counts as stale. That holds because of the
    // CheckLock file: no other worker can be between making the directory and writing its pid
    // while this one looks.
    int64_t owner = readPID(dir + "/pid");
    if (owner > 0 && hooks().is_worker_process(static_cast<pid_t>(owner), pid_file)) {
      return base::Error::New("后台 Worker 已在运行");
    }
    RemoveAll(dir);
    if (base::Error again = MakeDir(dir); !again.ok()) return again;
  }
  if (base::Error e = WritePIDFile(dir + "/pid"); !e.ok()) {
    RemoveAll(dir);
    return e;
  }
  int64_t current = readPID(pid_file);
  // A leftover file may hold the very number this process was given, and is_worker_process would
  // then recognise this process itself. The comparison with getpid() keeps the worker from
  // refusing to start because of its own pid.
  if (current > 0 && current != ::getpid() &&
      hooks().is_worker_process(static_cast<pid_t>(current), pid_file)) {
    RemoveAll(dir);
    return base::Error::New("后台 Worker 已在运行: " + std::to_string(current));
  }
  if (base::Error e = WritePIDFile(pid_file); !e.ok()) {
    RemoveAll(dir);
    return e;
  }
  return {};
}

// The worker works from "/" (it must keep no directory of the starter
// busy), so every path it is handed must already be absolute: a relative
// one would name a file below "/" there. Empty paths stay empty (unset).
base::Error MakeWorkerPathsAbsolute(Options& o) {
  for (std::string* path : {&o.Root, &o.ProgressDir, &o.PIDFile, &o.LogFile, &o.ModuleConfig,
                            &o.APIConfig, &o.SingBoxPath}) {
    if (path->empty()) continue;
    auto abs = paths::Abs(*path);
    if (!abs.ok()) return abs.error();
    *path = std::move(*abs);
  }
  return {};
}

// The environment of a spawned worker: ours, with the secret handed over
// only when it is not the default the worker would take anyway, and the two
// roots made absolute for the same reason as the path options.
base::Result<std::vector<std::string>> WorkerEnvironment(const std::string& secret) {
  std::vector<std::string> env;
  const std::string key = std::string(kWorkerSecretEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string entry = *e;
    // The inherited secret is dropped even when no new one is added below, so an outdated value
    // from the starter never reaches the worker.
    if (entry.starts_with(key)) continue;
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const bool root = name == paths::kModuleDirEnv || name == paths::kDevRootEnv;
    // An empty value is left alone, since eq + 1 then equals the entry's size. A value of "dev"
    // with the working directory /srv becomes "/srv/dev".
    if (root && eq + 1 < entry.size() && entry[eq + 1] != '/') {
      auto abs = paths::Abs(entry.substr(eq + 1));
      if (!abs.ok()) return abs.error();
      entry = name + "=" + *abs;
    }
    env.push_back(std::move(entry));
  }
  if (secret != DefaultServiceSecret()) env.push_back(key + secret);
  return env;
}

}  // namespace

base::json::Value ToJSON(const Status& s) {
  base::json::Value v = base::json::Value::EmptyObject();
  v.Set("state", base::json::Value(s.State));
  if (s.PID != 0) v.Set("pid", base::json::Value(static_cast<long long>(s.PID)));
  v.Set("nearest", base::json::Value(static_cast<long long>(s.Nearest)));
  return v;
}

// Returns 0 when the file cannot be read or does not start with a number; text after the number is
// ignored, so "123\n" gives 123. A negative number comes back as it is, which is why callers
// require a value above 0 before signalling: kill takes 0 and negative values as process groups.
int64_t readPID(const std::string& path) {
  auto data = base::ReadFile(path, 4096);
  if (!data.ok()) return 0;
  long long v = 0;
  if (std::sscanf(data->c_str(), "%lld", &v) != 1) return 0;
  return v;
}

// The file lock covers only the check and the claim and is released on success and failure alike.
// From then on, the lock directory and the pid file carry the ownership until releasePID.
base::Error acquirePID(const std::string& pid_file) {
  if (base::Error e = base::MakeDirs(paths::Dir(pid_file), 0700); !e.ok()) return e;
  auto bounded = base::WithTimeout(base::Context::Background(), kCheckLockWait);
  auto lock = processlock::Acquire(bounded.ctx, CheckLock(pid_file));
  bounded.cancel();
  if (!lock.ok()) return lock.error();
  base::Error e = AcquireLocked(pid_file);
  (void)(*lock)->Release();
  return e;
}

// Does nothing unless both the pid file and the lock directory name this process, so another
// worker's claim is left alone. The pid file goes first, while the lock directory still names this
// process as owner.
void releasePID(const std::string& pid_file) {
  const std::string own = std::to_string(::getpid());
  if (readPID(pid_file) != ::getpid() || readPID(LockDir(pid_file) + "/pid") != ::getpid()) return;
  (void)::unlink(pid_file.c_str());
  RemoveAll(LockDir(pid_file));
}

// Only sends the signal. Stop follows it with waitProcessStop; Start uses it alone to end a child
// that did not come up.
base::Error terminateProcess(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return base::SyscallError("kill", errno);
  return {};
}

bool waitProcessStop(pid_t pid, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // One more check after the deadline counts a process that ended during the last sleep, and makes
  // a limit of 0 a single check.
  return Gone(pid);
}

base::Error waitForWorkerPID(const base::Context& ctx, const std::string& pid_file, pid_t pid,
                             milliseconds limit) {
  if (pid <= 0) return base::Error::New("Worker 启动失败：进程 PID 无效");
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Only the spawned child's own pid ends the wait; the pid of another worker in the file does not
  // count as this start succeeding.
  while (readPID(pid_file) != pid) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Error::New("Worker 启动失败：PID 状态未成功写入");
    // The last sleep is cut to the time left: with 4 ms to go it asks for 4 ms, not 10.
    auto step = std::min<std::chrono::steady_clock::duration>(milliseconds(10), deadline - now);
    if (base::Error e = ctx.SleepFor(step); !e.ok()) {
      return e.Rewrap("Worker 启动被取消: " + e.ToString());
    }
  }
  return {};
}

// Both steps are tried even if the first fails, and their errors are joined. After the chdir a
// relative path resolves below "/", so paths must be absolute before this runs.
base::Error prepareProcessEnvironment() {
  base::Error dir, env;
  if (::chdir("/") != 0) dir = base::OsError("chdir", "/", errno);
  if (::unsetenv("TMPDIR") != 0) env = base::SyscallError("unsetenv", errno);
  return base::Error::Join({dir, env});
}

void BlockWorkerSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Result<Signals> withSignals(const base::Context& ctx) {
  // Blocking must come before the signalfd is used: an unblocked SIGTERM would take its default
  // action and end the process instead of waiting to be read. Repeating the call RunProcess
  // already made changes nothing.
  BlockWorkerSignals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return base::SyscallError("signalfd", errno);
  auto fd = std::make_shared<base::UniqueFd>(sfd);
  auto wake = Channel::New();
  if (!wake.ok()) return wake.error();
  auto derived = base::WithCancel(ctx);

  // Held through a shared_ptr because std::function needs copyable captures and a std::thread
  // cannot be copied. Stop must be called before the last copy goes away, since destroying a
  // joinable thread terminates the program.
  struct Taker {
    std::thread thread;
    std::once_flag once;
  };
  auto taker = std::make_shared<Taker>();
  taker->thread = std::thread([fd, w = *wake, dctx = derived.ctx, cancel = derived.cancel] {
    for (;;) {
      if (WaitAny(dctx, {fd->get()}) < 0) return;
      signalfd_siginfo info;
      // The descriptor is non-blocking, so this drains what is pending and then returns to
      // WaitAny. Several SIGUSR1 sent before a read merge into one, so a wake means "look again",
      // not a count.
      while (::read(fd->get(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1) {
          w->Send();
        } else {
          cancel();
        }
      }
    }
  });
  Signals s;
  s.ctx = derived.ctx;
  s.wake = *wake;
  s.stop = [taker, fd, cancel = derived.cancel] {
    // A second stop does nothing; joining the thread twice would throw. The cancel comes first
    // because the thread leaves its loop only when WaitAny returns a negative value, and the
    // descriptor is closed only after the join, when nothing reads it any more.
    std::call_once(taker->once, [&] {
      cancel();
      taker->thread.join();
      fd->reset();
    });
  };
  return s;
}

base::Error RunProcess(const base::Context& ctx, Logger logger, Options o) {
  // Comes before everything else so that a signal arriving during setup stays pending until
  // withSignals can read it, instead of ending the process with the pid file still in place.
  BlockWorkerSignals();
  if (base::Error e = prepareProcessEnvironment(); !e.ok()) return e;
  (void)ApplySoftHeapLimit();
  if (base::Error e = validateOptions(o); !e.ok()) return e;
  if (base::Error e = acquirePID(o.PIDFile); !e.ok()) return e;

  auto sig = withSignals(ctx);
  if (!sig.ok()) {
    releasePID(o.PIDFile);
    return sig.error();
  }
  // A child of the signal context, so that the end of the scheduler can also stop the server and
  // the fan-out thread.
  auto run = base::WithCancel(sig->ctx);
  // Each return after withSignals succeeds must go through here. The pid file is released last, so
  // the claim stands until the signal thread has ended.
  auto finish = [&](base::Error e) {
    run.cancel();
    sig->stop();
    releasePID(o.PIDFile);
    return e;
  };
  // Run is an argument, so it finishes before finish starts to clean up.
  if (!o.RunServer) return finish(Run(run.ctx, *sig->wake, logger, o));

  auto scheduler_wake = Channel::New();
  auto server_wake = Channel::New();
  if (!scheduler_wake.ok()) return finish(scheduler_wake.error());
  if (!server_wake.ok()) return finish(server_wake.error());
  // Copies each wake to two channels, so that the scheduler and the server do not compete for one.
  // The loop ends when Receive fails, which the join below relies on once run is cancelled.
  std::thread fan_out([&, signal_wake = sig->wake, a = *scheduler_wake, b = *server_wake] {
    while (signal_wake->Receive(run.ctx).ok()) {
      a->Send();
      b->Send();
    }
  });
  // Written by the server thread and read only after its join, so it needs no lock.
  base::Error server_err;
  std::thread server([&, b = *server_wake] { server_err = o.RunServer(run.ctx, *b); });
  base::Error run_err = Run(run.ctx, **scheduler_wake, logger, o);
  // Must come before the joins: both threads work on run.ctx and would otherwise be waited for
  // while still running.
  run.cancel();
  server.join();
  fan_out.join();
  return finish(base::Error::Join({run_err, server_err}));
}

base::Result<Status> Start(const base::Context& ctx, const std::string& executable, Options o) {
  if (base::Error e = validateOptions(o); !e.ok()) return e;
  // Done before the pid file is first read, so the path checked here is the same one the child
  // gets on its command line.
  if (base::Error e = MakeWorkerPathsAbsolute(o); !e.ok()) return e;
  int64_t pid = readPID(o.PIDFile);
  if (pid > 0 && hooks().is_worker_process(static_cast<pid_t>(pid), o.PIDFile)) {
    (void)::kill(static_cast<pid_t>(pid), SIGUSR1);
    // Nearest is 0 here because it is not computed on this path; ReadStatus does compute it.
    return Status{.State = "running", .PID = pid, .Nearest = 0};
  }
  auto next = NextUpdate(ctx, o.Root, o.Now());
  // Telemetry or an API configuration needs a worker even without a scheduled update, so a failing
  // NextUpdate is then tolerated and nearest becomes 0. With nearest 0, no watch and neither of
  // these, Start returns "stopped"; with nearest 0 and APIConfig set, it spawns.
  const bool keeps_running = o.Telemetry != nullptr || !o.APIConfig.empty();
  if (!next.ok() && !keeps_running) return next.error();
  int64_t nearest = next.ok() ? *next : 0;
  const bool watch = o.NetworkWatchEnabled && o.NetworkEvaluate;
  if (nearest == 0 && !watch && !keeps_running) return Status{};
  if (executable.empty()) return base::Error::New("Worker 可执行文件不能为空");

  // The words "worker", "run" and the --pid-file option are what identifies the process later;
  // changing them would make a live worker go unrecognised. The secret is not among the arguments,
  // which /proc exposes, but travels in the environment.
  std::vector<std::string> argv{
      executable,    "__internal",        "worker",          "run",          "--root",
      o.Root,        "--progress-dir",    o.ProgressDir,     "--pid-file",   o.PIDFile,
      "--log-file",  o.LogFile,           "--module-config", o.ModuleConfig, "--sing-box",
      o.SingBoxPath, "--service-address", o.ServiceAddress};
  if (!o.APIConfig.empty()) {
    argv.push_back("--api-config");
    argv.push_back(o.APIConfig);
  }
  auto env = WorkerEnvironment(o.ServiceSecret);
  if (!env.ok()) return env.error();
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto null = base::OpenFile("/dev/null", O_RDWR);
  if (!null.ok()) return null.error();
  auto child = base::Spawn(base::SpawnOptions{.argv = argv,
                                              .env = std::move(*env),
                                              .new_process_group = true,
                                              .std_in = base::StdStream::Fd(null->get()),
                                              .std_out = base::StdStream::Fd(null->get()),
                                              .std_err = base::StdStream::Fd(null->get())});
  if (!child.ok()) return child.error();
  // A child that has not claimed the pid file in time, or whose start was cancelled, is told to
  // end, so that it does not carry on after Start has reported failure.
  if (base::Error e = waitForWorkerPID(ctx, o.PIDFile, child->pid, kStartWait); !e.ok()) {
    (void)terminateProcess(child->pid);
    return e;
  }
  return Status{.State = "running", .PID = child->pid, .Nearest = nearest};
}

base::Error Wake(const Options& o) {
  int64_t pid = readPID(o.PIDFile);
  if (pid <= 0 || !hooks().is_worker_process(static_cast<pid_t>(pid), o.PIDFile)) return {};
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) return base::SyscallError("kill", errno);
  return {};
}

base::Error Stop(const Options& o) {
  int64_t pid = readPID(o.PIDFile);
  if (pid > 0 && hooks().is_worker_process(static_cast<pid_t>(pid), o.PIDFile)) {
    if (base::Error e = terminateProcess(static_cast<pid_t>(pid)); !e.ok()) return e;
    if (!waitProcessStop(static_cast<pid_t>(pid),
                         o.APIConfig.empty() ? kStopWait : kStopWaitWithAPI)) {
      return base::Error::New("Worker 未在限定时间内退出: " + std::to_string(pid));
    }
    // Nothing to remove here: a worker that ends in order deletes its own pid file and lock
    // directory through releasePID.
    return {};
  }
  (void)::unlink(o.PIDFile.c_str());
  // A failed unlink is ignored, as the file may not exist. A leftover lock directory stays and is
  // replaced by the next AcquireLocked.
  return {};
}

base::Result<OpenedLogger> OpenLogger(const std::string& path) {
  OpenedLogger out;
  // Set even though it does nothing, because calling an empty std::function throws.
  out.close = [] {};
  if (!base::TrimSpace(path).empty()) {
    if (base::Error e = logfile::Prepare(path); !e.ok()) return e;
    out.logger = [w = logfile::NewWriter(path)](std::string_view line) {
      std::string text(line);
      if (text.empty() || text.back() != '\n') text += '\n';
      (void)w.Write(text);  // a line that cannot be written is lost
    };
    return out;
  }
  out.logger = [](std::string_view line) {
    logfile::LocalTime t = logfile::LocalNow();
    // The text takes 20 characters plus the terminator, as in "2024/01/02 03:04:05 ". It also
    // keeps the line from ever being empty, which the back() call below needs.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string text = prefix + std::string(line);
    if (text.back() != '\n') text += '\n';
    (void)base::WriteAll(2, text, "standard error");
  };
  return out;
}

base::Result<Status> ReadStatus(const base::Context& ctx, const Options& o) {
  if (base::Error e = validateOptions(o); !e.ok()) return e;
  int64_t pid = readPID(o.PIDFile);
  if (pid > 0 && hooks().is_worker_process(static_cast<pid_t>(pid), o.PIDFile)) {
    auto next = NextUpdate(ctx, o.Root, o.Now());
    // Unlike in Start, a failing NextUpdate is an error here even though the worker is alive.
    if (!next.ok()) return next.error();
    return Status{.State = "running", .PID = pid, .Nearest = *next};
  }
  return Status{};
}

}  // namespace worker
