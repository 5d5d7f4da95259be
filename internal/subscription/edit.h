// The settings edit of one URL subscription group: name, download settings
// and schedule, all in the group's meta.json. The edit decides which changes
// make the stored nodes stale (an update is required) and which make the
// stored entity tag and last-modified value useless (they are cleared),
// saves under the group lock and the root lock, and then either reports that
// an update is required or runs it itself. When its own update fails before
// anything was committed, the old settings come back unless another process
// changed the group meanwhile. provider.json is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/metadata.h"

namespace subscription {

// The input of Edit. Absent optional settings stay as they are; a present
// one is applied, also when empty.
struct EditOptions {
  std::string Root;
  std::string GroupID;
  std::string ProgressDir;  // handed to the update
  bool SkipUpdate = false;  // only report that an update is required
  std::string ProxyURL;     // handed to the update
  bool FallbackDirect = false;
  std::optional<std::string> Name;
  std::vector<std::string> NativeTags;  // reserved tags for the name allocation
  // Called when the name changes, with the metadata before the edit; an
  // error refuses the edit and nothing is saved.
  std::function<base::Error(const catalog::Metadata& before)> Validate;
  std::optional<std::string> URL;
  std::optional<std::string> UserAgent;
  std::optional<std::string> HWID;
  std::optional<std::map<std::string, std::string>> CustomHeaders;
  std::optional<bool> AutoUpdate;
  std::optional<int64_t> UpdateInterval;
  std::optional<std::string> UpdateViaProxy;
  std::optional<std::string> Include;
  std::optional<std::string> Exclude;
  std::optional<bool> AllowInsecure;
  std::optional<int64_t> Timeout;
  catalog::Time Now{};  // the epoch: the current time
};

// The outcome of an edit; members in their JSON order.
struct EditResult {
  std::string group_id;
  bool name_changed = false;
  bool requires_update = false;
  int64_t node_count = 0;
  int64_t revision = 0;
  bool structure_changed = false;
  bool not_modified = false;
  bool persisted = false;
  bool runtime_synced = false;
  std::string runtime_sync_state;
  bool runtime_sync_pending = false;
  bool operator==(const EditResult&) const = default;
};
base::json::Value ToJSON(const EditResult& r);

struct EditOutcome {
  EditResult result;
  base::Error error;
};

// Applies the edit. `ctx` bounds the lock waits and is handed to the update.
// Errors: subscription Errors ("subscription.invalid_target", ".busy",
// ".recovery_failed", ".metadata_read_failed", ".read_only", ".text_invalid",
// ".edit_invalid", the settings check's codes, ".edit_failed"), Validate's
// error unchanged, or the update's error (joined with a failed restore).
EditOutcome Edit(const base::Context& ctx, EditOptions opts);

// Puts `before` back when the group's settings are still those the edit
// saved (`saved`); else fails with "订阅元数据已被其他进程更新，跳过旧元数据恢复".
// Waits at most 5 s for the locks, whatever `ctx`'s cancellation.
base::Error restoreMetadataIfUnchanged(const base::Context& ctx, const std::string& root,
                                       const std::string& id, const std::string& meta_path,
                                       const catalog::Metadata& before,
                                       const catalog::Metadata& saved);

// Whether two records agree on the settings an edit writes, the revision and
// created_at.
bool sameEditMetadata(const catalog::Metadata& a, const catalog::Metadata& b);

}  // namespace subscription
