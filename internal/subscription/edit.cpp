/*
 * Changes the stored settings of one subscription group and, when a change affects the download,
 * runs an update with them. Edit loads the metadata under the group and root locks, applies the
 * given options to a copy, checks it and saves it, all in one locked block. The locks are released
 * before the update starts, so another process may write in between. For that reason a failed
 * update leads to a restore that first compares the stored record with the one Edit saved.
 */
#include "internal/subscription/edit.h"

#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/subscription/hooks.h"
#include "internal/subscription/progress.h"
#include "internal/subscription/update.h"

namespace subscription {

using base::json::Value;
using catalog::Metadata;

Value ToJSON(const EditResult& r) {
  Value::Object o;
  o.push_back({"group_id", Value(r.group_id)});
  o.push_back({"name_changed", Value(r.name_changed)});
  o.push_back({"requires_update", Value(r.requires_update)});
  o.push_back({"node_count", Value(static_cast<long long>(r.node_count))});
  o.push_back({"revision", Value(static_cast<long long>(r.revision))});
  o.push_back({"structure_changed", Value(r.structure_changed)});
  o.push_back({"not_modified", Value(r.not_modified)});
  o.push_back({"persisted", Value(r.persisted)});
  o.push_back({"runtime_synced", Value(r.runtime_synced)});
  o.push_back({"runtime_sync_state", Value(r.runtime_sync_state)});
  o.push_back({"runtime_sync_pending", Value(r.runtime_sync_pending)});
  return Value(std::move(o));
}

// Comparing created_at as well tells apart a group that was created anew under the same id with
// equal settings.
bool sameEditMetadata(const Metadata& a, const Metadata& b) {
  return sameSettings(a, b) && a.created_at == b.created_at;
}

// Loads, compares and saves under one hold of the locks, so no other lock holder can write between
// the check and the restore.
base::Error restoreMetadataIfUnchanged(const base::Context& ctx, const std::string& root,
                                       const std::string& id, const std::string& meta_path,
                                       const Metadata& before, const Metadata& saved) {
  // The restore runs after a failed update, often because the caller gave
  // up: its own cancellation must not stop the old settings coming back.
  auto bounded = base::WithTimeout(base::Detached(ctx), std::chrono::seconds(5));
  auto locks = catalog::acquireCatalogMutation(bounded.ctx, root, id);
  // The time limit covers the wait for the locks alone; the steps below do not take the context.
  bounded.cancel();
  if (!locks.ok()) return locks.error();
  auto current = catalog::LoadMetadataLocked(meta_path, id);
  if (!current.ok()) return current.error();
  // A difference from `saved` means someone wrote after the edit, and putting the old record back
  // would wipe out that change.
  if (!sameEditMetadata(*current, saved)) {
    return base::Error::New("订阅元数据已被其他进程更新，跳过旧元数据恢复");
  }
  return hooks().save_metadata(meta_path, before);
}

namespace {

base::Error textInvalid() {
  return newError("subscription.text_invalid", "订阅设置不能包含制表符或换行");
}

// Callers pass the text untrimmed, so a trailing newline is refused rather than silently cut off.
bool badText(const std::string& s) { return s.find_first_of("\t\r\n") != std::string::npos; }

// Keeps the group id and the name change from the edit; the counts, revision and runtime state
// come from the update, which is newer.
EditResult mergeEditResult(const EditResult& edit, const Result& u) {
  EditResult r = edit;
  r.requires_update = true;
  r.node_count = u.node_count;
  r.revision = u.revision;
  r.structure_changed = u.structure_changed;
  r.not_modified = u.not_modified;
  r.persisted = u.persisted;
  r.runtime_synced = u.runtime_synced;
  r.runtime_sync_state = u.runtime_sync_state;
  r.runtime_sync_pending = u.runtime_sync_pending;
  return r;
}

}  // namespace

EditOutcome Edit(const base::Context& ctx, EditOptions opts) {
  // Failures carry an empty result, so `persisted` reads false even if settings were saved and
  // then put back.
  auto fail = [](base::Error e) { return EditOutcome{EditResult{}, std::move(e)}; };
  if (base::TrimSpace(opts.Root).empty() || !catalog::isValidGroupID(opts.GroupID)) {
    return fail(newError("subscription.invalid_target", "订阅目录或分组无效"));
  }
  if (opts.Now == catalog::Time{}) {
    opts.Now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now());
  }
  const std::string meta_path = metadataPath(opts.Root, opts.GroupID);
  // Both records outlive the locked block: `old` is what a failed update restores, `m` is what the
  // restore expects to find.
  Metadata old;
  Metadata m;
  bool name_changed = false;
  bool requires_update = false;
  {
    auto group = catalog::Acquire(ctx, opts.Root, opts.GroupID);
    if (!group.ok())
      return fail(
          causeError("subscription.busy", "订阅或 Catalog 正在被其他进程使用", group.error()));
    auto root = catalog::AcquireRoot(ctx, opts.Root);
    if (!root.ok())
      return fail(
          causeError("subscription.busy", "订阅或 Catalog 正在被其他进程使用", root.error()));
    // One holder now owns both locks and releases them at the end of the block, on the early
    // returns too.
    catalog::HeldLocks locks = std::move(*group);
    locks.Adopt(std::move(*root));
    // Recovery must come before the load, or the edit could start from metadata that an unfinished
    // transaction left behind.
    if (base::Error e = catalog::RecoverLocked(opts.Root); !e.ok()) {
      return fail(causeError("subscription.recovery_failed", "恢复 Catalog 事务失败", e));
    }
    auto loaded = catalog::LoadMetadataLocked(meta_path, opts.GroupID);
    if (!loaded.ok()) {
      return fail(
          causeError("subscription.metadata_read_failed", "读取订阅元数据失败", loaded.error()));
    }
    m = std::move(*loaded);
    if (m.type != catalog::kTypeSubscription || base::TrimSpace(m.url).empty()) {
      return fail(newError("subscription.read_only", "目标不是 URL 订阅"));
    }
    old = m;

    bool clears = false;
    // `clears` is sticky: a new URL sets it, and a later change(false) for the timeout does not
    // reset it.
    auto change = [&](bool clear) {
      requires_update = true;
      clears = clears || clear;
    };
    if (opts.Name) {
      if (badText(*opts.Name)) return fail(textInvalid());
      std::string name(base::TrimSpace(*opts.Name));
      if (name.empty()) return fail(newError("subscription.edit_invalid", "订阅名称不能为空"));
      if (name != m.name) {
        auto allocated =
            catalog::AllocateNameLocked(opts.Root, opts.GroupID, name, opts.NativeTags);
        if (!allocated.ok())
          return fail(newError("subscription.edit_invalid", allocated.error().ToString()));
        m.name = std::move(*allocated);
      }
      // Compared after allocation, because the allocated name can differ from the requested one;
      // if it equals the stored name, nothing counts as renamed.
      name_changed = m.name != old.name;
    }
    if (opts.URL) {
      if (badText(*opts.URL)) return fail(textInvalid());
      if (base::TrimSpace(*opts.URL).empty()) {
        return fail(newError("subscription.edit_invalid", "订阅 URL 不能为空"));
      }
      // Trimming serves the blank check above; the URL is compared and stored exactly as given.
      if (*opts.URL != m.url) {
        m.url = *opts.URL;
        change(true);
      }
    }
    // Each pair links an option to its field: `*given` is the optional, `**given` its text. A
    // present empty text therefore empties the stored value.
    for (auto [given, stored] :
         {std::pair{&opts.UserAgent, &m.user_agent}, std::pair{&opts.HWID, &m.hwid}}) {
      if (!*given) continue;
      if (badText(**given)) return fail(textInvalid());
      if (**given != *stored) {
        *stored = **given;
        change(true);
      }
    }
    // Headers are not compared with the stored ones, so passing an identical map still requires an
    // update.
    if (opts.CustomHeaders) {
      m.custom_headers = *opts.CustomHeaders;
      change(true);
    }
    if (opts.AutoUpdate) m.auto_update = *opts.AutoUpdate;
    if (opts.UpdateInterval) {
      m.update_interval = *opts.UpdateInterval;
      m.interval_source = "user";
    }
    // The proxy mode changes how the download is made, not what it should return, so the entity
    // tag stays usable.
    if (opts.UpdateViaProxy && *opts.UpdateViaProxy != m.update_via_proxy) {
      m.update_via_proxy = *opts.UpdateViaProxy;
      change(false);
    }
    for (auto [given, stored] :
         {std::pair{&opts.Include, &m.include}, std::pair{&opts.Exclude, &m.exclude}}) {
      if (!*given) continue;
      if (badText(**given)) return fail(textInvalid());
      if (**given != *stored) {
        *stored = **given;
        change(true);
      }
    }
    if (opts.AllowInsecure && *opts.AllowInsecure != m.allow_insecure) {
      m.allow_insecure = *opts.AllowInsecure;
      change(true);
    }
    if (opts.Timeout && *opts.Timeout != m.timeout) {
      m.timeout = *opts.Timeout;
      change(false);
    }
    // With the old values kept, a server could answer "not modified" and the nodes would stay as
    // the former settings produced them.
    if (clears) {
      m.etag.clear();
      m.last_modified.clear();
    }
    // Checks the merged record once all options are applied and before anything is written.
    if (base::Error e = ValidateSettings(m); !e.ok()) return fail(e);
    // Other edits leave the next scheduled time untouched.
    if (opts.AutoUpdate || opts.UpdateInterval) scheduleMetadata(m, opts.Now);
    m.updated_at = formatTime(opts.Now);
    // Runs last before the save and with the locks still held, so the callback must not try to
    // take them again.
    if (name_changed && opts.Validate) {
      if (base::Error e = opts.Validate(old); !e.ok()) return fail(e);
    }
    if (base::Error e = hooks().save_metadata(meta_path, m); !e.ok()) {
      return fail(causeError("subscription.edit_failed", "保存订阅设置失败", e));
    }
  }

