// The subscription layer's coded failure ("subscription.busy",
// "subscription.download_failed", ...). The result envelope and the event log
// read its code, message and data (nothing, the text of the underlying cause,
// or a failure map). Header-only so that the envelope can recognise it
// without linking the subscription engine.
#pragma once

#include "internal/base/coded_record.h"

namespace subscription {

struct ErrorTag;
using Error = base::CodedRecord<ErrorTag>;

// A failure carrying `record`, found again with err.As<subscription::Error>().
inline base::Error NewError(Error record) { return base::NewCodedError(std::move(record)); }

}  // namespace subscription
