// The group summaries that the catalog and subscription list routes answer:
// every group of every type, with the progress files read beside them.
#include "internal/catalog/query.h"
#include "internal/httpapi/server.h"

namespace httpapi {

base::Result<std::vector<catalog::GroupSummary>> Server::catalogSummaries(
    const base::Context& ctx) const {
  catalog::ScanFilter filter;
  filter.type = "all";
  auto snapshots = catalog::Scan(ctx, options_.CatalogRoot, options_.ProgressDir, filter);
  if (!snapshots.ok()) return snapshots.error();
  std::vector<catalog::GroupSummary> out;
  out.reserve(snapshots->size());
  for (auto& s : *snapshots) out.push_back(std::move(s.group));
  return out;
}

}  // namespace httpapi
