#include "internal/module/configapply/config_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/config/modes.h"
#include "internal/config/module_config.h"
#include "internal/inbound/config.h"
#include "internal/module/configapply/config_candidates.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/configapply/network.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/errors.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Whether the main configuration still declares `mode`. A list that cannot
// be read says nothing against it: the restore's own mode step then reports
// the configuration's failure.
bool recordedModeDeclared(const Options& opts, const std::string& mode) {
  auto modes = config::LoadModes(paths::Join(opts.SingBoxDir, "config.json"));
  if (!modes.ok()) return true;
  return std::find(modes->Available.begin(), modes->Available.end(), mode) !=
         modes->Available.end();
}

// How long a restore waits for the catalog root lock.
constexpr std::chrono::seconds kCatalogRestoreLockWait{5};

Value snapshotsJSON(const std::vector<configFileSnapshot>& list) {
  Value::Array out;
  for (const auto& s : list) {
    Value::Object o;
    o.push_back({"path", Value(s.Path)});
    if (!s.Backup.empty()) o.push_back({"backup", Value(s.Backup)});
    o.push_back({"exists", Value(s.Exists)});
    if (s.Mode != 0) o.push_back({"mode", Value(static_cast<unsigned>(s.Mode))});
    out.push_back(Value(std::move(o)));
  }
  return out.empty() ? Value::EmptyArray() : Value(std::move(out));
}

base::Error readSnapshots(const Value& v, std::vector<configFileSnapshot>& out,
                          const base::json::Field& at) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array())
    return base::json::TypeError(base::json::KindName(v), "[]module.configFileSnapshot", at);
  for (const auto& item : v.array()) {
    configFileSnapshot s;
    int64_t mode = 0;
    base::Error err = base::json::ReadObject(
        item,
        {{"path",
          [&](const Value& x) {
            return base::json::ReadString(x, s.Path, at.Member("configFileSnapshot", "path"));
          }},
         {"backup",
          [&](const Value& x) {
            return base::json::ReadString(x, s.Backup, at.Member("configFileSnapshot", "backup"));
          }},
         {"exists",
          [&](const Value& x) {
            return base::json::ReadBool(x, s.Exists, at.Member("configFileSnapshot", "exists"));
          }},
         {"mode",
          [&](const Value& x) {
            return base::json::ReadInt(x, mode, at.Member("configFileSnapshot", "mode"), "uint32",
                                       0, 0xffffffffLL);
          }}},
        false, "module.configFileSnapshot", at);
    if (!err.ok()) return err;
    s.Mode = static_cast<uint32_t>(mode);
    out.push_back(std::move(s));
  }
  return {};
}

// The first failure to stat `path`, or whether it is a directory.
base::Error statPath(const std::string& path, struct stat& st, bool follow) {
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::OsError(follow ? "stat" : "lstat", path, errno);
  return {};
}

base::Error removeAllPath(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::OsError("unlinkat", path, ec.value());
  return {};
}

// Writes `bytes` to a fresh temporary beside `path` with the exact `mode`,
// flushes it and renames it over `path`, flushing the directory after.
base::Error copyInto(const std::string& path, std::string_view bytes, mode_t mode,
                     std::string_view prefix) {
  const std::string dir = paths::Dir(path);
  if (base::Error err = base::MakeDirs(dir, 0700); !err.ok()) return err;
  auto tmp = base::CreateTemp(dir, std::string(prefix) + "*");
  if (!tmp.ok()) return tmp.error();
  std::string tmp_path = tmp->path;
  auto fail = [&](base::Error e) {
    ::unlink(tmp_path.c_str());
    return e;
  };
  if (base::Error err = base::WriteAll(tmp->fd.get(), bytes, tmp_path); !err.ok()) return fail(err);
  if (::fchmod(tmp->fd.get(), mode) != 0) return fail(base::OsError("chmod", tmp_path, errno));
  if (base::Error err = base::SyncFile(tmp->fd.get(), tmp_path); !err.ok()) return fail(err);
  if (base::Error err = tmp->fd.Close(tmp_path); !err.ok()) return fail(err);
  if (base::Error err = base::Rename(tmp_path, path); !err.ok()) return fail(err);
  return configJournalSteps().sync_dir(dir);
}

