// Catalog changes killed half way while the stand-in core runs: a forked
// child makes the change and SIGKILLs itself at a chosen step; the parent's
// next locked operation must leave the configuration, the running core and
// the group's files consistent.
#include "internal/catalog/query.h"
#include "internal/catalog/transaction.h"
#include "internal/module/catalogops/catalog_core_fixture_test.h"
#include "internal/module/policy/mode.h"

namespace module {
namespace {

using namespace catalogcore;
using CatalogKillTest = CatalogCoreTest;

// A node change killed at each step: afterwards either all of it or none.
TEST_F(CatalogKillTest, NodeChangeKilledAtEachStep) {
  if (!Start()) return;
  ASSERT_TRUE(ensureDefaultGroup(Context::Background(), opts).ok());
  const std::string link = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a";
  struct Case {
    std::string name;
    std::string phase;  // the journal write the kill is tied to
    bool after_write;   // kill after that write (else before it)
    bool all_new;
  } cases[] = {
      {"after begin", std::string(kPhasePrepared), true, false},
      {"after the catalog commit", std::string(kPhaseReloadStarted), false, false},
      {"after reload_started", std::string(kPhaseReloadStarted), true, false},
      {"after commit", std::string(kPhaseCommitted), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the empty local group.
    (void)NodeRemove(Context::Background(), "default/a", opts);
    ASSERT_EQ(catalog::fixture::Tags(File("default", catalog::kProviderFile)).size(), 0u);
    const std::vector<std::string> before = Snapshot("default");
    const std::set<std::string> core_before = CoreNodes();
    EXPECT_TRUE(Killed([&] {
      configJournalSteps().write_journal = [&](const std::string& path, std::string_view bytes,
                                               mode_t perm) {
        auto j = decodeConfigJournal(bytes);
        // Only the journal writes that carry the group's copies count: the
        // first one of "prepared" is made before they exist.
        const bool hit = j.ok() && j->Phase == c.phase && !j->Catalog.empty();
        if (hit && !c.after_write) KillSelf();
        base::Error e = ConfigJournalSteps::Defaults().write_journal(path, bytes, perm);
        if (hit && c.after_write) KillSelf();
        return e;
      };
      // The commit removes the journal instead of writing it.
      if (c.phase == kPhaseCommitted) {
        configJournalSteps().at_point = [](std::string_view point) {
          if (point == kPhaseCommitted) KillSelf();
        };
      }
      (void)NodeAppend(Context::Background(), "", link, false, opts);
    }));
    NextLockedOperation();
    const std::vector<std::string> after = Snapshot("default");
    if (c.all_new) {
      EXPECT_EQ(catalog::fixture::Tags(File("default", catalog::kProviderFile)),
                std::vector<std::string>{"a"});
      EXPECT_EQ(CoreNodes(), (std::set<std::string>{"本地配置/a"}));
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(CoreNodes(), core_before);
    }
  }
}

// The first node of an empty catalog, killed at each step of its local
// group's first commit and then again in the recovery of the next locked
// operation: the operation after that finds the group whole or absent, and
// the catalog lists.
TEST_F(CatalogKillTest, FirstNodeKilledAtEachStepOfItsNewGroup) {
  if (!Start()) return;
  const std::string link = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a";
  const std::string group = opts.CatalogRoot + "/default";
  std::vector<std::string_view> recovery_kills = {""};  // "": the recovery runs through
  for (std::string_view s : catalog::RollbackSteps()) recovery_kills.push_back(s);
  for (std::string_view step : catalog::CommitSteps()) {
    if (step.starts_with("move-")) continue;  // a new group has nothing to move aside
    for (std::string_view again : recovery_kills) {
      SCOPED_TRACE(std::string(step) + ", then killed in the recovery at " +
                   (again.empty() ? "nothing" : std::string(again)));
      std::filesystem::remove_all(group);
      // The first commit of the run is the local group's own.
      EXPECT_TRUE(Killed([&] {
        catalog::transactionHooks().after_step = [&](std::string_view s) {
          if (s == step) KillSelf();
        };
        (void)NodeAppend(Context::Background(), "", link, false, opts);
      }));
      if (!again.empty()) {
        // A recovery with nothing to undo at that point is not killed.
        (void)Killed([&] {
          catalog::transactionHooks().after_step = [&](std::string_view s) {
            if (s == again) KillSelf();
          };
          auto locked = lockCatalogChange(Context::Background(), opts);
          if (locked.ok()) locked->release();
        });
      }
      NextLockedOperation();
      // Read under the catalog's root lock, as every reader does.
      auto listed = catalog::Scan(Context::Background(), opts.CatalogRoot, "", {});
      EXPECT_TRUE(listed.ok()) << listed.error().ToString();
      const bool whole = testutil::Exists(File("default", catalog::kMetaFile)) &&
                         testutil::Exists(File("default", catalog::kProviderFile));
      EXPECT_TRUE(whole || !std::filesystem::exists(group));
      EXPECT_EQ(step == catalog::kStepCommit, whole);
    }
  }
}

// The synchronisation after a committed update, killed in its reload: the
// update's nodes stay and are still pending for the core.
TEST_F(CatalogKillTest, SyncCatalogKilledInItsReload) {
  if (!Start()) return;
  // A committed subscription group the running core does not have yet.
  catalog::Metadata m = catalog::NewMetadata(kSub, "Airport", "subscription", "http://192.0.2.1/s",
                                             std::chrono::system_clock::now());
  m.node_count = 2;
  m.runtime_sync_pending = true;
  m.runtime_sync_state = "failed";
  testutil::WriteFile(File(kSub, catalog::kMetaFile), *catalog::MarshalMetadata(m));
  testutil::WriteFile(File(kSub, catalog::kProviderFile), catalog::fixture::Doc({"x", "y"}));
  const std::vector<std::string> before = Snapshot(kSub);
  for (bool after_signal : {false, true}) {
    SCOPED_TRACE(after_signal ? "after the core took the new configuration" : "before the reload");
    EXPECT_TRUE(Killed([&] {
      serviceOperations().reload = [&](const Context& ctx, const Options& o) {
        if (!after_signal) KillSelf();
        (void)reloadAppliedConfig(ctx, o);
        KillSelf();
        return base::Error();
      };
      (void)SyncCatalog(Context::Background(), kSub, true, opts);
    }));
    NextLockedOperation();
    EXPECT_EQ(Snapshot(kSub), before) << "nodes kept, still pending, the old runtime back";
    EXPECT_EQ(CoreNodes(), std::set<std::string>{});
  }
  // The next synchronisation brings them in.
  worker::SyncOutcome synced = SyncCatalog(Context::Background(), kSub, false, opts);
  ASSERT_TRUE(synced.error.ok()) << synced.error.ToString();
  EXPECT_EQ(synced.state, "applied");
  EXPECT_EQ(CoreNodes(), (std::set<std::string>{"Airport/x", "Airport/y"}));
}

// A mode change killed at each of its steps, with the core running: the next
// locked operation leaves the saved default, the running mode and the files
// as they were, and the running mode is a declared one.
TEST_F(CatalogKillTest, ModeChangeKilledAtEachStep) {
  if (!Start()) return;
  const std::string main_config = paths::SingBoxConfig(opts.SingBoxDir);
  testutil::WriteFile(
      main_config,
      R"({"experimental":{"clash_api":{"default_mode":"Rule"}},"outbounds":[{"type":"direct","tag":"direct"}],)"
      R"("route":{"auto_detect_interface":true,"rules":[{"clash_mode":"Direct","action":"route","outbound":"direct"},)"
      R"({"clash_mode":"Global","outbound":"direct"}]}})");
  auto restarted = ManageService(Context::Background(), "restart", opts);
  ASSERT_TRUE(restarted.ok()) << restarted.error().ToString();
  for (std::string_view point :
       {std::string_view("renamed"), kPhaseModeStarted, kPhaseReloadStarted}) {
    SCOPED_TRACE(std::string(point));
    auto before = ReadMode(Context::Background(), opts);
    ASSERT_TRUE(before.ok()) << before.error().ToString();
    ASSERT_EQ("Rule", before->Mode);
    ASSERT_EQ("Rule", before->RuntimeMode);
    const std::string config_before = testutil::ReadFile(main_config);
    const std::string runtime_before = testutil::ReadFile(opts.RuntimeDir + "/config.json");
    // A step the change never reaches leaves the child alive: not killed.
    EXPECT_TRUE(Killed([&] {
      configJournalSteps().at_point = [&](std::string_view at) {
        if (at == point) KillSelf();
      };
      (void)ApplyMode(Context::Background(), "Direct", opts);
    }));
    NextLockedOperation();
    auto after = ReadMode(Context::Background(), opts);
    ASSERT_TRUE(after.ok()) << after.error().ToString();
    EXPECT_EQ("Rule", after->Mode);
    EXPECT_EQ("Rule", after->RuntimeMode);
    EXPECT_NE(after->Available.end(),
              std::find(after->Available.begin(), after->Available.end(), after->RuntimeMode));
    EXPECT_EQ(config_before, testutil::ReadFile(main_config));
    EXPECT_EQ(runtime_before, testutil::ReadFile(opts.RuntimeDir + "/config.json"));
  }
}

}  // namespace
}  // namespace module
