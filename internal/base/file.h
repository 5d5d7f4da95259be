// Files the way the whole system uses them. Every descriptor opened here is
// close-on-exec, because the proxy core and the worker are spawned as
// long-lived children: a lock or socket they inherited would stay held for
// their whole life. Files are replaced atomically (a temporary file in the
// target's directory, written, flushed to disk, closed and renamed over the
// target), with mode 0600 for files and 0700 for directories unless a caller
// asks otherwise. Failures are Go's path errors ("open /x: no such file or
// directory") with the codes of text.h (os.not_found, os.exist, ...).
// Everything here is thread-safe; nothing takes a context because none of it
// waits on anything but the local disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// ReadFile's size limit was exceeded.
inline constexpr std::string_view kCodeFileTooLarge = "os.too_large";
// OpenRegularFile met a named pipe, a socket or a device.
inline constexpr std::string_view kCodeNotRegular = "os.not_regular";

// Owns one file descriptor and closes it when destroyed (ignoring the
// outcome; call Close() where the close error matters). Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the returned descriptor.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor and reports a failure as "close <name>: ...".
  // The descriptor is gone afterwards in any case (Linux never keeps it).
  // Closing an empty UniqueFd succeeds.
  Error Close(std::string_view name);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added, retried on EINTR. `mode` applies when
// O_CREAT is in `flags`. Failure: "open <path>: <errno text>".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0600);

// OpenFile for a path where only a regular file belongs (a configuration, a
// log, a state record): the open never waits for the other end of a named
// pipe, and a pipe, socket or device fails with kCodeNotRegular ("open <path>:
// not a regular file"). Links are followed. A directory is let through, so
// that reading or writing it fails as it always has ("read <path>: is a
// directory"). The descriptor is returned in blocking mode.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);

// The whole content of `path`. With `max_bytes`, a file larger than that fails
// with kCodeFileTooLarge ("read <path>: file is larger than N bytes") instead
// of being read into memory.
Result<std::string> ReadFile(const std::string& path,
                             std::optional<std::size_t> max_bytes = std::nullopt);
// ReadFile of a file opened with OpenRegularFile.
Result<std::string> ReadRegularFile(const std::string& path,
                                    std::optional<std::size_t> max_bytes = std::nullopt);

// Writes every byte of `data` to `fd`, continuing after short writes and
// EINTR. Failure: "write <name>: <errno text>" (name is only used for the
// text; pass the path the descriptor was opened on).
Error WriteAll(int fd, std::string_view data, std::string_view name);

// Creates `path` and every missing ancestor with `mode` (like Go's
// os.MkdirAll; the process umask applies). Existing directories keep their
// mode. An existing non-directory fails with "mkdir <path>: not a directory".
Error MakeDirs(const std::string& path, mode_t mode = 0700);

// Flushes a directory's entries to disk, making a rename inside it durable.
Error SyncDir(const std::string& path);

// rename(2), as Go's os.Rename: "rename <from> <to>: <errno text>".
Error Rename(const std::string& from, const std::string& to);

// fsync(2) of an open file, retried on EINTR: "sync <name>: <errno text>".
Error SyncFile(int fd, std::string_view name);

// The file system steps of WriteFileAtomic, replaceable so a test can make
// one of them fail. The defaults call the real thing.
struct AtomicWriteSteps {
  std::function<Error(int fd, std::string_view data, std::string_view name)> write = WriteAll;
  std::function<Error(int fd, std::string_view name)> sync = SyncFile;
  std::function<Error(const std::string& from, const std::string& to)> rename = Rename;
};

struct AtomicWriteOptions {
  mode_t mode = 0600;      // the new file's exact mode (set with fchmod, so no umask)
  mode_t dir_mode = 0700;  // for missing parent directories
  bool make_dirs = true;   // create missing parents; else their absence is an error
  // The temporary file's name in the target's directory, as Go's
  // os.CreateTemp pattern: the last "*" is replaced by a random number (which
  // is appended when there is no "*").
  std::string temp_pattern = ".tmp-*";
  bool sync_dir = false;  // also flush the directory after the rename
  AtomicWriteSteps steps{};
};

// Replaces `path` with `data` atomically: a reader sees the old or the new
// content, never a mixture. The temporary file is removed on every failure
// path. Errors name the failing step ("write /d/.tmp-123: no space left on
// device", "rename /d/.tmp-123 /d/x: is a directory").
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options = {});

// Hands one piece of a file's content to the file being written.
using PieceWriter = std::function<Error(std::string_view piece)>;

// WriteFileAtomic of a content made in pieces, for a content too large to
// hold whole next to what it is made from: `produce` passes each piece, in
// order, to the writer it is given (each piece goes through steps.write).
// The file is flushed and renamed only after `produce` succeeds; its failure,
// its own or a write's that it returns, removes the temporary file as every
// other failure does.
Error WriteFileAtomicPieces(const std::string& path,
                            const std::function<Error(const PieceWriter& write)>& produce,
                            const AtomicWriteOptions& options = {});

// Scratch files and directories that outlive a killed writer carry the
// writer's pid: `prefix` + <pid> + "-" + anything + `suffix`. RemoveOrphans
// removes the entries of `dir` of that form (a directory with everything in
// it) whose pid names no living process (a zombie has ended). Entries of
// living processes, this one's included, and names of any other form are
// left alone. Best effort:
// what cannot be read or removed stays, and nothing is reported.
std::string OrphanablePrefix(std::string_view prefix);  // prefix + own pid + "-"
// Whether `pid` names a process that has not ended (a zombie has ended).
bool ProcessLives(pid_t pid);
void RemoveOrphans(const std::string& dir, std::string_view prefix, std::string_view suffix);

// A temporary file made by CreateTemp; the caller removes it.
struct TempFile {
  UniqueFd fd{};
  std::string path{};
};

// A fresh file in `dir` named after `pattern` (see temp_pattern), created
// exclusively with mode 0600 (before umask), close-on-exec. Failure: the open
// error of the name tried ("open /d/.tmp-123: permission denied"), as Go's
// os.CreateTemp; a pattern with a "/" fails with "createtemp <pattern>:
// pattern contains path separator".
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);

}  // namespace base
