/*
 * Drives the configuration apply and its crash recovery on a scratch module, with real files,
 * locks and journal but recorders in place of the core's operations. The fixture writes known old
 * files; a test applies a document, breaks one step through the journal hooks or a core operation,
 * then compares files, modes, revisions and the order of core calls. Crashes and lock contention
 * run in forked children, which reach the parent through files and locks, not through memory. The
 * hooks outlive a test, so SetUp and TearDown both reset them; some table tests call SetUp again
 * to start a row afresh.
 */
#include "internal/module/configapply/config_apply.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/catalog/fixture_test.h"
#include "internal/catalog/lock.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/lifecycle/service_manager.h"
#include "internal/module/options/errors.h"
#include "internal/module/policy/app_policy.h"
#include "internal/paths/paths.h"
#include "testing/androidtools/fake_android.h"
#include "testing/fakecore/fakecore.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has no deadline: a call that could wait on a lock held elsewhere is given a WithTimeout context
// derived from this one, so that a deadlock fails the test instead of hanging it.
const base::Context kBackground = base::Context::Background();

// The permission bits, without the file type. A file that cannot be read by stat gives 0, which
// differs from the modes compared below, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using inbound::testdoc::ForBackend;

// A scratch module that the trial preparation accepts (TUN backend, the
// stand-in core as the checker), with the core operations of the life cycle
// replaced by recorders: the tests decide whether a core runs and see every
// call the apply or a recovery makes.
class ConfigApplyTest : public testing::Test {
 protected:
  // Must stay repeatable: gtest runs it once, and the table tests call it again per row in the
  // same scratch directory. It therefore rewrites the contents and modes that an apply may have
  // changed, but it does not remove a transaction directory or a state file left by an earlier
  // step.
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.CatalogRoot = catalog.root;
    opts.WiFiStateFile = dir.Join("dev/wifi_state");
    fs::create_directories(catalog.root);
    tmp = dir.Join("tmp");
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Two Android users with different packages. An Android uid is the user number times 100000
    // plus the app's own id, so 710002 is app id 10002 of user 7, while 10001 and 10003 belong to
    // user 0.
    android.SetOut(androidtools::FakeAndroid::PackageList(0),
                   "package:com.example uid:10001\npackage:a.b uid:10003\n");
    android.SetOut(androidtools::FakeAndroid::PackageList(7),
                   "package:com.example.app uid:710002\n");
    // The files get different modes (module 0640, inbound 0644, main 0604, runtime 0600), and
    // chmod is explicit because the umask would otherwise decide. A restore that brings back the
    // bytes but loses a mode, or mixes up two files, then shows in ExpectOldFiles.
    testutil::WriteFile(opts.ModuleConfig, "{\"auto_start\":false}");
    ::chmod(opts.ModuleConfig.c_str(), 0640);
    testutil::WriteFile(opts.InboundConfig, ForBackend("tun"));
    ::chmod(opts.InboundConfig.c_str(), 0644);
    testutil::WriteFile(Main(), R"({"route":{"auto_detect_interface":true}})");
    ::chmod(Main().c_str(), 0604);
    // A marker, not a real configuration: the reload and start recorders overwrite it with
    // "new-runtime", so the content alone tells whether a runtime step ran and whether a rollback
    // undid it.
    testutil::WriteFile(Runtime(), "old-runtime");
    ::chmod(Runtime().c_str(), 0600);
    ASSERT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    // The defaults must come before Record, which lays its own at_point and core operations over
    // them. In the other order the recorders would be lost, and without the reset a failing step
    // injected by one row would still be active in the next.
    configJournalSteps() = ConfigJournalSteps::Defaults();
    configApplyHooks() = ConfigApplyHooks::Defaults();
    calls.clear();
    points.clear();
    stop_err = reload_err = start_err = base::Error();
    running = false;
    Record();
  }
  // The recorders capture this fixture by pointer, so they must be gone before it is destroyed; a
  // later test calling one would touch freed memory. TMPDIR is put back as well, or unset if it
  // was not set before.
  void TearDown() override {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    serviceOperations() = ServiceOperations::Defaults();
    configJournalSteps() = ConfigJournalSteps::Defaults();
    configApplyHooks() = ConfigApplyHooks::Defaults();
  }

  // Replaces the core operations with recorders. The reload and start
  // recorders write a new runtime configuration, as the real ones would.
  void Record() {
    // One flag, `running`, answers both questions about the core, so the two cannot disagree. The
    // pid 4242 is the one that the repair test writes into its state file.
    ServiceOperations& ops = serviceOperations();
    ops.process_running = [this](const std::string&) { return running; };
    ops.find_process = [this](const std::string&, int64_t) -> pid_t { return running ? 4242 : 0; };
    // An injected failure is used up by the first call, and the core stays running. The stop of
    // the following rollback then succeeds, which is why a failed stop is expected to give the
    // calls stop, stop, restore.
    ops.stop = [this](const Options&) {
      calls.push_back("stop");
      base::Error err = std::exchange(stop_err, {});
      if (err.ok()) running = false;
      return err;
    };
    // `injected` refers to the fixture's member, so a test can set the error after Record has run.
    // The runtime file is overwritten even when the step fails: a failed reload may already have
    // replaced it, and the rollback has to bring the old one back. A failed start leaves `running`
    // as it was.
    auto runtime_step = [this](const char* name, base::Error& injected) {
      return [this, name, &injected](const base::Context&, const Options&) {
        calls.push_back(name);
        testutil::WriteFile(Runtime(), "new-runtime");
        base::Error err = std::exchange(injected, {});
        if (err.ok() && std::string(name) == "start") running = true;
        return err;
      };
    };
    ops.reload = runtime_step("reload", reload_err);
    ops.start = runtime_step("start", start_err);
    // Records the backend that the journal names, so "restore:tun" shows that the old backend was
    // asked for even when the applied document was for ebpf. It writes no file: "old-runtime" can
    // come back only from the journal's copy.
    ops.restore = [this](const base::Context&, const Options&, const configApplyJournal& j) {
      calls.push_back("restore:" + j.Backend);
      running = true;
      return base::Error();
    };
    // The recovery stays the real one; only the core operations that it calls are recorders.
    ops.recover_config_apply = recoverConfigApply;
    configJournalSteps().at_point = [this](std::string_view p) { points.emplace_back(p); };
  }

  std::string Main() const { return paths::Join(opts.SingBoxDir, "config.json"); }
  std::string Runtime() const { return paths::Join(opts.RuntimeDir, "config.json"); }
  // Exists from the opening of a transaction until its commit or a completed rollback, so the
  // tests take its presence as the sign of unfinished work that a recovery must settle.
  std::string TxDir() const { return configTransactionPath(opts); }

  base::Result<std::string> Apply(std::string_view target, std::string_view content,
                                  bool validate = false, std::string_view revision = "") {
    return ApplyConfigContent(kBackground, target, content, validate, revision, opts);
  }

  // The files as the fixture wrote them, byte for byte, with their modes.
  void ExpectOldFiles() {
    EXPECT_EQ(testutil::ReadFile(opts.InboundConfig), ForBackend("tun"));
    EXPECT_EQ(ModeOf(opts.InboundConfig), 0644u);
    EXPECT_EQ(testutil::ReadFile(opts.ModuleConfig), "{\"auto_start\":false}");
    EXPECT_EQ(ModeOf(opts.ModuleConfig), 0640u);
    EXPECT_EQ(testutil::ReadFile(Runtime()), "old-runtime");
    EXPECT_EQ(ModeOf(Runtime()), 0600u);
  }
  // The names that restores put their files under, wherever one may write:
  // beside the configuration files, in the runtime directory and in
  // `groups` of the catalog.
  std::vector<std::string> RestoreNames(const std::vector<std::string>& groups = {}) const {
    // A set, because two of these paths may lie in the same directory; listing one twice would
    // count a single leftover twice and break the checks for exactly one name.
    std::set<std::string> dirs = {paths::Dir(opts.InboundConfig), paths::Dir(opts.ModuleConfig),
                                  opts.SingBoxDir, opts.RuntimeDir};
    dirs.insert(groups.begin(), groups.end());
    std::vector<std::string> found;
    for (const std::string& d : dirs) {
      // A directory that does not exist sets `ec` and is skipped, rather than throwing and ending
      // the test.
      std::error_code ec;
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".config-restore-"))
          found.push_back(it->path().string());
      }
    }
    return found;
  }
  // Looks beside the inbound settings, which is where a candidate for that target is written
  // before the rename. It must be gone after a success, a refusal and a rollback alike.
  bool NoCandidateLeft() const {
    for (const auto& e : fs::directory_iterator(paths::Dir(opts.InboundConfig))) {
      if (e.path().filename().string().starts_with(".config-candidate-")) return false;
    }
    return true;
  }

  // Initialised when the fixture is built, before SetUp points TMPDIR at the scratch directory, so
  // repeated calls of SetUp cannot overwrite the caller's value with the test's own.
  std::optional<std::string> old_tmpdir =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  testutil::TempDir dir;
  catalog::fixture::Catalog catalog;
  androidtools::FakeAndroid android;
  Options opts;
  std::string tmp;
  bool running = false;
  std::vector<std::string> calls;
  std::vector<std::string> points;
  base::Error stop_err, reload_err, start_err;
};

