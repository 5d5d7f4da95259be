/*
 * Serialises lifecycle actions with a file lock, and shows the holder through a marker directory
 * containing its pid. The file lock alone decides who may proceed; the marker is created after it
 * is taken and removed before it is given up. Callers either wait under their context or try once.
 */
#include "internal/module/lifecycle_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::OsError("unlinkat", path, ec.value());
  return {};
}

}  // namespace

std::string LifecycleMarkerPath(const std::string& state_path) {
  return paths::Join(paths::Dir(state_path), "service.lock");
}

std::string LifecycleLockFilePath(const std::string& state_path) {
  return LifecycleMarkerPath(state_path) + ".flock";
}

base::Error lifecycleLock::create() {
  // A holder that died may have left its marker behind, and mkdir would then fail with EEXIST.
  // Clearing it relies on the file lock already being held.
  if (base::Error e = RemoveAll(path_); !e.ok()) return e;
  if (::mkdir(path_.c_str(), 0700) != 0) return base::OsError("mkdir", path_, errno);
  // A plain write: the pid is a record for people, not read back, and a
  // flush would keep every waiter waiting on the disk.
  std::string pid_file = paths::Join(path_, "pid");
  base::Error e;
  auto fd = base::OpenFile(pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The braced list is evaluated left to right, so the close runs after the write even when the
  // write failed, and either error is reported.
  if (fd.ok()) e = base::Error::Join({base::WriteAll(fd->get(), std::to_string(pid_) + "\n", pid_file),
                                      fd->Close(pid_file)});
  else e = fd.error();
  if (!e.ok()) {
    (void)RemoveAll(path_);
    return e;
  }
  return {};
}

void lifecycleLock::release() {
  // An empty guard makes a repeated release do nothing. The marker goes first: removed after the
  // unlock, it could be the next holder's.
  if (!guard_) return;
  (void)RemoveAll(path_);
  (void)guard_->Release();
  guard_.reset();
}

base::Result<std::unique_ptr<lifecycleLock>> lockLifecycle(const base::Context& ctx,
                                                           const std::string& state_path, bool wait) {
  if (base::TrimSpace(state_path).empty()) return base::Error::New("服务状态文件路径不能为空");
  const std::string marker = LifecycleMarkerPath(state_path);
  if (base::Error e = base::MakeDirs(paths::Dir(state_path), 0700); !e.ok()) return e;
  auto guard = wait ? processlock::Acquire(ctx, marker + ".flock") : processlock::TryAcquire(marker + ".flock");
  if (!guard.ok()) {
    // Only a busy lock on a single try gets the busy message; other failures pass through
    // unchanged.
    if (!wait && guard.error().Is(processlock::ErrBusy())) {
      return guard.error().Rewrap(std::string(kLifecycleBusyMessage));
    }
    return guard.error();
  }
  auto held = std::make_unique<lifecycleLock>(marker, ::getpid(), std::move(guard).value());
  if (base::Error e = held->create(); !e.ok()) {
    held.reset();  // frees the file lock
    return e;
  }
  return held;
}

base::Result<std::unique_ptr<lifecycleLock>> acquireLifecycleLock(const std::string& state_path) {
  return lockLifecycle(base::Context::Background(), state_path, false);
}

}  // namespace module