// Whether `path` is a regular file that already holds the bytes of the
// regular file `backup`: a restore then needs no write, and so no room, for
// its content. Any failure to tell says no.
bool holdsBackupBytes(const std::string& path, const std::string& backup) {
  struct stat target {};
  struct stat copy {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  if (::stat(backup.c_str(), &copy) != 0 || copy.st_size != target.st_size) return false;
  if (copy.st_dev == target.st_dev && copy.st_ino == target.st_ino) return true;
  auto a = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  auto b = base::OpenFile(backup, O_RDONLY | O_NONBLOCK);
  if (!a.ok() || !b.ok()) return false;
  std::string x(65536, '\0');
  std::string y(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(a->get(), x.data(), x.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t m = 0;
    while (m < n) {
      const ssize_t r = ::read(b->get(), y.data() + m, static_cast<size_t>(n - m));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      m += r;
    }
    if (n == 0) {
      char extra;
      return ::read(b->get(), &extra, 1) == 0;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

// The names a restore puts a file under before renaming it over its target.
// They carry the restoring process's pid (base::OrphanablePrefix): one killed
// between the two steps leaves a second name of the restored file, which
// every later write through either name would change alike, and the
// recovery's sweep removes such a name once its writer is gone.
constexpr std::string_view kRestorePrefix = ".config-restore-";

// Puts the backup in place under a second name of its own file, then renames
// that over `path`: on the backup's file system this needs no room, where a
// copy needs the whole file again. False, with nothing left behind, where
// the file system refuses the link (another file system, no links).
bool linkInto(const std::string& path, const std::string& backup, mode_t mode) {
  const std::string dir = paths::Dir(path);
  if (!base::MakeDirs(dir, 0700).ok()) return false;
  auto tmp = base::CreateTemp(dir, base::OrphanablePrefix(kRestorePrefix) + "*");
  if (!tmp.ok()) return false;
  const std::string tmp_path = tmp->path;
  (void)tmp->fd.Close(tmp_path);
  ::unlink(tmp_path.c_str());
  if (::link(backup.c_str(), tmp_path.c_str()) != 0) return false;
  reachConfigStep("restore_linked");
  if (::chmod(tmp_path.c_str(), mode) != 0 || !base::Rename(tmp_path, path).ok()) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  (void)configJournalSteps().sync_dir(dir);
  return true;
}

std::string expectedBackup(const std::string& directory, const std::string& name) {
  return paths::Join(directory, name + ".bak");
}

// Copies the whole regular file `from` into the empty `to` inside the
// kernel, so that a large configuration is not read into memory only to be
// written out again; whether it did. Where the kernel or the file system
// cannot, or a step fails, `to` is closed with nothing in it, and the caller
// reads and writes instead.
bool copyFileBytes(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) break;
  }
  (void)::ftruncate(to, 0);
  return false;
}

// Where a snapshot is restored: its path as the whitelist checked it, with
// ".." taken lexically. Resolved by the kernel instead, a ".." after a link
// would climb out of wherever the link leads.
std::string restorePath(const configFileSnapshot& s) { return paths::Clean(s.Path); }

// Removes what restores killed half way left (kRestorePrefix) wherever a
// restore writes: beside every configuration file, in the runtime
// directory, and in the catalog group of `unfinished`, a journal whose paths
// were checked (null when there is none).
void removeOrphanedRestores(const Options& opts, const configApplyJournal* unfinished) {
  std::vector<std::string> dirs = configFileDirectories(opts);
  if (!opts.RuntimeDir.empty()) dirs.push_back(paths::Clean(opts.RuntimeDir));
  if (unfinished != nullptr) {
    for (const auto& s : unfinished->Catalog) dirs.push_back(paths::Dir(restorePath(s)));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) base::RemoveOrphans(dir, kRestorePrefix, "");
}

}  // namespace

bool configPhaseUnfinished(std::string_view phase) {
  return !phase.empty() && phase != kPhaseCommitted && phase != kPhaseRolledBack;
}

std::string encodeConfigJournal(const configApplyJournal& j) {
  Value::Object o;
  o.push_back({"version", Value(static_cast<long long>(j.Version))});
  o.push_back({"phase", Value(j.Phase)});
  o.push_back({"static", snapshotsJSON(j.Static)});
  o.push_back({"runtime", snapshotsJSON(j.Runtime)});
  if (!j.Catalog.empty()) o.push_back({"catalog", snapshotsJSON(j.Catalog)});
  o.push_back({"was_running", Value(j.WasRunning)});
  o.push_back({"keep_stopped", Value(j.KeepStopped)});
  o.push_back({"backend", Value(j.Backend)});
  o.push_back({"action", Value(j.Action)});
  o.push_back({"boot_id", Value(j.BootID)});
  if (!j.Mode.empty()) o.push_back({"mode", Value(j.Mode)});
  return base::json::Write(Value(std::move(o)));
}

base::Result<configApplyJournal> decodeConfigJournal(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  configApplyJournal j;
  j.Version = 0;
  base::json::Field top;
  auto field = [&](std::string_view n) { return top.Member("configApplyJournal", n); };
  base::Error err = base::json::ReadObject(
      *v,
      {{"version",
        [&](const Value& x) { return base::json::ReadInt(x, j.Version, field("version"), "int"); }},
       {"phase",
        [&](const Value& x) { return base::json::ReadString(x, j.Phase, field("phase")); }},
       {"static", [&](const Value& x) { return readSnapshots(x, j.Static, field("static")); }},
       {"runtime", [&](const Value& x) { return readSnapshots(x, j.Runtime, field("runtime")); }},
       {"catalog", [&](const Value& x) { return readSnapshots(x, j.Catalog, field("catalog")); }},
       {"was_running",
        [&](const Value& x) {
          return base::json::ReadBool(x, j.WasRunning, field("was_running"));
        }},
       {"keep_stopped",
        [&](const Value& x) {
          return base::json::ReadBool(x, j.KeepStopped, field("keep_stopped"));
        }},
       {"backend",
        [&](const Value& x) { return base::json::ReadString(x, j.Backend, field("backend")); }},
       {"action",
        [&](const Value& x) { return base::json::ReadString(x, j.Action, field("action")); }},
       {"boot_id",
        [&](const Value& x) { return base::json::ReadString(x, j.BootID, field("boot_id")); }},
       {"mode", [&](const Value& x) { return base::json::ReadString(x, j.Mode, field("mode")); }}},
      false, "module.configApplyJournal", top);
  if (!err.ok()) return err;
  return j;
}

ConfigJournalSteps ConfigJournalSteps::Defaults() {
  ConfigJournalSteps s;
  s.write_journal = [](const std::string& p, std::string_view b, mode_t m) {
    return writeConfigAtomic(p, b, m);
  };
  s.restore_snapshot = [](const std::string& p, const std::string& b, bool e, uint32_t m) {
    return restoreConfigSnapshot(p, b, e, m);
  };
  s.sync_dir = base::SyncDir;
  s.remove_journal = [](const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
    return base::Error();
  };
  return s;
}

ConfigJournalSteps& configJournalSteps() {
  static ConfigJournalSteps steps = ConfigJournalSteps::Defaults();
  return steps;
}

void reachConfigStep(std::string_view point) {
  if (configJournalSteps().at_point) configJournalSteps().at_point(point);
}

std::string configTransactionPath(const Options& opts) {
  return paths::Join(opts.RuntimeDir, ".config-apply");
}

std::string currentBootID() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id", 4096);
  if (!text.ok()) return {};
  return std::string(base::TrimSpace(*text));
}

bool isSingBoxStaticPath(const std::string& singbox_dir, const std::string& path) {
  const std::string dir = paths::Clean(singbox_dir);
  const std::string p = paths::Clean(path);
  if (p == paths::Join(dir, "config.json")) return true;
  if (paths::Dir(p) != paths::Join(dir, "rules/local")) return false;
  const std::string base_name = p.substr(p.rfind('/') + 1);
  return base_name.size() > 5 && base_name.ends_with(".json");
}

base::Result<configFileSnapshot> createConfigSnapshot(const std::string& directory,
                                                      const std::string& name,
                                                      const std::string& path) {
  configFileSnapshot s;
  s.Path = paths::Clean(path);
  struct stat st {};
  if (::stat(s.Path.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return base::OsError("stat", s.Path, errno);
  }
  if (S_ISDIR(st.st_mode)) return base::Error::New("配置快照目标不是文件: " + s.Path);
  const mode_t mode = st.st_mode & 0777;
  const std::string backup = expectedBackup(directory, name);
  auto source = base::OpenFile(s.Path, O_RDONLY | O_NONBLOCK);
  std::optional<base::UniqueFd> fd;
  if (source.ok()) {
    auto opened = base::OpenFile(backup, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!opened.ok()) return opened.error();
    fd = std::move(*opened);
    if (!copyFileBytes(source->get(), fd->get())) fd.reset();
  }
  if (!fd) {
    // Read and written here, where the kernel cannot copy: the failures
    // name the file and the step as they always have.
    auto content = base::ReadFile(s.Path);
    if (!content.ok()) return content.error();
    auto opened = base::OpenFile(backup, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!opened.ok()) return opened.error();
    fd = std::move(*opened);
    if (base::Error err = base::WriteAll(fd->get(), *content, backup); !err.ok()) return err;
  }
  if (::fchmod(fd->get(), mode) != 0) return base::OsError("chmod", backup, errno);
  if (base::Error err = base::SyncFile(fd->get(), backup); !err.ok()) return err;
  if (base::Error err = fd->Close(backup); !err.ok()) return err;
  s.Backup = backup;
  s.Exists = true;
  s.Mode = mode;
  return s;
}

base::Error restoreConfigSnapshot(const std::string& path, const std::string& backup, bool exists,
                                  uint32_t mode) {
  if (!exists) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OsError("remove", path, errno);
    (void)configJournalSteps().sync_dir(
        paths::Dir(path));  // the directory may be gone with the file
    return {};
  }
  if (backup.empty()) return base::Error::New("配置快照缺少备份: " + path);
  struct stat st {};
  if (base::Error err = statPath(backup, st, true); !err.ok()) return err;
  if (S_ISDIR(st.st_mode)) return base::Error::New("配置快照备份不是文件: " + backup);
  // A target that already holds its backup's bytes (a change refused before
  // it wrote there) is left as it is: a full disk must not keep a restore
  // from ending.
  if (holdsBackupBytes(path, backup)) {
    if (::chmod(path.c_str(), mode & 0777) != 0) return base::OsError("chmod", path, errno);
    return {};
  }
  if (linkInto(path, backup, mode & 0777)) return {};
  auto content = base::ReadFile(backup);
  if (!content.ok()) return content.error();
  return copyInto(path, *content, mode & 0777, base::OrphanablePrefix(kRestorePrefix));
}

base::Error restoreConfigSnapshots(const configApplyJournal& j) {
  std::vector<base::Error> errs;
  auto& step = configJournalSteps().restore_snapshot;
  for (const auto& s : j.Static) errs.push_back(step(restorePath(s), s.Backup, s.Exists, s.Mode));
  if (!j.KeepStopped) {
    for (const auto& s : j.Runtime)
      errs.push_back(step(restorePath(s), s.Backup, s.Exists, s.Mode));
  }
  return base::Error::Join(std::move(errs));
}

base::Error configApplyTransaction::writeJournal() {
  return configJournalSteps().write_journal(journalPath, encodeConfigJournal(journal), 0600);
}

base::Error configApplyTransaction::setPhase(std::string_view phase) {
  std::string old = std::exchange(journal.Phase, std::string(phase));
  base::Error err = writeJournal();
  if (!err.ok()) {
    journal.Phase = std::move(old);
    return err;
  }
  reachConfigStep(phase);
  return {};
}

// Ends the transaction in `phase` by removing its journal: a directory
// without one is what the next recovery removes without restoring anything,
// as it would a committed or rolled-back journal. Unlike a rewrite of the
// journal this needs no room, so a full disk cannot keep a transaction open.
base::Error configApplyTransaction::finish(std::string_view phase) {
  if (base::Error err = configJournalSteps().remove_journal(journalPath); !err.ok()) return err;
  journal.Phase = std::string(phase);
  (void)configJournalSteps().sync_dir(directory);
  reachConfigStep(phase);
  return {};
}

base::Error configApplyTransaction::commit() {
  if (base::Error err = finish(kPhaseCommitted); !err.ok()) return err;
  (void)removeAllPath(directory);  // what is left the next recovery removes
  return {};
}

base::Error configApplyTransaction::cleanup() {
  if (base::Error err = finish(kPhaseRolledBack); !err.ok()) return err;
  return removeAllPath(directory);
}

base::Error configApplyTransaction::restore() {
  auto& step = configJournalSteps().restore_snapshot;
  catalog::HeldLocks root_lock;
  if (!journal.Catalog.empty()) {
    // The group's files go back under the root lock, after the catalog's own
    // leftovers are settled, so no catalog reader sees a half-restored group.
    // The wait is bounded on its own: a rollback must not hang on a reader.
    const std::string root = paths::Dir(paths::Dir(restorePath(journal.Catalog.front())));
    auto bounded = base::WithTimeout(base::Context::Background(), kCatalogRestoreLockWait);
    auto lock = catalog::AcquireRoot(bounded.ctx, root);
    bounded.cancel();
    if (!lock.ok()) return lock.error();
    root_lock = std::move(*lock);
    if (base::Error err = catalog::RecoverLocked(root); !err.ok()) return err;
    // The first failure stops them: the group's three files only make sense
    // together.
    for (const auto& s : journal.Catalog) {
      if (base::Error err = step(restorePath(s), s.Backup, s.Exists, s.Mode); !err.ok()) return err;
    }
  }
  return restoreConfigSnapshots(journal);
}

base::Error configApplyTransaction::rollback() {
  if (base::Error err = restore(); !err.ok()) return err;
  return cleanup();
}

base::Error configApplyTransaction::markCleanupFailed() {
  journal.BootID = currentBootID();
  return setPhase(kPhaseCleanupFailed);
}

base::Result<configApplyTransaction> beginConfigApply(
    const std::string& target, const Options& opts,
    const std::function<bool(const std::string&)>& process_running) {
  if (base::Error err = base::MakeDirs(opts.RuntimeDir, 0700); !err.ok()) return err;
  const std::string dir = configTransactionPath(opts);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return base::Error::New("存在未完成的配置应用事务");
  if (errno != ENOENT) return base::OsError("lstat", dir, errno);
  int rc;
  do {
    rc = ::mkdir(dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::OsError("mkdir", dir, errno);

  auto fail = [&](base::Error e) -> base::Result<configApplyTransaction> {
    (void)removeAllPath(dir);
    return e;
  };
  // The directory's existence is what marks the transaction open: its entry
  // is on disk before anything is copied into it.
  if (base::Error err = configJournalSteps().sync_dir(opts.RuntimeDir); !err.ok()) return fail(err);
  configApplyTransaction tx;
  tx.directory = dir;
  tx.journalPath = paths::Join(dir, "journal.json");
  auto& j = tx.journal;
  j.WasRunning = process_running ? process_running(opts.SingBoxPath) : false;
  j.BootID = currentBootID();
  j.Version = 2;
  j.Phase = std::string(kPhasePrepared);
  j.Action = std::string(j.WasRunning ? kActionReload : kActionNone);
  auto inbound = inbound::Load(opts.InboundConfig);
  if (!inbound.ok()) return fail(inbound.error());
  j.Backend = inbound->Backend;
  service::StateRead state = ReadServiceState(opts.StateFile);
  if (!state.err.ok()) return fail(state.err);
  if (j.WasRunning && !state.state.ActiveBackend.empty()) j.Backend = state.state.ActiveBackend;

  const auto statics = uniqueConfigPaths({target, opts.ModuleConfig});
  for (size_t i = 0; i < statics.size(); ++i) {
    auto snap = createConfigSnapshot(dir, "static-" + std::to_string(i), statics[i]);
    if (!snap.ok()) return fail(snap.error());
    j.Static.push_back(std::move(*snap));
  }
  auto runtime = createConfigSnapshot(dir, "runtime", paths::Join(opts.RuntimeDir, "config.json"));
  if (!runtime.ok()) return fail(runtime.error());
  j.Runtime.push_back(std::move(*runtime));
  // The copies and the directory entry must be on disk before a journal
  // that points at them.
  if (base::Error err = configJournalSteps().sync_dir(dir); !err.ok()) return fail(err);
  if (base::Error err = tx.writeJournal(); !err.ok()) return fail(err);
  reachConfigStep(kPhasePrepared);
  return tx;
}

base::Error validateConfigJournal(const Options& opts, const configApplyJournal& j) {
  const std::string module_config = paths::Clean(opts.ModuleConfig);
  const std::string inbound_config = paths::Clean(opts.InboundConfig);
  for (const auto& s : j.Static) {
    const std::string p = paths::Clean(s.Path);
    if (p != module_config && p != inbound_config && !isSingBoxStaticPath(opts.SingBoxDir, p)) {
      return base::Error::New("配置事务静态目标不匹配: " + s.Path);
    }
  }
  const std::string runtime = paths::Clean(paths::Join(opts.RuntimeDir, "config.json"));
  for (const auto& s : j.Runtime) {
    if (paths::Clean(s.Path) != runtime)
      return base::Error::New("配置事务运行时目标不匹配: " + s.Path);
  }
  const std::string root = paths::Clean(opts.CatalogRoot);
  std::string group;
  for (const auto& s : j.Catalog) {
    const std::string p = paths::Clean(s.Path);
    const std::string d = paths::Dir(p);
    const std::string name = d.substr(d.rfind('/') + 1);
    if (paths::Dir(d) != root || name == "staging" || d == root || (!group.empty() && d != group)) {
      return base::Error::New("配置事务 Catalog 目标不匹配: " + s.Path);
    }
    group = d;
    const std::string file = p.substr(p.rfind('/') + 1);
    if (file != "meta.json" && file != "history.jsonl" && file != "provider.json") {
      return base::Error::New("配置事务 Catalog 文件不匹配: " + s.Path);
    }
  }
  return {};
}

base::Error validateConfigBackups(const std::string& directory, const configApplyJournal& j) {
  auto check = [&](const configFileSnapshot& s, const std::string& name) -> base::Error {
    if (s.Backup.empty()) return {};
    const std::string want = expectedBackup(directory, name);
    auto mismatch = base::Error::New("配置事务备份不匹配: " + s.Backup);
    if (paths::Clean(s.Backup) != want) return mismatch;
    struct stat st {};
    if (::lstat(want.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mismatch;
    return {};
  };
  for (size_t i = 0; i < j.Static.size(); ++i) {
    if (base::Error err = check(j.Static[i], "static-" + std::to_string(i)); !err.ok()) return err;
  }
  for (const auto& s : j.Runtime) {
    if (base::Error err = check(s, "runtime"); !err.ok()) return err;
  }
  for (const auto& s : j.Catalog) {
    if (base::Error err = check(s, "catalog-" + s.Path.substr(s.Path.rfind('/') + 1)); !err.ok())
      return err;
  }
  return {};
}

base::Result<configApplyTransaction> readConfigApply(const Options& opts) {
  configApplyTransaction tx;
  tx.directory = configTransactionPath(opts);
  tx.journalPath = paths::Join(tx.directory, "journal.json");
  auto text = base::ReadFile(tx.journalPath, 1 << 20);
  if (!text.ok()) return text.error();
  auto j = decodeConfigJournal(*text);
  if (!j.ok()) return j.error().Rewrap("读取配置应用事务失败: " + j.error().ToString());
  if (j->Version != 2 || j->Phase.empty()) return base::Error::New("配置应用事务版本或阶段无效");
  for (auto* list : {&j->Static, &j->Runtime, &j->Catalog}) {
    for (auto& s : *list) s.Mode &= 0777;
  }
  if (configPhaseUnfinished(j->Phase)) {
    if (base::Error err = validateConfigJournal(opts, *j); !err.ok()) return err;
    if (base::Error err = validateConfigBackups(tx.directory, *j); !err.ok()) return err;
  }
  tx.journal = std::move(*j);
  return tx;
}

base::Error restoreConfigApply(const base::Context& ctx, configApplyTransaction& tx,
                               const ConfigRestoreCore& core, const Options& caller_opts) {
  auto& j = tx.journal;
  if (j.Phase == kPhaseCleanupFailed) {
    const std::string now = currentBootID();
    if (now.empty() || j.BootID.empty() || now == j.BootID) return ErrCoreForceKilled();
  }
  reachConfigStep("restore");
  // A state record that cannot be written must not keep the old core down.
  Options opts = caller_opts;
  opts.volatileRecordsBestEffort = true;
  const bool needs_runtime = (j.Action == kActionSwitch && j.Phase != kPhasePrepared) ||
                             (j.Action == kActionReload && j.Phase == kPhaseReloadStarted) ||
                             j.Phase == kPhaseCleanupFailed;
  auto running = [&] {
    return core.process_running ? core.process_running(opts.SingBoxPath) : false;
  };
  bool stop_first = false;
  if (needs_runtime || j.KeepStopped) stop_first = running();
  if (j.KeepStopped && !stop_first) {
    service::StateRead state = ReadServiceState(opts.StateFile);
    stop_first = !state.err.ok() || state.state.State != "stopped";
  }
  if (stop_first) {
    base::Error err =
        core.stop ? core.stop(ctx, opts) : base::Error::New("no stop operation bound");
    if (!err.ok()) {
      if (err.Is(ErrCoreForceKilled())) return base::Error::Join({err, tx.markCleanupFailed()});
      return err.Rewrap("停止候选运行实例失败: " + err.ToString());
    }
  }
  if (base::Error err = tx.restore(); !err.ok())
    return err.Rewrap("磁盘恢复失败: " + err.ToString());
  if (j.KeepStopped) {
    const std::string runtime = paths::Join(opts.RuntimeDir, "config.json");
    if (::unlink(runtime.c_str()) != 0 && errno != ENOENT)
      return base::OsError("remove", runtime, errno);
  } else if (needs_runtime && j.WasRunning) {
    base::Error err =
        core.reload ? core.reload(ctx, opts, j) : base::Error::New("no reload operation bound");
    if (!err.ok()) {
      if (err.Is(ErrCoreForceKilled())) return base::Error::Join({err, tx.markCleanupFailed()});
      return err.Rewrap("旧 runtime 恢复失败: " + err.ToString());
    }
  }
  if (!j.KeepStopped && j.Action == kActionMode && j.Phase == kPhaseModeStarted && j.WasRunning) {
    Options with = opts;
    with.networkEvaluation = prepareFromConfigJournal(opts, j).Network;
    base::Error err =
        core.sync_mode ? core.sync_mode(ctx, with) : base::Error::New("no mode operation bound");
    if (!err.ok()) return err.Rewrap("旧模式恢复失败: " + err.ToString());
  }
  if (base::Error err = tx.cleanup(); !err.ok())
    return err.Rewrap("事务清理失败: " + err.ToString());
  return {};
}

base::Result<MarkedTransaction> markConfigApplyStopped(const Options& opts) {
  auto tx = readConfigApply(opts);
  if (!tx.ok()) {
    if (tx.error().Is("os.not_found")) return MarkedTransaction{};
    return tx.error();
  }
  MarkedTransaction out;
  if (!configPhaseUnfinished(tx->journal.Phase)) return out;
  out.present = true;
  out.tx = std::move(*tx);
  if (!out.tx.journal.KeepStopped) {
    out.tx.journal.KeepStopped = true;
    out.error = out.tx.writeJournal();
  }
  return out;
}

ConfigRestoreCore configRestoreCore() {
  ConfigRestoreCore core;
  core.process_running = [](const std::string& path) {
    return serviceOperations().process_running(path);
  };
  core.stop = [](const base::Context&, const Options& opts) {
    return serviceOperations().stop(opts);
  };
  core.reload = [](const base::Context& ctx, const Options& opts, const configApplyJournal& j) {
    return serviceOperations().restore(ctx, opts, j);
  };
  core.sync_mode = [](const base::Context& ctx, const Options& opts) -> base::Error {
    auto synced = serviceOperations().sync_configured_mode(ctx, opts);
    return synced.ok() ? base::Error() : synced.error();
  };
  return core;
}

base::Error recoverConfigApply(const base::Context& ctx, const Options& opts) {
  // Every locked command passes here first: the scratch files of an apply
  // that was killed go with its transaction.
  removeOrphanedCandidates(opts);
  const std::string dir = configTransactionPath(opts);
  auto tx = readConfigApply(opts);
  // A restore killed between its link and its rename left a second name of
  // a restored file; its journal is still here (the clean-up never ran), so
  // the name goes before that journal is restored again.
  removeOrphanedRestores(
      opts, tx.ok() && configPhaseUnfinished(tx->journal.Phase) ? &tx->journal : nullptr);
  if (!tx.ok()) {
    if (tx.error().Is("os.not_found")) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        return base::OsError("unlinkat", dir, ec.value());
      return {};
    }
    return tx.error();
  }
  if (!configPhaseUnfinished(tx->journal.Phase)) return removeAllPath(dir);
  std::vector<std::string> statics;
  for (const auto& s : tx->journal.Static) statics.push_back(s.Path);
  auto locks = lockConfigFiles(ctx, statics, opts);
  if (!locks.ok()) return locks.error();
  base::Error err = restoreConfigApply(ctx, *tx, configRestoreCore(), locks->opts);
  locks->release();
  return err;
}

base::Error rollbackConfigApply(configApplyTransaction& tx, const base::Error& cause,
                                const ConfigRestoreCore& core, const Options& opts) {
  auto budget_ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  const base::Context& budget = budget_ctx.ctx;
  if (cause.Is(ErrCoreForceKilled())) {
    base::Error mark = tx.markCleanupFailed();
    base::Error restored = tx.restore();
    base::Error both = base::Error::Join({mark, restored});
    if (!both.ok()) {
      logEventWithCode(
          "ERROR", "config", "config.rollback", "failed", "config.rollback_failed",
          "内核被强制终止，自动恢复运行已暂停，旧配置或恢复记录处理失败: " + both.ToString(), opts);
    } else {
      logEventWithCode("WARN", "config", "config.rollback", "partial", "config.unsafe_recovery",
                       "旧配置已恢复；内核被强制终止，自动恢复运行已暂停，请重启设备后重试", opts);
    }
    return base::Error::Join({cause, mark, restored});
  }
  base::Error err = restoreConfigApply(budget, tx, core, opts);
  budget_ctx.cancel();
  if (!err.ok()) {
    logEventWithCode("ERROR", "config", "config.rollback", "failed", "config.rollback_failed",
                     "恢复旧配置失败: " + err.ToString(), opts);
    return base::Error::Join({cause, err});
  }
  logEvent("INFO", "config", "config.rollback", "recovered", "已恢复旧配置并完成事务清理", opts);
  return cause;
}

preparedConfig prepareFromConfigJournal(const Options& opts, const configApplyJournal& j) {
  preparedConfig p;
  p.ConfigPath = paths::Join(opts.RuntimeDir, "config.json");
  p.Backend = j.Backend;
  if (!j.Mode.empty() && !recordedModeDeclared(opts, j.Mode)) {
    // The main configuration changed since the mode was recorded (its owner
    // edited it meanwhile): asking for that mode would fail every later
    // restore, so the configured policy chooses, as on a plain start.
    logEvent("WARN", "config", "config.rollback", "degraded",
             "记录的出站模式已不在主配置中，改由网络策略选择: " + j.Mode, opts);
    return p;
  }
  if (!j.Mode.empty()) {
    auto e = std::make_shared<NetworkEvaluation>();
    auto settings = config::LoadModule(opts.ModuleConfig);
    e->Enabled = settings.ok() && settings->WiFi.Enabled;
    e->DesiredMode = j.Mode;
    e->Target = j.Mode == "Direct" ? "bypassed" : "proxying";
    p.Network = std::move(e);
  }
  return p;
}

}  // namespace module
