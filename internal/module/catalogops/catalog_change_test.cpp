/*
 * Exercises node operations, transaction outcomes and subscription sync against real files in a
 * temporary directory, with the core replaced by hooks. The fixture swaps the process-wide
 * converter and service operations, and core_running_ decides what the process check answers.
 * Cases then fake reload, stop and restore, and judge the outcome by the returned result, the
 * recorded calls, the group's files and whether the transaction directory is left. The hooks are
 * global and often capture locals of a case, so TearDown has to put the defaults back before the
 * next case runs.
 */
#include "internal/module/catalogops/catalog_change.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/catalog/query.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/provider/summary.h"
#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using base::Context;

// Input "a,b" becomes nodes tagged a and b.
provider::Document Parse(std::string_view input) {
  provider::Document doc;
  size_t start = 0;
  // The bound is inclusive so that the last piece is taken too. For "a,b" start goes 0, 2, 4 and
  // the loop ends as 4 exceeds the size 3. An empty input passes once and yields a single node
  // with an empty tag.
  while (start <= input.size()) {
    size_t comma = input.find(',', start);
    if (comma == std::string_view::npos) comma = input.size();
    doc.outbounds.push_back(
        {.type = "shadowsocks",
         .tag = std::string(input.substr(start, comma - start)),
         .options = *base::json::Parse(
             R"({"server":"192.0.2.1","server_port":1,"method":"aes-128-gcm","password":"p"})")});
    start = comma + 1;
  }
  return doc;
}

class NodeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converter is saved and replaced so that node input is a plain list of tags. Both
    // entries, for input and for content, share Parse and ignore the flag for insecure nodes.
    saved_converter_ = catalog::converter();
    catalog::converter() = {.input = [](const Context&, const std::string& in,
                                        bool) -> base::Result<catalog::Converted> {
                              return catalog::Converted{Parse(in), {}};
                            },
                            .content = [](const Context&, std::string_view in,
                                          bool) -> base::Result<catalog::Converted> {
                              return catalog::Converted{Parse(in), {}};
                            }};
    serviceOperations() = ServiceOperations::Defaults();
    // No core runs in these cases unless a case says so.
    serviceOperations().process_running = [this](const std::string&) { return core_running_; };
    // Each path lies under the temporary directory, so locks, logs, catalog and transactions of
    // one case cannot meet those of another.
    opts_ = NewOptions(dir_.path());
    opts_.CatalogRoot = dir_.Join("catalog");
    opts_.SingBoxDir = dir_.Join("singbox");
    opts_.RuntimeDir = dir_.Join("runtime");
    opts_.StateFile = dir_.Join("run/service.json");
    opts_.ModuleConfig = dir_.Join("config/module.json");
    opts_.InboundConfig = dir_.Join("config/inbound/inbound.json");
    opts_.LogDir = dir_.Join("logs");
    // The core's configuration and the inbound document must exist before an operation runs,
    // because the consistency checks read them.
    Config("{}");
    testutil::WriteFile(opts_.InboundConfig, inbound::testdoc::Doc().Text());
  }
  void TearDown() override {
    catalog::converter() = saved_converter_;
    serviceOperations() = ServiceOperations::Defaults();
  }
  // Overwrites the user's core configuration. Cases call it between operations to add a reference
  // or a clashing tag that the next guard call has to notice.
  void Config(const std::string& text) {
    testutil::WriteFile(opts_.SingBoxDir + "/config.json", text);
  }
  // Reads the tags back from provider.json on disk, not from an operation's result, so it shows
  // what was really committed. An unreadable file fails the test and gives an empty list.
  std::vector<std::string> Tags(const std::string& id) {
    auto s = provider::InspectFile(Context::Background(),
                                   opts_.CatalogRoot + "/" + id + "/provider.json");
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    std::vector<std::string> tags;
    if (s.ok())
      for (const auto& n : *s) tags.push_back(n.tag);
    return tags;
  }

  // Its existence after an operation tells whether a transaction was closed or left for a later
  // recovery.
  std::string TxDir() const { return configTransactionPath(opts_); }

  testutil::TempDir dir_;
  Options opts_;
  catalog::Converter saved_converter_;
  bool core_running_ = false;
};

