#include "internal/catalog/transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/catalog/fixture_test.h"
#include "internal/catalog/query.h"

namespace catalog {
namespace {

using base::Error;
using fixture::Catalog;

constexpr char kOldProvider[] = "old provider bytes\n";
constexpr char kOldMeta[] = "old meta bytes\n";
constexpr char kNewProvider[] = "new provider bytes\n";
constexpr char kNewMeta[] = "new meta bytes\n";

// Restores the package's hooks when a test ends.
struct HookReset {
  ~HookReset() { transactionHooks() = {}; }
};

std::vector<std::string> StagingEntries(const Catalog& c) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(c.root + "/staging", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().native());
  }
  return out;
}

void WriteOldPair(const Catalog& c) {
  testutil::WriteFile(c.File("g", kProviderFile), kOldProvider);
  testutil::WriteFile(c.File("g", kMetaFile), kOldMeta);
}

// The group's pair as found: nullopt for a missing file.
std::pair<std::optional<std::string>, std::optional<std::string>> Pair(const Catalog& c) {
  auto read = [](const std::string& p) -> std::optional<std::string> {
    if (!testutil::Exists(p)) return std::nullopt;
    return testutil::ReadFile(p);
  };
  return {read(c.File("g", kProviderFile)), read(c.File("g", kMetaFile))};
}

enum class Stop { kExit, kKill };