// The validation comes first and leaves the files alone, so the apply starts from the same content
// and must arrive at the same revision. A caller can thus learn the revision in advance. The core
// is marked as running to show that a validation does not reload it.
TEST_F(ConfigApplyTest, ValidationChangesNothingAndGivesTheApplysRevision) {
  running = true;
  const std::string app =
      R"({"app":{"enabled":true,"mode":"whitelist","proxy_apps":["0:a.b"],"bypass_apps":[]}})";
  auto validated = Apply("inbound/app", app, true);
  ASSERT_TRUE(validated.ok()) << validated.error().ToString();
  ExpectOldFiles();
  EXPECT_FALSE(fs::exists(TxDir()));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(NoCandidateLeft());

  auto applied = Apply("inbound/app", app);
  ASSERT_TRUE(applied.ok()) << applied.error().ToString();
  EXPECT_EQ(*validated, *applied);
  auto read = ReadConfig("inbound/app", opts);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["revision"], *applied);
  // The applied file gets 0600 whatever mode the old one had; the fixture had written it with
  // 0644.
  EXPECT_EQ(ModeOf(opts.InboundConfig), 0600u);
}

// What each kind of change does to a running core, seen through the journal's
// steps and the core calls.
TEST_F(ConfigApplyTest, ActionByTargetAndChange) {
  // The order is the contract for recovery. The journal is on disk before the target is renamed,
  // and reload_started is recorded before the core is touched, so a crash at a later moment finds
  // a phase that says whether the core needs restoring as well as the files.
  const std::vector<std::string> reload_points = {
      "prepared",       "action",       "renamed",  "static_replaced",
      "reload_started", "runtime_done", "committed"};
  // The same path without the runtime steps: the transaction still protects the file change, but
  // there is nothing to undo in the core.
  const std::vector<std::string> none_points = {"prepared", "action", "renamed", "static_replaced",
                                                "committed"};
  struct Case {
    std::string name;
    bool running;
    std::string target, content;
    std::vector<std::string> calls, points;
    int wakes;
  };
  // The action follows from what changed, not from the fact of a write. The fixture's own tun
  // document applied again goes through the journal with no core call. A new backend stops the
  // core before the rename and starts it after, so the old core does not run beside the new files.
  // Module settings that differ in auto_start alone leave the core be and wake the worker once.
  const std::vector<Case> cases = {
      {"inbound change reloads",
       true,
       "inbound",
       ForBackend("tun", true),
       {"reload"},
       reload_points,
       0},
      {"unchanged effective content leaves the core alone",
       true,
       "inbound",
       ForBackend("tun"),
       {},
       none_points,
       0},
      {"backend change stops and starts",
       true,
       "inbound",
       ForBackend("ebpf"),
       {"stop", "start"},
       {"prepared", "action", "switch_started", "stopped", "renamed", "static_replaced",
        "reload_started", "runtime_done", "committed"},
       0},
      {"core section reloads",
       true,
       "singbox/log",
       R"({"log":{"level":"warn"}})",
       {"reload"},
       reload_points,
       0},
      {"auto_start alone is no change, the worker is woken",
       true,
       "module",
       "{\"auto_start\":true}",
       {},
       none_points,
       1},
      {"no core: only the file changes",
       false,
       "inbound",
       ForBackend("tun", true),
       {},
       none_points,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    running = c.running;
    int wakes = 0;
    // Fails on purpose: the apply must still succeed, because a worker that cannot be woken is no
    // reason to refuse or undo a stored change.
    configApplyHooks().wake_worker = [&wakes](const Options&) {
      ++wakes;
      return base::Error::New("no worker");
    };
    auto r = Apply(c.target, c.content);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_FALSE(fs::exists(TxDir()));
    EXPECT_TRUE(NoCandidateLeft());
    auto read = ReadConfig(c.target, opts);
    ASSERT_TRUE(read.ok()) << read.error().ToString();
    // The revision returned by the apply must be the one that a later read of the same target
    // gives, also for a section target such as singbox/log; otherwise the caller's next edit would
    // be refused as stale.
    EXPECT_EQ((*read)["revision"], *r);
    calls.clear();
    points.clear();
  }
}

// A relative $TMPDIR names the trial check's directory from where the
// command runs, not from the core's check, which runs inside it; a killed
// check's leftovers are swept from that same place.
TEST_F(ConfigApplyTest, ARelativeTemporaryDirectoryServesTheTrialCheck) {
  const std::string cwd = fs::current_path();
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  // Returns to the old directory also when an ASSERT leaves the test early. It is a local, so it
  // runs before the fixture's scratch directory, the current one here, is removed.
  struct back {
    std::string to;
    ~back() { (void)::chdir(to.c_str()); }
  } restore_cwd{cwd};
  ::setenv("TMPDIR", "tmp", 1);
  // Built from the absolute path, while the apply sees TMPDIR as the relative "tmp". Both name the
  // same directory because of the chdir above, and the is_empty check below covers this leftover
  // and the trial check's own directory.
  const std::string leftover = tmp + "/travolen-config-check-999999999-abcdef";
  fs::create_directories(leftover);
  running = true;
  auto r = Apply("singbox/config.json", R"({"route":{"auto_detect_interface":true},"log":{}})");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(calls, std::vector<std::string>{"reload"});
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(TxDir()));
}

