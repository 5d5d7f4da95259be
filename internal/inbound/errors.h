// The failure record of the inbound settings: every check of the inbound
// document ends in a ValidationError holding Diagnostic findings. The result
// envelope reports the first finding's code with the whole list as data, and
// the HTTPS API answers it with 422. Header-only so that the envelope can
// recognise it without linking the inbound package.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace inbound {

// One finding about the inbound settings.
struct Diagnostic {
  std::string Level = "error";  // always "error"
  std::string Code;             // "inbound.tag_invalid", ...
  std::string Field;            // JSON path of the offending member; may be empty
  std::string Message;          // user text

  bool operator==(const Diagnostic&) const = default;
};

// {"level","code","field" (left out when empty),"message"}, in that order.
inline base::json::Value ToJSON(const Diagnostic& d) {
  base::json::Value::Object o;
  o.push_back({"level", d.Level});
  o.push_back({"code", d.Code});
  if (!d.Field.empty()) o.push_back({"field", d.Field});
  o.push_back({"message", d.Message});
  return base::json::Value(std::move(o));
}

struct ValidationError {
  std::vector<Diagnostic> Diagnostics;

  // The first diagnostic's message, or "入站配置无效" when there is none.
  std::string Text() const {
    return Diagnostics.empty() ? std::string("入站配置无效") : Diagnostics.front().Message;
  }
};

// A failure carrying `record`, found again with err.As<inbound::ValidationError>().
// Its text is record.Text() and its code the first diagnostic's code (none
// when the list is empty).
inline base::Error NewValidationError(ValidationError record) {
  std::string code = record.Diagnostics.empty() ? std::string() : record.Diagnostics.front().Code;
  std::string text = record.Text();
  return base::Error::WithRecord(std::move(record), std::move(code), std::move(text));
}

// A ValidationError with the one finding (code, field, message).
inline base::Error validationError(std::string code, std::string field, std::string message) {
  return NewValidationError(ValidationError{{Diagnostic{
      .Code = std::move(code), .Field = std::move(field), .Message = std::move(message)}}});
}

}  // namespace inbound
