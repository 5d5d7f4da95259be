#include "internal/catalog/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/logfile/logfile.h"
#include "internal/paths/paths.h"
#include "internal/provider/write.h"

namespace catalog {
namespace {

using base::Error;

constexpr std::string_view kTargetFile = "target";
constexpr std::string_view kJournalFile = "journal";
constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::string_view kTxPrefix = "catalog-";
constexpr std::string_view kJournalBegin = "begin\nprovider\nmeta\n";
constexpr std::string_view kLineNewGroup = "new_group";
constexpr std::string_view kLineStaged = "staged";
constexpr std::string_view kLineCommit = "commit";
constexpr std::string_view kLineRolledBack = "rolled_back";

constexpr std::array<std::string_view, 11> kCommitSteps = {
    kStepJournal,     kStepStageProvider, kStepStageMeta, kStepStaged,
    kStepMakeGroup,   kStepMoveProvider,  kStepMoveMeta,  kStepInstallProvider,
    kStepInstallMeta, kStepBeforeCommit,  kStepCommit,
};

constexpr std::array<std::string_view, 4> kRollbackSteps = {
    kStepRollbackProvider,
    kStepRollbackMeta,
    kStepRollbackGroup,
    kStepRolledBack,
};

// The pair, in the order every step handles them.
constexpr std::array<std::string_view, 2> kPairFiles = {kProviderFile, kMetaFile};

Error Fault(std::string_view step) {
  const TransactionHooks& h = transactionHooks();
  return h.fail_step ? h.fail_step(step) : Error();
}

void After(std::string_view step) {
  const TransactionHooks& h = transactionHooks();
  if (h.after_step) h.after_step(step);
}

Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::OsError(op, path, ec.value());
}

// The file holds `pieces` one after the other.
Error writeSynced(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  auto opened = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!opened.ok()) return opened.error();
  base::UniqueFd fd = std::move(opened).value();
  Error e;
  if (::fchmod(fd.get(), mode) != 0) e = base::OsError("chmod", path, errno);
  for (std::string_view piece : pieces) {
    if (e.ok()) e = base::WriteAll(fd.get(), piece, path);
  }
  if (e.ok()) e = base::SyncFile(fd.get(), path);
  Error close_err = fd.Close(path);
  return e.ok() ? close_err : e;
}

Error writeSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeSynced(path, std::span<const std::string_view>(&bytes, 1), mode);
}

// Never creates the file: a journal that has vanished must not be replaced
// by one that holds only the appended line.
Error appendSynced(const std::string& path, std::string_view bytes) {
  auto opened = base::OpenFile(path, O_WRONLY | O_APPEND);
  if (!opened.ok()) return opened.error();
  base::UniqueFd fd = std::move(opened).value();
  Error e = base::WriteAll(fd.get(), bytes, path);
  if (e.ok()) e = base::SyncFile(fd.get(), path);
  Error close_err = fd.Close(path);
  return e.ok() ? close_err : e;
}

// lstat(2): 0 and the status, or the errno.
int Lstat(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
  return Error();
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows symbolic links
  if (ec && ec != std::errc::no_such_file_or_directory) return FsError("unlinkat", path, ec);
  return Error();
}

struct Journal {
  bool well_begun = false;
  bool finished = false;
  bool staged = false;
  bool new_group = false;  // the group directory is this transaction's own
};

std::string JournalBegin(bool new_group) {
  std::string text(kJournalBegin);
  if (new_group) text.append(kLineNewGroup).push_back('\n');
  return text;
}

Journal ParseJournal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string_view> lines = base::Split(text, '\n');
  Journal j;
  j.well_begun =
      lines.size() >= 3 && lines[0] == "begin" && lines[1] == "provider" && lines[2] == "meta";
  for (size_t i = 3; i < lines.size(); ++i) {
    if (lines[i] == kLineCommit || lines[i] == kLineRolledBack) j.finished = true;
    if (lines[i] == kLineStaged) j.staged = true;
    if (lines[i] == kLineNewGroup) j.new_group = true;
  }
  return j;
}

