// A layer's coded failure record: a dotted code, a user message and optional
// data, carried inside an Error and found again with As<T>(). Each layer
// (service, subscription) instantiates it with its own tag, so the envelope
// and the event log can tell the layers' records apart.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace base {

template <typename Tag>
struct CodedRecord {
  std::string Code;     // dotted code, the envelope's code
  std::string Message;  // user text; also the error's whole text
  std::optional<json::Value> Data;
};

// A failure carrying `record`: its text is the record's Message and its code
// the record's Code.
template <typename Tag>
Error NewCodedError(CodedRecord<Tag> record) {
  std::string code = record.Code;
  std::string message = record.Message;
  return Error::WithRecord(std::move(record), std::move(code), std::move(message));
}

}  // namespace base
