#include "internal/catalog/runtime.h"

#include <limits>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/metadata.h"
#include "internal/catalog/query.h"
#include "internal/corefmt/record.h"
#include "internal/paths/paths.h"
#include "internal/provider/registry.h"

namespace catalog {

using base::Error;
using base::json::Value;

Value ToJSON(const RuntimeResult& r) {
  return Value(Value::Object{{"group_count", Value(static_cast<long long>(r.group_count))},
                             {"node_count", Value(static_cast<long long>(r.node_count))}});
}

base::Result<RuntimeResult> BuildRuntime(const base::Context& ctx, const std::string& root) {
  if (root.empty()) return Error::New("Catalog 根目录不能为空");
  base::Result<HeldLocks> lock = acquireCatalogRootAndRecover(ctx, root);
  if (!lock.ok()) return lock.error();
  base::Result<std::vector<loadedGroup>> groups = loadGroups(ctx, root, false);
  if (!groups.ok()) return groups.error();

  RuntimeResult r;
  r.group_count = static_cast<int64_t>(groups->size());
  std::unordered_set<std::string> seen;
  const corefmt::DecodeContext runtime = provider::RuntimeContext();
  for (const loadedGroup& g : *groups) {
    if (!ValidProviderName(g.meta.name) || !seen.insert(g.meta.name).second) {
      return Error::New("资源 Provider 名称 " + base::Quote(g.meta.name) +
                        " 无效或重复，请修改资源名称");
    }
    // The counts come from meta.json files that a user may have edited: a
    // sum past the 64-bit range is held at its largest value.
    r.node_count = g.meta.node_count > std::numeric_limits<int64_t>::max() - r.node_count
                       ? std::numeric_limits<int64_t>::max()
                       : r.node_count + g.meta.node_count;

    corefmt::Node record;
    record.type = "local";
    record.tag = g.meta.name;
    record.options = Value(Value::Object{
        {"path", Value(paths::Join(paths::Join(root, g.id), kProviderFile))},
        {"health_check", Value(Value::Object{
                             {"enabled", Value(true)},
                             {"url", Value(kHealthCheckURL)},
                             {"interval", Value("10m0s")},
                             {"timeout", Value("5s")},
                         })},
    });
    // The record goes through the core's provider registry, as the core
    // itself will decode it from the effective configuration.
    base::Result<corefmt::Node> checked =
        corefmt::Decode(runtime, corefmt::Kind::kProvider, corefmt::Encode(record));
    if (!checked.ok()) return checked.error();
    r.providers.push_back(Value::Raw(base::json::Write(corefmt::Encode(*checked))));
  }
  return r;
}

}  // namespace catalog