  EditResult edited{.group_id = opts.GroupID,
                    .name_changed = name_changed,
                    .requires_update = requires_update,
                    .node_count = m.node_count,
                    .revision = m.revision,
                    .structure_changed = false,
                    .not_modified = false,
                    .persisted = true,
                    .runtime_synced = m.runtime_sync_state == "applied" && !m.runtime_sync_pending,
                    .runtime_sync_state = m.runtime_sync_state,
                    .runtime_sync_pending = m.runtime_sync_pending};
  // With SkipUpdate the result still says that an update is required, and the saved settings stay.
  if (!requires_update || opts.SkipUpdate) return {edited, {}};

  UpdateOptions u;
  u.Root = opts.Root;
  u.GroupID = opts.GroupID;
  u.ProgressDir = opts.ProgressDir;
  u.ProxyURL = opts.ProxyURL;
  u.FallbackDirect = opts.FallbackDirect;
  u.Now = opts.Now;
  Outcome updated = Update(ctx, std::move(u));
  // An update can fail after it has committed. The old settings must not return then, as the
  // stored nodes already come from the new ones; the caller gets the merged result together with
  // the error.
  if (updated.error.ok() || updated.result.persisted) {
    return {mergeEditResult(edited, updated.result), updated.error};
  }
  // Passes `m` as the expected record. A restore that fails adds its error to the update's, so the
  // caller learns that the new settings remain.
  base::Error restored =
      restoreMetadataIfUnchanged(ctx, opts.Root, opts.GroupID, meta_path, old, m);
  return fail(base::Error::Join({updated.error, restored}));
}

}  // namespace subscription
