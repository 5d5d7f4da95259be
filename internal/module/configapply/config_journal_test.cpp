#include "internal/module/configapply/config_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/options/errors.h"
#include "internal/paths/paths.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<absent>");
}

mode_t FileModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Records what a restore asked of the core.
struct CoreRecorder {
  bool running = false;
  std::vector<std::string> calls;
  base::Error stop_err, reload_err, mode_err;

  ConfigRestoreCore Bind() {
    ConfigRestoreCore c;
    c.process_running = [this](const std::string&) { return running; };
    c.stop = [this](const base::Context&, const Options&) {
      calls.push_back("stop");
      if (stop_err.ok()) running = false;
      return stop_err;
    };
    c.reload = [this](const base::Context&, const Options&, const configApplyJournal& j) {
      calls.push_back("reload:" + j.Backend);
      return reload_err;
    };
    c.sync_mode = [this](const base::Context&, const Options&) {
      calls.push_back("mode");
      return mode_err;
    };
    return c;
  }
};

class ConfigJournalTest : public testing::Test {
 protected:
  ConfigJournalTest() : opts_(NewOptions(dir_.path())) {
    configJournalSteps() = ConfigJournalSteps::Defaults();
    opts_.CatalogRoot = dir_.path() + "/catalog";
    testutil::WriteFile(opts_.ModuleConfig, "{\"old\":\"module\"}");
    ::chmod(opts_.ModuleConfig.c_str(), 0640);
    testutil::WriteFile(opts_.InboundConfig, inbound::testdoc::Doc{}.Text());
    testutil::WriteFile(Runtime(), "old-runtime");
    ::chmod(Runtime().c_str(), 0600);
    testutil::WriteFile(Main(), "old-main");
    ::chmod(Main().c_str(), 0604);
  }
  ~ConfigJournalTest() override { configJournalSteps() = ConfigJournalSteps::Defaults(); }

  std::string Runtime() const { return opts_.RuntimeDir + "/config.json"; }
  std::string Main() const { return opts_.SingBoxDir + "/config.json"; }
  std::string TxDir() const { return configTransactionPath(opts_); }

  base::Result<configApplyTransaction> Begin(const std::string& target, bool running = false) {
    return beginConfigApply(target, opts_, [running](const std::string&) { return running; });
  }

  // Reads the journal back as the next locked operation would and restores.
  base::Error Recover(CoreRecorder& core) {
    auto tx = readConfigApply(opts_);
    if (!tx.ok()) {
      if (tx.error().Is("os.not_found")) {
        fs::remove_all(TxDir());
        return {};
      }
      return tx.error();
    }
    if (!configPhaseUnfinished(tx->journal.Phase)) {
      fs::remove_all(TxDir());
      return {};
    }
    return restoreConfigApply(base::Context::Background(), *tx, core.Bind(), opts_);
  }

  void ExpectOldFiles() const {
    EXPECT_EQ(ReadText(Main()), "old-main");
    EXPECT_EQ(FileModeOf(Main()), 0604u);
    EXPECT_EQ(ReadText(opts_.ModuleConfig), "{\"old\":\"module\"}");
    EXPECT_EQ(FileModeOf(opts_.ModuleConfig), 0640u);
    EXPECT_EQ(ReadText(Runtime()), "old-runtime");
  }

  testutil::TempDir dir_;
  Options opts_;
};

TEST_F(ConfigJournalTest, JournalKeepsItsMemberOrderAndReadsBack) {
  configApplyJournal j;
  j.Phase = "prepared";
  j.Runtime = {{"/r/config.json", "/r/.config-apply/runtime.bak", true, 0600}};
  j.Backend = "tun";
  j.Action = "none";
  j.BootID = "b";
  const std::string text = encodeConfigJournal(j);
  EXPECT_EQ(
      text,
      R"({"version":2,"phase":"prepared","static":[],"runtime":[{"path":"/r/config.json",)"
      R"("backup":"/r/.config-apply/runtime.bak","exists":true,"mode":384}],"was_running":false,)"
      R"("keep_stopped":false,"backend":"tun","action":"none","boot_id":"b"})");
  j.Mode = "Rule";
  j.Catalog = {{"/c/g/meta.json", "", false, 0}};
  auto back = decodeConfigJournal(encodeConfigJournal(j) + " ");
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, j);
}

