// The system's log files: "service.log" (module events, the worker, the API
// host) and "sing-box.log" (the proxy core's own output) in the module's logs
// directory. One structured entry per line:
//
//   [2024-03-05 07:08:09] [INFO] [catalog] [transaction.cleanup] [success] [-] message
//
// Every change of a log (append, rotation, opening for a child, clearing)
// happens under the log's lock file "<log>.lock", so the system's processes
// may append to one log at the same time without interleaving lines. An
// append never leaves a log above 4 MiB: before a write that would pass the
// limit the log becomes "<log>.1" and the old "<log>.1" becomes "<log>.2".
// Messages are redacted (redact.h) before they reach a file. Files are 0600,
// directories 0700, and every descriptor opened here is close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace logfile {

// A blank log path.
inline constexpr std::string_view kCodeEmptyPath = "logfile.empty_path";
// The log lock stayed busy for the whole wait.
inline constexpr std::string_view kCodeBusy = "logfile.busy";

// The most bytes a log holds after an append, and the most one append writes.
inline constexpr int64_t kMaxLogBytes = 4 * 1024 * 1024;
// The most bytes TailLines reads across a log and its copies.
inline constexpr int64_t kTailBudgetBytes = 2 * 1024 * 1024;

// One log entry. Every field is text, as written or parsed.
struct Entry {
  std::string Timestamp{};  // local time "2024-03-05 07:08:09"
  std::string Level{};      // DEBUG, INFO, WARN, ERROR (parsed: also UNKNOWN)
  std::string Component{};  // "catalog", "native", ...
  std::string Event{};      // "transaction.cleanup"
  std::string Result{};     // "success", "failed", "persisted", ...
  std::string ErrorCode{};  // dotted code; empty when none
  std::string Message{};    // redacted free text

  bool operator==(const Entry&) const = default;
};

// The entry as JSON, members "timestamp", "level", "component", "event",
// "result", "error_code", "message" in that order.
base::json::Value ToJSON(const Entry& e);

// The rotated copies and the lock file of a log.
std::string FirstCopy(std::string_view log_path);   // "<log>.1"
std::string SecondCopy(std::string_view log_path);  // "<log>.2"
std::string LockPath(std::string_view log_path);    // "<log>.lock"

// The line of an entry, without the newline. A blank time stamp becomes the
// device's local time; the level is upper-cased ("WARNING" is "WARN", unknown
// levels "INFO"); component, event, result and error code become lower-case
// tokens of [a-z0-9._-] (empty: "native", "native.event", "info", "-"); the
// message loses its NUL characters and passes RedactMessage.
std::string FormatEntry(const Entry& e);

// FormatEntry, a newline, then Append.
base::Error AppendEntry(const std::string& log_path, const Entry& e);

// Appends `data` under the log lock, rotating first when the log would pass
// kMaxLogBytes; of more than kMaxLogBytes only the last kMaxLogBytes are
// written. Empty data returns at once. Fails with kCodeEmptyPath
// ("日志路径不能为空") for a blank path, with kCodeBusy ("日志文件正忙: ...")
// when the lock stays busy for 250 ms, and with the file system's error
// otherwise (a failed rotation writes nothing). Blocks for at most the lock
// wait plus the disk.
base::Error Append(const std::string& log_path, std::string_view data);

// Creates the log (0600) and its directory (0700) when missing, and sets the
// log's mode to 0600, writing nothing.
base::Error Prepare(const std::string& log_path);

// Opens the log for appending as a child process's output, rotating first
// when it has reached kMaxLogBytes. The descriptor is close-on-exec like
// every other; the spawner hands it on as the child's standard output, which
// duplicates it without that flag. The caller owns it.
base::Result<base::UniqueFd> OpenForProcess(const std::string& log_path);

// Removes the two copies and truncates the log (creating it when missing),
// under the log lock. A log that is a pipe, socket or device fails with
// base::kCodeNotRegular and is left alone.
base::Error Clear(const std::string& log_path);

// The last `n` lines of the log and its copies, oldest first, each ending in
// "\n" ("\r\n" read as "\n"), read from the files' ends within
// kTailBudgetBytes; a line cut by the budget is dropped. n <= 0, or no file
// at all, gives "" and no error. Takes no lock: a rotation during the read
// may drop or repeat lines.
base::Result<std::string> TailLines(const std::string& log_path, int n);

struct Suffix {
  std::string data;
  bool truncated = false;  // the data does not start at the file's beginning
};
// At most `budget` bytes from the end of the file at `path`. A pipe, socket
// or device there fails with base::kCodeNotRegular without waiting on it.
base::Result<Suffix> ReadSuffix(const std::string& path, int64_t budget);

// Parses one line; the flag says whether it has the entry form. Levels are
// upper-cased ("WARNING" is "WARN", "FATAL" is "ERROR", unknown ones
// "UNKNOWN") and an error code "-" becomes empty.
std::pair<Entry, bool> ParseEntry(std::string_view line);
// Every line of `text` that has the entry form, in order.
std::vector<Entry> ParseEntries(std::string_view text);

// An output bound to one log path; each Write is one Append.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Appends `data` as it is; on success the count is data.size().
  base::Result<size_t> Write(std::string_view data) const;

 private:
  std::string path_;
};

Writer NewWriter(std::string log_path);

}  // namespace logfile
