#include "internal/processlock/processlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace processlock {

namespace {

// Waiting is by polling: there is no queue, so waiters are not served in
// order of arrival.
constexpr auto kRetryInterval = std::chrono::milliseconds(25);

int FlockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

base::Error Unlock(int fd) {
  if (int err = FlockRetrying(fd, LOCK_UN); err != 0) return base::SyscallError("flock", err);
  return {};
}

// The "<major>:<minor>:<inode>" of a line of /proc/locks (major and minor
// in hexadecimal) names the file of `st`.
bool NamesFile(std::string_view id, const struct stat& st) {
  std::vector<std::string_view> parts = base::Split(id, ':');
  if (parts.size() != 3) return false;
  auto major_number = base::ParseUint(parts[0], 16);
  auto minor_number = base::ParseUint(parts[1], 16);
  auto inode = base::ParseUint(parts[2]);
  return major_number.ok() && minor_number.ok() && inode.ok() &&
         *major_number == major(st.st_dev) && *minor_number == minor(st.st_dev) &&
         *inode == st.st_ino;
}

}  // namespace

const base::Error& ErrBusy() {
  static const base::Error busy = base::Error::New(std::string(kCodeBusy), "跨进程锁正忙");
  return busy;
}

Lock::~Lock() { (void)Release(); }

base::Error Lock::Release() {
  std::call_once(once_, [this] {
    if (fd_ < 0) return;
    base::Error unlock_err = Unlock(fd_);
    base::UniqueFd fd(fd_);
    fd_ = -1;
    release_err_ = base::Error::Join({unlock_err, fd.Close(path_)});
  });
  return release_err_;
}

base::Result<std::unique_ptr<Lock>> AcquireImpl(const base::Context& ctx, const std::string& path,
                                                bool wait) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  if (base::Error e = base::MakeDirs(paths::Dir(path), 0700); !e.ok()) return e;
  // A lock file that is a symbolic link is refused, never followed: followed,
  // it would create or lock a file anywhere the link points, and two paths
  // to one file would no longer mean one lock each.
  auto opened = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return opened.error();
  base::UniqueFd fd = std::move(opened).value();

  for (;;) {
    int err = FlockRetrying(fd.get(), LOCK_EX | LOCK_NB);
    if (err == 0) break;
    if (err != EWOULDBLOCK && err != EAGAIN) {
      base::Error try_err = base::SyscallError("flock", err);
      return base::Error::Join({try_err, fd.Close(path)});
    }
    if (!wait) return base::Error::Join({ErrBusy(), fd.Close(path)});
    if (base::Error e = ctx.SleepFor(kRetryInterval); !e.ok()) {
      return base::Error::Join({e, fd.Close(path)});
    }
  }

  // The context may have ended while the lock was being taken; a caller that
  // has given up must not be handed a lock it will never release.
  if (base::Error e = ctx.Err(); !e.ok()) {
    base::Error unlock_err = Unlock(fd.get());
    return base::Error::Join({e, unlock_err, fd.Close(path)});
  }
  return std::unique_ptr<Lock>(new Lock(fd.release(), path));
}

base::Result<std::unique_ptr<Lock>> Acquire(const base::Context& ctx, const std::string& path) {
  return AcquireImpl(ctx, path, true);
}

base::Result<std::unique_ptr<Lock>> TryAcquire(const std::string& path) {
  return AcquireImpl(base::Context::Background(), path, false);
}

base::Result<bool> Held(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::OsError("lstat", path, errno);
  }
  // Nobody can hold the lock of a path that is a link (acquiring refuses
  // it); the locks of whatever it points at are not this path's.
  if (S_ISLNK(st.st_mode)) return false;
  auto table = base::ReadFile("/proc/locks");
  if (!table.ok()) return table.error();
  for (std::string_view line : base::Split(*table, '\n')) {
    // "<n>: FLOCK ADVISORY WRITE <pid> <id> 0 EOF"; a waiter's line has "->"
    // after the number and holds nothing.
    std::vector<std::string_view> f = base::Fields(line);
    if (f.size() >= 6 && f[1] == "FLOCK" && NamesFile(f[5], st)) return true;
  }
  return false;
}

}  // namespace processlock
