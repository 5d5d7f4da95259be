/*
 * Records in a group's meta.json, and where it matters in its history, how a committed update
 * fared with the running core. The recorders for failure and success build their texts and hand
 * them to updateRuntimeMetadata, which locks the group, compares with what is stored, saves and
 * then appends. Metadata goes first, so a failed save leaves the history untouched.
 * RecordRuntimeSyncNotRunning takes the same locks but saves by itself, and MarkPersistedError
 * works on an error value alone, without files or locks.
 */
#include "internal/subscription/runtime_sync.h"

#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/subscription/hooks.h"
#include "internal/subscription/update.h"

namespace subscription {

using base::json::Value;
using catalog::Metadata;

namespace {

constexpr char kInvalidTarget[] = "订阅目录或分组无效";
constexpr char kAppliedText[] = "订阅运行时应用成功";

// Gives "<fixed>: <cause>", or the fixed text alone without a cause. The fixed text must stay in
// front, because updateRuntimeMetadata recognises an earlier sync failure by that prefix.
std::string failureText(std::string_view fixed, const base::Error& cause) {
  std::string text(fixed);
  if (!cause.ok()) text += ": " + cause.ToString();
  return text;
}

// Group lock, then root lock with recovery, then meta.json.
struct LockedGroup {
  // Kept beside the metadata they protect, so that reading, changing and saving it happen under
  // one hold of the locks.
  catalog::HeldLocks locks;
  std::string meta_path;
  Metadata meta;
};
// Checks root and id before any path is built from them. The metadata is read after the locks are
// taken, since a copy read earlier could be outdated and a later save would undo another writer's
// change.
base::Result<LockedGroup> lockGroup(const base::Context& ctx, const std::string& root,
                                    std::string_view id) {
  if (base::TrimSpace(root).empty() || !catalog::isValidGroupID(id)) {
    return base::Error::New(kInvalidTarget);
  }
  auto locks = catalog::acquireCatalogMutation(ctx, root, id);
  if (!locks.ok()) return locks.error();
  std::string path = metadataPath(root, id);
  auto meta = catalog::LoadMetadataLocked(path, id);
  if (!meta.ok()) return meta.error();
  // The locks move into the result, so they stay held after this function returns.
  return LockedGroup{std::move(*locks), std::move(path), std::move(*meta)};
}

}  // namespace

// Metadata that already matches is not rewritten, but a given record is appended all the same: the
// same failure reported twice in a row gives one save and two history lines.
base::Error updateRuntimeMetadata(const base::Context& ctx, const std::string& root,
                                  std::string_view id, bool pending, const std::string& last_error,
                                  const std::string& state, std::optional<HistoryRecord> record,
                                  catalog::Time at) {
  auto group = lockGroup(ctx, root, id);
  if (!group.ok()) return group.error();
  Metadata& m = group->meta;
  // Kept for the roll-back at the end, as m is changed in place.
  const Metadata previous = m;
  // Must be decided before the fields are overwritten below. rfind from position 0 is a prefix
  // test, so a stored text that goes on with ": <cause>" still matches; a pending group with some
  // other text gets no history line.
  const bool recovery =
      !record && m.runtime_sync_pending && m.last_error.rfind(kRuntimeSyncFailedText, 0) == 0;
  if (pending != m.runtime_sync_pending || last_error != m.last_error ||
      state != m.runtime_sync_state) {
    m.runtime_sync_pending = pending;
    m.last_error = last_error;
    m.runtime_sync_state = state;
    if (at != catalog::Time{}) m.updated_at = formatTime(at);
    if (base::Error e = hooks().save_metadata(group->meta_path, m); !e.ok()) return e;
  }
  if (recovery) {
    // Built here because the caller cannot know, before the locked read, whether there was a
    // failure to recover from.
    record = HistoryRecord{{"at", Value(formatTime(at))},
                           {"code", Value("subscription.runtime_sync_applied")},
                           {"message", Value(kAppliedText)},
                           {"ok", Value(true)}};
  }
  if (!record) return {};
  base::Error appended = appendHistoryChecked(catalog::GroupDir(root, id), std::move(*record));
  // When the caller gave the record, the saved metadata stays although the append failed. A
  // recovery goes on to restore the old values, so the group is still pending with its failure
  // text and the next success tries the history line again.
  if (appended.ok() || !recovery) return appended;
  // A recovery that cannot be told in the history is not made at all.
  return base::Error::Join({appended, hooks().save_metadata(group->meta_path, previous)});
}

base::Error RecordRuntimeSyncFailure(const base::Context& ctx, const std::string& root,
                                     std::string_view id, const base::Error& cause,
                                     catalog::Time at) {
  // Without a cause the key stays, with an empty string, so the record has the same five keys
  // either way.
  HistoryRecord r{{"at", Value(formatTime(at))},
                  {"cause", Value(cause.ok() ? std::string() : cause.ToString())},
                  {"code", Value("subscription.runtime_sync_failed")},
                  {"message", Value(kRuntimeSyncFailedText)},
                  {"ok", Value(false)}};
  // Pending together with this prefix in last_error is what makes a later RecordRuntimeSyncSuccess
  // count as a recovery.
  return updateRuntimeMetadata(ctx, root, id, true, failureText(kRuntimeSyncFailedText, cause),
                               "failed", std::move(r), at);
}

base::Error RecordPersistedEffectFailure(const base::Context& ctx, const std::string& root,
                                         std::string_view id, bool pending,
                                         const base::Error& cause, catalog::Time at) {
  HistoryRecord r{{"at", Value(formatTime(at))},
                  {"cause", Value(cause.ok() ? std::string() : cause.ToString())},
                  {"code", Value("subscription.persisted_effect_failed")},
                  {"message", Value(kPersistedEffectFailedText)},
                  {"ok", Value(false)}};
  return updateRuntimeMetadata(ctx, root, id, pending,
                               failureText(kPersistedEffectFailedText, cause),
                               pending ? "failed" : "not_running", std::move(r), at);
}

base::Error RecordRuntimeSyncSuccess(const base::Context& ctx, const std::string& root,
                                     std::string_view id, catalog::Time at) {
  // Passing no record leaves it to updateRuntimeMetadata whether a history line is due. For a
  // group already applied, with nothing pending and no error, nothing is written at all.
  return updateRuntimeMetadata(ctx, root, id, false, "", "applied", std::nullopt, at);
}

base::Error RecordRuntimeSyncNotRunning(const base::Context& ctx, const std::string& root,
                                        std::string_view id, catalog::Time at) {
  auto group = lockGroup(ctx, root, id);
  if (!group.ok()) return group.error();
  Metadata& m = group->meta;
  // Repeated calls end here and leave updated_at alone. The pending flag and last_error are kept
  // below, so a sync failure recorded earlier can still be recovered by a later success.
  if (m.runtime_sync_state == "not_running") return {};
  m.runtime_sync_state = "not_running";
  if (at != catalog::Time{}) m.updated_at = formatTime(at);
  return hooks().save_metadata(group->meta_path, m);
}

// The result carries just the code, message and data of the Error that was found; other context
// wrapped around it in err is not taken over.
base::Error MarkPersistedError(const base::Error& err) {
  if (err.ok()) return err;
  const Error* found = err.As<Error>();
  if (found == nullptr) return err;
  // A map keeps one value per key, so the mark replaces an old one: {"persisted":false,"n":1}
  // becomes {"n":1,"persisted":true}.
  std::map<std::string, Value> data;
  if (found->Data) {
    const Value& old = *found->Data;
    if (old.is_object()) {
      for (const base::json::Member& member : old.object()) data[member.key] = member.value;
    } else {
      // Data that is no object has no keys to merge with, so it is kept whole: "x" becomes
      // {"cause":"x","persisted":true}.
      data["cause"] = old;
    }
  }
  // Set last: an old map that said "persisted": false described the step
  // before the change was saved, which this mark corrects.
  data["persisted"] = Value(true);
  return newError(found->Code, found->Message, Value::SortedObject(std::move(data)));
}

}  // namespace subscription