Error moveExisting(const std::string& group_dir, const std::string& tx_dir, std::string_view name) {
  const std::string from = JoinPath(group_dir, name);
  struct stat st;
  if (int err = Lstat(from, st); err != 0) {
    return err == ENOENT ? Error() : base::OsError("lstat", from, err);
  }
  if (!S_ISREG(st.st_mode)) return Error::New("Catalog 事务目标不是文件: " + from);
  const std::string step = "move-" + std::string(name);
  if (Error e = Fault(step); !e.ok()) return e;
  if (Error e =
          base::Rename(from, JoinPath(tx_dir, std::string(name) + std::string(kBackupSuffix)));
      !e.ok()) {
    return e;
  }
  After(step);
  return Error();
}

Error install(const std::string& tx_dir, const std::string& group_dir, std::string_view name) {
  const std::string step = "install-" + std::string(name);
  Error e = Fault(step);
  if (e.ok()) e = base::Rename(JoinPath(tx_dir, name), JoinPath(group_dir, name));
  if (!e.ok()) return e.Wrap("install " + std::string(name));
  After(step);
  return Error();
}

Error restoreTransactionFile(const std::string& backup, const std::string& destination) {
  auto opened = base::OpenFile(backup, O_RDONLY);
  if (!opened.ok()) return opened.error();
  base::UniqueFd in = std::move(opened).value();
  auto temp = base::CreateTemp(paths::Dir(destination), ".catalog-restore-*");
  if (!temp.ok()) return temp.error();
  base::TempFile tmp = std::move(temp).value();

  Error copy_err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = base::OsError("read", backup, errno);
      break;
    }
    if (n == 0) break;
    copy_err =
        base::WriteAll(tmp.fd.get(), std::string_view(buf, static_cast<size_t>(n)), tmp.path);
    if (!copy_err.ok()) break;
  }
  // Copy, mode, flush and close are all attempted and their failures joined,
  // so a failed restore reports everything that went wrong.
  Error chmod_err;
  if (::fchmod(tmp.fd.get(), 0600) != 0) chmod_err = base::OsError("chmod", tmp.path, errno);
  Error sync_err = base::SyncFile(tmp.fd.get(), tmp.path);
  Error close_err = tmp.fd.Close(tmp.path);
  Error e = Error::Join({copy_err, chmod_err, sync_err, close_err});
  if (e.ok()) e = base::Rename(tmp.path, destination);
  (void)RemoveFile(tmp.path);
  return e;
}

Error cleanupTransaction(const std::string& tx_dir) {
  // The backups go first: a clean-up cut short must never leave a backup
  // whose journal is already gone.
  for (std::string_view name : kPairFiles) {
    if (Error e = RemoveFile(JoinPath(tx_dir, std::string(name) + std::string(kBackupSuffix)));
        !e.ok())
      return e;
  }
  return RemoveAll(tx_dir);
}

