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

// The caller's own program, and the executable that the kernel runs for it:
// one file natively; under a user-mode emulator (qemu-user), which answers
// the program's own /proc/self/exe with the emulated program, the second is
// the emulator.
struct OwnImage {
  std::string program;
  std::string executable;
};

// Where the process table is read.
struct ProcTable {
  std::string root = "/proc";
  // The reader's own pid, which never matches.
  std::function<pid_t()> self = [] { return ::getpid(); };
  // Reads a symbolic link's text (readlink(2)); failures are base::OsError
  // values carrying the errno.
  std::function<base::Result<std::string>(const std::string& path)> read_link = DefaultReadLink;
  // The caller's own image; empty members where a link cannot be read.
  std::function<OwnImage()> own = DefaultOwn;

  static base::Result<std::string> DefaultReadLink(const std::string& path);
  // From /proc/self/exe, once by its path and once through a descriptor of
  // /proc/self, which an emulator passes on to the kernel unread; without a
  // trailing " (deleted)".
  static OwnImage DefaultOwn();
};

// The core's pid, 0 when none. A hint above 0 that is not the caller and
// exists as a process (not as a thread of one) is checked first (with an
// empty path it is taken as it is); else, for a non-empty path, the table's
// numeric entries are tried in byte order of their names. A process matches
// when its executable link, without a trailing " (deleted)", names `path`
// after lexical cleaning (or in the emulated form of RunsProgram). Only when the link cannot be
// read for lack of permission (EACCES, EPERM) and the process runs with real uid 0 does the first
// argument of its command line count instead, so no other user's process is ever taken for the core
// because of the name it gave itself. An empty path or one that cleans to "." never matches.
pid_t FindProcess(const std::string& path, int64_t hint, const ProcTable& table = {});

// Whether the process `pid` runs the program at `path`: its executable link
// names it as in FindProcess; or, only when the caller itself runs under a
// user-mode emulator (its own program is not its executable), the process
// runs that same emulator and its command line names `path` as the emulated
// program (the word after the emulator's own name and an optional
// "-0 <argv0>", the form in which such an emulator is started) or as that
// argv0 (the path of a hand-over script that starts the emulator on the
// program beside it). Natively a process of another executable never counts,
// whatever its arguments say.
bool RunsProgram(int64_t pid, const std::string& path, const ProcTable& table = {});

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