// Every step that can fail after the transaction opened: which rollback runs,
// what the caller sees, and that the old files and runtime come back.
TEST_F(ConfigApplyTest, FailureRollbackAndMessageTable) {
  // The same error object is injected everywhere, so Is(boom) can confirm that the cause survives
  // whatever text is wrapped around it.
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::string content;            // inbound document to apply
    std::string fail_phase;         // the journal write that fails ("" none)
    // Counted from 1, so the default 0 matches no write. Row one uses 2: the first write opens the
    // transaction and succeeds, the rewrite after it fails.
    int fail_write = 0;             // or the n-th journal write (1-based)
    base::Error* inject = nullptr;  // or a core operation's failure
    std::string message;
    std::vector<std::string> calls;
  };
  // The core calls show how far the apply had got. A phase that could not be recorded before the
  // runtime step gives no calls, since the core was not touched. After a failed reload the core
  // still runs, so the rollback stops it and then restores. After a failed start no core runs, so
  // "stop" appears once, from the switch itself, and the rollback goes straight to the restore.
  const std::vector<Case> cases = {
      {"journal rewrite: files only", ForBackend("tun", true), "", 2, nullptr, "boom", {}},
      {"switch_started: files only", ForBackend("ebpf"), "switch_started", 0, nullptr, "boom", {}},
      {"stop: full, the stop failure",
       ForBackend("ebpf"),
       "",
       0,
       &stop_err,
       "boom",
       {"stop", "stop", "restore:tun"}},
      {"static_replaced: full",
       ForBackend("tun", true),
       "static_replaced",
       0,
       nullptr,
       "记录配置应用阶段失败: boom",
       {}},
      {"reload_started: full",
       ForBackend("tun", true),
       "reload_started",
       0,
       nullptr,
       "配置应用失败: boom",
       {}},
      {"reload: full",
       ForBackend("tun", true),
       "",
       0,
       &reload_err,
       "配置应用失败: boom",
       {"reload", "stop", "restore:tun"}},
      {"start after a switch: full",
       ForBackend("ebpf"),
       "",
       0,
       &start_err,
       "配置应用失败: boom",
       {"stop", "start", "restore:tun"}},
      {"commit after a runtime step: full",
       ForBackend("tun", true),
       "committed",
       0,
       nullptr,
       "提交配置事务失败: boom",
       {"reload", "stop", "restore:tun"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    running = true;
    // Must follow SetUp, which clears the three injected errors.
    if (c.inject != nullptr) *c.inject = boom;
    int writes = 0;
    // A failing write returns before anything reaches the disk, so the journal keeps the phase
    // before it. The phase is found by its text in the bytes, which relies on the journal being
    // written without a space after the colon.
    configJournalSteps().write_journal = [&](const std::string& p, std::string_view b, mode_t m) {
      ++writes;
      if (writes == c.fail_write) return boom;
      if (!c.fail_phase.empty() &&
          b.find("\"phase\":\"" + c.fail_phase + "\"") != std::string_view::npos) {
        return boom;
      }
      return writeConfigAtomic(p, b, m);
    };
    // The commit removes the journal rather than writing it: the first
    // removal fails.
    bool removal_failed = false;
    // Only the first removal fails, because the rollback that follows has to remove the journal
    // too. With a second failure the transaction directory would stay and the checks below would
    // not hold. In rows with another phase the flag is never set and the removal is the real one.
    configJournalSteps().remove_journal = [&](const std::string& p) {
      if (c.fail_phase == kPhaseCommitted && !std::exchange(removal_failed, true)) return boom;
      return ConfigJournalSteps::Defaults().remove_journal(p);
    };
    auto r = Apply("inbound", c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ToString(), c.message);
    EXPECT_TRUE(r.error().Is(boom));
    EXPECT_EQ(calls, c.calls);
    ExpectOldFiles();
    EXPECT_FALSE(fs::exists(TxDir()));
    EXPECT_TRUE(NoCandidateLeft());
  }

  // A commit that fails with no runtime step rolls back the files only.
  SetUp();
  // SetUp left `running` false, so the commit fails with no reload behind it. The message is the
  // same as with a core, but no core call may follow.
  bool removal_failed = false;
  configJournalSteps().remove_journal = [&](const std::string& p) {
    if (!std::exchange(removal_failed, true)) return boom;
    return ConfigJournalSteps::Defaults().remove_journal(p);
  };
  auto r = Apply("inbound", ForBackend("tun", true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "提交配置事务失败: boom");
  EXPECT_TRUE(calls.empty());
  ExpectOldFiles();

  // A rollback that fails itself keeps the journal for the next recovery and
  // reports both failures.
  SetUp();
  running = true;
  reload_err = boom;
  // Fails for each file, and the text "disk gone" three times in the message shows that the
  // rollback carries on after a failed restore and gathers the errors. The transaction directory
  // must survive, since its copies are then the last record of the old content.
  configJournalSteps().restore_snapshot = [&](const std::string&, const std::string&, bool,
                                              uint32_t) { return base::Error::New("disk gone"); };
  r = Apply("inbound", ForBackend("tun", true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(),
            "配置应用失败: boom\n磁盘恢复失败: disk gone\ndisk gone\ndisk gone");
  EXPECT_TRUE(fs::exists(TxDir()));
  // With the real step back, the next recovery works from the same journal and copies, as a later
  // command would after the disk fault has passed.
  configJournalSteps().restore_snapshot = ConfigJournalSteps::Defaults().restore_snapshot;
  ASSERT_TRUE(recoverConfigApply(kBackground, opts).ok());
  ExpectOldFiles();
}

TEST_F(ConfigApplyTest, RefusalsBeforeTheTransaction) {
  struct Case {
    std::string name, target, content, revision, message;
  };
  // For a section target, "{}" means that the section is removed and a null value counts the same,
  // also with blanks around it. The last row sends a valid section with a revision that the
  // current file does not have, so the conflict is its one fault.
  const std::vector<Case> cases = {
      {"runtime target", "runtime/config.json", "{}", "", "运行时配置只读"},
      {"module section emptied", "module/wifi", "{}", "", "配置分区必需，不能删除或设置为 null"},
      {"module section null", "module/wifi", R"({"wifi":null})", "",
       "配置分区必需，不能删除或设置为 null"},
      {"inbound section null", "inbound/app", R"({"app": null })", "",
       "配置分区必需，不能删除或设置为 null"},
      {"stale revision", "inbound/app", R"({"app":{"enabled":false,"mode":"blacklist"}})",
       std::string(64, '0'), "配置已被修改，请重新加载后再保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A running core makes the check on `calls` meaningful. The rows share one scratch module
    // without another SetUp, so a refusal that changed something would also show in the rows after
    // it.
    running = true;
    auto r = Apply(c.target, c.content, false, c.revision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ToString(), c.message);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fs::exists(TxDir()));
    ExpectOldFiles();
  }

  // The conflict is found through any wrapping, and the locks were released.
  auto stale = Apply("inbound/app", "{\"app\":{}}", true, "abc");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Wrap("api").Is(ErrConfigConflict()));
  // Taking the locks again in the same process shows that the refusals above let them go. The file
  // locks are tried for one second, so a lock still held becomes a failure instead of an endless
  // wait.
  auto lock = acquireLifecycleLock(opts.StateFile);
  ASSERT_TRUE(lock.ok()) << lock.error().ToString();
  lock.value()->release();
  auto files = lockConfigFiles(base::WithTimeout(kBackground, 1s).ctx, coreConfigFiles(opts), opts);
  ASSERT_TRUE(files.ok());
  files->release();
}

// A whole document can replace an unreadable file, but a section has to be merged into the current
// content and so cannot. With a core running, the old backend can no longer be read from the file;
// it comes from the recorded state, which must first be shown to describe this very core.
TEST_F(ConfigApplyTest, RepairOfAnUnreadableInboundFile) {
  testutil::WriteFile(opts.InboundConfig, "{broken");
  // A section edit cannot repair it: the current file's failure comes back.
  auto section = Apply("inbound/app", R"({"app":{"enabled":false,"mode":"blacklist"}})");
  ASSERT_FALSE(section.ok());

  // A core whose recorded state is not "ready" cannot be confirmed.
  running = true;
  testutil::WriteFile(opts.StateFile, R"({"schema":1,"state":"starting","pid":4242})");
  auto refused = Apply("inbound", ForBackend("tun"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "无法确认旧 sing-box 实例，拒绝修复运行中的入站配置");
  EXPECT_EQ(testutil::ReadFile(opts.InboundConfig), "{broken");

  // The recorded instance must be the one that answers.
  testutil::WriteFile(
      opts.StateFile,
      R"({"schema":1,"state":"ready","pid":4242,"active_backend":"tun","core_started_at_millis":77})");
  // The record says 77 and the core answers 78. The pid agrees, but a pid can be reused, so the
  // start time decides and the repair is refused until both say 77.
  serviceOperations().started_at_millis =
      [](const base::Context&, const Options&) -> base::Result<int64_t> { return int64_t{78}; };
  auto other = Apply("inbound", ForBackend("tun"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().ToString(), "sing-box 启动身份与记录不一致，拒绝修复运行中的入站配置");
  serviceOperations().started_at_millis =
      [](const base::Context&, const Options&) -> base::Result<int64_t> { return int64_t{77}; };
  auto repaired = Apply("inbound", ForBackend("tun"));
  ASSERT_TRUE(repaired.ok()) << repaired.error().ToString();
  // The recorded backend is tun and so is the new document's, so the repair is an ordinary reload
  // and not a stop and start.
  EXPECT_EQ(calls, (std::vector<std::string>{"reload"}));

  // With no core the replacement needs no confirmation.
  testutil::WriteFile(opts.InboundConfig, "{broken");
  // The state file still names pid 4242 as ready; the repair goes by whether a core runs, not by
  // the old record.
  running = false;
  calls.clear();
  ASSERT_TRUE(Apply("inbound", ForBackend("tun")).ok());
  EXPECT_TRUE(calls.empty());
}

TEST(RouteGroupGuardTest, RemovedGroupsStillRoutedTo) {
  // Two policy groups and one plain outbound. The merged documents below drop or retype Proxy and
  // keep Auto, so Proxy is the tag in question.
  const std::string outbounds =
      R"("outbounds":[{"type":"selector","tag":"Proxy","outbounds":["a"]},{"type":"urltest","tag":"Auto"},)"
      R"({"type":"direct","tag":"direct"}])";
  auto doc = [&](const std::string& route) {
    return "{" + outbounds + ",\"route\":" + route + "}";
  };
  const std::string without_proxy =
      R"({"outbounds":[{"type":"urltest","tag":"Auto"},{"type":"direct","tag":"direct"}]})";
  struct Case {
    std::string name, current, merged, message;
  };
  // The route is taken from the current document, since an edit of the outbounds does not carry
  // one. A reference counts at whatever depth it stands, here two logical rules down. A tag that
  // stays but is no longer a group passes, because the route can still resolve it. A rule of the
  // wrong kind is reported with its path.
  const std::vector<Case> cases = {
      {"final", doc(R"({"final":"Proxy"})"), without_proxy,
       "路由规则或默认出站仍引用策略组 \"Proxy\"，请先修改引用"},
      {"nested two levels",
       doc(R"({"rules":[{"outbound":"direct"},{"type":"logical","rules":[{"type":"logical","rules":[{"outbound":"Proxy"}]}]}]})"),
       without_proxy, "路由规则或默认出站仍引用策略组 \"Proxy\"，请先修改引用"},
      {"retyped tag passes", doc(R"({"final":"Proxy"})"),
       R"({"outbounds":[{"type":"direct","tag":"Proxy"},{"type":"urltest","tag":"Auto"}]})", ""},
      {"unused group passes", doc(R"({"final":"direct"})"), without_proxy, ""},
      {"no route passes", "{" + outbounds + "}", without_proxy, ""},
      {"bad rule kind", doc(R"({"rules":[{"outbound":7}]})"), without_proxy,
       "route.rules[0].outbound: 应为字符串，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validateRemovedRouteGroups(c.current, c.merged);
    EXPECT_EQ(err.ok() ? "" : err.ToString().substr(0, c.message.size()), c.message);
  }
  // The rules' order decides, not the order of the removed tags: "a" was not removed, the second
  // rule names nothing itself, and its nested rules give "b" before "c", although "c" is first in
  // the list.
  EXPECT_EQ(removedRouteGroup({{"a", {}}, {"", {{"b", {}}, {"c", {}}}}}, {"c", "b"}), "b");
}

// A forked child runs a real apply (or a network reload, or a rollback) and
// is killed at one step; the parent recovers as the next locked command
// would, with recording core operations.
TEST_F(ConfigApplyTest, CrashTable) {
  enum class Kind { kApply, kNetworkReload };
  struct Case {
    std::string name;
    Kind kind = Kind::kApply;
    std::string target = "inbound";
    std::string content = ForBackend("tun", true);
    std::string point;          // die once this step is reached
    int times = 1;              // (the how-manieth time it is reached)
    std::string in_write;       // or inside the journal write of this phase ("*": the first write)
    bool in_rollback = false;   // or: the reload fails, and the rollback dies at its first restore
    bool reload_fails = false;  // the reload fails, so the rollback reaches `point`
    bool again = false;         // a recovery then dies at `point` too
    bool running_after = true;  // whether a core still runs when the parent recovers
    bool expect_new = false;
    std::vector<std::string> calls;
  };
  // For a core that still runs when the recovery starts: it may be on the new files, so it is
  // stopped before the old runtime is restored.
  const std::vector<std::string> back = {"stop", "restore:tun"};
  // The pair around reload_started shows the rule. Dying inside that write leaves the older phase
  // in the journal, so the files come back and the core is left alone; dying just after it gives
  // stop and restore, although no reload had run yet. After "committed" there is nothing left to
  // undo and the new content stays. Where a rollback had already stopped the core, the recovery
  // skips the stop.
  const std::vector<Case> cases = {
      {.name = "before the journal exists", .in_write = "*"},
      {.name = "inside the first journal write", .in_write = "prepared"},
      {.name = "prepared", .point = "prepared"},
      {.name = "action recorded", .point = "action"},
      {.name = "between the rename and static_replaced", .point = "renamed"},
      {.name = "static_replaced", .point = "static_replaced"},
      {.name = "inside the write of reload_started", .in_write = "reload_started"},
      {.name = "reload_started", .point = "reload_started", .calls = back},
      {.name = "after the reload", .point = "runtime_done", .calls = back},
      {.name = "inside the rollback",
       .in_rollback = true,
       .running_after = false,
       .calls = {"restore:tun"}},
      // A rollback's restore puts each copy under a second name before it
      // renames that over the file: the inbound settings first, then the
      // runtime configuration.
      {.name = "between a rollback's link and its rename",
       .point = "restore_linked",
       .reload_fails = true,
       .running_after = false,
       .calls = {"restore:tun"}},
      {.name = "between the runtime configuration's link and its rename",
       .point = "restore_linked",
       .times = 2,
       .reload_fails = true,
       .running_after = false,
       .calls = {"restore:tun"}},
      {.name = "between the core configuration's link and its rename",
       .target = "singbox/log",
       .content = R"({"log":{"level":"warn"}})",
       .point = "restore_linked",
       .reload_fails = true,
       .running_after = false,
       .calls = {"restore:tun"}},
      {.name = "between the link and the rename of the rollback, then of the recovery",
       .point = "restore_linked",
       .reload_fails = true,
       .again = true,
       .running_after = false,
       .calls = {"restore:tun"}},
      {.name = "committed", .point = "committed", .expect_new = true},
      {.name = "switch_started",
       .content = ForBackend("ebpf"),
       .point = "switch_started",
       .calls = back},
      {.name = "switch: core stopped",
       .content = ForBackend("ebpf"),
       .point = "stopped",
       .running_after = false,
       .calls = {"restore:tun"}},
      {.name = "switch: started on the new backend",
       .content = ForBackend("ebpf"),
       .point = "runtime_done",
       .calls = back},
      {.name = "network reload started",
       .kind = Kind::kNetworkReload,
       .point = "reload_started",
       .calls = back},
      {.name = "network reload done",
       .kind = Kind::kNetworkReload,
       .point = "reloaded",
       .calls = back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The child works on a copy of the fixture's memory, so its hooks and recorded calls vanish
    // with it. An apply that runs to its end reports "finished" or its error text, and the empty
    // report checked below therefore means that it died at the chosen step.
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
      running = true;
      int reached = 0;
      configJournalSteps().at_point = [&](std::string_view p) {
        // _exit runs no destructors, so no lock, candidate or journal is tidied up on the way out,
        // much as after a kill. The kernel still releases what the dead process held.
        if (p == c.point && ++reached == c.times) ::_exit(0);
      };
      configJournalSteps().write_journal = [&](const std::string& p, std::string_view b, mode_t m) {
        // "*" dies at the first write, whatever its phase. The seven bytes left under another name
        // stand for a torn temporary file: the journal itself keeps its old content or is still
        // missing, and the recovery has to clear the stray file with the directory.
        if (c.in_write == "*" || (!c.in_write.empty() && b.find("\"phase\":\"" + c.in_write +
                                                                "\"") != std::string_view::npos)) {
          testutil::WriteFile(paths::Dir(p) + "/.config-journal-dead", std::string(b.substr(0, 7)));
          ::_exit(0);
        }
        return writeConfigAtomic(p, b, m);
      };
      if (c.reload_fails) reload_err = base::Error::New("reload failed");
      if (c.in_rollback) {
        reload_err = base::Error::New("reload failed");
        // By this time the rollback has stopped the core and not yet restored a file, so the
        // parent recovers with running_after false.
        configJournalSteps().restore_snapshot = [](const std::string&, const std::string&, bool,
                                                   uint32_t) {
          ::_exit(0);
          // Never reached; it gives the lambda the return type that the hook needs.
          return base::Error();
        };
      }
      if (c.kind == Kind::kNetworkReload) {
        // The evaluation wants the mode Direct while the runtime has Rule. This path changes no
        // settings file, but its reload replaces the runtime configuration, so it leaves a journal
        // that the same recovery settles.
        Options with = opts;
        with.networkEvaluation = std::make_shared<const NetworkEvaluation>(NetworkEvaluation{
            .Enabled = true, .Target = "bypassed", .DesiredMode = "Direct", .RuntimeMode = "Rule"});
        return reloadNetworkConfig(kBackground, with).ToString();
      }
      auto r = Apply(c.target, c.content);
      return r.ok() ? "finished" : r.error().ToString();
    });
    ASSERT_EQ(child.status, 0);
    ASSERT_EQ(child.report, "") << "the child was not stopped at its step";
    if (c.point == "restore_linked") ASSERT_EQ(1u, RestoreNames().size());
    if (c.again) {
      // The recovery of the next command dies at the same step of its own
      // restore, after it has dealt with what the first one left.
      testutil::ChildResult recovery = testutil::RunInChild([&]() -> std::string {
        running = c.running_after;
        configJournalSteps().at_point = [&](std::string_view p) {
          if (p == c.point) ::_exit(0);
        };
        return recoverConfigApply(kBackground, opts).ToString();
      });
      ASSERT_EQ(recovery.status, 0);
      ASSERT_EQ(recovery.report, "") << "the recovery was not stopped at its step";
      EXPECT_EQ(1u, RestoreNames().size()) << "the first name was removed, the second left";
    }

    // The child's recorders changed its own copy of the flag. The table therefore has to say
    // whether a core outlived the crash, and the recovery decides from this whether to stop one
    // first.
    running = c.running_after;
    calls.clear();
    base::Error err = recoverConfigApply(kBackground, opts);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(RestoreNames(), std::vector<std::string>{});
    if (c.expect_new) {
      EXPECT_EQ(testutil::ReadFile(opts.InboundConfig), c.content);
      EXPECT_EQ(ModeOf(opts.InboundConfig), 0600u);
      EXPECT_EQ(testutil::ReadFile(Runtime()), "new-runtime");
    } else {
      ExpectOldFiles();
      // The main configuration lies outside ExpectOldFiles, so its content is compared here; the
      // singbox/log row is the one that changes it.
      EXPECT_EQ(testutil::ReadFile(Main()), R"({"route":{"auto_detect_interface":true}})");
    }
    EXPECT_FALSE(fs::exists(TxDir()));
    calls.clear();
    // A second recovery finds no journal and must do nothing, so running it before each locked
    // command does no harm to a healthy core.
    ASSERT_TRUE(recoverConfigApply(kBackground, opts).ok());
    EXPECT_TRUE(calls.empty());
  }
}

// Waits (bounded) until `path` exists.
bool AwaitFile(const std::string& path) {
  // At most 3000 tries of 10 ms, about 30 seconds, so a child that died before its signal fails
  // the test instead of blocking it.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs `body` in a forked child; returns the child's pid.
pid_t ForkChild(const std::function<void()>& body) {
  // The child leaves through _exit, not by returning: otherwise it would go on with the rest of
  // the test and, at its end, delete the scratch directory that the parent is still using.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

TEST_F(ConfigApplyTest, TwoProcessesSerialise) {
  const std::string ready = dir.Join("ready"), go = dir.Join("go");
  // Runs in the child: it announces that the locks are held, then keeps them until the parent
  // writes `go`. The parent waits for `ready` before it tries a lock, so the outcome does not
  // depend on which process is faster.
  auto wait_go = [&] {
    testutil::WriteFile(ready, "");
    (void)AwaitFile(go);
  };
  // An apply holds its locks from before the read until after the commit: an
  // evaluation in another process waits for it.
  pid_t applier = ForkChild([&] {
    configJournalSteps().at_point = [&](std::string_view p) {
      // At this step the new inbound file is already in place but not committed, the moment at
      // which another process must not read it.
      if (p == "static_replaced") wait_go();
    };
    (void)Apply("inbound", ForBackend("tun", true));
  });
  ASSERT_TRUE(AwaitFile(ready));
  auto short_wait = base::WithTimeout(kBackground, 300ms);
  NetworkOutcome waited = EvaluateNetwork(short_wait.ctx, "not_wifi", "", opts);
  // A deadline error is the proof of waiting: an evaluation that ignored the lock would have
  // finished within the 300 ms.
  EXPECT_TRUE(waited.error.Is(base::kCodeDeadlineExceeded)) << waited.error.ToString();
  testutil::WriteFile(go, "");
  int status = 0;
  ASSERT_EQ(::waitpid(applier, &status, 0), applier);
  EXPECT_EQ(testutil::ReadFile(opts.InboundConfig), ForBackend("tun", true));
  NetworkOutcome after = EvaluateNetwork(kBackground, "not_wifi", "", opts);
  EXPECT_TRUE(after.error.ok()) << after.error.ToString();

  // A service action holding only the lifecycle lock: a validation goes
  // ahead, an apply waits.
  fs::remove(ready);
  fs::remove(go);
  pid_t holder = ForkChild([&] {
    auto lock = lockLifecycle(kBackground, opts.StateFile, false);
    // The lock lives until the end of this body, so it is held for as long as wait_go waits. If it
    // cannot be taken, `ready` is never written and the parent's wait fails.
    if (lock.ok()) wait_go();
  });
  ASSERT_TRUE(AwaitFile(ready));
  const std::string content = ForBackend("tun");
  // The 20 seconds are ample time, not an expected wait: the lifecycle lock stays held throughout,
  // so a validation that needed it would run into the deadline.
  auto validated = ApplyConfigContent(base::WithTimeout(kBackground, 20s).ctx, "inbound", content,
                                      true, "", opts);
  EXPECT_TRUE(validated.ok()) << validated.error().ToString();
  auto blocked = ApplyConfigContent(base::WithTimeout(kBackground, 300ms).ctx, "inbound", content,
                                    false, "", opts);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::kCodeDeadlineExceeded)) << blocked.error().ToString();
  testutil::WriteFile(go, "");
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
}

// The inner calls get `locks->opts`, not the fixture's `opts`: the options returned by the outer
// locking are what the nested steps work with while the locks are held. The five-second context
// turns a wait of the process on itself into a failure. The inner locks are released before the
// outer ones.
TEST_F(ConfigApplyTest, NestedLockingNeverWaitsOnItself) {
  auto locks = lockConfigApply(kBackground, opts.InboundConfig, false, opts);
  ASSERT_TRUE(locks.ok()) << locks.error().ToString();
  auto bounded = base::WithTimeout(kBackground, 5s);
  auto applied = applyConfigLocked(bounded.ctx, "inbound", opts.InboundConfig,
                                   ForBackend("tun", true), false, "", locks->opts);
  EXPECT_TRUE(applied.ok()) << applied.error().ToString();
  auto again = lockConfigFiles(bounded.ctx, coreConfigFiles(opts), locks->opts);
  ASSERT_TRUE(again.ok());
  again->release();
  locks->release();
}

TEST_F(ConfigApplyTest, AppVerbsGoThroughTheApplyAndAreLoggedOnce) {
  running = true;
  // Counts how often the event's name occurs in the log. It is read once before the steps and must
  // then grow by exactly one per verb, also for a refused verb and for one that changes nothing.
  auto count_lines = [&] {
    std::string log = testutil::ReadFile(paths::Join(opts.LogDir, "service.log"));
    size_t n = 0;
    for (size_t at = log.find("app-policy.update"); at != std::string::npos;
         at = log.find("app-policy.update", at + 1)) {
      ++n;
    }
    return n;
  };
  struct Step {
    std::string verb, argument;
    std::string error;  // empty: success
    AppPolicy after;
    std::vector<std::string> calls;
  };
  // The steps build on one another, with no SetUp in between. "007:com.example.app" is stored as
  // "7:com.example.app", so adding it again in the plain spelling is a duplicate and causes no
  // reload. An add goes to the list of the current mode, the third field under whitelist and the
  // fourth under blacklist, while a remove clears both. Verbs and modes are case-sensitive, and a
  // refused one leaves the core alone.
  const std::vector<Step> steps = {
      {"mode", "whitelist", "", {true, "whitelist", "", ""}, {"reload"}},
      {"add", "007:com.example.app", "", {true, "whitelist", "7:com.example.app", ""}, {"reload"}},
      {"add", "7:com.example.app", "", {true, "whitelist", "7:com.example.app", ""}, {}},
      {"mode", "blacklist", "", {true, "blacklist", "7:com.example.app", ""}, {"reload"}},
      {"add",
       "7:com.example.app",
       "",
       {true, "blacklist", "7:com.example.app", "7:com.example.app"},
       {"reload"}},
      {"remove", "007:com.example.app", "", {true, "blacklist", "", ""}, {"reload"}},
      {"disable", "ignored", "", {false, "blacklist", "", ""}, {"reload"}},
      {"mode", "Whitelist", "应用模式应为 blacklist 或 whitelist", {}, {}},
      {"Add", "1:x", "未知应用操作: Add", {}, {}},
  };
  size_t lines = count_lines();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.verb + " " + s.argument);
    calls.clear();
    auto r = UpdateApp(kBackground, s.verb, s.argument, opts);
    if (s.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(*r, s.after);
      // Read back from the file, so the returned policy is checked against what was stored and not
      // just against itself.
      auto loaded = LoadAppPolicy(opts.InboundConfig);
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(*loaded, s.after);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().ToString(), s.error);
    }
    EXPECT_EQ(calls, s.calls);
    EXPECT_EQ(count_lines(), ++lines);
  }
}

TEST_F(ConfigApplyTest, RuleSetRefusedOnFormatAndOnTheCoresVerdict) {
  const std::string target = "singbox/rules/local/geo.json";
  auto format = Apply(target, R"({"version":1,"rules":[{"domain":7}]})", true);
  ASSERT_FALSE(format.ok());
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(0u, format.error().ToString().rfind("规则集格式无效: ", 0))
      << format.error().ToString();

  ASSERT_TRUE(
      fakecore::WriteScenario(opts.SingBoxPath, R"({"check":{"fatal":"initialize rule-set: bad"}})")
          .ok());
  auto verdict = Apply(target, R"({"version":1,"rules":[{"domain":["example.com"]}]})");
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(0u, verdict.error().ToString().rfind("规则集检查失败: ", 0))
      << verdict.error().ToString();
  EXPECT_NE(std::string::npos, verdict.error().ToString().find("initialize rule-set: bad"));
  // The verdict is reached on a trial copy: a refused rule set must not appear at its final path,
  // where a core could load it.
  EXPECT_FALSE(fs::exists(paths::Join(opts.SingBoxDir, "rules/local/geo.json")));

  ASSERT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, "{}").ok());
  running = true;
  auto stored = Apply(target, R"({"version":1,"rules":[{"domain":["example.com"]}]})");
  ASSERT_TRUE(stored.ok()) << stored.error().ToString();
  EXPECT_EQ(calls, (std::vector<std::string>{"reload"}));
}

