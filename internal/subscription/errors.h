// The subscription layer's coded failure ("subscription.busy",
// "subscription.download_failed", ...). The result envelope and the event log
// read its code, message and data. Header-only so that the envelope can
// recognise it without linking the subscription engine.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace subscription {

struct Error {
  std::string Code;     // dotted code, the envelope's code
  std::string Message;  // user text; also the error's whole text
  // Nothing, the text of the underlying cause, or a failure map.
  std::optional<base::json::Value> Data;
};

// A failure carrying `record`, found again with err.As<subscription::Error>().
// Its text is the record's Message and its code the record's Code.
inline base::Error NewError(Error record) {
  std::string code = record.Code;
  std::string message = record.Message;
  return base::Error::WithRecord(std::move(record), std::move(code), std::move(message));
}

}  // namespace subscription
