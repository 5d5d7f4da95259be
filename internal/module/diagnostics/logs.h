// Reading and clearing the module's two logs for the command line ("logs"
// group) and the management API: the service log "service.log" (module
// events, the worker) and the core log "sing-box.log" (the proxy core's own
// output), both in the options' log directory. Reading gives the redacted
// tail of a log and, for the service log, its lines parsed into entries;
// clearing empties a log and its rotated copies under the log's own lock. The
// line format, rotation, locking and redaction belong to package logfile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/logfile/logfile.h"
#include "internal/module/options/options.h"

namespace module {

// A log kind other than "service" and "core".
inline constexpr std::string_view kCodeUnknownLogKind = "logs.unknown_kind";

inline constexpr std::string_view kServiceLogKind = "service";
inline constexpr std::string_view kCoreLogKind = "core";
inline constexpr std::string_view kServiceLogName = "service.log";
inline constexpr std::string_view kCoreLogName = "sing-box.log";

// Lines read when the caller asks for zero or fewer.
inline constexpr int kDefaultLogLines = 200;

// What reading a log gives.
struct LogSnapshot {
  std::string kind;                     // as requested
  std::string content;                  // the redacted tail
  std::vector<logfile::Entry> entries;  // parsed from content; always empty for "core"
};

// {"kind":…,"content":…,"entries":[…]}, members in that order; no entries
// give an empty array.
base::json::Value ToJSON(const LogSnapshot& s);

// The path of the log of `kind` in opts.LogDir. Another kind (letter case
// counts) fails with kCodeUnknownLogKind ("未知日志类型: <kind>").
base::Result<std::string> LogFile(std::string_view kind, const Options& opts);

// The last `lines` lines (kDefaultLogLines when zero or fewer) of the log of
// `kind` and its rotated copies, redacted; for "service" also parsed into
// entries. A log that does not exist reads as empty. Callers bound `lines`
// themselves. Takes no lock.
base::Result<LogSnapshot> ReadLog(std::string_view kind, int lines, const Options& opts);

// Empties the log of `kind`: removes its two rotated copies and truncates it,
// under the log's lock (logfile::Clear, whose errors are returned as they
// are).
base::Error ClearLog(std::string_view kind, const Options& opts);

}  // namespace module
