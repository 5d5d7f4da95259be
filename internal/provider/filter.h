// Keeping the nodes whose tags match a subscription's include pattern and do
// not match its exclude pattern. Patterns come from users and subscriptions,
// so they are RE2 expressions: matching takes linear time whatever the
// pattern. A pattern matches anywhere in a tag unless it is anchored.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/provider/document.h"

namespace provider {

// The nodes (outbounds and endpoints, order kept) whose tag matches `include`
// (an empty pattern matches every tag) and does not match `exclude` (an empty
// pattern matches none). Failures: "invalid include expression: <compile
// error>", "invalid exclude expression: <compile error>", and "all nodes were
// removed by filters" when nothing is left.
base::Result<Document> Filter(const Document& doc, std::string_view include,
                              std::string_view exclude);

}  // namespace provider