TEST_F(ConfigJournalTest, BeginSnapshotsTargetModuleSettingsAndRuntime) {
  auto tx = Begin(Main() + "/../config.json", true);
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  const auto& j = tx->journal;
  ASSERT_EQ(j.Static.size(), 2u);
  EXPECT_EQ(j.Static[0].Path, Main());
  EXPECT_EQ(j.Static[0].Backup, TxDir() + "/static-0.bak");
  EXPECT_EQ(j.Static[1].Path, opts_.ModuleConfig);
  EXPECT_EQ(j.Static[1].Mode, 0640u);
  EXPECT_EQ(ReadText(j.Static[1].Backup), "{\"old\":\"module\"}");
  EXPECT_EQ(FileModeOf(j.Static[1].Backup), 0640u);
  EXPECT_EQ(j.Action, "reload");
  EXPECT_TRUE(j.WasRunning);
  EXPECT_EQ(j.Phase, "prepared");
  EXPECT_EQ(FileModeOf(TxDir()), 0700u);
  EXPECT_EQ(FileModeOf(tx->journalPath), 0600u);

  auto second = Begin("");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().ToString(), "存在未完成的配置应用事务");
  EXPECT_TRUE(fs::exists(tx->journalPath));
}

TEST_F(ConfigJournalTest, ModuleSettingsTargetGivesOneEntryAndDirectoryTargetFails) {
  auto tx = Begin(opts_.ModuleConfig);
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  ASSERT_EQ(tx->journal.Static.size(), 1u);
  EXPECT_EQ(tx->journal.Action, "none");
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(fs::exists(TxDir()));

  fs::create_directories(opts_.SingBoxDir + "/rules/local/dir.json");
  auto bad = Begin(opts_.SingBoxDir + "/rules/local/dir.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(),
            "配置快照目标不是文件: " + opts_.SingBoxDir + "/rules/local/dir.json");
  EXPECT_FALSE(fs::exists(TxDir()));
}

TEST_F(ConfigJournalTest, RollbackRemovesCreatedFileAndRestoresReplacedOnes) {
  const std::string created = opts_.SingBoxDir + "/rules/local/new.json";
  auto tx = Begin(created);
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  EXPECT_FALSE(tx->journal.Static[0].Exists);
  testutil::WriteFile(created, "new");
  ASSERT_TRUE(writeConfigAtomic(opts_.ModuleConfig, "new-module", 0600).ok());
  ASSERT_TRUE(writeConfigAtomic(Runtime(), "new-runtime", 0644).ok());
  ASSERT_TRUE(tx->rollback().ok());
  EXPECT_FALSE(fs::exists(created));
  ExpectOldFiles();
  EXPECT_FALSE(fs::exists(TxDir()));
}

