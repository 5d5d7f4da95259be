// A directory watcher on the kernel's inotify interface: directories are
// added without following links and reported changes carry the path and
// the operation bits of event_hub.h. An atomic write arrives as a move into
// place and counts as a create; a watch the kernel dropped (its directory
// removed) is forgotten so the directory can be added again once it exists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace httpapi {

struct fileChange {
  std::string path;
  unsigned ops = 0;
};

class inotifyWatcher {
 public:
  static base::Result<std::unique_ptr<inotifyWatcher>> New();
  ~inotifyWatcher();
  inotifyWatcher(const inotifyWatcher&) = delete;

  base::Error Add(const std::string& dir);
  bool Watching(const std::string& dir) const;
  // Readable when changes wait.
  int fd() const { return fd_; }
  // The changes that are waiting, without blocking. `overflow` is set when
  // the kernel lost events.
  base::Result<std::vector<fileChange>> Read(bool& overflow);

 private:
  inotifyWatcher() = default;
  int fd_ = -1;
  std::map<int, std::string> dirs_;  // watch descriptor → directory
};

}  // namespace httpapi