// A catalog change's journal: the group's files come back under the catalog
// root lock, after the catalog's own leftovers are settled.
// A catalog change's transaction on `group`, whose files then change: the
// old meta.json and provider.json are in its copies, history.jsonl is new.
void ChangeGroupInATransaction(const Options& opts, const std::string& group) {
  // The order matters: the copies are taken and the journal naming them is written before a group
  // file changes, so a crash in between can always be undone. The empty target means that no
  // configuration file takes part. `tx` ends without a commit, and what it wrote stays on disk for
  // the caller to recover.
  testutil::WriteFile(group + "/meta.json", "old-meta");
  testutil::WriteFile(group + "/provider.json", "old-provider");
  auto tx = beginConfigApply("", opts, [](const std::string&) { return false; });
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  for (const char* name : {"meta.json", "provider.json", "history.jsonl"}) {
    // history.jsonl does not exist yet, and its snapshot records that. Restoring it therefore
    // means removing the file, which the tests check at the end.
    auto snap =
        createConfigSnapshot(tx->directory, std::string("catalog-") + name, group + "/" + name);
    ASSERT_TRUE(snap.ok());
    tx->journal.Catalog.push_back(*snap);
  }
  ASSERT_TRUE(tx->writeJournal().ok());
  testutil::WriteFile(group + "/meta.json", "new-meta");
  testutil::WriteFile(group + "/history.jsonl", "new-history");
}