TEST_F(ConfigJournalTest, WhitelistRefusesForeignPathsAndRestoresNothing) {
  const std::string local = opts_.SingBoxDir + "/rules/local";
  const std::string cat = opts_.CatalogRoot;
  struct Case {
    std::string name;
    std::vector<configFileSnapshot> statics, runtime, catalog;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"system file", {{"/etc/hosts", "", false, 0}}, {}, {}, "配置事务静态目标不匹配: /etc/hosts"},
      {"local rule set", {{local + "/extra.json", "", false, 0}}, {}, {}, ""},
      {"inbound settings", {{opts_.InboundConfig, "", false, 0}}, {}, {}, ""},
      {"rule set one level down",
       {{local + "/x/extra.json", "", false, 0}},
       {},
       {},
       "配置事务静态目标不匹配: " + local + "/x/extra.json"},
      {"upper-case extension",
       {{local + "/extra.JSON", "", false, 0}},
       {},
       {},
       "配置事务静态目标不匹配: " + local + "/extra.JSON"},
      {"runtime elsewhere",
       {},
       {{"/tmp/config.json", "", false, 0}},
       {},
       "配置事务运行时目标不匹配: /tmp/config.json"},
      {"catalog group",
       {},
       {},
       {{cat + "/g/meta.json", "", false, 0}, {cat + "/g/history.jsonl", "", false, 0}},
       ""},
      {"two groups",
       {},
       {},
       {{cat + "/g/meta.json", "", false, 0}, {cat + "/h/provider.json", "", false, 0}},
       "配置事务 Catalog 目标不匹配: " + cat + "/h/provider.json"},
      {"staging",
       {},
       {},
       {{cat + "/staging/meta.json", "", false, 0}},
       "配置事务 Catalog 目标不匹配: " + cat + "/staging/meta.json"},
      {"other catalog file",
       {},
       {},
       {{cat + "/g/nodes.db", "", false, 0}},
       "配置事务 Catalog 文件不匹配: " + cat + "/g/nodes.db"},
  };
  for (const auto& c : cases) {
    configApplyJournal j;
    j.Phase = "reload_started";
    j.Static = c.statics;
    j.Runtime = c.runtime;
    j.Catalog = c.catalog;
    base::Error err = validateConfigJournal(opts_, j);
    EXPECT_EQ(err.ToString(), c.want) << c.name;
  }

  // From disk: a foreign target, and a backup that is not the copy its place
  // names, are both refused with nothing touched.
  auto tx = Begin(Main());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(writeConfigAtomic(Main(), "new-main", 0600).ok());
  configApplyJournal foreign = tx->journal;
  foreign.Static[0].Path = "/etc/hosts";
  foreign.Phase = "static_replaced";
  ASSERT_TRUE(writeConfigAtomic(tx->journalPath, encodeConfigJournal(foreign), 0600).ok());
  CoreRecorder core;
  EXPECT_EQ(Recover(core).ToString(), "配置事务静态目标不匹配: /etc/hosts");
  configApplyJournal mismatched = tx->journal;
  mismatched.Phase = "static_replaced";
  mismatched.Static[0].Backup = opts_.ModuleConfig;
  ASSERT_TRUE(writeConfigAtomic(tx->journalPath, encodeConfigJournal(mismatched), 0600).ok());
  EXPECT_EQ(Recover(core).ToString(), "配置事务备份不匹配: " + opts_.ModuleConfig);
  fs::remove(TxDir() + "/static-0.bak");
  fs::create_symlink(opts_.ModuleConfig, TxDir() + "/static-0.bak");
  configApplyJournal linked = tx->journal;
  linked.Phase = "static_replaced";
  ASSERT_TRUE(writeConfigAtomic(tx->journalPath, encodeConfigJournal(linked), 0600).ok());
  EXPECT_EQ(Recover(core).ToString(), "配置事务备份不匹配: " + TxDir() + "/static-0.bak");
  EXPECT_EQ(ReadText(Main()), "new-main");
  EXPECT_TRUE(core.calls.empty());

  // A committed journal is removed whatever it names.
  foreign.Phase = "committed";
  ASSERT_TRUE(writeConfigAtomic(tx->journalPath, encodeConfigJournal(foreign), 0600).ok());
  EXPECT_TRUE(Recover(core).ok());
  EXPECT_FALSE(fs::exists(TxDir()));
}