void cleanupCompletedTransaction(const std::string& tx_dir) {
  Error e = cleanupTransaction(tx_dir);
  if (e.ok()) return;
  logfile::Entry entry;
  entry.Level = "WARN";
  entry.Component = "catalog";
  entry.Event = "transaction.cleanup";
  entry.Result = "pending";
  entry.Message = "事务已完成，临时文件清理将重试: " + e.ToString();
  std::string line = logfile::FormatEntry(entry);
  line.push_back('\n');
  (void)base::WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

// Whether a group directory may hold `name` without being a group: what the
// catalog and the update history leave there on their own (the history, and
// the temporary files of a writer killed mid-write).
bool IsCatalogLeftover(std::string_view name) {
  if (name == kHistoryFile) return true;
  if (name.starts_with(".catalog-restore-")) return true;
  return name.starts_with(provider::kTempPrefix) && name.ends_with(provider::kTempSuffix);
}

// Removes `group_dir` when it is a directory that holds neither file of the
// pair and nothing but catalog leftovers. Such a directory is no group, and
// every reader of the catalog would fail on its missing metadata; a user's
// own file in it keeps it, for the user to look at.
Error removeStrayGroupDir(const std::string& group_dir) {
  struct stat st;
  if (int err = Lstat(group_dir, st); err != 0) {
    return err == ENOENT ? Error() : base::OsError("lstat", group_dir, err);
  }
  if (!S_ISDIR(st.st_mode)) return Error();
  for (std::string_view name : kPairFiles) {
    const std::string file = JoinPath(group_dir, name);
    int err = Lstat(file, st);
    if (err == 0) return Error();
    if (err != ENOENT) return base::OsError("lstat", file, err);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(group_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!IsCatalogLeftover(it->path().filename().native())) return Error();
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return FsError("readdirent", group_dir, ec);
  }
  if (Error e = RemoveAll(group_dir); !e.ok()) return e;
  if (Error e = base::SyncDir(paths::Dir(group_dir)); !e.ok() && !e.Is(base::kCodeNotFound)) {
    return e;
  }
  return Error();
}

// Returns the group to the files it had before the transaction. `staged`
// says whether the journal records both staged copies as complete: only
// then does a staged copy missing from the transaction directory mean that
// it was installed. A new group had nothing, not even its directory.
Error rollback(const std::string& tx_dir, bool staged, bool new_group) {
  base::Result<std::string> target = base::ReadFile(JoinPath(tx_dir, kTargetFile));
  if (!target.ok()) return target.error();
  const std::string group_dir(base::TrimSpace(*target));
  if (group_dir.empty()) return Error::New("Catalog 事务缺少恢复目标");

  for (std::string_view name : kPairFiles) {
    const std::string backup = JoinPath(tx_dir, std::string(name) + std::string(kBackupSuffix));
    const std::string group_file = JoinPath(group_dir, name);
    struct stat st;
    const std::string_view step = name == kProviderFile ? kStepRollbackProvider : kStepRollbackMeta;
    int err = Lstat(backup, st);
    if (err == 0) {
      if (Error e = restoreTransactionFile(backup, group_file); !e.ok()) return e;
      After(step);
      continue;
    }
    if (err != ENOENT) return base::OsError("lstat", backup, err);
    if (!staged) continue;  // nothing was moved or installed yet
    int staged_err = Lstat(JoinPath(tx_dir, name), st);
    if (staged_err == ENOENT) {
      if (Error e = RemoveFile(group_file); !e.ok()) return e;
    } else if (staged_err != 0) {
      return base::OsError("lstat", JoinPath(tx_dir, name), staged_err);
    }
    After(step);
  }
  // The restored and removed entries must be on disk before the journal
  // says the transaction is over.
  if (Error e = base::SyncDir(group_dir); !e.ok() && !e.Is(base::kCodeNotFound)) return e;
  if (new_group) {
    if (Error e = removeStrayGroupDir(group_dir); !e.ok()) return e;
    After(kStepRollbackGroup);
  }
  if (Error e = appendSynced(JoinPath(tx_dir, kJournalFile), std::string(kLineRolledBack) + "\n");
      !e.ok()) {
    return e;
  }
  After(kStepRolledBack);
  cleanupCompletedTransaction(tx_dir);
  return Error();
}

Error discardUnstartedTransaction(const std::string& tx_dir, const Error& cause) {
  Error stat_err;
  for (std::string_view name : kPairFiles) {
    const std::string backup = JoinPath(tx_dir, std::string(name) + std::string(kBackupSuffix));
    struct stat st;
    int err = Lstat(backup, st);
    if (err == 0) return cause;
    if (err != ENOENT && stat_err.ok()) stat_err = base::OsError("lstat", backup, err);
  }
  if (!stat_err.ok()) return Error::Join({cause, stat_err});
  return cleanupTransaction(tx_dir);
}

Error recoverTransaction(const std::string& tx_dir) {
  base::Result<std::string> journal = base::ReadFile(JoinPath(tx_dir, kJournalFile));
  if (!journal.ok()) {
    if (journal.error().Is(base::kCodeNotFound))
      return discardUnstartedTransaction(tx_dir, journal.error());
    return journal.error();
  }
  Journal j = ParseJournal(*journal);
  if (!j.well_begun)
    return discardUnstartedTransaction(tx_dir, Error::New("Catalog 事务日志不完整"));
  if (j.finished) {
    cleanupCompletedTransaction(tx_dir);
    return Error();
  }
  return rollback(tx_dir, j.staged, j.new_group);
}

// Removes the stray group directories of the catalog (removeStrayGroupDir):
// an earlier version made a new group's directory before its transaction
// and left it behind when a kill undid that transaction. Runs only once
// every transaction is finished or undone, so no directory that a pending
// transaction still names is taken for a stray.
Error removeStrayGroupDirs(const std::string& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return FsError("open", root, ec);
  }
  std::vector<std::string> dirs;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (isGroupDir(*it)) dirs.push_back(it->path().native());
  }
  if (ec) return FsError("readdirent", root, ec);
  Error first;
  for (const std::string& dir : dirs) {
    Error e = removeStrayGroupDir(dir);
    if (!e.ok() && first.ok()) first = e;
  }
  return first;
}

