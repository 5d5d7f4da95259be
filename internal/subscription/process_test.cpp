// Updates in real processes: one killed in each stage, and several writers
// of one group running at once. The catalog's locks and transaction are what
// keeps the group whole, so these run the engine in forked children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/subscription/edit.h"
#include "internal/subscription/fixture_test.h"
#include "internal/subscription/runtime_sync.h"

namespace subscription {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

// Forks a child that runs `body` and leaves with _exit(0) (no test teardown,
// no destructors of the parent's servers).
pid_t Fork(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ProcessTest : public fixture::SubscriptionTest {
 protected:
  // The pair on disk as a reader sees it after recovery: meta.json's node
  // count and revision, and the node tags of provider.json.
  struct Pair {
    int64_t node_count, revision;
    std::vector<std::string> tags;
  };
  Pair ReadPair() {
    auto locks = catalog::acquireCatalogRootAndRecover(fixture::Bg(), cat_.root);
    EXPECT_TRUE(locks.ok()) << locks.error().ToString();
    catalog::Metadata m = Meta();
    return {m.node_count, m.revision,
            catalog::fixture::Tags(cat_.File(fixture::kGroup, "provider.json"))};
  }
};

// An updating process killed in each stage leaves a committed pair and a
// readable history; the next update cleans up after it and succeeds.
TEST_F(ProcessTest, KillInEachStage) {
  std::atomic<bool> stall{false};
  TestServer origin([&](const SeenRequest&) {
    if (stall) return Reply{.stall_before_headers = true};
    return Reply{.status = 200, .body = fixture::Doc({"new1", "new2"})};
  });
  struct Case {
    std::string stage;
    bool after_commit_point;  // the kill may leave the new pair
  };
  // "commit" stops between the two installs, "before-commit" right before
  // the commit line, "committed" right after it (before the history append).
  std::vector<Case> cases = {{"download", false}, {"convert", false}, {"validate", false},
                             {"apply", false},    {"commit", false},  {"before-commit", false},
                             {"committed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::filesystem::remove_all(cat_.root);
    std::filesystem::remove_all(progress_);
    WriteSubscription(
        origin.Url("/s"),
        [](catalog::Metadata& m) {
          m.node_count = 1;
          m.revision = 1;
        },
        fixture::Doc({"old"}));
    testutil::WriteFile(cat_.File(fixture::kGroup, "history.jsonl"), "{\"code\":\"earlier\"}\n");
    std::string ready = cat_.dir.Join("ready");
    std::filesystem::remove(ready);
    stall = c.stage == "download";

    pid_t child = Fork([&] {
      auto park = [&] {
        testutil::WriteFile(ready, "1");
        for (;;) ::pause();
      };
      hooks().after_progress = [&](std::string_view stage, std::string_view) {
        if (stage == c.stage) park();
      };
      catalog::transactionHooks().after_step = [&](std::string_view step) {
        if ((c.stage == "commit" && step == catalog::kStepInstallProvider) ||
            (c.stage == "before-commit" && step == catalog::kStepBeforeCommit) ||
            (c.stage == "committed" && step == catalog::kStepCommit)) {
          park();
        }
      };
      (void)Update(fixture::Bg(), Options());
    });
    bool reached = WaitFor([&] {
      if (c.stage == "download") {
        return testutil::ReadFile(progressFile(progress_, fixture::kGroup)).find("\"download\"") !=
               std::string::npos;
      }
      return testutil::Exists(ready);
    });
    ::kill(child, SIGKILL);
    Wait(child);
    ASSERT_TRUE(reached);
    stall = false;

    // A committed pair, whichever one it is.
    Pair pair = ReadPair();
    if (pair.revision == 1) {
      EXPECT_EQ(pair.node_count, 1);
      EXPECT_EQ(pair.tags, std::vector<std::string>{"old"});
    } else {
      EXPECT_EQ(pair.revision, 2);
      EXPECT_EQ(pair.node_count, 2);
      EXPECT_EQ(pair.tags, (std::vector<std::string>{"new1", "new2"}));
    }
    EXPECT_EQ(pair.revision, c.after_commit_point ? 2 : 1);
    EXPECT_TRUE(LoadHistory(cat_.File(fixture::kGroup, "history.jsonl")).ok());
    // The dead update's lock is gone with it: a cancel finds nothing to stop.
    auto asked = RequestCancel(cat_.root, fixture::kGroup, progress_);
    ASSERT_TRUE(asked.ok());
    EXPECT_FALSE(*asked);

    // Leftovers of the dead process, then the next update.
    testutil::WriteFile(cancelFile(progress_, fixture::kGroup), "1\n");
    std::filesystem::create_directories(cat_.root + "/staging/" + fixture::kGroup + ".stage/x");
    Outcome next = Update(fixture::Bg(), Options());
    ASSERT_TRUE(next.error.ok()) << next.error.ToString();
    EXPECT_EQ(next.result.revision, pair.revision + 1);
    EXPECT_FALSE(testutil::Exists(cat_.root + "/staging/" + fixture::kGroup + ".stage"));
    EXPECT_FALSE(testutil::Exists(cancelFile(progress_, fixture::kGroup)));
    EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
    EXPECT_EQ(HistoryCodes(), (std::vector<std::string>{"earlier", "subscription.updated"}));
    std::vector<std::string> staging;
    for (const auto& e : std::filesystem::directory_iterator(cat_.root + "/staging")) {
      staging.push_back(e.path().filename());
    }
    EXPECT_EQ(staging, std::vector<std::string>{"locks"});
  }
}

// Updates (one with a guard that is busy every other time), a canceller,
// settings edits and the runtime-sync recorders on one group, each in its
// own process: no setting, node or history record is lost, and the revision
// rises once per commit.
TEST_F(ProcessTest, WritersRunTogether) {
  std::atomic<int> served{0};
  TestServer origin([&](const SeenRequest&) {
    int n = ++served;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::vector<std::string> tags;
    for (int i = 0; i <= n % 3; ++i)
      tags.push_back("n" + std::to_string(n) + "-" + std::to_string(i));
    return Reply{.status = 200, .body = fixture::Doc(tags)};
  });
  WriteSubscription(origin.Url("/s"));
  std::string reports = cat_.dir.Join("reports");
  std::filesystem::create_directories(reports);

  // Each child writes "<commits> <history records>" when it ends.
  auto report = [&](const std::string& name, int commits, int records) {
    testutil::WriteFile(reports + "/" + name,
                        std::to_string(commits) + " " + std::to_string(records));
  };
  catalog::fixture::StartGate gate;
  auto updater = [&](const std::string& name, int rounds, bool busy_guard) {
    return Fork([=, this, &gate] {
      gate.Pass();
      int commits = 0, records = 0, call = 0;
      for (int i = 0; i < rounds; ++i) {
        UpdateOptions o = Options();
        o.Now = {};
        if (busy_guard) {
          o.GuardProviderCommit = [&](const std::string&,
                                      const provider::Document&) -> base::Result<ReleaseFunc> {
            if (++call % 2 == 1)
              return newError("subscription.busy", "服务配置正在变更，请稍后更新订阅");
            return ReleaseFunc([] {});
          };
        }
        Outcome out = Update(fixture::Bg(), o);
        if (out.result.persisted) ++commits, ++records;
        if (!out.error.ok() && !fixture::DataMember(out.error, "original_code").is_null())
          ++records;
      }
      report(name, commits, records);
    });
  };
  std::vector<pid_t> children = {updater("u1", 3, false), updater("u2", 3, false),
                                 updater("u3", 4, true)};
  children.push_back(Fork([=, this, &gate] {
    gate.Pass();
    for (int k = 1; k <= 5; ++k) {
      EditOptions e;
      e.Root = cat_.root;
      e.GroupID = fixture::kGroup;
      e.SkipUpdate = true;
      e.HWID = "edit-" + std::to_string(k);
      e.UpdateInterval = 3600 + k;
      EditOutcome out = Edit(fixture::Bg(), e);
      if (!out.error.ok()) return;  // leaves no report: the check below fails
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    report("edit", 0, 0);
  }));
  children.push_back(Fork([=, this, &gate] {
    gate.Pass();
    for (int k = 0; k < 3; ++k) {
      if (!RecordRuntimeSyncFailure(fixture::Bg(), cat_.root, fixture::kGroup,
                                    base::Error::New("r"), std::chrono::system_clock::now())
               .ok())
        return;
      if (!RecordRuntimeSyncNotRunning(fixture::Bg(), cat_.root, fixture::kGroup, {}).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
    report("recorder", 0, 3);
  }));
  children.push_back(Fork([=, this, &gate] {
    gate.Pass();
    int asked = 0;
    for (int k = 0; k < 40; ++k) {
      auto r = RequestCancel(cat_.root, fixture::kGroup, progress_);
      if (!r.ok()) return;
      asked += *r ? 1 : 0;
      // Two updates cancelled is enough to interleave; cancelling every
      // one would leave no commit to check the others against.
      if (asked >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    report("cancel", 0, 0);
  }));
  gate.Open();
  for (pid_t p : children) EXPECT_EQ(Wait(p), 0);

  int commits = 0, records = 0;
  for (std::string name : {"u1", "u2", "u3", "edit", "recorder", "cancel"}) {
    std::string text = testutil::ReadFile(reports + "/" + name);
    ASSERT_FALSE(text.empty()) << name << " did not finish cleanly";
    commits += std::stoi(text.substr(0, text.find(' ')));
    records += std::stoi(text.substr(text.find(' ') + 1));
  }
  ASSERT_LE(records, static_cast<int>(kHistoryLimit));
  Pair pair = ReadPair();
  EXPECT_GT(commits, 0);
  EXPECT_EQ(pair.revision, commits);
  EXPECT_EQ(static_cast<size_t>(pair.node_count), pair.tags.size());
  catalog::Metadata m = Meta();
  EXPECT_EQ(m.hwid, "edit-5");
  EXPECT_EQ(m.update_interval, 3605);
  EXPECT_TRUE(m.runtime_sync_pending);
  EXPECT_EQ(History().size(), static_cast<size_t>(records));
  EXPECT_FALSE(testutil::Exists(updateLockDir(cat_.root, fixture::kGroup)));
}

}  // namespace
}  // namespace subscription
