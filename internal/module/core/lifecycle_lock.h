// The lifecycle lock: the cross-process lock that serialises every action
// that starts, stops, reloads or reconfigures the proxy core, across the
// one-shot commands, the worker, the API host and the boot entry, and across
// threads of one process (each acquisition opens the lock file anew).
//
//   <state dir>/service.lock.flock   the lock file: the advisory lock lives here;
//                                    0600, never deleted
//   <state dir>/service.lock/        marker directory (0700) while held
//   <state dir>/service.lock/pid     the holder's pid and "\n" (0600); only a record
//
// The flock is the only exclusion; the marker guards nothing and a marker
// left by a holder that died is simply replaced. So a marker that cannot be
// written (a full runtime directory) costs only the record: the lock is held
// all the same, and the failure is logged once per process. The lock comes first in the
// system's lock order: lifecycle lock, recovery of an interrupted
// configuration transaction, configuration-file locks, catalog group lock,
// catalog root lock. Service actions try it once; configuration, mode, policy
// and catalog changes wait for it.
//
// A path that holds the lock never takes it again: the second take would
// wait on itself (or, tried once, report a busy service that is its own
// caller). Calls made under the lock take only the locks their caller lacks;
// debug builds abort on a thread that takes a lifecycle lock it holds.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/processlock/processlock.h"

namespace module {

// A single try found the lock held elsewhere.
inline constexpr std::string_view kLifecycleBusyMessage = "已有服务操作正在执行";

// A held lifecycle lock. Freed by release() or when it goes away.
class lifecycleLock {
 public:
  // Notes the calling thread as the holder of `path`.
  lifecycleLock(std::string path, pid_t pid, std::unique_ptr<processlock::Lock> guard);
  lifecycleLock(const lifecycleLock&) = delete;
  lifecycleLock& operator=(const lifecycleLock&) = delete;
  ~lifecycleLock() { release(); }

  // Writes the marker: removes whatever stands at the marker path, creates
  // the directory and the pid file; a failed pid write removes the directory
  // again. The first failure is returned.
  base::Error create();
  // Removes the marker and frees the file lock, ignoring failures. Later calls
  // do nothing.
  void release();

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;  // the marker directory
  pid_t pid_;
  std::unique_ptr<processlock::Lock> guard_;  // null once released
  std::thread::id owner_;                     // the thread that took it
};

// Whether the calling thread holds the lifecycle lock of `state_path`.
bool lifecycleLockHeldByThisThread(const std::string& state_path);

// Takes the lifecycle lock that belongs to the state file `state_path`.
// With `wait`, retries every 25 ms until `ctx` ends (then the context's
// error); without, a lock held elsewhere fails at once with
// kLifecycleBusyMessage (wrapping processlock's busy sentinel). A blank path
// fails with "服务状态文件路径不能为空". The state file's directory is created
// (0700) when missing. A marker that cannot be written does not fail the
// take: the lock is held without it, and the first such failure of the
// process for this lock is logged (WARN "service.lock_marker") in service.log
// of `log_dir` (nowhere when blank).
base::Result<std::unique_ptr<lifecycleLock>> lockLifecycle(const base::Context& ctx,
                                                           const std::string& state_path, bool wait,
                                                           const std::string& log_dir = "");

// lockLifecycle with a context that never ends, single try.
base::Result<std::unique_ptr<lifecycleLock>> acquireLifecycleLock(const std::string& state_path,
                                                                  const std::string& log_dir = "");

// The marker directory and lock file of a state file.
std::string LifecycleMarkerPath(const std::string& state_path);
std::string LifecycleLockFilePath(const std::string& state_path);

}  // namespace module