TEST_F(ConfigApplyTest, CatalogSnapshotsAreRestoredUnderTheRootLock) {
  const std::string group = catalog.Group("g1");
  // An ASSERT in the helper leaves only the helper; this wrapper makes its failure end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(ChangeGroupInATransaction(opts, group));

  std::vector<std::string> busy;
  configJournalSteps().restore_snapshot = [&](const std::string& p, const std::string& b, bool e,
                                              uint32_t m) {
    // The recovery restores files outside the catalog too, and the probe leaves those out. Three
    // "held" answers, one for each file of the group, show that the root lock covers the whole
    // group restore and not just its start.
    if (p.starts_with(group)) {
      // Another catalog user finds the root lock held.
      auto quick = base::WithTimeout(kBackground, 50ms);
      auto lock = catalog::AcquireRoot(quick.ctx, catalog.root);
      busy.push_back(lock.ok() ? "free" : "held");
    }
    return restoreConfigSnapshot(p, b, e, m);
  };
  ASSERT_TRUE(recoverConfigApply(kBackground, opts).ok());
  EXPECT_EQ(busy, (std::vector<std::string>{"held", "held", "held"}));
  EXPECT_EQ(testutil::ReadFile(group + "/meta.json"), "old-meta");
  EXPECT_EQ(testutil::ReadFile(group + "/provider.json"), "old-provider");
  EXPECT_FALSE(fs::exists(group + "/history.jsonl"));
  EXPECT_FALSE(fs::exists(TxDir()));
  // The lock is free again afterwards.
  auto after = catalog::AcquireRoot(base::WithTimeout(kBackground, 1s).ctx, catalog.root);
  EXPECT_TRUE(after.ok());
}