// Gives the service code when there is one and the plain text otherwise, so a comparison with a
// code also fails readably on an error of another kind.
std::string Code(const base::Error& e) {
  if (const service::Error* s = e.As<service::Error>()) return s->Code;
  return e.ToString();
}

// "g//" is the edge worth noting: the cut is at index 1, and the remaining "/" is a valid tag of
// one character. "g/" has the same cut but nothing after it.
TEST(SplitReferenceTest, Forms) {
  struct Case {
    std::string ref;
    bool ok;
    NodeReference want;
  } cases[] = {
      {"g/a", true, {"g", "a"}}, {"g/a/b", true, {"g", "a/b"}},
      {"g//", true, {"g", "/"}}, {"ga", false, {}},
      {"/a", false, {}},         {"g/", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto r = splitReference(c.ref);
    // ASSERT stops here on a mismatch, because the lines below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.ref;
    if (c.ok)
      EXPECT_EQ(*r, c.want) << c.ref;
    else
      EXPECT_EQ(r.error().ToString(), "节点引用格式应为 <group-id>/<tag>");
  }
}

TEST_F(NodeOpsTest, AppendCreatesTheLocalGroupAndEditsByReference) {
  // The empty group name stands for the local group, which does not exist yet; the append has to
  // create it and then add both nodes, hence a count of 2 and a changed structure.
  auto added = NodeAppend(Context::Background(), "", "a,b", false, opts_);
  ASSERT_TRUE(added.ok()) << added.error().ToString();
  EXPECT_EQ(added->group_id, "default");
  EXPECT_EQ(added->node_count, 2);
  EXPECT_TRUE(added->structure_changed);
  auto name = catalog::RuntimeTag(Context::Background(), opts_.CatalogRoot, "default");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "本地配置");

  // The group is found by its name too.
  auto imported = NodeImport(Context::Background(), "c", false, opts_);
  ASSERT_TRUE(imported.ok()) << imported.error().ToString();
  // The edit replaces b with a node of another tag, so the group goes from a, b, c to a, c, x/y.
  // Removing a then leaves the two nodes expected below.
  auto edited = NodeEdit(Context::Background(), "本地配置/b", "x/y", false, opts_);
  ASSERT_TRUE(edited.ok()) << edited.error().ToString();
  auto removed = NodeRemove(Context::Background(), "default/a", opts_);
  ASSERT_TRUE(removed.ok()) << removed.error().ToString();
  EXPECT_EQ(removed->node_count, 2);
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"c", "x/y"}));
  // The reference is cut at its first slash, which gives the group "default" and the tag "x/y", so
  // a tag with a slash in it can still be addressed.
  auto by_slash = NodeRemove(Context::Background(), "default/x/y", opts_);
  ASSERT_TRUE(by_slash.ok()) << by_slash.error().ToString();
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"c"}));

  // The two failures come from different steps: an unknown group is found by ResolveGroup under
  // the locks, while a reference without a slash is refused before them.
  auto missing = NodeRemove(Context::Background(), "nogroup/a", opts_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "分组不存在: nogroup");
  auto bad = NodeEdit(Context::Background(), "default", "q", false, opts_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "节点引用格式应为 <group-id>/<tag>");
}

TEST_F(NodeOpsTest, AnUncreatableCatalogRootGivesTheLowerCaseErrnoText) {
  // A plain file takes the place of the parent directory, so create_directories fails with
  // ENOTDIR.
  testutil::WriteFile(dir_.Join("blocked"), "");
  Options o = opts_;
  o.CatalogRoot = dir_.Join("blocked/catalog");
  base::Error e = ensureDefaultGroup(Context::Background(), o);
  EXPECT_EQ("创建 Catalog 根目录: not a directory", e.ToString());
}

TEST_F(NodeOpsTest, GuardRefusalCommitsNothing) {
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "a,b", false, opts_).ok());
  // The route rule names the node by its group's display name, a slash and its tag. With this
  // reference in place a may not be removed, and the file must still list both nodes.
  Config(R"({"route":{"rules":[{"outbound":"本地配置/a"}]}})");
  auto r = NodeRemove(Context::Background(), "default/a", opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "catalog.provider_in_use");
  EXPECT_EQ(Tags("default"), (std::vector<std::string>{"a", "b"}));
  // Removing the other node leaves the reference intact.
  EXPECT_TRUE(NodeRemove(Context::Background(), "default/b", opts_).ok());
  // A name clash stops the first node of a fresh group.
  Config(R"({"outbounds":[{"type":"direct","tag":"本地配置"}]})");
  ASSERT_TRUE(NodeRemove(Context::Background(), "default/a", opts_).ok());
  auto clash = NodeAppend(Context::Background(), "default", "z", false, opts_);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(Code(clash.error()), "catalog.provider_conflict");
  // The group still exists with a readable but empty provider.json, which shows that z was refused
  // before the commit.
  EXPECT_TRUE(Tags("default").empty());
}

