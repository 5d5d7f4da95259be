// The service layer's coded failure. Every failure of the proxy core control
// that a user should see by its own code ("mode.invalid", "policy.core_changed",
// "service.config_invalid", ...) carries an Error record; the result envelope
// reports its code, message and data (nothing, a cause text, or an object
// whose member "cause" may hold a text), and the event log reads the same
// three fields. Header-only so that the envelope can recognise it without
// linking the whole service package.
#pragma once

#include "internal/base/coded_record.h"

namespace service {

struct ErrorTag;
using Error = base::CodedRecord<ErrorTag>;

// A failure carrying `record`, found again with err.As<service::Error>().
inline base::Error NewError(Error record) { return base::NewCodedError(std::move(record)); }

}  // namespace service
