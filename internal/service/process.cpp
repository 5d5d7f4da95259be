#include "internal/service/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace service {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string Entry(const ProcTable& t, int64_t pid, std::string_view name) {
  return t.root + "/" + std::to_string(pid) + "/" + std::string(name);
}

bool IsDecimalPid(std::string_view name) {
  if (name.empty() || name.size() > 10) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto v = base::ParseInt(name);
  return v.ok() && *v > 0 && *v <= INT32_MAX;
}

// Whether `text` names `want` (already cleaned and valid).
bool Names(std::string_view text, const std::string& want) {
  if (text.empty()) return false;
  std::string cleaned = paths::Clean(text);
  return cleaned != "." && cleaned == want;
}

// The value of a "<key>:" line of the process's status file, trimmed;
// nullopt when the file or the line cannot be read.
std::optional<std::string> StatusField(const ProcTable& t, int64_t pid, std::string_view key) {
  auto status = base::ReadFile(Entry(t, pid, "status"));
  if (!status.ok()) return std::nullopt;
  for (std::string_view line : base::Split(*status, '\n')) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(base::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

// The real uid of the process, from the first field of its "Uid:" line.
bool RunsAsRoot(const ProcTable& t, int64_t pid) {
  std::optional<std::string> uids = StatusField(t, pid, "Uid");
  return uids && uids->substr(0, uids->find_first_of(" \t")) == "0";
}

// Whether `pid` names a process rather than one of its threads: /proc
// answers for a thread's id too (it only leaves it out of the listing), and
// a thread of the core shares the core's executable. A status file that
// cannot be read says nothing against it.
bool IsProcess(const ProcTable& t, int64_t pid) {
  std::optional<std::string> tgid = StatusField(t, pid, "Tgid");
  return !tgid || *tgid == std::to_string(pid);
}

// The emulator the caller runs under, cleaned; empty when it runs natively
// or either link of its own image is unreadable.
std::string OwnEmulator(const ProcTable& t) {
  OwnImage own = t.own();
  if (own.program.empty() || own.executable.empty()) return {};
  std::string executable = paths::Clean(own.executable);
  return executable == paths::Clean(own.program) ? std::string() : executable;
}

// Whether the command line of an emulator's process,
// "<emulator> [-0 <argv0>] <program> <args>…", names `want` as the program
// it runs or as the name it was started by (a hand-over script passes its
// own path as argv0 and the emulated program beside it).
bool EmulatesProgram(const ProcTable& t, int64_t pid, const std::string& want) {
  auto cmdline = base::ReadFile(Entry(t, pid, "cmdline"));
  if (!cmdline.ok()) return false;
  std::vector<std::string_view> words = base::Split(*cmdline, '\0');
  if (words.size() > 3 && words[1] == "-0") {
    return Names(words[2], want) || Names(words[3], want);
  }
  return words.size() > 1 && Names(words[1], want);
}

// `emulator`: OwnEmulator's answer, read once per lookup.
bool Matches(const ProcTable& t, int64_t pid, const std::string& want,
             const std::string& emulator) {
  auto link = t.read_link(Entry(t, pid, "exe"));
  if (link.ok()) {
    std::string_view text = *link;
    if (text.ends_with(kDeletedSuffix)) text.remove_suffix(kDeletedSuffix.size());
    if (Names(text, want)) return true;
    return !emulator.empty() && Names(text, emulator) && EmulatesProgram(t, pid, want);
  }
  if (!link.error().Is(base::kCodePermission) || !RunsAsRoot(t, pid)) return false;
  auto cmdline = base::ReadFile(Entry(t, pid, "cmdline"));
  if (!cmdline.ok()) return false;
  std::string_view argv0 = *cmdline;
  argv0 = argv0.substr(0, argv0.find('\0'));
  return Names(argv0, want);
}

bool Exists(const ProcTable& t, int64_t pid) {
  return ::access((t.root + "/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The fields after the last ")" of a stat line; the command name before it
// may hold blanks and parentheses.
std::vector<std::string_view> StatFields(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return base::Fields(stat.substr(close + 1));
}

uint64_t Unsigned(std::string_view s) {
  auto v = base::ParseUint(s);
  return v.ok() ? *v : 0;
}

}  // namespace

OwnImage ProcTable::DefaultOwn() {
  OwnImage own;
  if (auto program = DefaultReadLink("/proc/self/exe"); program.ok()) own.program = *program;
  int dir = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return own;
  base::UniqueFd closer(dir);
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir, "exe", buf.data(), buf.size());
  if (n > 0 && static_cast<size_t>(n) < buf.size()) own.executable = buf.substr(0, n);
  // A program replaced on disk while it runs is still the program at its path.
  for (std::string* link : {&own.program, &own.executable}) {
    if (link->ends_with(kDeletedSuffix)) link->resize(link->size() - kDeletedSuffix.size());
  }
  return own;
}

base::Result<std::string> ProcTable::DefaultReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::OsError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

pid_t FindProcess(const std::string& path, int64_t hint, const ProcTable& table) {
  const pid_t self = table.self();
  std::string want = path.empty() ? std::string() : paths::Clean(path);
  bool can_match = !want.empty() && want != ".";
  const std::string emulator = can_match ? OwnEmulator(table) : std::string();
  if (hint > 0 && hint != self && hint <= INT32_MAX && Exists(table, hint) &&
      IsProcess(table, hint)) {
    if (path.empty()) return static_cast<pid_t>(hint);
    if (can_match && Matches(table, hint, want, emulator)) return static_cast<pid_t>(hint);
  }
  if (path.empty() || !can_match) return 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(table.root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (IsDecimalPid(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    int64_t pid = *base::ParseInt(name);
    if (pid == self) continue;
    if (Matches(table, pid, want, emulator)) return static_cast<pid_t>(pid);
  }
  return 0;
}

bool RunsProgram(int64_t pid, const std::string& path, const ProcTable& table) {
  std::string want = paths::Clean(path);
  if (pid <= 0 || pid > INT32_MAX || path.empty() || want == ".") return false;
  return Exists(table, pid) && Matches(table, pid, want, OwnEmulator(table));
}

bool ProcessRunning(const std::string& path, const ProcTable& table) {
  return FindProcess(path, 0, table) > 0;
}

CPUTicks CPUUsage(int64_t pid, const ProcTable& table) {
  CPUTicks out;
  int count = 0;
  if (auto stat = base::ReadFile(table.root + "/stat"); stat.ok()) {
    for (std::string_view line : base::Split(*stat, '\n')) {
      std::vector<std::string_view> words = base::Fields(line);
      if (!words.empty() && words[0] == "cpu") {
        for (size_t k = 1; k < words.size(); ++k) {
          if (auto v = base::ParseUint(words[k]); v.ok()) out.system += *v;
        }
      } else if (!words.empty() && words[0].size() > 3 && words[0].starts_with("cpu") &&
                 base::ParseInt(words[0].substr(3)).ok()) {
        ++count;
      }
    }
  }
  out.count = count > 0 ? count : 1;
  if (pid > 0) {
    if (auto stat = base::ReadFile(Entry(table, pid, "stat")); stat.ok()) {
      std::vector<std::string_view> f = StatFields(*stat);
      if (f.size() >= 13) out.process = Unsigned(f[11]) + Unsigned(f[12]);
    }
  }
  return out;
}

}  // namespace service
