#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "internal/base/prefault.h"
#include "internal/base/text.h"

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR, so a retry
    // could close a descriptor another thread has just been given.
    ::close(fd_);
  }
  fd_ = fd;
}

Error UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return Error();
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", name, errno);
  return Error();
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  return UniqueFd(fd);
}

namespace {

Error NotRegularError(const std::string& path) {
  return Error::New(std::string(kCodeNotRegular), "open " + path + ": not a regular file");
}

bool IsRegularOrDirectory(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

Result<std::string> ReadOpened(UniqueFd fd, const std::string& path,
                               std::optional<std::size_t> max_bytes) {
  std::string data;
  struct stat st;
  // The size is only a hint: files under /proc report 0 and files may grow.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::size_t hint = static_cast<std::size_t>(st.st_size);
    if (max_bytes && hint > *max_bytes) hint = *max_bytes;
    data.reserve(hint + 1);
    PrefaultForWrite(data.data(), hint);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (max_bytes && data.size() > *max_bytes) {
      return Error::New(std::string(kCodeFileTooLarge), "read " + path + ": file is larger than " +
                                                            std::to_string(*max_bytes) + " bytes");
    }
  }
  return data;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  // Looking first keeps a device from being opened at all; the check on the
  // open descriptor below catches a pipe swapped in meanwhile.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !IsRegularOrDirectory(st.st_mode)) {
    return NotRegularError(path);
  }
  auto opened = OpenFile(path, flags | O_NONBLOCK, mode);
  if (!opened.ok()) {
    // A pipe opened for writing with no reader, or a socket.
    if (const Errno* e = opened.error().As<Errno>(); e != nullptr && e->value == ENXIO) {
      return NotRegularError(path);
    }
    return opened.error();
  }
  UniqueFd fd = std::move(opened).value();
  if (::fstat(fd.get(), &st) != 0) return OsError("stat", path, errno);
  if (!IsRegularOrDirectory(st.st_mode)) return NotRegularError(path);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return OsError("fcntl", path, errno);
  }
  return fd;
}

Result<std::string> ReadFile(const std::string& path, std::optional<std::size_t> max_bytes) {
  auto opened = OpenFile(path, O_RDONLY);
  if (!opened.ok()) return opened.error();
  return ReadOpened(std::move(opened).value(), path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::string& path, std::optional<std::size_t> max_bytes) {
  auto opened = OpenRegularFile(path, O_RDONLY);
  if (!opened.ok()) return opened.error();
  return ReadOpened(std::move(opened).value(), path, max_bytes);
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirName(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  std::size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::uint32_t RandomNumber() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == sizeof v) return v;
  // Early in boot the entropy pool may not be ready; uniqueness is all that
  // matters here, and O_EXCL catches a collision.
  static std::atomic<std::uint32_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(now) ^ (counter.fetch_add(1) * 2654435761u) ^
         static_cast<std::uint32_t>(::getpid());
}

}  // namespace

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile; that is success.
    if (IsDir(path)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

Error SyncDir(const std::string& path) {
  auto opened = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(opened).value();
  if (Error e = SyncFile(fd.get(), path); !e.ok()) return e;
  return fd.Close(path);
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Go's LinkError names both paths: "rename <from> <to>: <errno text>".
    return OsError("rename", from + " " + to, errno);
  }
  return Error();
}

Error SyncFile(int fd, std::string_view name) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return OsError("sync", name, errno);
  return Error();
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return Error::New(std::string(kCodeIO),
                      "createtemp " + std::string(pattern) + ": pattern contains path separator");
  }
  std::string_view prefix = pattern, suffix;
  if (std::size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = dir.empty() ? "." : dir;
  if (base.back() != '/') base += '/';
  base += prefix;
  for (int attempt = 0;; ++attempt) {
    std::string name = base + std::to_string(RandomNumber()) + std::string(suffix);
    auto opened = OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (opened.ok()) return TempFile{std::move(opened).value(), std::move(name)};
    if (!opened.error().Is(kCodeExist) || attempt >= 10000) return opened.error();
  }
}

// A zombie has ended: only its parent's wait (which may never come, for a
// child whose parent was killed with it) keeps its pid taken.
bool ProcessLives(pid_t pid) {
  // EPERM means the process exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  const std::size_t close = stat.value().rfind(')');
  if (close == std::string::npos || close + 2 >= stat.value().size()) return true;
  const char state = stat.value()[close + 2];
  return state != 'Z' && state != 'X';
}

std::string OrphanablePrefix(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-";
}

void RemoveOrphans(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> orphans;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 + suffix.size() > rest.size()) {
      continue;
    }
    auto pid = ParseInt(rest.substr(0, dash), 10, 32);
    if (!pid.ok() || *pid <= 0 || rest[0] < '0' || rest[0] > '9') continue;
    if (ProcessLives(static_cast<pid_t>(*pid))) continue;
    orphans.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : orphans) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir) / name, ec);
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options) {
  return WriteFileAtomicPieces(
      path, [data](const PieceWriter& write) { return write(data); }, options);
}

Error WriteFileAtomicPieces(const std::string& path,
                            const std::function<Error(const PieceWriter& write)>& produce,
                            const AtomicWriteOptions& options) {
  std::string dir = DirName(path);
  if (options.make_dirs) {
    if (Error e = MakeDirs(dir, options.dir_mode); !e.ok()) return e;
  }
  auto created = CreateTemp(dir, options.temp_pattern);
  if (!created.ok()) return created.error();
  TempFile tmp = std::move(created).value();

  auto fail = [&](Error e) {
    tmp.fd.reset();
    ::unlink(tmp.path.c_str());
    return e;
  };
  if (::fchmod(tmp.fd.get(), options.mode) != 0) return fail(OsError("chmod", tmp.path, errno));
  const PieceWriter write = [&](std::string_view piece) {
    return options.steps.write(tmp.fd.get(), piece, tmp.path);
  };
  if (Error e = produce(write); !e.ok()) return fail(e);
  if (Error e = options.steps.sync(tmp.fd.get(), tmp.path); !e.ok()) return fail(e);
  if (Error e = tmp.fd.Close(tmp.path); !e.ok()) return fail(e);
  if (Error e = options.steps.rename(tmp.path, path); !e.ok()) return fail(e);
  if (options.sync_dir) return SyncDir(dir);
  return Error();
}

}  // namespace base
