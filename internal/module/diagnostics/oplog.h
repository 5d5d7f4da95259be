// The operation event log: module operations record what they did as one
// structured line per event in "service.log" of the options' log directory.
// logEventWithCode writes one event, logEvent one without an error code, and
// logOperation the outcome of a whole user operation (success, failure, or a
// change that was saved although a later step failed), taking the error code
// and reason from the system's typed failure records. Logging never fails an
// operation: a line that cannot be written is reported on standard error
// ("Native 日志写入失败: …") and dropped. Safe from any thread and process;
// the log's own lock orders the appends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"

namespace module {

// The code of a failure that carries no typed record.
inline constexpr std::string_view kCodeOperationFailed = "operation.failed";

// Appends one entry (current local time, the given level, component, event,
// result, error code and message) to service.log in opts.LogDir; does nothing
// when LogDir is blank. Callers format the message themselves.
void logEventWithCode(std::string_view level, std::string_view component, std::string_view event,
                      std::string_view result, std::string_view error_code,
                      std::string_view message, const Options& opts);

// logEventWithCode without an error code (written as "-").
void logEvent(std::string_view level, std::string_view component, std::string_view event,
              std::string_view result, std::string_view message, const Options& opts);

// The outcome of an operation named by `description` (a short text such as
// "订阅添加"): no error gives INFO "success" with the description; an error
// gives WARN "persisted" ("<description>，但后续操作失败：<reason>") when the
// change was already saved, else ERROR "failed" ("<description>失败：<reason>"),
// with the code and reason of operationFailure.
void logOperation(std::string_view component, std::string_view event, std::string_view description,
                  bool persisted, const base::Error& err, const Options& opts);

struct OperationFailure {
  std::string code;
  std::string reason;
  bool operator==(const OperationFailure&) const = default;
};

// The code and reason that the log shows for `err`: a life-cycle failure's
// code with the whole error text, else those of the first typed failure
// record of the subscription or service layer, else kCodeOperationFailed and
// the error's text.
OperationFailure operationFailure(const base::Error& err);

// The reason text of a typed failure: the message, plus "：" and the cause
// when the data holds one that differs from it (the data's string member
// "cause", or the data itself when it is a string). Both are trimmed.
std::string structuredFailureReason(std::string_view message, const base::json::Value& data);

// The log's reading of a typed failure record with the fields Code, Message
// and Data (the subscription and service layers' failures).
template <typename Record>
std::optional<OperationFailure> StructuredFailure(const base::Error& err) {
  const Record* r = err.template As<Record>();
  if (r == nullptr) return std::nullopt;
  return OperationFailure{
      r->Code, structuredFailureReason(r->Message, r->Data.value_or(base::json::Value()))};
}

// The log's reading of a coded record whose reason is the whole error's text
// (the service life cycle's failure, which may be wrapped in more context).
template <typename Record>
std::optional<OperationFailure> CodedFailure(const base::Error& err) {
  const Record* r = err.template As<Record>();
  if (r == nullptr) return std::nullopt;
  return OperationFailure{r->code, err.ToString()};
}

}  // namespace module