// The whitelist checks a journal's paths cleaned; the restore must then write
// (or remove) that very path, with ".." taken lexically, never where a link
// on the raw path would lead.
TEST_F(ConfigJournalTest, RecoveryRestoresTheCheckedPathNotWhereALinkLeads) {
  testutil::TempDir outside;
  fs::create_directories(outside.Join("x/y/local"));
  const std::string cat = opts_.CatalogRoot;
  fs::create_directories(cat + "/g");
  enum class List { kStatic, kRuntime, kCatalog };
  struct Case {
    std::string name;
    List list;
    std::string link;  // made a link to `points_to`
    std::string points_to;
    std::string raw;      // the journal's path
    std::string target;   // the path the whitelist accepted
    std::string escaped;  // where the raw path leads through the link
    std::string backup;   // empty: the file did not exist
  };
  const std::vector<Case> cases = {
      {"static", List::kStatic, opts_.SingBoxDir + "/rules", outside.Join("x/y"),
       opts_.SingBoxDir + "/rules/local/../../../module.json", opts_.ModuleConfig,
       outside.Join("module.json"), "static-0"},
      {"static created", List::kStatic, opts_.SingBoxDir + "/rules", outside.Join("x/y"),
       opts_.SingBoxDir + "/rules/local/../../../module.json", opts_.ModuleConfig,
       outside.Join("module.json"), ""},
      {"runtime", List::kRuntime, opts_.RuntimeDir + "/sub", outside.Join("x"),
       opts_.RuntimeDir + "/sub/../config.json", Runtime(), outside.Join("config.json"), "runtime"},
      {"catalog", List::kCatalog, cat + "/g/l", outside.Join("x"), cat + "/g/l/../meta.json",
       cat + "/g/meta.json", outside.Join("meta.json"), "catalog-meta.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory_symlink(c.points_to, c.link);
    testutil::WriteFile(c.target, "new");
    testutil::WriteFile(c.escaped, "outside");
    fs::create_directories(TxDir());
    configFileSnapshot snap{c.raw, "", false, 0};
    if (!c.backup.empty()) {
      snap = {c.raw, TxDir() + "/" + c.backup + ".bak", true, 0600};
      testutil::WriteFile(snap.Backup, "old");
    }
    configApplyJournal j;
    j.Phase = "static_replaced";
    j.Action = "none";
    j.Backend = "tun";
    (c.list == List::kStatic    ? j.Static
     : c.list == List::kRuntime ? j.Runtime
                                : j.Catalog) = {snap};
    ASSERT_TRUE(writeConfigAtomic(TxDir() + "/journal.json", encodeConfigJournal(j), 0600).ok());

    CoreRecorder core;
    base::Error err = Recover(core);
    EXPECT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(ReadText(c.target), c.backup.empty() ? "<absent>" : "old");
    EXPECT_EQ(ReadText(c.escaped), "outside");
    EXPECT_FALSE(fs::exists(TxDir()));
    fs::remove(c.link);
    fs::remove_all(TxDir());
  }
}

// The transaction directory's own entry is flushed with its parent before
// anything relies on it, like every other entry the journal points at.
TEST_F(ConfigJournalTest, BeginFlushesTheRuntimeDirectoryAfterCreatingTheTransaction) {
  std::vector<std::string> steps;
  base::Error fail_runtime;
  configJournalSteps().sync_dir = [&](const std::string& dir) {
    steps.push_back("sync " + dir);
    return dir == opts_.RuntimeDir ? fail_runtime : base::SyncDir(dir);
  };
  configJournalSteps().write_journal = [&](const std::string& p, std::string_view b, mode_t m) {
    steps.push_back("journal " + p);
    return writeConfigAtomic(p, b, m);
  };
  auto tx = Begin(opts_.ModuleConfig);
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  EXPECT_EQ(steps, (std::vector<std::string>{"sync " + opts_.RuntimeDir, "sync " + TxDir(),
                                             "journal " + tx->journalPath}));
  ASSERT_TRUE(tx->commit().ok());

  // A flush that fails leaves no transaction behind.
  fail_runtime = base::Error::New("sync " + opts_.RuntimeDir + ": input/output error");
  steps.clear();
  auto failed = Begin(opts_.ModuleConfig);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().ToString(), "sync " + opts_.RuntimeDir + ": input/output error");
  EXPECT_EQ(steps, std::vector<std::string>{"sync " + opts_.RuntimeDir});
  EXPECT_FALSE(fs::exists(TxDir()));
}

TEST_F(ConfigJournalTest, UnreadableJournalsFailTheRecovery) {
  fs::create_directories(TxDir());
  testutil::WriteFile(TxDir() + "/journal.json", "{");
  CoreRecorder core;
  base::Error err = Recover(core);
  EXPECT_TRUE(err.ToString().starts_with("读取配置应用事务失败: ")) << err.ToString();
  testutil::WriteFile(TxDir() + "/journal.json", R"({"version":1,"phase":"prepared"})");
  EXPECT_EQ(Recover(core).ToString(), "配置应用事务版本或阶段无效");
  testutil::WriteFile(TxDir() + "/journal.json", R"({"version":2,"phase":""})");
  EXPECT_EQ(Recover(core).ToString(), "配置应用事务版本或阶段无效");
  fs::remove(TxDir() + "/journal.json");
  EXPECT_TRUE(Recover(core).ok());
  EXPECT_FALSE(fs::exists(TxDir()));
}

