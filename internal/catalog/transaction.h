// The two-file transaction: a group's "provider.json" and "meta.json" change
// together, so that after a crash, a power cut or a failed step the group
// holds either its old pair or its new pair, never one of each. A commit
// works in a private directory <root>/staging/catalog-<random>:
//
//   target             the group directory, then a line feed
//   journal            "begin", "provider", "meta", and "new_group" when the
//                      group directory did not exist yet; then "staged"
//                      once both staged copies are on disk; finally
//                      "commit" (the commit point) or "rolled_back"
//   provider.json      the staged new files
//   meta.json
//   *.json.bak         the group's previous files, moved aside
//
// The group's files are moved into the backups, the staged copies renamed
// into the group, and the durable "commit" line decides: before it the group
// returns to its old pair, after it the new pair stays. The "staged" line is
// what lets a rollback tell a staged copy that was installed (gone from the
// transaction directory, so a group file without a backup is new and must
// go) from one that was never completely written (the group was not touched
// yet). A new group's directory is made only after "staged", by the
// transaction that says "new_group", so undoing that transaction removes the
// directory too: a group is whole or absent, never a directory without its
// pair. RecoverLocked finishes or undoes every leftover directory; the lock
// functions run it under every root lock (lock.h). Everything here expects
// the caller to hold the group lock and the root lock.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace catalog {

// The steps of a commit, in order, as the hooks name them.
inline constexpr std::string_view kStepJournal = "journal";
inline constexpr std::string_view kStepStageProvider = "stage-provider.json";
inline constexpr std::string_view kStepStageMeta = "stage-meta.json";
inline constexpr std::string_view kStepStaged = "staged";
// Only for a group whose directory does not exist yet: the directory is made.
inline constexpr std::string_view kStepMakeGroup = "make-group";
inline constexpr std::string_view kStepMoveProvider = "move-provider.json";
inline constexpr std::string_view kStepMoveMeta = "move-meta.json";
inline constexpr std::string_view kStepInstallProvider = "install-provider.json";
inline constexpr std::string_view kStepInstallMeta = "install-meta.json";
inline constexpr std::string_view kStepBeforeCommit = "before-commit";
inline constexpr std::string_view kStepCommit = "commit";
// Only a fault may be injected here: the rewrite of the journal after a
// failed "commit" append.
inline constexpr std::string_view kStepRewriteJournal = "rewrite-journal";

// Every step above but kStepRewriteJournal, in the order a commit runs them.
std::span<const std::string_view> CommitSteps();

// The steps of a rollback (in a failed commit or in the recovery), in order:
// each group file put back or removed, a new group's directory removed, the
// "rolled_back" line written. Only after_step sees them.
inline constexpr std::string_view kStepRollbackProvider = "rollback-provider.json";
inline constexpr std::string_view kStepRollbackMeta = "rollback-meta.json";
inline constexpr std::string_view kStepRollbackGroup = "rollback-group";
inline constexpr std::string_view kStepRolledBack = "rolled-back";
std::span<const std::string_view> RollbackSteps();

// Seams for tests that must stop or break a commit at a given point. Both
// are empty by default. Not to be changed while a commit runs.
struct TransactionHooks {
  // Runs after the named step succeeded (a move or an install, once its
  // rename is done; "before-commit" once the group directory is flushed,
  // right before the "commit" line is appended). Its outcome is not looked at.
  std::function<void(std::string_view step)> after_step;
  // Runs before the named step; an error it returns is taken as that step's
  // own failure.
  std::function<base::Error(std::string_view step)> fail_step;
};
// The package's hooks.
TransactionHooks& transactionHooks();

// Commits the new pair into `group_dir` under `root`. Fails with "catalog
// transaction target is empty" for a blank root or group directory, else as
// commitPairLocked. The caller holds the group lock and the root lock.
base::Error CommitPairLocked(const std::string& root, const std::string& group_dir,
                             std::string_view provider_bytes, std::string_view meta_bytes);

// The commit itself. Creates <root>/staging (0700) when missing, and
// `group_dir` (0700) inside the transaction when it does not exist yet; a
// commit that does not reach its commit point leaves no such directory. A
// failure before any group file was moved leaves the group as it was and no
// transaction directory; a later failure is rolled back at once
// and reported joined with the rollback's error (a group file that is not a
// regular file: "Catalog 事务目标不是文件: <path>"; a failed install: "install
// <file>: <cause>"); when the rollback fails too, the directory stays for
// the next recovery. A clean-up failure after success is only written to
// standard error.
base::Error commitPairLocked(const std::string& root, const std::string& group_dir,
                             std::string_view provider_bytes, std::string_view meta_bytes);
// The same with provider.json written from consecutive pieces, for a caller
// that holds most of the new file in the old one's text.
base::Error commitPairLocked(const std::string& root, const std::string& group_dir,
                             std::span<const std::string_view> provider_pieces,
                             std::string_view meta_bytes);

// Finishes or undoes every directory "catalog-*" in <root>/staging, in name
// order: a committed or rolled-back one is removed, a begun one rolled back,
// one without a usable journal discarded unless it holds a backup (then it
// stays, and its error - "Catalog 事务日志不完整" or the journal's read error -
// is returned, so every catalog operation fails until someone repairs it).
// All are tried; the first error is returned. A missing staging directory is
// nothing to do. Then every group directory that holds neither file of the
// pair and is no transaction's target is removed when all it holds is the
// catalog's own (a history, temporary files); one with anything else stays.
// The caller holds the root lock.
base::Error RecoverLocked(const std::string& root);

}  // namespace catalog
