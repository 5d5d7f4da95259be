// The files through which processes meet around a running subscription
// update, without sharing memory:
//
//   <progress dir>/<id>.progress.json   the stage of the running update, one
//                                       compact JSON line, replaced atomically
//   <progress dir>/<id>.cancel          "1\n": any process asks the update to stop
//   <root>/staging/locks/<id>.lock      the update lock's directory; its "pid"
//   <root>/staging/locks/<id>.lock.flock  file shows the update is under way
//   <root>/<id>/history.jsonl           the group's last outcomes, oldest first
//
// A cancel marker is written only while the update lock is held and its pid
// file exists; an update clears stale markers before it writes its pid file,
// so a marker left by an earlier update can never stop a later one. History
// appends are serialised by the catalog group lock that every writer holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/processlock/processlock.h"

namespace subscription {

// At most this many history lines are kept.
inline constexpr size_t kHistoryLimit = 20;
// A history line, its line feed included, never exceeds this (the reader's
// line limit), and the whole file stays within it as well.
inline constexpr size_t kHistoryMaxLine = 64 * 1024;
// How often a running update looks for its cancel marker.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// "<dir>/<id>.progress.json" and "<dir>/<id>.cancel".
std::string progressFile(std::string_view progress_dir, std::string_view id);
std::string cancelFile(std::string_view progress_dir, std::string_view id);

// Writes the progress file (created 0700 directory, 0600 file, atomically)
// with the time of the write, first removing the temporary files that
// writers killed mid-write left in the directory. Does nothing for an empty
// directory.
base::Error writeProgress(const std::string& progress_dir, std::string_view id,
                          std::string_view stage, std::string_view message);

// Removes the progress file, then the cancel marker; a missing file is no
// failure; the first other failure is returned after both were tried. Does
// nothing for an empty directory.
base::Error clearStaleProgress(const std::string& progress_dir, std::string_view id);

// Asks the running update of group `id` to stop. True when an update holding
// its lock and pid file was asked; false (and any stale marker removed) when
// none runs or it is still preparing. Failures: "subscription.invalid_target"
// for a blank root or invalid id, "订阅进度目录不能为空" for a blank progress
// directory, the lock probe's or the marker write's error.
base::Result<bool> RequestCancel(const std::string& root, std::string_view id,
                                 const std::string& progress_dir);

// A child of `ctx` that ends when the cancel marker appears (checked every
// kCancelPoll by one thread), and the stop callback that ends the child and
// waits for that thread. With an empty progress directory: `ctx` itself and
// a stop that does nothing.
struct CancelWatch {
  base::Context ctx;
  std::function<void()> stop;
};
CancelWatch watchCancellation(const base::Context& ctx, const std::string& progress_dir,
                              std::string_view id);

// Whether the update is cancelled: `ctx` has ended, or (with a progress
// directory) the marker exists. Never waits.
bool cancelled(const base::Context& ctx, const std::string& progress_dir, std::string_view id);

// The update lock of one group. acquireLock takes "<lock_dir>.flock" with a
// single try (busy: processlock's busy error), then replaces the lock
// directory by an empty one (0700). releaseLock removes the directory and
// frees the lock, ignoring failures.
base::Result<std::unique_ptr<processlock::Lock>> acquireLock(const std::string& lock_dir);
void releaseLock(const std::string& lock_dir, processlock::Lock& lock);
// Whether another holder has the lock file right now.
base::Result<bool> lockActive(const std::string& lock_dir);
// Whether the pid file exists, i.e. the holder has finished preparing.
bool lockReady(const std::string& lock_dir);
// "<root>/staging/locks/<id>.lock".
std::string updateLockDir(std::string_view root, std::string_view id);

// Removes every directory of `staging_dir` named "<id>.<anything>"; other
// entries stay. A missing staging directory is nothing to do.
base::Error cleanupStaleSubscriptionStages(const std::string& staging_dir, std::string_view id);

// Appends one record (keys sorted, compact) to <group_dir>/history.jsonl,
// keeping the last kHistoryLimit lines. A record longer than a history line
// may be is shortened: its "diagnostics" lose entries from the end, then its
// "cause" and "message" texts are cut; the oldest lines go while the file
// would pass kHistoryMaxLine bytes. A file that cannot be read (other than
// missing) blocks the append and its error is returned.
using HistoryRecord = std::map<std::string, base::json::Value>;
base::Error appendHistoryChecked(const std::string& group_dir, HistoryRecord record);

// The records of a history file as raw JSON values, oldest first; a missing
// file is an empty list. Fails as a whole on a line over kHistoryMaxLine
// bytes or on a line that is not one JSON value ("订阅历史包含无效 JSON").
base::Result<std::vector<base::json::Value>> LoadHistory(const std::string& path);

// RFC 3339 in UTC to the second.
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace subscription
