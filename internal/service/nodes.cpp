#include "internal/service/nodes.h"

#include "internal/base/text.h"

namespace service {

base::Result<std::vector<catalog::GroupSnapshot>> ReadNodes(const base::Context& ctx,
                                                            std::string_view query,
                                                            ControlOptions opts) {
  opts = Normalize(std::move(opts));
  if (base::TrimSpace(opts.CatalogRoot).empty()) return base::Error::New("Catalog 根目录不能为空");
  catalog::ScanFilter filter{.type = "", .with_nodes = true, .group_id = "", .names = std::nullopt};
  if (!base::TrimSpace(query).empty()) {
    auto id = catalog::ResolveGroup(ctx, opts.CatalogRoot, query);
    if (!id.ok()) return id.error();
    filter.group_id = *id;
  }
  return catalog::Scan(ctx, opts.CatalogRoot, opts.ProgressDir, filter);
}

}  // namespace service
