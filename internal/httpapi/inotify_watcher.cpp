/*
 * Turns raw inotify events into paths with operation bits. New opens the descriptor, Add files
 * each watch descriptor with its directory in dirs_, and Read drains what is queued, using that
 * map to rebuild full paths. Watching answers from the same map, which loses an entry once the
 * kernel reports the watch ignored.
 */
#include "internal/httpapi/inotify_watcher.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/httpapi/event_hub.h"

namespace httpapi {

base::Result<std::unique_ptr<inotifyWatcher>> inotifyWatcher::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::SyscallError("inotify_init1", errno);
  std::unique_ptr<inotifyWatcher> w(new inotifyWatcher());
  w->fd_ = fd;
  return w;
}

inotifyWatcher::~inotifyWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error inotifyWatcher::Add(const std::string& dir) {
  constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_DONT_FOLLOW | IN_ONLYDIR;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return base::SyscallError("inotify_add_watch", errno).Wrap(dir);
  // The kernel hands back the same descriptor for a directory already watched, so adding it again
  // under another spelling replaces the stored path.
  dirs_[wd] = dir;
  return {};
}

bool inotifyWatcher::Watching(const std::string& dir) const {
  for (const auto& [wd, d] : dirs_) {
    if (d == dir) return true;
  }
  return false;
}

base::Result<std::vector<fileChange>> inotifyWatcher::Read(bool& overflow) {
  std::vector<fileChange> out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return out;
    if (n < 0) return base::SyscallError("read inotify", errno);
    if (n == 0) return base::Error::New(std::string(kWatcherClosed));
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Stepped before the checks below so that a skipped event still moves on; len includes the
      // padding after the name.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Only ever set here, so a caller that reuses the variable clears it first. The event
        // belongs to no watch.
        overflow = true;
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      std::string path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
      unsigned ops = 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
      if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kOpWrite;
      if (ev->mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
      if (ev->mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
      if (ev->mask & IN_ATTRIB) ops |= kOpAttrib;
      if (ops != 0) out.push_back({path, ops});
      // Comes last because the path above is built from this entry. IN_IGNORED by itself sets no
      // operation bit and reports no change.
      if (ev->mask & IN_IGNORED) dirs_.erase(it);
    }
  }
}

}  // namespace httpapi