TEST_F(NodeOpsTest, RunningCoreReloadsOnlyOnStructureChange) {
  std::vector<std::string> reloads;
  base::Error reload_error;
  // Set before the first append, so that even the creation of the first node takes the reload
  // path.
  core_running_ = true;
  serviceOperations().reload = [&](const Context&, const Options& locked) {
    // The reload runs while the configuration files are still locked, inside
    // a transaction that holds the group's copies.
    EXPECT_EQ(locked.configEditors.size(), 3u);
    // Reading the transaction back from disk inside the hook proves that the phase and the three
    // group copies were recorded before the core was asked to reload.
    auto tx = readConfigApply(locked);
    EXPECT_TRUE(tx.ok());
    if (tx.ok()) {
      EXPECT_EQ(tx->journal.Phase, kPhaseReloadStarted);
      EXPECT_EQ(tx->journal.Catalog.size(), 3u);
    }
    reloads.push_back("reload");
    return reload_error;
  };
  // The steps build on each other and must keep their order. The node count goes 0, 1, 2, 2, 1, 0,
  // and only the moves from 0 to 1 and from 1 to 0 change the structure.
  struct Step {
    std::string name;
    std::function<base::Result<catalog::MutationResult>()> op;
    bool reloads;
  } steps[] = {
      {"first node", [&] { return NodeAppend(Context::Background(), "", "a", false, opts_); },
       true},
      {"second node", [&] { return NodeAppend(Context::Background(), "", "b", false, opts_); },
       false},
      {"edit", [&] { return NodeEdit(Context::Background(), "default/b", "c", false, opts_); },
       false},
      {"remove one", [&] { return NodeRemove(Context::Background(), "default/a", opts_); }, false},
      {"remove last", [&] { return NodeRemove(Context::Background(), "default/c", opts_); }, true},
  };
  for (const Step& s : steps) {
    reloads.clear();
    auto r = s.op();
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().ToString();
    EXPECT_EQ(reloads.size(), s.reloads ? 1u : 0u) << s.name;
    // A committed transaction removes its directory, and a step without a reload never makes one.
    EXPECT_FALSE(std::filesystem::exists(TxDir())) << s.name;
  }

  // No core: nothing to reload, whatever the structure does.
  core_running_ = false;
  reloads.clear();
  // The group was emptied by the last step, so this append is again a move from 0 to 1 and would
  // reload if a core ran.
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "q", false, opts_).ok());
  EXPECT_TRUE(reloads.empty());
}

TEST_F(NodeOpsTest, WaitsForTheLifecycleLockUntilItsContextEnds) {
  // Held by another thread: the holding thread itself never takes it again.
  auto held = std::async(std::launch::async, [&] {
                return lockLifecycle(Context::Background(), opts_.StateFile, false);
              }).get();
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  // The deadline is 200 ms, but the check below asks only for 150 ms, which leaves room for timing
  // differences while still telling a wait from an immediate refusal.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto r = NodeAppend(ctx, "", "a", false, opts_);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The lock comes before the local group is created and before the mutation, so a timed-out
  // attempt must leave no provider file.
  EXPECT_FALSE(std::filesystem::exists(opts_.CatalogRoot + "/default/provider.json"));
  (*held)->release();
  // Once free, the held editor locks of a failed attempt are gone too.
  EXPECT_TRUE(NodeAppend(Context::Background(), "", "a", false, opts_).ok());
}

