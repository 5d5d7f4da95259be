// Child processes. The system starts two kinds: detached ones that outlive
// the command that started them (the proxy core in a new session, the worker
// in its own process group, never waited for), and tools run under a context
// (the core's check, the platform helper, Android's tools) whose output is
// collected up to a bound and whose process is killed when the context ends.
// A child inherits exactly its three standard streams: every other
// descriptor is closed in it, so no lock or socket of ours can stay held by
// a long-lived child. Failures follow Go's os/exec texts ("fork/exec /x: no
// such file or directory", "exit status 1", "signal: killed"). Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace base {

// A program name that is not on PATH.
inline constexpr std::string_view kCodeExecNotFound = "exec.not_found";
// A child that ended unsuccessfully (ExitError); the ExitStatus is its record.
inline constexpr std::string_view kCodeExitStatus = "exec.exit_status";

// Where one of a child's standard streams goes.
struct StdStream {
  enum class Kind { kInherit, kNull, kFd, kPipe };
  Kind kind = Kind::kInherit;
  int fd = -1;  // for kFd: the parent's descriptor to hand on (stays the caller's)

  static StdStream Inherit() { return {}; }
  static StdStream Null() { return {Kind::kNull, -1}; }
  static StdStream Fd(int fd) { return {Kind::kFd, fd}; }
  // A pipe whose parent end is returned in Child.
  static StdStream Pipe() { return {Kind::kPipe, -1}; }
};

struct SpawnOptions {
  // argv[0] is the program: a path when it contains a "/", else looked up in
  // this process's PATH, as Go's exec.Command does.
  std::vector<std::string> argv{};
  std::optional<std::vector<std::string>> env{};  // "K=V" entries; nullopt: ours
  std::string dir{};                              // working directory; empty: ours
  bool new_session = false;                       // setsid: no controlling terminal, own group
  bool new_process_group = false;                 // setpgid(0, 0); ignored with new_session
  StdStream std_in{}, std_out{}, std_err{};
};

// A started child. The pipes are the parent's ends, close-on-exec; the ends
// not asked for are empty. Nothing reaps the child but Wait.
struct Child {
  pid_t pid = -1;
  UniqueFd std_in{}, std_out{}, std_err{};
};

// Starts a child. The child has a cleared signal mask and SIGPIPE at its
// default, and no descriptor but 0, 1 and 2. Failures: kCodeExecNotFound
// (`exec: "x": executable file not found in $PATH`), "chdir <dir>: ..." for a
// missing working directory, and "fork/exec <path>: <errno text>" with the
// errno's code (os.not_found, os.permission, ...) when the program could not
// be executed; no child is left behind after a failure.
Result<Child> Spawn(const SpawnOptions& options);

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;

  bool Success() const { return code == 0; }
  // Go's ProcessState.String: "exit status 2", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string ToString() const;
  bool operator==(const ExitStatus&) const = default;
};

// Blocks until child `pid` ends and reaps it (retrying on EINTR). Failure:
// "wait: <errno text>".
Result<ExitStatus> Wait(pid_t pid);

// Ok for a successful status, else Go's *exec.ExitError: the status text
// ("exit status 1"), code kCodeExitStatus, the ExitStatus as record.
Error ExitError(const ExitStatus& status);

struct RunOptions {
  std::vector<std::string> argv{};                // as SpawnOptions::argv
  std::optional<std::vector<std::string>> env{};  // nullopt: ours
  std::string dir{};
  std::optional<std::string> stdin_data{};  // nullopt: /dev/null
  // Kept per stream; what comes after is read and dropped, so that a chatty
  // child never blocks on a full pipe.
  std::size_t max_output_bytes = 1 << 20;
  // Run the child in its own process group and kill the whole group when the
  // context ends (for tools that start helpers of their own).
  bool new_process_group = false;
  // Standard error shares standard output's pipe: both streams land in
  // std_out in the order the child wrote them, and std_err stays empty.
  bool combine_output = false;
  // Standard error goes to /dev/null (std_err stays empty).
  bool discard_std_err = false;
  // Past max_output_bytes, false keeps the first bytes and drops the rest
  // while the child runs on; true keeps nothing of the read that crosses the
  // bound and closes that pipe, so the child's further writes to it fail
  // (for answers that are worthless when cut).
  bool fail_over_limit = false;
  // Once the child has exited, how long its output is still waited for: a
  // descendant that inherited the pipes then no longer holds Run. Unset:
  // until the pipes close or ctx ends.
  std::optional<std::chrono::nanoseconds> output_wait_after_exit{};
};

struct RunResult {
  ExitStatus status{};
  std::string std_out{};
  std::string std_err{};
  bool std_out_truncated = false;  // more than max_output_bytes were written
  bool std_err_truncated = false;
  // output_wait_after_exit passed with an output pipe still open; what came
  // until then is kept.
  bool output_abandoned = false;
};

// Runs a tool to its end under `ctx`. An unsuccessful exit is not a failure
// of Run: it is in the result (see ExitError). When `ctx` ends first, the
// child (or its group) gets SIGKILL, is reaped, and Run returns the
// context's error; a context that has already ended starts nothing. Spawn
// failures are returned as they are. The child is always reaped before Run
// returns. Stdin data the child does not read is dropped without SIGPIPE.
// Run returns once the output pipes are closed and the child has exited, so a
// background descendant that keeps the pipes open holds Run until `ctx` ends.
Result<RunResult> Run(const Context& ctx, const RunOptions& options);

// Go's exec.LookPath: `name` itself when it contains a "/", else the first
// executable regular file called `name` in the directories of $PATH.
// Failure: kCodeExecNotFound, `exec: "name": executable file not found in
// $PATH`.
Result<std::string> LookPath(const std::string& name);

}  // namespace base