// Makes a transaction directory that a power cut cannot lose once the
// journal is in it.
base::Result<std::string> MakeTransactionDir(const std::string& staging) {
  std::string pattern = JoinPath(staging, std::string(kTxPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::OsError("mkdirtemp", JoinPath(staging, std::string(kTxPrefix) + "*"), errno);
  }
  return pattern;
}

// Steps 1 to 3: nothing of the group is touched yet, so a failure here only
// removes the transaction directory.
Error Stage(const std::string& tx_dir, const std::string& staging, const std::string& group_dir,
            bool new_group, std::span<const std::string_view> provider_pieces,
            std::string_view meta_bytes) {
  if (Error e = writeSynced(JoinPath(tx_dir, kTargetFile), group_dir + "\n", 0600); !e.ok())
    return e;
  Error e = Fault(kStepJournal);
  if (e.ok()) e = writeSynced(JoinPath(tx_dir, kJournalFile), JournalBegin(new_group), 0600);
  if (e.ok()) e = base::SyncDir(tx_dir);
  if (e.ok()) e = base::SyncDir(staging);
  if (!e.ok()) return e;
  After(kStepJournal);

  e = Fault(kStepStageProvider);
  if (e.ok()) e = writeSynced(JoinPath(tx_dir, kProviderFile), provider_pieces, 0600);
  if (!e.ok()) return e;
  After(kStepStageProvider);

  e = Fault(kStepStageMeta);
  if (e.ok()) e = writeSynced(JoinPath(tx_dir, kMetaFile), meta_bytes, 0600);
  if (!e.ok()) return e;
  After(kStepStageMeta);

  // The staged copies' entries are flushed with the line's own fsync only
  // for the journal; the directory is flushed so that a recovery that sees
  // "staged" also sees both copies.
  e = Fault(kStepStaged);
  if (e.ok()) e = base::SyncDir(tx_dir);
  if (e.ok()) e = appendSynced(JoinPath(tx_dir, kJournalFile), std::string(kLineStaged) + "\n");
  if (!e.ok()) return e;
  After(kStepStaged);
  return Error();
}

}  // namespace

std::span<const std::string_view> CommitSteps() { return kCommitSteps; }

std::span<const std::string_view> RollbackSteps() { return kRollbackSteps; }

TransactionHooks& transactionHooks() {
  static TransactionHooks hooks;
  return hooks;
}

Error CommitPairLocked(const std::string& root, const std::string& group_dir,
                       std::string_view provider_bytes, std::string_view meta_bytes) {
  if (base::TrimSpace(root).empty() || base::TrimSpace(group_dir).empty()) {
    return Error::New("catalog transaction target is empty");
  }
  return commitPairLocked(root, group_dir, provider_bytes, meta_bytes);
}

Error commitPairLocked(const std::string& root, const std::string& group_dir,
                       std::string_view provider_bytes, std::string_view meta_bytes) {
  return commitPairLocked(root, group_dir, std::span<const std::string_view>(&provider_bytes, 1),
                          meta_bytes);
}