// A restore killed between putting a group's copy under a second name and
// renaming it over the file leaves that name in the group; the next
// recovery removes it.
TEST_F(ConfigApplyTest, ACatalogRestoreKilledBeforeItsRenameLeavesNoSecondName) {
  const std::string group = catalog.Group("g1");
  ASSERT_NO_FATAL_FAILURE(ChangeGroupInATransaction(opts, group));
  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    configJournalSteps().at_point = [](std::string_view p) {
      // Dies at the first group file, before its rename, so one second name is left and the other
      // two files have not been restored.
      if (p == "restore_linked") ::_exit(0);
    };
    return recoverConfigApply(kBackground, opts).ToString();
  });
  ASSERT_EQ(child.status, 0);
  ASSERT_EQ(child.report, "") << "the child was not stopped at its step";
  ASSERT_EQ(1u, RestoreNames({group}).size());

  ASSERT_TRUE(recoverConfigApply(kBackground, opts).ok());
  EXPECT_EQ(RestoreNames({group}), std::vector<std::string>{});
  EXPECT_EQ(testutil::ReadFile(group + "/meta.json"), "old-meta");
  EXPECT_EQ(testutil::ReadFile(group + "/provider.json"), "old-provider");
  EXPECT_FALSE(fs::exists(group + "/history.jsonl"));
  EXPECT_FALSE(fs::exists(TxDir()));
}