TEST_F(NodeOpsTest, LockCatalogChangeSkipsHeldFilesAndRecoveryFailureFreesAll) {
  auto first = lockCatalogChange(Context::Background(), opts_);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(first->opts.configEditors.size(), 3u);
  // The editor locks and the lifecycle lock must be free again here, or the second
  // lockCatalogChange could not reach the recovery step under test.
  first->release();

  // Recovery runs after the lifecycle lock is taken and before the editor locks, so this failure
  // tests the path on which only the first lock has to be given back.
  serviceOperations().recover_config_apply = [](const Context&, const Options&) {
    return base::Error::New("journal unreadable");
  };
  auto failed = lockCatalogChange(Context::Background(), opts_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().ToString(), "journal unreadable");
  // Nothing stays held: a single try gets the lifecycle lock at once.
  auto again = lockLifecycle(Context::Background(), opts_.StateFile, false);
  EXPECT_TRUE(again.ok());
}

// finish's decisions on one open transaction: the group's provider.json was
// "old" when begin copied it and "new" after the (simulated) commit.
TEST_F(NodeOpsTest, FinishCommitsRollsBackOrCannotConfirm) {
  const std::string group = opts_.CatalogRoot + "/default";
  // The revision 7 has no meaning beyond being distinct from an empty result, so the comparisons
  // below can tell a kept result from a cleared one.
  const catalog::MutationResult committed{
      .group_id = "default", .node_count = 1, .revision = 7, .structure_changed = true};
  struct Case {
    std::string name;
    bool change_fails;
    bool reload_fails;
    bool restore_fails;
    std::string want_message;  // empty: success
    bool result_kept;
    std::string provider_after;
  } cases[] = {
      {"committed", false, false, false, "", true, "new"},
      {"reload fails, restored", false, true, false, "资源变更失败，已恢复原有配置和节点", false,
       "old"},
      {"reload fails, restore fails", false, true, true, "未能确认资源变更或恢复结果", true, "new"},
      {"change failed, restored", true, false, false, "资源变更失败，已恢复原有配置和节点", false,
       "old"},
      {"change failed, restore fails", true, false, true, "未能确认资源变更或恢复结果", true,
       "new"},
  };
  core_running_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with a failed restore leaves its transaction behind, and the next begin must start
    // without one.
    std::filesystem::remove_all(TxDir());
    testutil::WriteFile(group + "/provider.json", "old");
    std::vector<std::string> calls;
    serviceOperations().reload = [&](const Context&, const Options&) {
      calls.push_back("reload");
      return c.reload_fails ? base::Error::New("core refused") : base::Error();
    };
    serviceOperations().stop = [&](const Options&) {
      calls.push_back("stop");
      return base::Error();
    };
    serviceOperations().restore = [&](const Context&, const Options&, const configApplyJournal&) {
      calls.push_back("restore");
      return base::Error();
    };
    configJournalSteps() = ConfigJournalSteps::Defaults();
    // Replacing the snapshot step makes the copy back fail while the journal itself can still be
    // written, so the rollback starts but cannot complete.
    if (c.restore_fails) {
      configJournalSteps().restore_snapshot = [](const std::string& path, const std::string&, bool,
                                                 uint32_t) {
        return base::Error::New("disk full: " + path);
      };
    }
    resourceChange change(opts_, "default");
    // begin is called directly, without a mutation or the guard. The group has only provider.json
    // at this point, so a missing meta or history file must be accepted as well.
    ASSERT_TRUE(change.begin().ok());
    ASSERT_TRUE(change.opened());
    testutil::WriteFile(group + "/provider.json", "new");
    resourceChange::Outcome out = change.finish(
        Context::Background(), "node", c.change_fails ? catalog::MutationResult{} : committed,
        c.change_fails ? base::Error::New("commit failed") : base::Error());
    // TearDown does not reset these steps, so the case puts them back itself before the next one.
    configJournalSteps() = ConfigJournalSteps::Defaults();
    EXPECT_EQ(testutil::ReadFile(group + "/provider.json"), c.provider_after);
    if (c.want_message.empty()) {
      EXPECT_TRUE(out.error.ok()) << out.error.ToString();
      EXPECT_EQ(out.result, committed);
      EXPECT_EQ(change.phase(), kPhaseCommitted);
      EXPECT_EQ(calls, (std::vector<std::string>{"reload"}));
      EXPECT_FALSE(std::filesystem::exists(TxDir()));
      continue;
    }
    const service::Error* rec = out.error.As<service::Error>();
    ASSERT_NE(rec, nullptr) << out.error.ToString();
    EXPECT_EQ(rec->Code, "node.runtime_sync_failed");
    EXPECT_EQ(rec->Message, c.want_message);
    ASSERT_TRUE(rec->Data.has_value());
    // "Kept" means that finish returns whatever it was given. For a failed change that was already
    // an empty result, so the expected value depends on the case.
    if (c.result_kept) {
      EXPECT_EQ(out.result, c.change_fails ? catalog::MutationResult{} : committed);
      EXPECT_NE(change.phase(), kPhaseRolledBack);
      EXPECT_EQ(base::json::Write(*rec->Data->Find("runtime_synced")), "false");
      EXPECT_NE(rec->Data->Find("cause")->as_string().find("disk full"), std::string::npos);
      EXPECT_TRUE(std::filesystem::exists(TxDir())) << "the journal stays for the next recovery";
    } else {
      EXPECT_EQ(out.result, catalog::MutationResult{});
      EXPECT_EQ(change.phase(), kPhaseRolledBack);
      EXPECT_EQ(base::json::Write(*rec->Data), R"({"persisted":false,"rolled_back":true})");
      EXPECT_FALSE(std::filesystem::exists(TxDir()));
      // A failed reload stops the core and brings the old runtime back; a
      // failed commit never reached the core.
      EXPECT_EQ(calls, c.reload_fails ? (std::vector<std::string>{"reload", "stop", "restore"})
                                      : std::vector<std::string>{});
    }
  }

  // Without a core nothing is opened and finish passes everything through.
  core_running_ = false;
  // A fresh object is needed, since the earlier ones already held a transaction. Result and error
  // are both set here to show that finish drops neither of them.
  resourceChange idle(opts_, "default");
  ASSERT_TRUE(idle.begin().ok());
  EXPECT_FALSE(idle.opened());
  resourceChange::Outcome passed =
      idle.finish(Context::Background(), "node", committed, base::Error::New("x"));
  EXPECT_EQ(passed.result, committed);
  EXPECT_EQ(passed.error.ToString(), "x");
}