// What a restore does, journal by journal: whether the core is stopped first,
// which runtime step follows, and that the files are the old ones afterwards.
TEST_F(ConfigJournalTest, RestoreByJournal) {
  struct Case {
    std::string name;
    std::string action, phase;
    bool was_running, keep_stopped, running_now;
    std::vector<std::string> calls;
    bool runtime_removed;
  };
  const std::vector<Case> cases = {
      {"switch past prepared",
       "switch",
       "switch_started",
       true,
       false,
       false,
       {"reload:ebpf"},
       false},
      {"switch prepared", "switch", "prepared", true, false, true, {}, false},
      {"reload started, core runs",
       "reload",
       "reload_started",
       true,
       false,
       true,
       {"stop", "reload:ebpf"},
       false},
      {"reload started, not running before",
       "reload",
       "reload_started",
       false,
       false,
       true,
       {"stop"},
       false},
      {"reload action before reload", "reload", "static_replaced", true, false, true, {}, false},
      {"mode started", "mode", "mode_started", true, false, true, {"mode"}, false},
      {"keep stopped", "reload", "reload_started", true, true, true, {"stop"}, true},
      {"unknown phase", "none", "half_way", true, false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = Begin(Main(), c.was_running);
    ASSERT_TRUE(tx.ok()) << tx.error().ToString();
    tx->journal.Action = c.action;
    tx->journal.KeepStopped = c.keep_stopped;
    ASSERT_TRUE(tx->setPhase(c.phase).ok());
    ASSERT_TRUE(writeConfigAtomic(Main(), "new-main", 0600).ok());
    ASSERT_TRUE(writeConfigAtomic(Runtime(), "new-runtime", 0600).ok());
    CoreRecorder core;
    core.running = c.running_now;
    base::Error err = Recover(core);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(core.calls, c.calls);
    EXPECT_EQ(ReadText(Main()), "old-main");
    EXPECT_EQ(FileModeOf(Main()), 0604u);
    EXPECT_EQ(ReadText(Runtime()), c.runtime_removed ? "<absent>" : "old-runtime");
    EXPECT_FALSE(fs::exists(TxDir()));
    testutil::WriteFile(Runtime(), "old-runtime");
  }
}

TEST_F(ConfigJournalTest, ForcedKillWaitsForAnotherBoot) {
  auto tx = Begin(Main(), true);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->setPhase("reload_started").ok());
  ASSERT_TRUE(writeConfigAtomic(Main(), "new-main", 0600).ok());
  CoreRecorder core;
  core.running = true;
  core.stop_err = base::Error::Join({ErrCoreForceKilled(), base::Error::New("wait: timed out")});
  base::Error err = Recover(core);
  EXPECT_TRUE(err.Is(ErrCoreForceKilled())) << err.ToString();
  auto after = readConfigApply(opts_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->journal.Phase, "cleanup_failed");
  EXPECT_EQ(after->journal.BootID, currentBootID());
  EXPECT_EQ(ReadText(Main()), "new-main");

  // Same boot: refused, nothing touched, no core call.
  core.calls.clear();
  core.stop_err = base::Error();
  err = Recover(core);
  EXPECT_TRUE(err.Is(ErrCoreForceKilled()));
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(ReadText(Main()), "new-main");

  // Another boot: stopped, restored, started on the old runtime.
  configApplyJournal j = after->journal;
  j.BootID = "an-earlier-boot";
  ASSERT_TRUE(writeConfigAtomic(after->journalPath, encodeConfigJournal(j), 0600).ok());
  ASSERT_TRUE(Recover(core).ok());
  EXPECT_EQ(core.calls, (std::vector<std::string>{"stop", "reload:ebpf"}));
  ExpectOldFiles();
  EXPECT_FALSE(fs::exists(TxDir()));
}

