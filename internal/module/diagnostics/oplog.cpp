/*
 * Turns the outcome of a module operation into one entry in the service log. logOperation chooses
 * level and result from the error and the persisted flag, takes code and reason from
 * operationFailure, and passes them to logEventWithCode, which does the append. operationFailure
 * tries the typed failure records in a fixed order and falls back to a general code, so an untyped
 * error is logged with a code too.
 */
#include "internal/module/diagnostics/oplog.h"

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/logfile/logfile.h"
#include "internal/module/diagnostics/core_failure.h"
#include "internal/module/diagnostics/logs.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"
#include "internal/subscription/errors.h"

namespace module {

void logEventWithCode(std::string_view level, std::string_view component, std::string_view event,
                      std::string_view result, std::string_view error_code,
                      std::string_view message, const Options& opts) {
  if (base::TrimSpace(opts.LogDir).empty()) return;
  logfile::Entry e{
      .Timestamp = "",
      .Level = std::string(level),
      .Component = std::string(component),
      .Event = std::string(event),
      .Result = std::string(result),
      .ErrorCode = std::string(error_code),
      .Message = std::string(message),
  };
  base::Error err = logfile::AppendEntry(paths::Join(opts.LogDir, kServiceLogName), e);
  if (!err.ok()) {
    // The operation goes on as if the line had been written; the one trace
    // left is this report on the process's own error stream.
    std::string report = "Native 日志写入失败: " + err.ToString() + "\n";
    (void)base::WriteAll(2, report, "/dev/stderr");
  }
}

void logEvent(std::string_view level, std::string_view component, std::string_view event,
              std::string_view result, std::string_view message, const Options& opts) {
  logEventWithCode(level, component, event, result, "", message, opts);
}

void logOperation(std::string_view component, std::string_view event, std::string_view description,
                  bool persisted, const base::Error& err, const Options& opts) {
  // Success is decided by the error alone, so persisted has no effect when there is none.
  if (err.ok()) {
    logEventWithCode("INFO", component, event, "success", "", description, opts);
    return;
  }
  OperationFailure f = operationFailure(err);
  // With the description "订阅添加" and the reason "timeout", a saved change reads
  // "订阅添加，但后续操作失败：timeout" and an unsaved one "订阅添加失败：timeout".
  if (persisted) {
    logEventWithCode("WARN", component, event, "persisted", f.code,
                     std::string(description) + "，但后续操作失败：" + f.reason, opts);
  } else {
    logEventWithCode("ERROR", component, event, "failed", f.code,
                     std::string(description) + "失败：" + f.reason, opts);
  }
}

OperationFailure operationFailure(const base::Error& err) {
  // The order matters when an error holds several records, as the first match wins. The life-cycle
  // record comes first and keeps the whole error text, including context added by wrapping.
  if (auto f = CodedFailure<lifecycleFailure>(err)) return *f;
  // A join of both layers' failures is reported by the subscription layer's.
  if (auto f = StructuredFailure<subscription::Error>(err)) return *f;
  if (auto f = StructuredFailure<service::Error>(err)) return *f;
  return OperationFailure{std::string(kCodeOperationFailed), err.ToString()};
}

std::string structuredFailureReason(std::string_view message, const base::json::Value& data) {
  // This view points into data and is copied into the returned string before the function ends. It
  // stays empty when an object has no string "cause" or when data is neither an object nor a
  // string, and the message then stands alone.
  std::string_view cause;
  if (data.is_object()) {
    const base::json::Value* c = data.Find("cause");
    if (c != nullptr && c->is_string()) cause = c->as_string();
  } else if (data.is_string()) {
    cause = data.as_string();
  }
  std::string_view m = base::TrimSpace(message);
  cause = base::TrimSpace(cause);
  // Comparing after both sides are trimmed keeps a cause that differs only in outer blanks from
  // being printed twice. The message "保存失败" with the cause "磁盘已满" gives "保存失败：磁盘已满".
  if (cause.empty() || cause == m) return std::string(m);
  return std::string(m) + "：" + std::string(cause);
}

}  // namespace module