// A reload that fails after a node change: the change is undone on disk,
// answered with the kind's code, and logged as failed.
TEST_F(NodeOpsTest, FailedReloadRestoresTheGroup) {
  // The core is still off here, so the append needs no reload and sets up a committed group whose
  // files serve as the reference.
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "a", false, opts_).ok());
  const std::string before = testutil::ReadFile(opts_.CatalogRoot + "/default/provider.json");
  const std::string meta_before = testutil::ReadFile(opts_.CatalogRoot + "/default/meta.json");
  core_running_ = true;
  serviceOperations().reload = [](const Context&, const Options&) {
    return base::Error::New("core refused");
  };
  serviceOperations().stop = [](const Options&) { return base::Error(); };
  serviceOperations().restore = [](const Context&, const Options&, const configApplyJournal&) {
    return base::Error();
  };
  // Removing the only node takes the group from 1 to 0, which opens a transaction. The reload then
  // fails, so both files must come back byte for byte.
  auto failed = NodeRemove(Context::Background(), "default/a", opts_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Code(failed.error()), "node.runtime_sync_failed");
  EXPECT_EQ(failed.error().ToString(), "资源变更失败，已恢复原有配置和节点");
  EXPECT_EQ(testutil::ReadFile(opts_.CatalogRoot + "/default/provider.json"), before);
  EXPECT_EQ(testutil::ReadFile(opts_.CatalogRoot + "/default/meta.json"), meta_before);
  EXPECT_FALSE(std::filesystem::exists(TxDir()));
  const std::string log = testutil::ReadFile(opts_.LogDir + "/service.log");
  // The log line carries the code of the final error, not the text "core refused" that started the
  // rollback.
  EXPECT_NE(log.find("[ERROR] [node] [node.remove] [failed] [node.runtime_sync_failed]"),
            std::string::npos)
      << log;
}