// The user's stop marks an unfinished transaction to keep the core down; the
// recovery after the stop then restores the files and leaves no runtime
// configuration.
TEST_F(ConfigApplyTest, AStopKeepsTheCoreDownAndRecovers) {
  // The real operations replace the recorders, because the stop's own handling of the transaction
  // is what is tested, from ManageService through to the recovery.
  serviceOperations() = ServiceOperations::Defaults();
  auto tx = beginConfigApply(opts.InboundConfig, opts, [](const std::string&) { return true; });
  ASSERT_TRUE(tx.ok()) << tx.error().ToString();
  // Together with the probe that answers true, this journal describes a running core in the middle
  // of a reload. A plain recovery would bring the old runtime back; the stop must prevent that
  // while the settings file is still restored.
  ASSERT_TRUE(tx->setPhase(kPhaseReloadStarted).ok());
  testutil::WriteFile(opts.InboundConfig, ForBackend("ebpf"));
  auto stopped = ManageService(kBackground, "stop", opts);
  ASSERT_TRUE(stopped.ok()) << stopped.error().ToString();
  EXPECT_EQ(testutil::ReadFile(opts.InboundConfig), ForBackend("tun"));
  // Gone, not back to "old-runtime": with the core kept down, there is no runtime configuration to
  // leave behind.
  EXPECT_FALSE(fs::exists(Runtime()));
  EXPECT_FALSE(fs::exists(TxDir()));
}

}  // namespace
}  // namespace module
