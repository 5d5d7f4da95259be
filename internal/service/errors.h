// The service layer's coded failure. Every failure of the proxy core control
// that a user should see by its own code ("mode.invalid", "policy.core_changed",
// "service.config_invalid", ...) carries an Error record; the result envelope
// reports its code, message and data, and the event log reads the same three
// fields. Header-only so that the envelope can recognise it without linking
// the whole service package.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace service {

struct Error {
  std::string Code;     // dotted code, the envelope's code
  std::string Message;  // user text; also the error's whole text
  // Nothing, a cause text, or an object whose member "cause" may hold a text.
  std::optional<base::json::Value> Data;
};

// A failure carrying `record`, found again with err.As<service::Error>(). Its
// text is the record's Message and its code the record's Code.
inline base::Error NewError(Error record) {
  std::string code = record.Code;
  std::string message = record.Message;
  return base::Error::WithRecord(std::move(record), std::move(code), std::move(message));
}

}  // namespace service
