// The read side of the catalog and the few single-step operations that need
// only the catalog locks: listing groups with their public summaries (and,
// when asked, their node summaries), the ids of one type, the update
// schedule, resolving a group reference given as an id or a display name,
// reading a group's nodes, exporting one node as a share link, a group's
// complete metadata, one group's summary with the progress of a running
// update, drawing a subscription id and deleting a group under a caller's
// guard. Every operation takes the root lock with recovery and holds it to
// its end (HasOtherProviderLocked expects the caller to hold it). Only
// meta.json is read unless node summaries are asked for; the progress files
// of running updates are read without a lock (their writer replaces them
// atomically). Errors carry no codes of their own: the callers map them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/metadata.h"
#include "internal/provider/document.h"
#include "internal/provider/summary.h"
#include "internal/sharelink/export.h"

namespace catalog {

// The public view of one group. Never carries the address, User-Agent,
// X-HWID value, headers, filters, time-out, ETag or diagnostics of a group;
// only PrivateMetadata returns those.
struct GroupSummary {
  std::string id;
  std::string name;
  std::string runtime_tag;  // the name again: the group's provider tag in the core
  std::string type;
  int64_t node_count = 0;
  int64_t revision = 0;
  bool auto_update = false;
  int64_t update_interval = 0;
  std::string update_via_proxy;
  base::json::Value usage;  // null when the provider reported none
  std::string profile_title;
  std::string profile_web_page_url;
  std::string last_attempt_at;
  std::string last_success_at;
  std::string next_update_at;
  std::string last_error;
  std::string updated_at;
  base::json::Value progress;  // the progress file, whole, while an update runs; else null

  bool operator==(const GroupSummary&) const = default;
};

// One listed group: its summary and, when asked for, its node summaries.
struct GroupSnapshot {
  GroupSummary group;
  std::vector<provider::NodeSummary> nodes;