Error commitPairLocked(const std::string& root, const std::string& group_dir,
                       std::span<const std::string_view> provider_pieces,
                       std::string_view meta_bytes) {
  const std::string staging = JoinPath(root, kStagingDir);
  if (Error e = base::MakeDirs(staging, 0700); !e.ok()) return e;
  // A new group's directory is made inside the transaction, once the journal
  // says it is new: a kill before the commit point then leaves no directory
  // without its pair, which every reader of the catalog would fail on.
  struct stat st {};
  bool new_group = false;
  if (::lstat(group_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::OsError("lstat", group_dir, errno);
    new_group = true;
  }
  base::Result<std::string> made = MakeTransactionDir(staging);
  if (!made.ok()) return made.error();
  const std::string tx_dir = *made;

  if (Error e = Stage(tx_dir, staging, group_dir, new_group, provider_pieces, meta_bytes);
      !e.ok()) {
    (void)RemoveAll(tx_dir);
    return e;
  }

  Error step_err;
  if (new_group) {
    step_err = Fault(kStepMakeGroup);
    if (step_err.ok()) step_err = base::MakeDirs(group_dir, 0700);
    if (step_err.ok()) After(kStepMakeGroup);
  }
  for (std::string_view name : kPairFiles) {
    if (step_err.ok()) step_err = moveExisting(group_dir, tx_dir, name);
  }
  for (std::string_view name : kPairFiles) {
    if (step_err.ok()) step_err = install(tx_dir, group_dir, name);
  }
  // The renames into the group, and a new group's own entry, must be
  // durable before the journal says the new pair stays.
  if (step_err.ok()) step_err = Fault(kStepBeforeCommit);
  if (step_err.ok()) step_err = base::SyncDir(group_dir);
  if (step_err.ok() && new_group) step_err = base::SyncDir(paths::Dir(group_dir));
  if (!step_err.ok()) return Error::Join({step_err, rollback(tx_dir, true, new_group)});
  After(kStepBeforeCommit);

  const std::string journal = JoinPath(tx_dir, kJournalFile);
  Error append_err = Fault(kStepCommit);
  if (append_err.ok()) append_err = appendSynced(journal, std::string(kLineCommit) + "\n");
  if (!append_err.ok()) {
    // A partly written "commit" line could still read as the commit point;
    // the journal goes back to the state it had before the line.
    Error rewrite_err = Fault(kStepRewriteJournal);
    // Written beside it and renamed, so that a crash during the rewrite
    // leaves one journal or the other, never an empty one.
    const std::string rewritten = journal + ".new";
    if (rewrite_err.ok()) {
      rewrite_err =
          writeSynced(rewritten, JournalBegin(new_group) + std::string(kLineStaged) + "\n", 0600);
    }
    if (rewrite_err.ok()) rewrite_err = base::Rename(rewritten, journal);
    if (rewrite_err.ok()) rewrite_err = base::SyncDir(tx_dir);
    if (!rewrite_err.ok()) return Error::Join({append_err, rewrite_err});
    return Error::Join({append_err, rollback(tx_dir, true, new_group)});
  }
  After(kStepCommit);
  cleanupCompletedTransaction(tx_dir);
  return Error();
}

Error RecoverLocked(const std::string& root) {
  const std::string staging = JoinPath(root, kStagingDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(staging, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removeStrayGroupDirs(root);
    return FsError("open", staging, ec);
  }
  std::vector<std::string> dirs;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const std::string name = it->path().filename().native();
    if (name.rfind(kTxPrefix, 0) != 0) continue;
    if (it->symlink_status(st_ec).type() != std::filesystem::file_type::directory || st_ec)
      continue;
    dirs.push_back(it->path().native());
  }
  if (ec) return FsError("readdirent", staging, ec);
  std::sort(dirs.begin(), dirs.end());
  Error first;
  for (const std::string& dir : dirs) {
    Error e = recoverTransaction(dir);
    if (!e.ok() && first.ok()) first = e;
  }
  if (!first.ok()) return first;
  return removeStrayGroupDirs(root);
}

}  // namespace catalog