TEST_F(ConfigJournalTest, FailuresKeepTheJournalForTheNextRecovery) {
  auto tx = Begin(Main(), true);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->setPhase("reload_started").ok());
  ASSERT_TRUE(writeConfigAtomic(Main(), "new-main", 0600).ok());
  CoreRecorder core;
  core.running = true;
  core.stop_err = base::Error::New("busy");
  EXPECT_EQ(Recover(core).ToString(), "停止候选运行实例失败: busy");
  core.stop_err = base::Error();
  core.reload_err = base::Error::New("refused");
  EXPECT_EQ(Recover(core).ToString(), "旧 runtime 恢复失败: refused");
  EXPECT_EQ(ReadText(Main()), "old-main");
  ASSERT_TRUE(fs::exists(TxDir() + "/journal.json"));

  // Every static restore is attempted; the failures come back together.
  int attempts = 0;
  configJournalSteps().restore_snapshot = [&](const std::string& p, const std::string&, bool,
                                              uint32_t) {
    ++attempts;
    return base::Error::New("cannot restore " + p);
  };
  core.reload_err = base::Error();
  base::Error err = Recover(core);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(
      err.ToString().starts_with("磁盘恢复失败: cannot restore " + Main() + "\ncannot restore "))
      << err.ToString();
  configJournalSteps() = ConfigJournalSteps::Defaults();
  ASSERT_TRUE(Recover(core).ok());
  EXPECT_FALSE(fs::exists(TxDir()));
}

TEST_F(ConfigJournalTest, MarkingAStopWritesOnceAndKeepsTheCoreDown) {
  auto none = markConfigApplyStopped(opts_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->present);
  auto tx = Begin(Main(), true);
  ASSERT_TRUE(tx.ok());
  int writes = 0;
  configJournalSteps().write_journal = [&](const std::string& p, std::string_view b, mode_t m) {
    ++writes;
    return writeConfigAtomic(p, b, m);
  };
  ASSERT_TRUE(markConfigApplyStopped(opts_).ok());
  auto again = markConfigApplyStopped(opts_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->present);
  EXPECT_TRUE(again->tx.journal.KeepStopped);
  EXPECT_EQ(writes, 1);
}

TEST_F(ConfigJournalTest, RollbackIsLoggedAndKeepsTheCause) {
  const base::Error cause = base::Error::New("start failed");
  struct Case {
    std::string name;
    base::Error cause, reload_err;
    bool dir_left;
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"recovered", cause, {}, false, "已恢复旧配置并完成事务清理"},
      {"restore fails", cause, base::Error::New("refused"), true,
       "恢复旧配置失败: 旧 runtime 恢复失败: refused"},
      {"forced kill",
       base::Error::Join({ErrCoreForceKilled(), cause}),
       {},
       true,
       "config.unsafe_recovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(opts_.LogDir);
    fs::remove_all(TxDir());
    auto tx = Begin(Main(), true);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->setPhase("reload_started").ok());
    ASSERT_TRUE(writeConfigAtomic(Main(), "new-main", 0600).ok());
    CoreRecorder core;
    core.reload_err = c.reload_err;
    base::Error err = rollbackConfigApply(*tx, c.cause, core.Bind(), opts_);
    EXPECT_TRUE(err.Is(c.cause)) << err.ToString();
    EXPECT_EQ(err.ToString() == c.cause.ToString(), c.reload_err.ok()) << err.ToString();
    EXPECT_EQ(ReadText(Main()), "old-main");
    EXPECT_EQ(fs::exists(TxDir()), c.dir_left);
    const std::string log = ReadText(opts_.LogDir + "/service.log");
    EXPECT_NE(log.find("config.rollback"), std::string::npos) << log;
    EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
  }
  auto left = readConfigApply(opts_);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->journal.Phase, "cleanup_failed");
}

