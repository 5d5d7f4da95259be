// The proxy core in the process table. The core is judged by its entry in
// /proc alone (it is never waited for): FindProcess looks it up by the path of
// its executable, and CPUUsage reads its and the system's CPU ticks. The
// table is read through a ProcTable so that tests can point it at a fixture
// tree; the defaults read the real /proc. Nothing here writes or signals.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace service {

// Where the process table is read.
struct ProcTable {
  std::string root = "/proc";
  // The reader's own pid, which never matches.
  std::function<pid_t()> self = [] { return ::getpid(); };
  // Reads a symbolic link's text (readlink(2)); failures are base::OsError
  // values carrying the errno.
  std::function<base::Result<std::string>(const std::string& path)> read_link = DefaultReadLink;

  static base::Result<std::string> DefaultReadLink(const std::string& path);
};

// The core's pid, 0 when none. A hint above 0 that is not the caller and
// exists as a process (not as a thread of one) is checked first (with an
// empty path it is taken as it is); else, for a non-empty path, the table's
// numeric entries are tried in byte order of their names. A process matches
// when its executable link, without a trailing " (deleted)", names `path`
// after lexical cleaning. Only when the link cannot be read for lack of
// permission (EACCES, EPERM) and the process runs with real uid 0 does the
// first argument of its command line count instead, so no other user's
// process is ever taken for the core because of the name it gave itself. An
// empty path or one that cleans to "." never matches.
pid_t FindProcess(const std::string& path, int64_t hint, const ProcTable& table = {});

// Whether FindProcess without a hint finds a process.
bool ProcessRunning(const std::string& path, const ProcTable& table = {});

struct CPUTicks {
  uint64_t process = 0;  // user + system ticks of the process; 0 for pid <= 0
  uint64_t system = 0;   // the sum of the "cpu" line of <root>/stat
  int count = 1;         // the "cpuN" lines, at least 1
  bool operator==(const CPUTicks&) const = default;
};

// The CPU figures of `pid` and of the whole system. Unreadable files give
// zero ticks and a count of 1; nothing fails.
CPUTicks CPUUsage(int64_t pid, const ProcTable& table = {});

}  // namespace service