// SyncCatalog's decisions after a committed subscription update.
TEST_F(NodeOpsTest, SyncCatalogDecisions) {
  ASSERT_TRUE(NodeAppend(Context::Background(), "", "a", false, opts_).ok());
  const std::string runtime = opts_.RuntimeDir + "/config.json";
  struct Case {
    std::string name;
    bool core;
    bool structure_changed;
    std::string runtime_config;  // the effective configuration on disk
    bool reload_fails;
    // expected
    std::string state;
    bool core_running;
    int reloads;
    bool error;
  } cases[] = {
      {"no core", false, true, "", false, "not_running", false, 0, false},
      {"provider listed, nodes only", true, false,
       R"({"providers":[{"type":"local","tag":"本地配置"}]})", false, "applied", true, 0, false},
      {"provider missing from the runtime", true, false, R"({"providers":[{"tag":"other"}]})",
       false, "applied", true, 1, false},
      {"no runtime providers at all", true, false, "{}", false, "applied", true, 1, false},
      {"structure changed", true, true, R"({"providers":[{"type":"local","tag":"本地配置"}]})",
       false, "applied", true, 1, false},
      {"reload fails", true, true, "{}", true, "", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_running_ = c.core;
    // SyncCatalog asks find_process for its first decision and hands process_running to the
    // transaction, so both hooks must give the same answer within a case.
    serviceOperations().find_process = [&](const std::string&, int64_t) {
      return c.core ? pid_t{4242} : pid_t{0};
    };
    int reloads = 0;
    serviceOperations().reload = [&](const Context&, const Options& locked) {
      ++reloads;
      EXPECT_EQ(locked.configEditors.size(), 3u);
      auto tx = readConfigApply(locked);
      // An empty list means that a rollback here can restore the configuration only; the nodes of
      // the update stay as committed.
      EXPECT_TRUE(tx.ok() && tx->journal.Catalog.empty())
          << "a committed update keeps no group copies";
      return c.reload_fails ? base::Error::New("core refused") : base::Error();
    };
    serviceOperations().stop = [](const Options&) { return base::Error(); };
    serviceOperations().restore = [](const Context&, const Options&, const configApplyJournal&) {
      return base::Error();
    };
    testutil::WriteFile(runtime, c.runtime_config);
    worker::SyncOutcome out =
        SyncCatalog(Context::Background(), "default", c.structure_changed, opts_);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.core_running, c.core_running);
    EXPECT_EQ(reloads, c.reloads);
    EXPECT_EQ(!out.error.ok(), c.error) << out.error.ToString();
    if (c.error) {
      EXPECT_NE(out.error.ToString().find("core refused"), std::string::npos);
    }
    // Holds for the failed reload as well, because its rollback succeeds and closes the
    // transaction.
    EXPECT_FALSE(std::filesystem::exists(TxDir()));
  }
}

// The lock wait is bounded at 5 s whatever the caller's context, and a lock
// failure reports no core.
TEST_F(NodeOpsTest, SyncCatalogGivesUpOnAHeldLifecycleLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Another process holds the lock, so the parent's own threads play no part in it. The child
  // reports through the pipe only after its attempt and then sleeps until it is killed, still
  // holding the lock.
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = lockLifecycle(Context::Background(), opts_.StateFile, false);
    char c = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // The read blocks until the child has written its answer, so the waits below cannot start before
  // the lock is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  core_running_ = true;
  int reloads = 0;
  serviceOperations().reload = [&](const Context&, const Options&) {
    ++reloads;
    return base::Error();
  };
  // A caller that never ends still gets an answer; one already cancelled
  // still waits for its turn up to the bound.
  auto cancelled = base::WithCancel(Context::Background());
  cancelled.cancel();
  const Context background = Context::Background();
  // Each round waits for the full 5 s bound, so the test takes about 10 s. The checks in the loop
  // are EXPECT and do not leave the function, so the child is still killed and reaped after a
  // failure.
  for (const Context* ctx : std::vector<const Context*>{&background, &cancelled.ctx}) {
    const auto start = std::chrono::steady_clock::now();
    worker::SyncOutcome out = SyncCatalog(*ctx, "default", true, opts_);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.error.ok());
    // The cancelled caller must see the deadline too; a cancellation error would mean its context
    // had reached the lock wait.
    EXPECT_TRUE(out.error.Is(base::kCodeDeadlineExceeded)) << out.error.ToString();
    // Reported as false although core_running_ is true, because the lock failure returns before
    // the core is looked up.
    EXPECT_FALSE(out.core_running);
    EXPECT_EQ(out.state, "");
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
  }
  EXPECT_EQ(reloads, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace module
