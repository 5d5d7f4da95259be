/*
 * Maps a log kind to a file in the log directory, then reads or clears that file, and turns what
 * was read into JSON. ReadLog and ClearLog both resolve the path through LogFile first, so an
 * unknown kind fails before any log is touched.
 */
#include "internal/module/diagnostics/logs.h"

#include "internal/logfile/redact.h"
#include "internal/paths/paths.h"

namespace module {

base::json::Value ToJSON(const LogSnapshot& s) {
  base::json::Value::Array entries;
  entries.reserve(s.entries.size());
  for (const logfile::Entry& e : s.entries) entries.push_back(logfile::ToJSON(e));
  return base::json::Value(base::json::Value::Object{
      {"kind", s.kind},
      {"content", s.content},
      {"entries", base::json::Value(std::move(entries))},
  });
}

base::Result<std::string> LogFile(std::string_view kind, const Options& opts) {
  if (kind == kServiceLogKind) return paths::Join(opts.LogDir, kServiceLogName);
  if (kind == kCoreLogKind) return paths::Join(opts.LogDir, kCoreLogName);
  return base::Error::New(std::string(kCodeUnknownLogKind), "未知日志类型: " + std::string(kind));
}

base::Result<LogSnapshot> ReadLog(std::string_view kind, int lines, const Options& opts) {
  auto path = LogFile(kind, opts);
  if (!path.ok()) return path.error();
  // Zero and -5 both become 200, while a large value such as 1000 is passed on as it is.
  if (lines <= 0) lines = kDefaultLogLines;
  auto tail = logfile::TailLines(path.value(), lines);
  if (!tail.ok()) return tail.error();
  LogSnapshot s;
  s.kind = std::string(kind);
  // Redaction comes before parsing, and the entries are parsed from s.content. Parsing the raw
  // tail instead would let secrets back in through the entries.
  s.content = logfile::RedactText(tail.value());
  if (kind == kServiceLogKind) s.entries = logfile::ParseEntries(s.content);
  return s;
}

base::Error ClearLog(std::string_view kind, const Options& opts) {
  auto path = LogFile(kind, opts);
  if (!path.ok()) return path.error();
  return logfile::Clear(path.value());
}

}  // namespace module
