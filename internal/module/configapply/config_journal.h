// The configuration transaction: the files a change replaces and the
// effective runtime configuration are copied into a directory under the
// module's own runtime directory before anything is replaced, and a journal
// there records how far the change went. A failed change, or one whose
// process died half way, is put back from those copies; the journal survives
// a reboot, which the forced-kill rule relies on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/options/options.h"

namespace module {

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseSwitchStarted = "switch_started";
inline constexpr std::string_view kPhaseStaticReplaced = "static_replaced";
inline constexpr std::string_view kPhaseModeStarted = "mode_started";
inline constexpr std::string_view kPhaseReloadStarted = "reload_started";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseCleanupFailed = "cleanup_failed";

inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionReload = "reload";
inline constexpr std::string_view kActionSwitch = "switch";
inline constexpr std::string_view kActionMode = "mode";

struct configFileSnapshot {
  std::string Path;
  std::string Backup;  // empty when the file did not exist
  bool Exists = false;
  uint32_t Mode = 0;  // permission bits only
  bool operator==(const configFileSnapshot&) const = default;
};

struct configApplyJournal {
  int64_t Version = 2;
  std::string Phase;
  std::vector<configFileSnapshot> Static;
  std::vector<configFileSnapshot> Runtime;
  std::vector<configFileSnapshot> Catalog;
  bool WasRunning = false;
  bool KeepStopped = false;
  std::string Backend;
  std::string Action;
  std::string BootID;
  std::string Mode;
  bool operator==(const configApplyJournal&) const = default;
};

// The journal as written: compact, members in their fixed order.
std::string encodeConfigJournal(const configApplyJournal& j);
base::Result<configApplyJournal> decodeConfigJournal(std::string_view text);

class configApplyTransaction {
 public:
  std::string directory;
  configApplyJournal journal;
  std::string journalPath;

  base::Error writeJournal();
  base::Error setPhase(std::string_view phase);
  base::Error commit();
  base::Error cleanup();
  // Files only: catalog, static and (unless KeepStopped) runtime copies.
  base::Error restore();
  base::Error rollback();
  base::Error markCleanupFailed();

 private:
  base::Error finish(std::string_view phase);
};

// Steps of the journal that tests replace to fail or kill at a chosen point.
// The defaults call the real operations.
struct ConfigJournalSteps {
  std::function<base::Error(const std::string& path, std::string_view bytes, mode_t perm)>
      write_journal;
  std::function<base::Error(const std::string& path, const std::string& backup, bool exists,
                            uint32_t mode)>
      restore_snapshot;
  // Flushes a directory's entries to disk (base::SyncDir).
  std::function<base::Error(const std::string& dir)> sync_dir;
  // Removes the journal, which ends a transaction (an absent one is no
  // failure).
  std::function<base::Error(const std::string& path)> remove_journal;
  // Called at each named step of a change (after a phase is written, after a
  // rename, before the reload); only tests set it, to end the process there.
  std::function<void(std::string_view point)> at_point;
  static ConfigJournalSteps Defaults();
};
ConfigJournalSteps& configJournalSteps();
// Runs the step hook for `point` when one is set.
void reachConfigStep(std::string_view point);

// What a restore of the running core needs from the life cycle. The life
// cycle binds them; a restore that needs an unbound step fails plainly.
struct ConfigRestoreCore {
  std::function<bool(const std::string& core_path)> process_running;
  std::function<base::Error(const base::Context&, const Options&)> stop;
  std::function<base::Error(const base::Context&, const Options&, const configApplyJournal&)>
      reload;
  // Sets the running core's mode back (Options carry the evaluation).
  std::function<base::Error(const base::Context&, const Options&)> sync_mode;
};

std::string configTransactionPath(const Options& opts);
std::string currentBootID();
bool isSingBoxStaticPath(const std::string& singbox_dir, const std::string& path);

base::Result<configFileSnapshot> createConfigSnapshot(const std::string& directory,
                                                      const std::string& name,
                                                      const std::string& path);
base::Error restoreConfigSnapshot(const std::string& path, const std::string& backup, bool exists,
                                  uint32_t mode);
base::Error restoreConfigSnapshots(const configApplyJournal& j);

// Opens a transaction for `target` (may be blank). `process_running` tells
// whether a core runs.
base::Result<configApplyTransaction> beginConfigApply(
    const std::string& target, const Options& opts,
    const std::function<bool(const std::string&)>& process_running);

base::Error validateConfigJournal(const Options& opts, const configApplyJournal& j);
// Also checks that every backup is the copy its place names inside the
// transaction directory and a regular file there.
base::Error validateConfigBackups(const std::string& directory, const configApplyJournal& j);
base::Result<configApplyTransaction> readConfigApply(const Options& opts);

base::Error restoreConfigApply(const base::Context& ctx, configApplyTransaction& tx,
                               const ConfigRestoreCore& core, const Options& opts);

// The unfinished transaction marked to keep the core stopped; nullopt-like
// empty directory when there is none.
struct MarkedTransaction {
  bool present = false;
  configApplyTransaction tx;
  base::Error error;  // the failure to record the mark; tx is still the transaction
};
base::Result<MarkedTransaction> markConfigApplyStopped(const Options& opts);

bool configPhaseUnfinished(std::string_view phase);

// The restore's view of the core, bound to the life cycle's replaceable
// operations (serviceOperations()) at the moment of the call.
ConfigRestoreCore configRestoreCore();

// The recovery at the start of every locked operation: a leftover directory
// without a journal, or a finished journal, is removed; an unfinished
// journal is undone under the editor locks of its static files (taken and
// released here) with configRestoreCore. A journal that cannot be read or
// that names foreign files fails and nothing is touched. The caller holds the
// lifecycle lock and no editor lock.
base::Error recoverConfigApply(const base::Context& ctx, const Options& opts);

// The logged rollback of a failed transaction, on a budget of its own (a
// cancelled command still gets the whole rollback). Returns `cause`, joined
// with the rollback's own failures when it had any.
base::Error rollbackConfigApply(configApplyTransaction& tx, const base::Error& cause,
                                const ConfigRestoreCore& core, const Options& opts);

// What a restart or reload on the restored runtime configuration needs: the
// runtime path, the journal's backend and, when the journal recorded a mode,
// an evaluation that asks for it.
struct preparedConfig;
preparedConfig prepareFromConfigJournal(const Options& opts, const configApplyJournal& j);

}  // namespace module
