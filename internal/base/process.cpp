#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/text.h"

extern char** environ;

namespace base {

namespace {

// Go's signal names on Linux (syscall's table), which its exec texts use.
constexpr std::array<const char*, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(kSignalNames.size())) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Closes every descriptor from 3 up except `keep`, in the child between fork
// and exec, so only async-signal-safe system calls are used.
void CloseDescriptorsFrom3(int keep) {
#ifdef SYS_close_range
  bool ok = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) {
    ok = false;
  }
  if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  // Kernels before 5.9 lack close_range: walk /proc/self/fd instead.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      int fd = 0;
      bool numeric = *name != '\0';
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        fd = fd * 10 + (*p - '0');
      }
      if (numeric && fd >= 3 && fd != keep && fd != dir) ::close(fd);
      off += reclen;
    }
  }
  ::close(dir);
}

[[noreturn]] void ChildFail(int report_fd, int err) {
  ssize_t r;
  do {
    r = ::write(report_fd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::ToString() const {
  std::string s =
      signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Error ExitError(const ExitStatus& status) {
  if (status.Success()) return Error();
  return Error::WithRecord(status, std::string(kCodeExitStatus), status.ToString());
}

Result<std::string> LookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name, &err)) return name;
    Error cause = err == EISDIR || err == EACCES
                      ? Error::New(std::string(ErrnoCode(err)), ErrnoText(err))
                      : OsError("stat", name, err);
    return cause.Wrap("无法运行 " + Quote(name));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir == "." ? name : dir + "/" + name;
    if (IsExecutableFile(candidate, &err)) {
      if (candidate.front() != '/') {
        // Running a program from the working directory because PATH has a
        // relative entry is refused, as Go does.
        return Error::New("不运行 PATH 的相对目录中找到的程序 " + Quote(name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
    if (dirs.empty()) dirs = ".";  // a trailing ":" names the working directory
  }
  return Error::New(std::string(kCodeExecNotFound),
                    "找不到程序 " + Quote(name) + "：PATH 的目录中没有这个可执行文件");
}

namespace {

// The ExitStatus of a status word from waitpid.
ExitStatus StatusOf(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

}  // namespace

Result<ExitStatus> Wait(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SyscallError("wait", errno);
  return StatusOf(status);
}

Result<Child> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Error::New("没有要运行的命令");
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found.ok()) return found.error();
    path = std::move(found).value();
  }
  if (!options.dir.empty()) {
    struct stat st;
    if (::stat(options.dir.c_str(), &st) != 0) return OsError("chdir", options.dir, errno);
  }

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Child child;
  UniqueFd child_ends[3];  // the descriptors that become the child's 0, 1, 2
  int sources[3] = {-1, -1, -1};
  UniqueFd* parent_ends[3] = {&child.std_in, &child.std_out, &child.std_err};
  const StdStream* streams[3] = {&options.std_in, &options.std_out, &options.std_err};
  UniqueFd dev_null;
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case StdStream::Kind::kInherit:
        break;
      case StdStream::Kind::kNull:
        if (!dev_null.valid()) {
          auto opened = OpenFile("/dev/null", O_RDWR);
          if (!opened.ok()) return opened.error();
          dev_null = std::move(opened).value();
        }
        sources[i] = dev_null.get();
        break;
      case StdStream::Kind::kFd:
        if (streams[i]->fd < 0) return Error::New("标准流的文件描述符无效");
        sources[i] = streams[i]->fd;
        break;
      case StdStream::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return SyscallError("pipe2", errno);
        int child_end = i == 0 ? p[0] : p[1];
        int parent_end = i == 0 ? p[1] : p[0];
        child_ends[i].reset(child_end);
        parent_ends[i]->reset(parent_end);
        sources[i] = child_end;
        break;
      }
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SyscallError("pipe2", errno);
  UniqueFd report_read(report[0]), report_write(report[1]);

  // No signal handler of ours may run in the child before exec resets them.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const bool new_group = options.new_process_group && !options.new_session;
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  char** env = options.env ? envp.data() : environ;
  pid_t pid = ::fork();
  if (pid == 0) {
    int rfd = report[1];
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa;
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      if (sig == SIGPIPE || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
        ::signal(sig, SIG_DFL);
      }
    }
    if (options.new_session && ::setsid() < 0) ChildFail(rfd, errno);
    if (new_group && ::setpgid(0, 0) != 0) ChildFail(rfd, errno);
    // A source below its target would be overwritten by an earlier dup2.
    for (int i = 0; i < 3; ++i) {
      if (sources[i] >= 0 && sources[i] < i) {
        int moved = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ChildFail(rfd, errno);
        sources[i] = moved;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (sources[i] < 0) continue;
      if (sources[i] == i) {
        if (::fcntl(i, F_SETFD, 0) != 0) ChildFail(rfd, errno);
      } else if (::dup2(sources[i], i) < 0) {
        ChildFail(rfd, errno);
      }
    }
    if (dir && ::chdir(dir) != 0) ChildFail(rfd, errno);
    CloseDescriptorsFrom3(rfd);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), env);
    ChildFail(rfd, errno);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return OsError("fork/exec", path, fork_errno);
  // Setting the group from both sides closes the race with a caller that
  // signals the group right after Spawn returns.
  if (new_group) ::setpgid(pid, pid);

  report_write.reset();
  for (UniqueFd& fd : child_ends) fd.reset();
  dev_null.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    (void)Wait(pid);
    return OsError("fork/exec", path, child_errno);
  }
  child.pid = pid;
  return child;
}

