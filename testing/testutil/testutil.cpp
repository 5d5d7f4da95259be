/*
 * Runs programs and forked steps for tests and collects what they report, beside small helpers for
 * files, environment and ports. Run merges the environment and passes on to Exec, which forks,
 * serves the child's three pipes in one poll loop and then reaps it; RunInChild does the like for
 * a function, over one pipe. In both, the parent closes its copies of the child's pipe ends,
 * because end of file arrives only when no writer is left, and reads to the end before it waits.
 */
#include "testing/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/travolen-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  // The map holds one entry per name, so an override replaces the inherited value. Only the first
  // '=' splits: "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The path goes to execve as it stands, with no PATH search. An empty argv gives an empty path,
  // so the child ends with 127.
  return Exec(argv.empty() ? std::string() : argv[0], argv, env_strings, opts);
}

RunResult Exec(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& env, const RunOptions& opts) {
  // execve takes pointers to mutable strings, hence the copies. They must stay unchanged while
  // envp and argp point into them, and are built before the fork so that the child need not
  // allocate.
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare ends out of the new program, which would otherwise hold its own
  // stdin open and never see its end. The dup2 copies do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(path.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input; the write then fails with EPIPE instead of killing
  // the test. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (opts.stdin_data.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  // Counts stdout and stderr only, so unread input does not keep the loop going once both have
  // closed.
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    struct pollfd p[3];
    int n = 0;
    if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    // The 100 ms limit brings the loop round to the deadline check even when the child is silent.
    int rc = poll(p, n, 100);
    if (rc < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      // The loop goes on after the kill, so output already in the pipes is still collected.
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < n; i++) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w =
            write(in[1], opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += w;
        // A failed write ends the input but not the run: the child's output and status still
        // count.
        if (w < 0 || written == opts.stdin_data.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        (p[i].fd == out[0] ? r.out : r.err).append(buf, got);
      } else if (got == 0 || errno != EINTR) {
        if (p[i].fd == out[0]) {
          close(out[0]);
          out[0] = -1;
        } else {
          close(err[0]);
          err[0] = -1;
        }
        open_fds--;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a child killed at the deadline by SIGKILL gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ChildResult RunInChild(const std::function<std::string()>& body) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    std::string report = body();
    // write may take only part of the report, so each round continues from off.
    for (size_t off = 0; off < report.size();) {
      ssize_t n = write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  // Reading comes before waitpid: a report larger than the pipe's buffer would block the child in
  // write while the parent waited for it to end.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. old_ stays empty for an
  // unset variable, which keeps that apart from one set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it gave.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string EnvPath(const char* var) {
  const char* v = getenv(var);
  return v ? v : "";
}

ReleasedFifo::ReleasedFifo(std::string path, std::chrono::milliseconds period)
    : path_(std::move(path)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
  }
  // Started last, so a constructor that throws leaves no thread behind.
  releaser_ = std::thread([this, period] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
      // On Linux, opening a FIFO with O_RDWR does not wait for a peer, and the one descriptor
      // serves as both reader and writer.
      int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
}

ReleasedFifo::~ReleasedFifo() {
  {
    // Setting stop_ under the lock keeps it from falling between the thread's check and its sleep,
    // where the wake-up would be lost and the join would last up to a further period.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  releaser_.join();
}

int EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace testutil
