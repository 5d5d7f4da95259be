#include "internal/module/core/lifecycle_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::OsError("unlinkat", path, ec.value());
  return {};
}

// Which thread holds which marker, for the debug check against a second take
// on the same path. A lock may be freed on another thread than the one that
// took it (a shared holder), so the record is process-wide.
struct holders {
  std::mutex mu;
  std::multimap<std::string, std::thread::id> by_marker;
};

holders& lockHolders() {
  static holders h;
  return h;
}

void noteHolder(const std::string& marker, std::thread::id owner) {
  holders& h = lockHolders();
  std::lock_guard<std::mutex> lock(h.mu);
  h.by_marker.emplace(marker, owner);
}

void dropHolder(const std::string& marker, std::thread::id owner) {
  holders& h = lockHolders();
  std::lock_guard<std::mutex> lock(h.mu);
  auto [first, last] = h.by_marker.equal_range(marker);
  for (auto it = first; it != last; ++it) {
    if (it->second == owner) {
      h.by_marker.erase(it);
      return;
    }
  }
}

bool heldBy(const std::string& marker, std::thread::id thread) {
  holders& h = lockHolders();
  std::lock_guard<std::mutex> lock(h.mu);
  auto [first, last] = h.by_marker.equal_range(marker);
  for (auto it = first; it != last; ++it) {
    if (it->second == thread) return true;
  }
  return false;
}

// The markers whose write failure this process has logged already: a full
// runtime directory fails every take, and a long-running worker takes the
// lock again and again.
bool firstMarkerFailure(const std::string& marker) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> lock(mu);
  return logged.insert(marker).second;
}

}  // namespace

lifecycleLock::lifecycleLock(std::string path, pid_t pid, std::unique_ptr<processlock::Lock> guard)
    : path_(std::move(path)),
      pid_(pid),
      guard_(std::move(guard)),
      owner_(std::this_thread::get_id()) {
  noteHolder(path_, owner_);
}

bool lifecycleLockHeldByThisThread(const std::string& state_path) {
  return heldBy(LifecycleMarkerPath(state_path), std::this_thread::get_id());
}

std::string LifecycleMarkerPath(const std::string& state_path) {
  return paths::Join(paths::Dir(state_path), "service.lock");
}

std::string LifecycleLockFilePath(const std::string& state_path) {
  return LifecycleMarkerPath(state_path) + ".flock";
}

base::Error lifecycleLock::create() {
  if (base::Error e = RemoveAll(path_); !e.ok()) return e;
  if (::mkdir(path_.c_str(), 0700) != 0) return base::OsError("mkdir", path_, errno);
  // A plain write: the pid is a record for people, not read back, and a
  // flush would keep every waiter waiting on the disk.
  std::string pid_file = paths::Join(path_, "pid");
  base::Error e;
  auto fd = base::OpenFile(pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd.ok())
    e = base::Error::Join(
        {base::WriteAll(fd->get(), std::to_string(pid_) + "\n", pid_file), fd->Close(pid_file)});
  else
    e = fd.error();
  if (!e.ok()) {
    (void)RemoveAll(path_);
    return e;
  }
  return {};
}

void lifecycleLock::release() {
  if (!guard_) return;
  (void)RemoveAll(path_);
  (void)guard_->Release();
  guard_.reset();
  dropHolder(path_, owner_);
}

base::Result<std::unique_ptr<lifecycleLock>> lockLifecycle(const base::Context& ctx,
                                                           const std::string& state_path, bool wait,
                                                           const std::string& log_dir) {
  if (base::TrimSpace(state_path).empty()) return base::Error::New("服务状态文件路径不能为空");
  const std::string marker = LifecycleMarkerPath(state_path);
  assert(!heldBy(marker, std::this_thread::get_id()) &&
         "lifecycle lock taken again by the thread that holds it");
  if (base::Error e = base::MakeDirs(paths::Dir(state_path), 0700); !e.ok()) return e;
  auto guard = wait ? processlock::Acquire(ctx, marker + ".flock")
                    : processlock::TryAcquire(marker + ".flock");
  if (!guard.ok()) {
    if (!wait && guard.error().Is(processlock::ErrBusy())) {
      return guard.error().Rewrap(std::string(kLifecycleBusyMessage));
    }
    return guard.error();
  }
  auto held = std::make_unique<lifecycleLock>(marker, ::getpid(), std::move(guard).value());
  // The marker is a record for people; failing the take for it would keep
  // even a stop from ending the core while the runtime directory is full.
  base::Error marker_err = held->create();
  if (!marker_err.ok() && !base::TrimSpace(log_dir).empty() && firstMarkerFailure(marker)) {
    Options log;
    log.LogDir = log_dir;
    logEventWithCode("WARN", "service", "service.lock", "degraded", "service.lock_marker",
                     "服务锁标记写入失败，仍持有锁继续执行: " + marker_err.ToString(), log);
  }
  return held;
}

base::Result<std::unique_ptr<lifecycleLock>> acquireLifecycleLock(const std::string& state_path,
                                                                  const std::string& log_dir) {
  return lockLifecycle(base::Context::Background(), state_path, false, log_dir);
}

}  // namespace module