namespace {

// Ends a child that must not outlive the caller's context.
void KillAndReap(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
  if (group) ::kill(pid, SIGKILL);
  (void)Wait(pid);
}

// Collects up to `limit` bytes and drops the rest; with `whole` a read
// that does not fit is dropped entirely. False once the limit was passed.
struct Sink {
  std::string* data;
  bool* truncated;
  std::size_t limit;
  bool whole = false;
  bool Add(const char* p, std::size_t n) {
    std::size_t room = data->size() < limit ? limit - data->size() : 0;
    if (n > room) *truncated = true;
    if (n <= room || !whole) data->append(p, n < room ? n : room);
    return n <= room;
  }
};

// Blocks SIGPIPE on this thread while Run feeds a child's stdin, so a child
// that exits without reading it cannot kill us; a SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, saved_;
  bool already_pending_ = false;
};

// Waits for the child's end after its pipes closed, without ignoring `ctx`.
Result<ExitStatus> WaitUnderContext(const Context& ctx, pid_t pid, bool group) {
  int done_fd = ctx.DoneFd();
  if (done_fd < 0) return Wait(pid);
  UniqueFd pidfd;
#ifdef SYS_pidfd_open
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  for (;;) {
    if (!pidfd.valid()) {
      int status;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno != EINTR) return SyscallError("wait", errno);
      if (r == pid) return StatusOf(status);
    }
    struct pollfd fds[2] = {{done_fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a pidfd (kernels before 5.3) the child is polled for.
    int r = ::poll(fds, pidfd.valid() ? 2 : 1, pidfd.valid() ? -1 : 10);
    if (r < 0 && errno != EINTR) {
      int err = errno;
      KillAndReap(pid, group);
      return SyscallError("poll", err);
    }
    if (Error e = ctx.Err(); !e.ok()) {
      KillAndReap(pid, group);
      return e;
    }
    if (pidfd.valid() && (fds[1].revents & POLLIN)) return Wait(pid);
  }
}

}  // namespace

