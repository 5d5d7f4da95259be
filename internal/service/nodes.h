// The node listing of the read side: the catalog's groups with their node
// summaries, for the command line's node listing and the HTTPS API.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/query.h"
#include "internal/service/options.h"

namespace service {

// Every group with its nodes, or only the group that a non-blank `query`
// resolves to (an id, or the unique group of that name). Fails with
// "Catalog 根目录不能为空" for a blank catalog root, and with the catalog's
// resolution or scan failure as it is.
base::Result<std::vector<catalog::GroupSnapshot>> ReadNodes(const base::Context& ctx,
                                                            std::string_view query,
                                                            ControlOptions opts);

}  // namespace service
