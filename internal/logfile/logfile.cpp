/*
 * Formats log entries as bracketed lines, appends them to a size-limited log with two rotated
 * copies, and reads and parses such lines back. Writing runs from FormatEntry through AppendEntry
 * to Append, which takes the lock, rotates when needed and writes. Append, OpenForProcess and
 * Clear share one lock file per log, and Rotate must run only while it is held. A descriptor
 * follows its file through a rename, so the log has to be opened afresh after each rotation.
 * Reading goes through ReadSuffix and TailLines, whose text ParseEntries can take apart.
 */
#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/text.h"
#include "internal/logfile/fold.h"
#include "internal/logfile/rawbytes.h"
#include "internal/logfile/redact.h"
#include "internal/logfile/zone.h"
#include "internal/paths/paths.h"
#include "internal/processlock/processlock.h"

namespace logfile {
namespace {

// With a pause of 5 ms between tries, a busy lock is tried about 50 times before the wait ends.
constexpr auto kLockWait = std::chrono::milliseconds(250);
constexpr auto kLockPoll = std::chrono::milliseconds(5);

base::Error EmptyPathError() {
  return base::Error::New(std::string(kCodeEmptyPath), "日志路径不能为空");
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Waits a short while for the log lock: appends hold it only for a size
// check, an optional rotation and one write, so a longer wait means something
// is stuck and the caller should go on without its line.
base::Result<std::unique_ptr<processlock::Lock>> LockLog(const std::string& log_path) {
  // A steady clock keeps the wait the same length when the device's time is set meanwhile.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lock = processlock::TryAcquire(LockPath(log_path));
    if (lock.ok()) return lock;
    // Only a busy lock is worth another try; any other failure is returned at once.
    if (!lock.error().Is(processlock::ErrBusy())) return lock.error();
    // Checked after a failed try, so the lock is tried at least once. Rewrap adds kCodeBusy while
    // the error still matches ErrBusy, so callers can test for either.
    if (std::chrono::steady_clock::now() - start >= kLockWait) {
      return lock.error().Rewrap("日志文件正忙: " + lock.error().ToString(),
                                 std::string(kCodeBusy));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Releases the lock when the operation returns, whatever the path out.
struct LockGuard {
  std::unique_ptr<processlock::Lock> lock;
  ~LockGuard() {
    if (lock) (void)lock->Release();
  }
};

// A file that is already missing counts as removed, which lets a first rotation or a Clear without
// copies succeed.
base::Error RemoveIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
  return {};
}

// A missing source is success and leaves nothing at `to`: a young log has no first copy to shift.
base::Error RenameIfPresent(const std::string& from, const std::string& to) {
  base::Error e = base::Rename(from, to);
  if (!e.ok() && e.Is(base::kCodeNotFound)) return {};
  return e;
}

// The log becomes the first copy and the first copy the second; the old
// second copy is gone and the log does not exist until it is opened again.
base::Error Rotate(const std::string& log_path) {
  // The shift starts at the oldest copy so that each name is free before the next file takes it.
  // The log moves last: if an earlier step fails, it still has its own name and content.
  const std::string first = FirstCopy(log_path), second = SecondCopy(log_path);
  if (base::Error e = RemoveIfPresent(second); !e.ok()) return e;
  if (base::Error e = RenameIfPresent(first, second); !e.ok()) return e;
  if (base::Error e = RemoveIfPresent(first); !e.ok()) return e;
  return RenameIfPresent(log_path, first);
}

// The mode passed to open counts only for a new file and is narrowed by the umask; fchmod also
// corrects a log that already existed with wider rights.
base::Error Chmod0600(int fd, const std::string& path) {
  if (fchmod(fd, 0600) != 0) return base::OsError("chmod", path, errno);
  return {};
}

// O_APPEND makes each write land at the file's current end, even when a child process holds the
// same log open and has written since.
base::Result<base::UniqueFd> OpenForAppend(const std::string& log_path) {
  auto fd = base::OpenFile(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return fd.error();
  if (base::Error e = Chmod0600(fd.value().get(), log_path); !e.ok()) return e;
  return fd;
}

// Lower-case token of [a-z0-9._-]: other runs become one "-", and "-", "."
// and "_" are stripped from both ends.
std::string Token(std::string_view raw, std::string_view fallback) {
  // Example: "Transaction Cleanup!" is folded to "transaction cleanup!", the space and the "!"
  // each become "-", and the last one is stripped, giving "transaction-cleanup". A "-" in the
  // input is an allowed character and ends a run, so "a - b" becomes "a---b".
  std::string lower = FoldLower(base::TrimSpace(raw));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of("-._");
  // Nothing but separators, or nothing at all, is left. The fallback is returned unfiltered, which
  // is how "-" can stand for an empty error code.
  if (b == std::string::npos) return std::string(fallback);
  size_t e = out.find_last_not_of("-._");
  return out.substr(b, e - b + 1);
}

// The level upper-cased, "WARNING" shortened to "WARN".
std::string UpperLevel(std::string_view raw) {
  // FoldUpper also maps look-alikes such as the dotless i, so a level spelled with one still
  // compares equal to "WARNING".
  std::string level = FoldUpper(base::TrimSpace(raw));
  return level == "WARNING" ? "WARN" : level;
}

bool IsLevel(std::string_view level) {
  return level == "DEBUG" || level == "INFO" || level == "WARN" || level == "ERROR";
}

// For writing: a level outside the four becomes INFO, and that includes "fatal".
std::string FormatLevel(std::string_view raw) {
  std::string level = UpperLevel(raw);
  return IsLevel(level) ? level : "INFO";
}

// For reading lines that may come from other writers: "FATAL" counts as ERROR, and an unfamiliar
// level stays visible as UNKNOWN instead of passing for INFO.
std::string ParsedLevel(std::string_view raw) {
  std::string level = UpperLevel(raw);
  if (level == "FATAL") return "ERROR";
  return IsLevel(level) ? level : "UNKNOWN";
}

// Compiled once on first use and never destroyed, so it stays valid while the process exits. The
// time stamp is any non-empty text without "]", the level is letters only, and the next four
// fields are token characters of either case. The message is optional but needs white space before
// it: "[-]" alone matches, "[-]x" does not.
const RE2& EntryPattern() {
  static const RE2* const re =
      new RE2(R"(^\[([^]]+)]\s+\[([A-Za-z]+)]\s+\[([A-Za-z0-9._-]+)]\s+\[([A-Za-z0-9._-]+)]\s+)"
              R"(\[([A-Za-z0-9._-]+)]\s+\[([A-Za-z0-9._-]+)](?:\s+(.*))?$)");
  return *re;
}

}  // namespace

// All three names only add an ending, so copies and lock file lie in the log's own directory and a
// rotation never renames across directories.
std::string FirstCopy(std::string_view log_path) { return std::string(log_path) + ".1"; }
std::string SecondCopy(std::string_view log_path) { return std::string(log_path) + ".2"; }
std::string LockPath(std::string_view log_path) { return std::string(log_path) + ".lock"; }

// The order of this list is the order of the JSON members; an empty error code is still written as
// "".
base::json::Value ToJSON(const Entry& e) {
  return base::json::Value(base::json::Value::Object{
      {"timestamp", e.Timestamp},
      {"level", e.Level},
      {"component", e.Component},
      {"event", e.Event},
      {"result", e.Result},
      {"error_code", e.ErrorCode},
      {"message", e.Message},
  });
}

std::string FormatEntry(const Entry& e) {
  // A time stamp that is not blank is written exactly as given, outer spaces included.
  std::string timestamp = IsBlank(e.Timestamp) ? FormatTimestamp(LocalNow()) : e.Timestamp;
  // NULs go before the redaction, so RedactMessage works on the text as it will be written. It
  // also folds line breaks into spaces, which keeps a message on one line.
  std::string message;
  message.reserve(e.Message.size());
  for (char c : e.Message) {
    if (c != '\0') message += c;
  }
  std::string line;
  line += "[" + timestamp + "] ";
  line += "[" + FormatLevel(e.Level) + "] ";
  line += "[" + Token(e.Component, "native") + "] ";
  line += "[" + Token(e.Event, "native.event") + "] ";
  line += "[" + Token(e.Result, "info") + "] ";
  line += "[" + Token(e.ErrorCode, "-") + "] ";
  line += RedactMessage(message);
  return line;
}

base::Error AppendEntry(const std::string& log_path, const Entry& e) {
  return Append(log_path, FormatEntry(e) + "\n");
}

base::Error Prepare(const std::string& log_path) {
  // Checked before MakeDirs, so a blank path never reaches the file system.
  if (IsBlank(log_path)) return EmptyPathError();
  if (base::Error e = base::MakeDirs(paths::Dir(log_path), 0700); !e.ok()) return e;
  // Opening is enough to create the log and set its mode; the descriptor closes itself on return.
  // No lock is held here, so Append must not rely on the log still being the same file later.
  auto fd = OpenForAppend(log_path);
  if (!fd.ok()) return fd.error();
  return {};
}

base::Error Append(const std::string& log_path, std::string_view data) {
  // Comes before the path check: empty data succeeds even with a blank path and creates no file.
  if (data.empty()) return {};
  if (base::Error e = Prepare(log_path); !e.ok()) return e;
  auto lock = LockLog(log_path);
  if (!lock.ok()) return lock.error();
  LockGuard guard{std::move(lock.value())};

  struct stat st;
  bool exists = true;
  // Measured under the lock, because another process may have rotated the log since Prepare. If
  // the log is gone, there is nothing to rotate and the open below creates it.
  if (stat(log_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::OsError("stat", log_path, errno);
    exists = false;
  }
  // Cut to the limit first, so the part always fits into a fresh log. The cut counts bytes and may
  // fall inside a line.
  std::string_view part = data;
  if (part.size() > static_cast<size_t>(kMaxLogBytes))
    part = part.substr(part.size() - kMaxLogBytes);
  // Reaching the limit exactly is allowed: 4194294 bytes plus 10 make 4194304 and stay in place,
  // plus 11 rotate first.
  if (exists && st.st_size + static_cast<int64_t>(part.size()) > kMaxLogBytes) {
    if (base::Error e = Rotate(log_path); !e.ok()) return e;
  }
  auto fd = OpenForAppend(log_path);
  if (!fd.ok()) return fd.error();
  // One write call per line under the lock keeps lines whole; the loop only
  // continues after a short write, so no tail of a line is ever lost.
  base::Error written = base::WriteAll(fd.value().get(), part, log_path);
  (void)fd.value().Close(log_path);
  // The write decides the outcome; an error from the close is dropped.
  return written;
}

base::Result<base::UniqueFd> OpenForProcess(const std::string& log_path) {
  if (IsBlank(log_path)) return EmptyPathError();
  auto lock = LockLog(log_path);
  if (!lock.ok()) return lock.error();
  LockGuard guard{std::move(lock.value())};

  // The lock covers only the opening and a rotation. The child later writes through its descriptor
  // without the lock or a size check, so its output can carry the log past the limit.
  auto fd = OpenForAppend(log_path);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (fstat(fd.value().get(), &st) != 0) {
    base::Error stat_err = base::OsError("stat", log_path, errno);
    return base::Error::Join({stat_err, fd.value().Close(log_path)});
  }
  // Rotates on reaching the limit, one byte earlier than Append would, since a full log has no
  // room for the child's first byte.
  if (st.st_size < kMaxLogBytes) return fd;
  // This descriptor would follow the file to its new name, so it is closed and the new log opened
  // instead.
  if (base::Error e = fd.value().Close(log_path); !e.ok()) return e;
  if (base::Error e = Rotate(log_path); !e.ok()) return e;
  return OpenForAppend(log_path);
}

base::Error Clear(const std::string& log_path) {
  if (IsBlank(log_path)) return EmptyPathError();
  auto lock = LockLog(log_path);
  if (!lock.ok()) return lock.error();
  LockGuard guard{std::move(lock.value())};

  // A named pipe in the log's place would hold the open until some reader
  // came along; it is refused instead.
  auto fd = base::OpenRegularFile(log_path, O_WRONLY | O_CREAT, 0600);
  if (!fd.ok()) return fd.error();
  if (base::Error e = Chmod0600(fd.value().get(), log_path); !e.ok()) {
    return base::Error::Join({e, fd.value().Close(log_path)});
  }
  // Copies go before the log is emptied: if a removal fails, the log keeps its content.
  for (const std::string& copy : {FirstCopy(log_path), SecondCopy(log_path)}) {
    if (base::Error e = RemoveIfPresent(copy); !e.ok()) {
      return base::Error::Join({e, fd.value().Close(log_path)});
    }
  }
  base::Error truncated;
  // Emptied in place and not replaced, so a process that has the log open for appending goes on in
  // the same file, from its new end.
  if (ftruncate(fd.value().get(), 0) != 0) truncated = base::OsError("truncate", log_path, errno);
  return base::Error::Join({truncated, fd.value().Close(log_path)});
}

base::Result<Suffix> ReadSuffix(const std::string& path, int64_t budget) {
  auto fd = base::OpenRegularFile(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  // The size comes from the open descriptor, so a rename in between cannot mix two files.
  struct stat st;
  if (fstat(fd.value().get(), &st) != 0) return base::OsError("stat", path, errno);
  Suffix out;
  // Nothing to read, yet the flag still tells whether content was left out: budget 0 on a
  // non-empty file gives true, on an empty file false.
  if (budget <= 0 || st.st_size == 0) {
    out.truncated = st.st_size > 0;
    return out;
  }
  // Example: 10 bytes with a budget of 4 give want 4 and start 6, so the last four bytes are read.
  // Bytes appended after the size was taken are not included.
  int64_t want = std::min<int64_t>(budget, st.st_size);
  int64_t start = st.st_size - want;
  out.truncated = start > 0;
  out.data.resize(static_cast<size_t>(want));
  size_t got = 0;
  while (got < out.data.size()) {
    ssize_t n = pread(fd.value().get(), out.data.data() + got, out.data.size() - got,
                      static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  // Drops the unread rest when the file turned out shorter than measured.
  out.data.resize(got);
  return out;
}

base::Result<std::string> TailLines(const std::string& log_path, int n) {
  if (n <= 0) return std::string();
  int64_t budget = kTailBudgetBytes;
  std::string joined;
  bool any = false;
  // Read from newest to oldest so that the budget goes to the latest lines; each chunk is put in
  // front of the text so far, which leaves the oldest first.
  for (const std::string& path : {log_path, FirstCopy(log_path), SecondCopy(log_path)}) {
    if (budget <= 0) break;
    auto suffix = ReadSuffix(path, budget);
    if (!suffix.ok()) {
      // A copy that does not exist is skipped; any other failure ends the read without a partial
      // result.
      if (suffix.error().Is(base::kCodeNotFound)) continue;
      return suffix.error();
    }
    any = true;
    std::string chunk = std::move(suffix.value().data);
    // Every byte read counts against the budget, so after a cut file the
    // older copies are not read: their lines would not join up with these.
    budget -= static_cast<int64_t>(chunk.size());
    // The first line may be incomplete, so everything through the first newline goes, even if the
    // cut happened to fall on a line start. A chunk without a newline is one partial line and goes
    // whole.
    if (suffix.value().truncated) {
      size_t nl = chunk.find('\n');
      chunk = nl == std::string::npos ? std::string() : chunk.substr(nl + 1);
    }
    joined.insert(0, chunk);
  }
  if (!any) return std::string();

  std::string text;
  text.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); i++) {
    // Only a "\r" directly before "\n" is dropped; one elsewhere is part of the text.
    if (joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n') continue;
    text += joined[i];
  }
  // The last n+1 pieces between newlines: with a final newline that is the
  // last n lines and an empty piece.
  size_t pieces = 0;
  size_t pos = text.size();
  size_t begin = 0;
  for (;;) {
    // The guard for 0 matters: pos - 1 would wrap round and search the whole text again.
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    pieces++;
    if (nl == std::string::npos) {
      begin = 0;
      break;
    }
    // Example with n = 2: in "A\nB\nC\n" the newlines at 5, 3 and 1 are met in turn, the third
    // makes three pieces, and the text from index 2, "B\nC\n", is returned. Without a final
    // newline the unfinished line is the extra piece, so "A\nB\nC" comes back whole.
    if (pieces == static_cast<size_t>(n) + 1) {
      begin = nl + 1;
      break;
    }
    pos = nl;
  }
  return text.substr(begin);
}

std::pair<Entry, bool> ParseEntry(std::string_view line) {
  // RE2 reads its input as UTF-8 and would not match a line with invalid bytes. They are masked
  // for the match and put back in each field below.
  const MaskedText masked = MaskRawBytes(base::TrimSpace(line));
  std::string g[7];
  // The pieces point into masked.text, so they must be copied out while it lives.
  re2::StringPiece sp[7];
  if (!RE2::FullMatch(masked.text, EntryPattern(), &sp[0], &sp[1], &sp[2], &sp[3], &sp[4], &sp[5],
                      &sp[6])) {
    return {Entry{}, false};
  }
  for (int i = 0; i < 7; i++) {
    std::string_view v(sp[i].data(), sp[i].size());
    g[i] = masked.masked ? UnmaskRawBytes(v) : std::string(v);
  }
  Entry e;
  e.Timestamp = std::move(g[0]);
  e.Level = ParsedLevel(g[1]);
  e.Component = std::move(g[2]);
  e.Event = std::move(g[3]);
  e.Result = std::move(g[4]);
  // Reverses the "-" that FormatEntry writes for an empty code.
  e.ErrorCode = g[5] == "-" ? std::string() : std::move(g[5]);
  e.Message = std::move(g[6]);
  return {std::move(e), true};
}

std::vector<Entry> ParseEntries(std::string_view text) {
  std::vector<Entry> out;
  for (std::string_view raw : base::Split(text, '\n')) {
    // Trimming also removes the "\r" of a "\r\n" ending and turns lines of white space into empty
    // ones.
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto [entry, ok] = ParseEntry(line);
    if (ok) out.push_back(std::move(entry));
  }
  return out;
}

base::Result<size_t> Writer::Write(std::string_view data) const {
  if (base::Error e = Append(path_, data); !e.ok()) return e;
  // The full size is reported even when Append kept only the last kMaxLogBytes, so a caller does
  // not take it for a short write and send the rest again.
  return data.size();
}

Writer NewWriter(std::string log_path) { return Writer(std::move(log_path)); }

}  // namespace logfile
