// Exclusive advisory locks on lock files, shared between the system's
// processes (one-shot commands, the boot entry, the worker). A lock file
// carries no data and is never deleted; the lock belongs to the open file, so
// two acquisitions of one path conflict even inside one process, and the
// operating system drops it when the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace processlock {

// The sentinel of a lock held elsewhere ("跨进程锁正忙"); test with
// err.Is(ErrBusy()).
const base::Error& ErrBusy();
inline constexpr std::string_view kCodeBusy = "processlock.busy";

// A held lock. Released exactly once, by Release() or by destruction.
// Release may be called from several threads; all calls return one result.
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Unlocks and closes the lock file the first time; every call returns the
  // outcome of that one release.
  base::Error Release();
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Lock>> AcquireImpl(const base::Context&, const std::string&,
                                                         bool);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;  // -1 once released
  std::string path_;
  std::once_flag once_;
  base::Error release_err_;  // the outcome of the one release
};

// Takes the lock, polling every 25 ms while another holder has it, until `ctx`
// ends (then the context's error). Creates missing parent directories (0700)
// and the lock file (0600). A lock file that is a symbolic link is not
// followed: the acquisition fails ("open <path>: too many levels of symbolic
// links") and nothing is created. The descriptor is close-on-exec.
base::Result<std::unique_ptr<Lock>> Acquire(const base::Context& ctx, const std::string& path);
// One attempt; a lock held elsewhere fails at once with ErrBusy().
base::Result<std::unique_ptr<Lock>> TryAcquire(const std::string& path);

// Whether some open file holds the lock on `path` at this moment, read from
// the kernel's table of locks (/proc/locks) without taking it: a probe that
// took the lock, even for an instant, would make a holder starting in that
// instant fail busy. The lock file is found there by its device and inode;
// a missing one, or one that is a symbolic link (never followed), is free.
// The table lists only the locks of processes that the caller's pid
// namespace sees.
base::Result<bool> Held(const std::string& path);

}  // namespace processlock