TEST_F(ConfigJournalTest, PreparedFromJournalAsksForTheRecordedMode) {
  configApplyJournal j;
  j.Backend = "tun";
  auto plain = prepareFromConfigJournal(opts_, j);
  EXPECT_EQ(plain.ConfigPath, Runtime());
  EXPECT_EQ(plain.Backend, "tun");
  EXPECT_EQ(plain.Network, nullptr);
  testutil::WriteFile(opts_.ModuleConfig, R"({"wifi":{"enabled":true}})");
  for (const auto& [mode, target] :
       {std::pair{"Direct", "bypassed"}, std::pair{"Rule", "proxying"}}) {
    j.Mode = mode;
    auto p = prepareFromConfigJournal(opts_, j);
    ASSERT_NE(p.Network, nullptr);
    EXPECT_EQ(p.Network->DesiredMode, mode);
    EXPECT_EQ(p.Network->Target, target);
    EXPECT_TRUE(p.Network->Enabled);
  }

  // A main configuration edited since the mode was recorded, which no longer
  // declares it: the configured policy chooses, and the restore says so.
  testutil::WriteFile(
      Main(),
      R"({"experimental":{"clash_api":{"default_mode":"Direct"}},)"
      R"("route":{"rules":[{"clash_mode":"Direct","outbound":"d"},{"clash_mode":"Global","outbound":"d"}]}})");
  for (const auto& [mode, kept] : {std::pair{"Global", true}, std::pair{"Rule", false}}) {
    SCOPED_TRACE(mode);
    j.Mode = mode;
    auto p = prepareFromConfigJournal(opts_, j);
    EXPECT_EQ(p.Network != nullptr, kept);
    EXPECT_EQ(p.Backend, "tun");
  }
  EXPECT_NE(ReadText(opts_.LogDir + "/service.log")
                .find("[WARN] [config] [config.rollback] [degraded] [-] "
                      "记录的出站模式已不在主配置中，改由网络策略选择: Rule"),
            std::string::npos)
      << ReadText(opts_.LogDir + "/service.log");
}

// A child runs a change with the journal and dies at one point; the parent
// recovers as the next locked command would.
TEST_F(ConfigJournalTest, CrashTable) {
  enum Point {
    kBeforeJournal,
    kInJournalWrite,
    kAfterPrepared,
    kAfterRename,
    kAfterStaticReplaced,
    kAfterReloadStarted,
    kAfterCommitted
  };
  struct Case {
    const char* name;
    Point point;
    bool expect_new;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"before the journal", kBeforeJournal, false, {}},
      {"inside the first journal write", kInJournalWrite, false, {}},
      {"prepared", kAfterPrepared, false, {}},
      {"between rename and static_replaced", kAfterRename, false, {}},
      {"static_replaced", kAfterStaticReplaced, false, {}},
      {"reload_started", kAfterReloadStarted, false, {"stop", "reload:ebpf"}},
      {"committed", kAfterCommitted, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int writes = 0;
      configJournalSteps().write_journal = [&](const std::string& p, std::string_view b, mode_t m) {
        if (c.point == kInJournalWrite) {
          // Leave a half-written temporary behind and die.
          testutil::WriteFile(paths::Dir(p) + "/.config-journal-dead", std::string(b.substr(0, 5)));
          ::_exit(0);
        }
        if (c.point == kBeforeJournal && writes == 0) ::_exit(0);
        ++writes;
        return writeConfigAtomic(p, b, m);
      };
      auto tx = beginConfigApply(Main(), opts_, [](const std::string&) { return true; });
      if (!tx.ok()) ::_exit(2);
      if (c.point == kAfterPrepared) ::_exit(0);
      if (!writeConfigAtomic(Main(), "new-main", 0600).ok()) ::_exit(2);
      if (c.point == kAfterRename) ::_exit(0);
      if (!tx->setPhase("static_replaced").ok()) ::_exit(2);
      if (c.point == kAfterStaticReplaced) ::_exit(0);
      if (!tx->setPhase("reload_started").ok()) ::_exit(2);
      if (!writeConfigAtomic(Runtime(), "new-runtime", 0600).ok()) ::_exit(2);
      if (c.point == kAfterReloadStarted) ::_exit(0);
      if (!tx->setPhase("committed").ok()) ::_exit(2);
      ::_exit(0);  // killed before the directory is removed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CoreRecorder core;
    core.running = true;
    base::Error err = Recover(core);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(core.calls, c.calls);
    if (c.expect_new) {
      EXPECT_EQ(ReadText(Main()), "new-main");
      EXPECT_EQ(ReadText(Runtime()), "new-runtime");
    } else {
      ExpectOldFiles();
    }
    EXPECT_FALSE(fs::exists(TxDir()));

    // A second recovery changes nothing.
    CoreRecorder again;
    again.running = true;
    ASSERT_TRUE(Recover(again).ok());
    EXPECT_TRUE(again.calls.empty());

    testutil::WriteFile(Main(), "old-main");
    ::chmod(Main().c_str(), 0604);
    testutil::WriteFile(Runtime(), "old-runtime");
    ::chmod(Runtime().c_str(), 0600);
  }
}

}  // namespace
}  // namespace module
