// Running the stand-in core the way the service runs the real one, for tests
// that need a live core: a private mount namespace for the control-group
// file, and a started "run" command that is killed and reaped when the test
// is done. Use inside testutil::InPrivateNetwork(): the stand-in's control
// API is on 127.0.0.1:9090 unless its scenario says otherwise.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace fakecore {

// Enters a private mount namespace with a tmpfs over /sys/fs/cgroup, so that
// whatever moves a core into the root control group writes a scratch file
// (created empty) instead of the machine's. "" on success, else the step
// that failed.
std::string IsolateControlGroups();

// A stand-in started with "run --disable-color -c <config>" in a new session,
// its output appended to `log`. Nothing reaps it until Stop() or the
// destructor (SIGKILL, then wait), so an exit leaves a zombie, as a core
// started by a long-running parent does.
class RunningCore {
 public:
  RunningCore(const std::string& exe, const std::string& config, const std::string& log);
  ~RunningCore() { Stop(); }
  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;

  pid_t pid() const { return pid_; }
  const base::Error& error() const { return err_; }
  // Waits until the stand-in has recorded that it listens (up to 10 s).
  bool WaitListening() const;
  void Stop();

 private:
  std::string exe_;
  pid_t pid_ = -1;
  base::Error err_;
};

}  // namespace fakecore