// A child commits and is stopped right after `step`: by _exit from the hook,
// or blocked in the hook (after leaving a marker) and killed by the parent.
// The parent then recovers and must find the old pair before the "commit"
// line and the new pair after it, byte for byte, with nothing left in
// staging; a second recovery changes nothing.
TEST(CatalogTransactionTest, CrashAtEveryStepLeavesOldOrNewPair) {
  for (bool existing : {true, false}) {
    for (Stop stop : {Stop::kExit, Stop::kKill}) {
      for (std::string_view step : CommitSteps()) {
        // A group without files has nothing to move aside, and one that
        // exists no directory to make.
        if (!existing && step.starts_with("move-")) continue;
        if (existing && step == kStepMakeGroup) continue;
        SCOPED_TRACE(std::string(step) + (existing ? " existing group" : " new group") +
                     (stop == Stop::kExit ? " _exit" : " SIGKILL"));
        Catalog c;
        if (existing) WriteOldPair(c);
        const std::string marker = c.dir.Join("stopped");

        pid_t pid = fixture::Fork([&] {
          transactionHooks().after_step = [&](std::string_view s) {
            if (s != step) return;
            if (stop == Stop::kExit) ::_exit(0);
            testutil::WriteFile(marker, "1");
            for (;;) ::pause();
          };
          Error e = commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
          return e.ok() ? 3 : 4;  // reaching here means the hook never stopped it
        });
        if (stop == Stop::kKill) {
          for (int i = 0; i < 1000 && !testutil::Exists(marker); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ASSERT_TRUE(testutil::Exists(marker));
          ASSERT_EQ(0, ::kill(pid, SIGKILL));
        }
        int status = fixture::Wait(pid);
        if (stop == Stop::kExit) {
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        Error first = RecoverLocked(c.root);
        ASSERT_TRUE(first.ok()) << first.ToString();
        const bool committed = step == kStepCommit;
        auto [provider, meta] = Pair(c);
        if (committed) {
          EXPECT_EQ(provider, kNewProvider);
          EXPECT_EQ(meta, kNewMeta);
        } else if (existing) {
          EXPECT_EQ(provider, kOldProvider);
          EXPECT_EQ(meta, kOldMeta);
        } else {
          EXPECT_FALSE(std::filesystem::exists(c.Group("g"))) << "a new group is whole or absent";
        }
        EXPECT_TRUE(StagingEntries(c).empty());

        auto before = fixture::Tree(c.root);
        Error second = RecoverLocked(c.root);
        EXPECT_TRUE(second.ok()) << second.ToString();
        EXPECT_EQ(before, fixture::Tree(c.root));
      }
    }
  }
}

// The first commit of a new group stopped after each of its steps, then the
// recovery that follows stopped after each of its own: the recovery after
// that leaves the group whole (the "commit" line was written) or absent,
// directory and all, with nothing in staging, and the catalog can be listed.
TEST(CatalogTransactionTest, NewGroupStoppedAtEveryStepAndAgainInItsRecovery) {
  HookReset reset;
  std::vector<std::string_view> recovery_stops = {""};  // "": the recovery runs through
  for (std::string_view s : RollbackSteps()) recovery_stops.push_back(s);
  for (std::string_view step : CommitSteps()) {
    if (step.starts_with("move-")) continue;  // a new group has nothing to move aside
    for (std::string_view again : recovery_stops) {
      SCOPED_TRACE(std::string(step) + ", then recovery stopped at " +
                   (again.empty() ? "nothing" : std::string(again)));
      Catalog c;
      int status = fixture::Wait(fixture::Fork([&] {
        transactionHooks().after_step = [&](std::string_view s) {
          if (s == step) ::_exit(0);
        };
        (void)commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
        return 3;  // the hook never stopped it
      }));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (!again.empty()) {
        // A recovery with nothing to undo at that point runs to its end.
        status = fixture::Wait(fixture::Fork([&] {
          transactionHooks().after_step = [&](std::string_view s) {
            if (s == again) ::_exit(0);
          };
          return RecoverLocked(c.root).ok() ? 5 : 6;
        }));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_NE(6, WEXITSTATUS(status));
      }

      Error recovered = RecoverLocked(c.root);
      ASSERT_TRUE(recovered.ok()) << recovered.ToString();
      if (step == kStepCommit) {
        EXPECT_EQ(Pair(c), std::make_pair(std::optional<std::string>(kNewProvider),
                                          std::optional<std::string>(kNewMeta)));
      } else {
        EXPECT_FALSE(std::filesystem::exists(c.Group("g")));
      }
      EXPECT_TRUE(StagingEntries(c).empty());
      if (step != kStepCommit) {
        base::Result<std::vector<GroupSnapshot>> listed = Scan(fixture::kBg, c.root, "", {});
        ASSERT_TRUE(listed.ok()) << listed.error().ToString();
        EXPECT_TRUE(listed->empty());
      }
    }
  }
}

// Group directories without either file of the pair, as an earlier version
// left them when a kill undid a new group's first commit, or as a hand
// makes them: the recovery removes those that hold only what the catalog
// itself puts there, and keeps anything that may be a user's.
TEST(CatalogTransactionTest, RecoveryRemovesGroupDirectoriesWithoutThePair) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the group directory
    bool removed;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"history only", {"history.jsonl"}, true},
      {"temporary files of killed writers", {".travolen-99999-1.tmp", ".catalog-restore-1"}, true},
      {"a user's file", {"notes.txt"}, false},
      {"metadata without provider", {"meta.json"}, false},
      {"provider without metadata", {"provider.json"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c;
    std::filesystem::create_directories(c.Group("g"));
    for (const std::string& name : tc.files) testutil::WriteFile(c.File("g", name), "x");
    Error e = RecoverLocked(c.root);
    EXPECT_TRUE(e.ok()) << e.ToString();
    EXPECT_EQ(!tc.removed, std::filesystem::exists(c.Group("g")));
  }
  {
    SCOPED_TRACE("not a group directory, or not in the catalog's hands");
    Catalog c;
    fixture::WriteGroup(c, "whole", "Whole", "local", fixture::Doc({}));
    std::filesystem::create_directories(c.Group("a..b"));
    std::filesystem::create_directories(c.root + "/staging/locks");
    std::filesystem::create_directories(c.dir.Join("elsewhere"));
    std::filesystem::create_directory_symlink(c.dir.Join("elsewhere"), c.Group("link"));
    ASSERT_TRUE(RecoverLocked(c.root).ok());
    EXPECT_TRUE(testutil::Exists(c.File("whole", kMetaFile)));
    EXPECT_TRUE(std::filesystem::is_directory(c.Group("a..b")));
    EXPECT_TRUE(std::filesystem::is_directory(c.root + "/staging/locks"));
    EXPECT_TRUE(std::filesystem::is_symlink(c.Group("link")));
    EXPECT_TRUE(std::filesystem::is_directory(c.dir.Join("elsewhere")));
  }
  {
    SCOPED_TRACE("a transaction that cannot be undone keeps its group");
    Catalog c;
    std::filesystem::create_directories(c.Group("g"));
    const std::string tx = c.root + "/staging/catalog-1";
    testutil::WriteFile(tx + "/target", c.Group("g") + "\n");
    testutil::WriteFile(tx + "/journal", "");
    testutil::WriteFile(tx + "/provider.json.bak", kOldProvider);
    EXPECT_EQ("Catalog 事务日志不完整", RecoverLocked(c.root).ToString());
    EXPECT_TRUE(std::filesystem::is_directory(c.Group("g")));
  }
  {
    SCOPED_TRACE("listing after the recovery");
    Catalog c;
    fixture::WriteGroup(c, "whole", "Whole", "local", fixture::Doc({}));
    std::filesystem::create_directories(c.Group("sub-1"));
    base::Result<std::vector<GroupSnapshot>> listed = Scan(fixture::kBg, c.root, "", {});
    ASSERT_TRUE(listed.ok()) << listed.error().ToString();
    ASSERT_EQ(1u, listed->size());
    EXPECT_EQ("whole", (*listed)[0].group.id);
  }
}

TEST(CatalogTransactionTest, CommitInstallsBothFilesAndCleansUp) {
  Catalog c;
  Error e = CommitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_EQ(Pair(c), std::make_pair(std::optional<std::string>(kNewProvider),
                                    std::optional<std::string>(kNewMeta)));
  EXPECT_TRUE(StagingEntries(c).empty());
  for (std::string_view name : {kProviderFile, kMetaFile}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(c.File("g", name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(c.Group("g").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  EXPECT_EQ("catalog transaction target is empty",
            CommitPairLocked(" ", c.Group("g"), "", "").ToString());
  EXPECT_EQ("catalog transaction target is empty",
            CommitPairLocked(c.root, "\t", "", "").ToString());
}

// A step that fails in the process rolls back at once: the group keeps its
// old pair (a new group is left without even its directory) and staging is
// emptied.
TEST(CatalogTransactionTest, FailedStepRollsBack) {
  HookReset reset;
  for (bool existing : {true, false}) {
    for (std::string_view step : CommitSteps()) {
      if (step == kStepCommit) continue;  // covered below
      if (!existing && step.starts_with("move-")) continue;
      if (existing && step == kStepMakeGroup) continue;
      SCOPED_TRACE(std::string(step) + (existing ? " existing" : " new"));
      Catalog c;
      if (existing) WriteOldPair(c);
      transactionHooks().fail_step = [&](std::string_view s) {
        return s == step ? Error::New("injected") : Error();
      };
      Error e = commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
      // A successful rollback adds nothing to the step's error.
      const std::string want = step.starts_with("install-")
                                   ? "install " + std::string(step.substr(8)) + ": injected"
                                   : "injected";
      EXPECT_EQ(want, e.ToString());
      auto [provider, meta] = Pair(c);
      EXPECT_EQ(provider, existing ? std::optional<std::string>(kOldProvider) : std::nullopt);
      EXPECT_EQ(meta, existing ? std::optional<std::string>(kOldMeta) : std::nullopt);
      EXPECT_EQ(existing, std::filesystem::exists(c.Group("g")));
      EXPECT_TRUE(StagingEntries(c).empty());
    }
  }
}

TEST(CatalogTransactionTest, FailedCommitLineRollsBackOrLeavesWorkForRecovery) {
  HookReset reset;
  {
    SCOPED_TRACE("append fails, journal rewritten");
    Catalog c;
    WriteOldPair(c);
    transactionHooks().fail_step = [](std::string_view s) {
      return s == kStepCommit ? Error::New("disk gone") : Error();
    };
    Error e = commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
    EXPECT_EQ("disk gone", e.ToString());
    EXPECT_EQ(Pair(c).first, kOldProvider);
    EXPECT_EQ(Pair(c).second, kOldMeta);
    EXPECT_TRUE(StagingEntries(c).empty());
  }
  {
    SCOPED_TRACE("rewrite fails too");
    Catalog c;
    transactionHooks().fail_step = [](std::string_view s) {
      return s == kStepCommit || s == kStepRewriteJournal ? Error::New(std::string(s) + " failed")
                                                          : Error();
    };
    Error e = commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
    EXPECT_EQ("commit failed\nrewrite-journal failed", e.ToString());
    // Nothing is undone in the process; the directory waits for recovery.
    ASSERT_EQ(1u, StagingEntries(c).size());
    const std::string tx = c.root + "/staging/" + StagingEntries(c)[0];
    // The group is new: the journal keeps saying so.
    EXPECT_EQ("begin\nprovider\nmeta\nnew_group\nstaged\n", testutil::ReadFile(tx + "/journal"));
    transactionHooks() = {};
    ASSERT_TRUE(RecoverLocked(c.root).ok());
    EXPECT_FALSE(std::filesystem::exists(c.Group("g")));
    EXPECT_TRUE(StagingEntries(c).empty());
  }
}

TEST(CatalogTransactionTest, TargetThatIsNotAFileIsRefused) {
  Catalog c;
  std::filesystem::create_directories(c.File("g", kProviderFile));
  testutil::WriteFile(c.File("g", kMetaFile), kOldMeta);
  Error e = commitPairLocked(c.root, c.Group("g"), kNewProvider, kNewMeta);
  EXPECT_EQ("Catalog 事务目标不是文件: " + c.File("g", kProviderFile), e.ToString());
  EXPECT_TRUE(std::filesystem::is_directory(c.File("g", kProviderFile)));
  EXPECT_EQ(kOldMeta, testutil::ReadFile(c.File("g", kMetaFile)));
  EXPECT_TRUE(StagingEntries(c).empty());
}

// Leftover transaction directories as a crash or a hand may leave them.
TEST(CatalogTransactionTest, RecoveryOfLeftoverDirectories) {
  struct Case {
    const char* name;
    std::map<std::string, std::string>
        files;                // in the transaction directory; "<group>" is replaced
    bool group_has_provider;  // the group's provider.json before recovery
    std::string want_error;   // empty: success
    bool dir_stays;
    std::optional<std::string> want_provider;  // the group's provider.json afterwards
  };
  const Case cases[] = {
      {"committed is cleaned up",
       {{"target", "<group>\n"},
        {"journal", "begin\nprovider\nmeta\ncommit\n"},
        {"provider.json.bak", "x"}},
       true,
       "",
       false,
       kNewProvider},
      {"begun is rolled back, group untouched",
       {{"target", "<group>\n"}, {"journal", "begin\nprovider\nmeta\n"}},
       true,
       "",
       false,
       kNewProvider},
      {"only target is discarded", {{"target", "<group>\n"}}, true, "", false, kNewProvider},
      {"backup with empty journal stays",
       {{"target", "<group>\n"}, {"journal", ""}, {"meta.json.bak", "m"}},
       true,
       "Catalog 事务日志不完整",
       true,
       kNewProvider},
      {"backup without journal stays",
       {{"target", "<group>\n"}, {"provider.json.bak", "p"}},
       true,
       "open <tx>/journal: no such file or directory",
       true,
       kNewProvider},
      {"backup is restored",
       {{"target", "<group>\n"},
        {"journal", "begin\nprovider\nmeta\nstaged\n"},
        {"provider.json.bak", kOldProvider},
        {"meta.json", "m"}},
       true,
       "",
       false,
       kOldProvider},
      // Staged and the copy gone without a backup: it was installed into a
      // group that had no such file, so it goes.
      {"installed new file is removed",
       {{"target", "<group>\n"},
        {"journal", "begin\nprovider\nmeta\nstaged\n"},
        {"meta.json", "m"}},
       true,
       "",
       false,
       std::nullopt},
      // Not staged: the copy was never completely written, and the group's
      // file is not this transaction's.
      {"unstaged missing copy leaves the group",
       {{"target", "<group>\n"}, {"journal", "begin\nprovider\nmeta\n"}},
       true,
       "",
       false,
       kNewProvider},
      {"blank target",
       {{"target", " \n"}, {"journal", "begin\nprovider\nmeta\n"}},
       true,
       "Catalog 事务缺少恢复目标",
       true,
       kNewProvider},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog c;
    if (tc.group_has_provider) testutil::WriteFile(c.File("g", kProviderFile), kNewProvider);
    const std::string tx = c.root + "/staging/catalog-1";
    std::filesystem::create_directories(tx);
    for (const auto& [name, content] : tc.files) {
      std::string text = content;
      if (auto at = text.find("<group>"); at != std::string::npos)
        text.replace(at, 7, c.Group("g"));
      testutil::WriteFile(tx + "/" + name, text);
    }
    // Entries that are not transaction directories are left alone.
    std::filesystem::create_directories(c.root + "/staging/locks");
    testutil::WriteFile(c.root + "/staging/catalog-file", "x");

    Error e = RecoverLocked(c.root);
    std::string want = tc.want_error;
    if (auto at = want.find("<tx>"); at != std::string::npos) want.replace(at, 4, tx);
    EXPECT_EQ(want, e.ToString());
    EXPECT_EQ(tc.dir_stays, std::filesystem::exists(tx));
    if (tc.dir_stays) {
      for (const auto& [name, content] : tc.files)
        EXPECT_TRUE(testutil::Exists(tx + "/" + name)) << name;
    }
    EXPECT_EQ(Pair(c).first, tc.want_provider);
    EXPECT_TRUE(std::filesystem::is_directory(c.root + "/staging/locks"));
    EXPECT_TRUE(testutil::Exists(c.root + "/staging/catalog-file"));
  }
}

TEST(CatalogTransactionTest, EveryLeftoverIsTriedAndTheFirstErrorReported) {
  Catalog c;
  for (const char* name : {"catalog-a", "catalog-b"}) {
    const std::string tx = c.root + "/staging/" + name;
    testutil::WriteFile(tx + "/journal", "");
    testutil::WriteFile(tx + "/meta.json.bak", "m");
  }
  testutil::WriteFile(c.root + "/staging/catalog-c/journal", "begin\nprovider\nmeta\ncommit\n");
  EXPECT_EQ("Catalog 事务日志不完整", RecoverLocked(c.root).ToString());
  EXPECT_FALSE(std::filesystem::exists(c.root + "/staging/catalog-c"));
  EXPECT_TRUE(RecoverLocked(c.dir.Join("missing")).ok());
}

}  // namespace
}  // namespace catalog