  bool operator==(const GroupSnapshot&) const = default;
};

// {"id", "name", "runtime_tag", "type", "node_count", "revision",
// "auto_update", "update_interval", "update_via_proxy", "usage",
// "profile_title", "profile_web_page_url", "last_attempt_at",
// "last_success_at", "next_update_at", "last_error", "updated_at",
// "progress"} in this order.
base::json::Value ToJSON(const GroupSummary& s);
// {"group", "nodes"}; "nodes" is [] when empty.
base::json::Value ToJSON(const GroupSnapshot& s);

// Which groups Scan lists.
struct ScanFilter {
  std::string type;  // "" or "all": every type; else exactly this type
  bool with_nodes = false;
  std::string group_id;  // "": every group; else exactly this id
  // nullopt: every group; else only the groups whose name maps to true.
  std::optional<std::map<std::string, bool>> names;
};

// The groups of the catalog in directory (name) order. A group directory
// whose meta.json cannot be loaded fails the whole scan with "读取分组 <id>
// 元数据: <cause>", also when the filter would have left it out; with node
// summaries a listed group's unreadable provider.json fails it with "读取分组
// <id> Provider: <cause>", and "node_count" is the number of summaries. A
// missing root is its directory-read error (os.not_found). `progress_dir`
// may be empty. Checks `ctx` before each directory entry.
base::Result<std::vector<GroupSnapshot>> Scan(const base::Context& ctx, const std::string& root,
                                              const std::string& progress_dir,
                                              const ScanFilter& filter);

// The ids of the groups whose type passes `type` ("" or "all" for all).
base::Result<std::vector<std::string>> GroupIDs(const base::Context& ctx, const std::string& root,
                                                std::string_view type);

// The update schedule of the subscription groups with "auto_update" on.
struct ScheduleResult {
  int64_t earliest = 0;               // smallest time; 0 when no group takes part
  std::vector<std::string> due;       // ids due at `now`, in directory order
  std::map<std::string, int64_t> at;  // each taking-part id's time (Unix seconds)
};
// A group's time is its "next_update_epoch", or `now` when that is 0 or
// less; it is due when `now` is at or after it.
base::Result<ScheduleResult> Schedule(const base::Context& ctx, const std::string& root,
                                      int64_t now);

// The group's provider tag (its "name"). Failures: "非法分组 ID: <id>",
// "读取分组 <id> 元数据: <cause>".
base::Result<std::string> RuntimeTag(const base::Context& ctx, const std::string& root,
                                     std::string_view id);

// The group meant by `reference`: the reference itself when it is a valid
// id naming a group directory (an id wins over a name), else the one group
// whose "name" equals it exactly. Failures: "Catalog 根目录和分组查询不能为空",
// "分组不存在: <ref>", "分组名称不唯一: <ref>", metadata load errors.
base::Result<std::string> ResolveGroup(const base::Context& ctx, const std::string& root,
                                       std::string_view reference);

// The outbounds and endpoints of the group whose tag equals `tag` exactly,
// in document order. Failures: "Catalog 分组参数无效" (blank root or invalid
// id), the provider document's read or decode error, `未找到节点标签 "<tag>"`.
base::Result<provider::Document> GroupNode(const base::Context& ctx, const std::string& root,
                                           std::string_view id, std::string_view tag);

// The group's whole provider document (an empty one allowed).
base::Result<provider::Document> GroupProvider(const base::Context& ctx, const std::string& root,
                                               std::string_view id);

// The share link of the group's node `tag` (sharelink::Export's result and
// error unchanged), made while the root lock is held.
base::Result<sharelink::Result> ExportGroupNode(const base::Context& ctx, const std::string& root,
                                                std::string_view id, std::string_view tag);

// The group's complete metadata as LoadMetadataLocked gives it (its error
// unchanged). Fails with "非法分组 ID: <id>" for an invalid id.
base::Result<Metadata> PrivateMetadata(const base::Context& ctx, const std::string& root,
                                       std::string_view id);

// The "type" of PrivateMetadata.
base::Result<std::string> GroupType(const base::Context& ctx, const std::string& root,
                                    std::string_view id);

// One group's summary with its progress; "node_count" is the metadata's.
// Failures: "Catalog 根目录或分组 ID 无效", "资源分组不存在: <id>", "读取分组 <id>
// 元数据失败: <cause>". When provider.json cannot be examined or is not a
// regular file, `summary` is still filled (with node_count 0) and `error` is
// "读取资源分组 <id> Provider 失败: <cause>".
struct GroupSummaryResult {
  GroupSummary summary;
  base::Error error;
};
base::Result<GroupSummaryResult> ReadGroupSummary(const base::Context& ctx, const std::string& root,
                                                  std::string_view id,
                                                  const std::string& progress_dir);

// Whether a group other than `id` has at least one node by its metadata.
// Takes no lock (the caller holds the root lock) and has no time limit.
base::Result<bool> HasOtherProviderLocked(const std::string& root, std::string_view id);

// A random version-4 UUID that names no entry of the root at the time of the
// check (drawn up to 16 times; then "无法生成不冲突的订阅分组 ID"). Not
// reserved: the caller creates the group under its own locks.
base::Result<std::string> NewSubscriptionGroupID(const base::Context& ctx, const std::string& root);

// Called under the group and root locks before a group is deleted; an error
// vetoes the deletion. It must not take catalog locks.
using DeleteGuard = std::function<base::Error()>;

// Removes <root>/<id> with everything in it, under the group lock and the
// root lock, after `guard` (when set) agreed. Removal never follows symbolic
// links: a link inside the group, or a link in place of the group, is
// removed itself, never what it points at. Lock files and progress files
// stay. Failures: "不允许删除分组: <id>" (invalid id or "default", before any
// lock), the group's status error (os.not_found when absent; the guard is
// then not called), the guard's error unchanged, the removal's error.
base::Error DeleteGroupWithGuard(const base::Context& ctx, const std::string& root,
                                 std::string_view id, const DeleteGuard& guard);

// --- shared with runtime.h and mutation.h ---

// One group as the listings load it.
struct loadedGroup {
  std::string id;
  Metadata meta;
  std::string provider_path;
};

// The groups in directory order whose metadata loads (any failure ends the
// walk with "读取分组 <id> 元数据: <cause>"); those whose "node_count" is not
// above 0 only when `include_empty`. Checks `ctx` before each entry.
base::Result<std::vector<loadedGroup>> loadGroups(const base::Context& ctx, const std::string& root,
                                                  bool include_empty);

}  // namespace catalog