Result<RunResult> Run(const Context& ctx, const RunOptions& options) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  std::optional<SigpipeGuard> sigpipe_guard;
  if (options.stdin_data) sigpipe_guard.emplace();

  UniqueFd combined_read, combined_write;
  if (options.combine_output) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return SyscallError("pipe2", errno);
    combined_read.reset(p[0]);
    combined_write.reset(p[1]);
  }
  auto spawned = Spawn(SpawnOptions{
      .argv = options.argv,
      .env = options.env,
      .dir = options.dir,
      .new_process_group = options.new_process_group,
      .std_in = options.stdin_data ? StdStream::Pipe() : StdStream::Null(),
      .std_out = options.combine_output ? StdStream::Fd(combined_write.get()) : StdStream::Pipe(),
      .std_err = options.combine_output    ? StdStream::Fd(combined_write.get())
                 : options.discard_std_err ? StdStream::Null()
                                           : StdStream::Pipe(),
  });
  if (!spawned.ok()) return spawned.error();
  Child child = std::move(spawned).value();
  if (options.combine_output) {
    combined_write.reset();  // the child holds the only write ends now
    child.std_out = std::move(combined_read);
  }
  const bool group = options.new_process_group;

  RunResult result;
  Sink sinks[2] = {{&result.std_out, &result.std_out_truncated, options.max_output_bytes,
                    options.fail_over_limit},
                   {&result.std_err, &result.std_err_truncated, options.max_output_bytes,
                    options.fail_over_limit}};
  UniqueFd* outputs[2] = {&child.std_out, &child.std_err};
  std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  if (child.std_in.valid()) {
    ::fcntl(child.std_in.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) child.std_in.reset();
  }

  // With a bound on the wait after exit, the child's end is watched beside
  // its pipes: through a pidfd, or by polling where the kernel has none.
  const bool watch_exit = options.output_wait_after_exit.has_value();
  UniqueFd pidfd;
#ifdef SYS_pidfd_open
  if (watch_exit) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
#endif
  std::optional<ExitStatus> exited;
  std::optional<std::chrono::steady_clock::time_point> output_deadline;
  auto reap_if_exited = [&]() -> Error {
    int status;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) return SyscallError("wait", errno);
    if (r == child.pid) {
      exited = StatusOf(status);
      output_deadline = std::chrono::steady_clock::now() + *options.output_wait_after_exit;
      child.std_in.reset();
    }
    return {};
  };

  const int done_fd = ctx.DoneFd();
  char buf[64 * 1024];
  while (child.std_out.valid() || child.std_err.valid() || child.std_in.valid()) {
    int timeout_ms = -1;
    if (output_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *output_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.output_abandoned = true;
        child.std_out.reset();
        child.std_err.reset();
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    } else if (watch_exit && !pidfd.valid()) {
      timeout_ms = 10;
    }
    struct pollfd fds[5] = {
        {child.std_out.get(), POLLIN, 0},
        {child.std_err.get(), POLLIN, 0},
        {child.std_in.get(), POLLOUT, 0},
        {done_fd, POLLIN, 0},
        {watch_exit && !exited ? pidfd.get() : -1, POLLIN, 0},
    };
    int r = ::poll(fds, 5, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (!exited) KillAndReap(child.pid, group);
      return SyscallError("poll", err);
    }
    if (fds[3].revents != 0) {
      if (!exited) KillAndReap(child.pid, group);
      return ctx.Err();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(outputs[i]->get(), buf, sizeof buf);
      if (n > 0) {
        if (!sinks[i].Add(buf, static_cast<std::size_t>(n)) && sinks[i].whole) outputs[i]->reset();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputs[i]->reset();
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(child.std_in.get(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) child.std_in.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // The child closed its stdin (EPIPE): the rest is not wanted.
        child.std_in.reset();
      }
    }
    if (watch_exit && !exited && (fds[4].revents != 0 || !pidfd.valid())) {
      if (Error e = reap_if_exited(); !e.ok()) {
        KillAndReap(child.pid, group);
        return e;
      }
    }
  }
  if (exited) {
    result.status = *exited;
    return result;
  }
  auto status = WaitUnderContext(ctx, child.pid, group);
  if (!status.ok()) return status.error();
  result.status = status.value();
  return result;
}

}  // namespace base
