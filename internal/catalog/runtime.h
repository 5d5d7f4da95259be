// The catalog as the running proxy core sees it: each group that has nodes
// becomes one provider of the core's type "local" pointing at the group's
// provider.json, which the core then reads itself. A group's display name is
// its provider's tag, so the names of those groups must be valid tags and
// must not repeat. The start preparation embeds these records in the
// effective runtime configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace catalog {

// The connectivity check every catalog provider runs.
inline constexpr std::string_view kHealthCheckURL = "https://www.gstatic.com/generate_204";

struct RuntimeResult {
  int64_t group_count = 0;  // "group_count": groups whose metadata "node_count" is above 0
  int64_t node_count = 0;   // "node_count": the sum of those counts, from the metadata
  // One raw provider record per such group, in directory order; never
  // written to JSON with the counts.
  std::vector<base::json::Value> providers;
};

// {"group_count", "node_count"}.
base::json::Value ToJSON(const RuntimeResult& r);

// The providers of every group with nodes, under the root lock with
// recovery. A record is {"type": "local", "tag": <name>, "path":
// <root>/<id>/provider.json (cleaned), "health_check": {"enabled": true,
// "url": kHealthCheckURL, "interval": "10m0s", "timeout": "5s"}}. Groups
// without nodes take no part and their names are not checked. Failures:
// "Catalog 根目录不能为空", lock and recovery errors, the root's read error,
// "读取分组 <id> 元数据: <cause>", and `资源 Provider 名称 "<name>" 无效或重复，
// 请修改资源名称` for an invalid name or one that repeats an earlier group's.
base::Result<RuntimeResult> BuildRuntime(const base::Context& ctx, const std::string& root);

}  // namespace catalog
