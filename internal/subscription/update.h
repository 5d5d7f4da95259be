// The subscription update engine: one download of a URL subscription group
// committed as the group's node set. Update checks the group and its
// settings under the catalog locks, takes the group's update lock, announces
// each stage in the progress directory, downloads through the local proxy
// (with one direct retry where the group's proxy mode allows it), converts,
// filters and validates the nodes, and commits provider.json and meta.json
// together through the catalog's journaled transaction, after checking that
// nobody changed the group's settings meanwhile and after the caller's
// commit guard agreed. Every success and every recorded failure lands in the
// group's history; a recorded failure also lands in meta.json as last_error.
// The running proxy core is never touched here.
//
// Locks, in the order taken: the group lock (held for the whole update, so a
// second update, an edit or a node change of the group waits), the root lock
// (released before the download), the update lock (single try), the root
// lock again for the commit, then the guard's own lock. Catalog locks are
// waited for until the context ends; the update lock and the guard report
// busy at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/metadata.h"
#include "internal/provider/document.h"
#include "internal/subscription/errors.h"
#include "internal/subscription/stage.h"

namespace subscription {

// The local proxy that the proxy modes "auto" and "always" download through.
inline constexpr std::string_view kLocalProxyURL = "http://127.0.0.1:7080";

// Texts that mark a last error as a runtime-synchronisation failure.
inline constexpr std::string_view kRuntimeSyncFailedText = "订阅已持久化，但运行时应用失败";
inline constexpr std::string_view kPersistedEffectFailedText = "订阅已持久化，但本地状态副作用失败";

// Called right before a commit with the group id and the filtered document;
// returns the release callback (run right after the commit, whatever its
// outcome) or an error that refuses the commit.
using ReleaseFunc = std::function<void()>;
using CommitGuard = std::function<base::Result<ReleaseFunc>(const std::string& group_id,
                                                            const provider::Document& doc)>;

// The input of one update. The default record chooses the proxy by the
// group's mode (UseLocalProxy) and leaves everything else off.
struct UpdateOptions {
  std::string Root;
  std::string GroupID;
  std::string ProgressDir;  // empty: no progress file, no cancel marker, no cancel watch
  std::string ProxyURL;     // empty: the group's proxy mode chooses
  bool UseLocalProxy = true;
  bool FallbackDirect = false;  // retry a failed proxied download once directly
  bool CoreRunning = false;     // decides the runtime-sync members written
  CommitGuard GuardProviderCommit;
  std::optional<base::Context> TransferContext;  // its end also cancels the download
  bool PersistedBeforeUpdate = false;            // only reported in failure data
  catalog::Time Now{};                           // the epoch: the current time, taken once
  StageFunc OnStage;                             // told each stage as it begins; may be empty
};

// The outcome of one update; members in their JSON order.
struct Result {
  std::string group_id;
  int64_t node_count = 0;
  int64_t revision = 0;
  bool not_modified = false;
  bool structure_changed = false;
  bool used_proxy = false;
  bool persisted = false;
  bool runtime_synced = false;
  std::string runtime_sync_state;
  bool runtime_sync_pending = false;
  bool operator==(const Result&) const = default;
};
base::json::Value ToJSON(const Result& r);

// What Update returns: the empty result with an error for every failure,
// except a history append that failed after the commit, which comes with
// the full result.
struct Outcome {
  Result result;
  base::Error error;
};

// Runs one update. `ctx` bounds the catalog-lock waits and is handed to the
// download and the conversion; its end cancels the update as a cancel
// request does, up to the check of the encoded nodes. A failure that the
// cancel caused is "subscription.cancelled"; once the nodes have passed that
// check, neither a cancel request nor the end of `ctx` stops the commit (only
// a deadline of `ctx` still bounds its wait for the root lock). Errors are subscription Errors
// (codes in the failure table of the engine) or the guard's own error.
Outcome Update(const base::Context& ctx, UpdateOptions opts);

// The settings check shared with the edit and the module: an interval below
// 900 s ("subscription.interval_too_short"), a proxy mode other than "auto",
// "never", "always" ("subscription.proxy_mode_invalid"), a time-out of 0 or
// less ("subscription.timeout_invalid"); subscription Errors without data.
base::Error ValidateSettings(const catalog::Metadata& m);

// Whether `text`, trimmed, begins with one of the runtime-sync texts.
bool isRuntimeSyncError(std::string_view text);

// --- shared with the edit and the runtime-sync recorders ---

// A subscription Error; `data` nullopt means none.
base::Error newError(std::string code, std::string message,
                     std::optional<base::json::Value> data = std::nullopt);
// The same with the cause's text as data.
base::Error causeError(std::string code, std::string message, const base::Error& cause);

// Auto-update on: ScheduleAt(now); off: no next update.
void scheduleMetadata(catalog::Metadata& m, catalog::Time now);

// The response's metadata applied to a record (see the engine's rules:
// status, names, usage, diagnostics and a provider's interval).
void applyResponseMetadata(catalog::Metadata& m, const fetch::ResponseMeta& resp);

// Whether two records agree on the group's settings (schema, id, name, type,
// download settings, schedule settings, filters, time-out) and revision.
bool sameSettings(const catalog::Metadata& a, const catalog::Metadata& b);

// "<root>/<id>/meta.json".
std::string metadataPath(std::string_view root, std::string_view id);

}  // namespace subscription
