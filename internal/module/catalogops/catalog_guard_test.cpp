// The subscription commit guard between real processes while the stand-in
// core runs: service actions and the guard's moment exclude each other, and
// an unfinished configuration transaction keeps commits out.
#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/module/catalogops/catalog_core_fixture_test.h"
#include "internal/module/catalogops/subscription_ops.h"
#include "internal/subscription/progress.h"

namespace module {
namespace {

using namespace catalogcore;
using CatalogGuardTest = CatalogCoreTest;

// The commit guard between real processes: a service action holding the
// lifecycle lock makes it busy, and it makes a service action busy.
TEST_F(CatalogGuardTest, CommitGuardAndServiceActionsExcludeEachOther) {
  if (!Start()) return;
  testutil::WriteFile(
      File(kSub, catalog::kMetaFile),
      *catalog::MarshalMetadata(catalog::NewMetadata(kSub, "Airport", "subscription", "")));
  testutil::WriteFile(File(kSub, catalog::kProviderFile), R"({"outbounds":[]})");
  provider::Document doc;
  doc.outbounds.push_back({.type = "direct", .tag = "d", .options = *base::json::Parse("{}")});
  subscription::CommitGuard guard = ProviderCommitGuard(opts);

  // Another process runs a service action: the guard fails busy at once.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t holder = catalog::fixture::Fork([&] {
    auto lock = lockLifecycle(Context::Background(), opts.StateFile, false);
    char c = lock.ok() ? 'y' : 'n';
    (void)::write(held[1], &c, 1);
    ::pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = guard(kSub, doc);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().As<subscription::Error>()->Code, "subscription.busy");
  EXPECT_EQ(busy.error().ToString(), "服务配置正在变更，请稍后更新订阅");
  // A whole update reaching its commit meanwhile: busy, and nothing recorded.
  {
    fetch::testing::TestServer origin([](const fetch::testing::SeenRequest&) {
      return fetch::testing::Reply{.status = 200, .body = catalog::fixture::Doc({"p", "q"})};
    });
    catalog::Metadata m = catalog::NewMetadata(kSub, "Airport", "subscription", origin.Url("/s"));
    m.update_via_proxy = "never";
    testutil::WriteFile(File(kSub, catalog::kMetaFile), *catalog::MarshalMetadata(m));
    const std::vector<std::string> files = Snapshot(kSub);
    subscription::Outcome out =
        worker::UpdateGroup(Context::Background(), kSub, workerOptions(opts),
                            std::chrono::system_clock::now(), nullptr);
    ASSERT_FALSE(out.error.ok());
    EXPECT_EQ(out.error.As<subscription::Error>()->Code, "subscription.busy")
        << out.error.ToString();
    EXPECT_FALSE(out.result.persisted);
    EXPECT_EQ(Snapshot(kSub), files);
  }
  ::kill(holder, SIGKILL);
  catalog::fixture::Wait(holder);

  // While the guard holds its moment in another process, a service action
  // fails busy; once that process lets go it goes through.
  int moment[2];
  ASSERT_EQ(::pipe(moment), 0);
  pid_t guarding = catalog::fixture::Fork([&] {
    auto granted = guard(kSub, doc);
    char g = granted.ok() ? 'y' : 'n';
    (void)::write(moment[1], &g, 1);
    ::pause();
    return 0;
  });
  ASSERT_EQ(::read(moment[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = ManageService(Context::Background(), "reload", opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), kLifecycleBusyMessage);
  ::kill(guarding, SIGKILL);
  catalog::fixture::Wait(guarding);
  ::close(moment[0]);
  ::close(moment[1]);
  auto reloaded = ManageService(Context::Background(), "reload", opts);
  EXPECT_TRUE(reloaded.ok()) << reloaded.error().ToString();
  // In this process the release frees the lock for the next action too.
  auto granted = guard(kSub, doc);
  ASSERT_TRUE(granted.ok()) << granted.error().ToString();
  (*granted)();
  EXPECT_TRUE(acquireLifecycleLock(opts.StateFile).ok());

  // An unfinished configuration transaction also keeps commits out.
  std::filesystem::create_directories(configTransactionPath(opts));
  auto pending = guard(kSub, doc);
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().ToString(), "有未完成的配置事务，请先恢复服务配置");
  std::filesystem::remove_all(configTransactionPath(opts));
  ::close(held[0]);
  ::close(held[1]);
}

// A node change on a group whose download is running waits for the group,
// then applies; the update that reaches its commit meanwhile finds the
// lifecycle lock taken by the node change and fails busy, recording nothing.
TEST_F(CatalogGuardTest, NodeChangeWaitsForARunningDownload) {
  if (!Start()) return;
  // The node change's process is forked before this one has threads, and
  // held at the gate until the download runs.
  catalog::fixture::StartGate gate;
  pid_t change = catalog::fixture::Fork([&] {
    gate.Pass();
    auto r = NodeAppend(Context::Background(), kSub, "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a",
                        false, opts);
    return r.ok() ? 0 : 1;
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  fetch::testing::TestServer origin([&](const fetch::testing::SeenRequest&) {
    asked = true;
    released.wait();
    return fetch::testing::Reply{.status = 200, .body = catalog::fixture::Doc({"p", "q"})};
  });
  WriteEmptySubscription(origin.Url("/s"));
  const std::string history_before = Snapshot(kSub)[2];

  auto update = std::async(std::launch::async, [&] {
    return worker::UpdateGroup(Context::Background(), kSub, workerOptions(opts),
                               std::chrono::system_clock::now(), nullptr);
  });
  for (int i = 0; i < 6000 && !asked; ++i) {
    if (update.wait_for(5ms) == std::future_status::ready) break;
  }
  if (!asked) {
    ::kill(change, SIGKILL);
    catalog::fixture::Wait(change);
    release.set_value();
    subscription::Outcome early = update.get();
    const subscription::Error* e = early.error.As<subscription::Error>();
    FAIL() << "the update ended without asking the origin: " << early.error.ToString() << " "
           << (e != nullptr && e->Data ? base::json::Write(*e->Data) : "");
  }
  gate.Open();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::waitpid(change, nullptr, WNOHANG), 0) << "the node change must wait for the group";
  release.set_value();
  subscription::Outcome out = update.get();
  EXPECT_EQ(out.error.As<subscription::Error>() ? out.error.As<subscription::Error>()->Code
                                                : out.error.ToString(),
            "subscription.busy");
  const int status = catalog::fixture::Wait(change);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(catalog::fixture::Tags(File(kSub, catalog::kProviderFile)),
            std::vector<std::string>{"a"});
  EXPECT_EQ(Snapshot(kSub)[2], history_before) << "a busy commit records nothing";
  EXPECT_EQ(CoreNodes(), (std::set<std::string>{"Airport/a"}));
}

// Updates, a canceller, settings edits and service reloads on one group, each
// in its own process, with the stand-in core running: every commit and every
// recorded failure keeps its history record, the last edit's settings stand,
// the revision rises once per commit, and the core ends up with the group's
// nodes unless a synchronisation is left pending.
TEST_F(CatalogGuardTest, UpdateCancelEditAndServiceActionsTogether) {
  if (!Start()) return;
  std::atomic<int> served{0};
  fetch::testing::TestServer origin([&](const fetch::testing::SeenRequest&) {
    const int n = ++served;
    std::this_thread::sleep_for(40ms);
    std::vector<std::string> tags;
    for (int i = 0; i <= n % 3; ++i)
      tags.push_back("n" + std::to_string(n) + "-" + std::to_string(i));
    return fetch::testing::Reply{.status = 200, .body = catalog::fixture::Doc(tags)};
  });
  WriteEmptySubscription(origin.Url("/s"));
  const std::string reports = dir.Join("reports");
  std::filesystem::create_directories(reports);
  // Each child ends by writing what it did; a child that fails writes nothing.
  auto report = [&](const std::string& name, const std::string& text) {
    testutil::WriteFile(reports + "/" + name, text);
  };

  // Waits, at most 20 s, until each named child has written its report.
  auto await_reports = [&](std::initializer_list<const char*> names) {
    for (int k = 0; k < 2000; ++k) {
      bool all = true;
      for (const char* n : names) all = all && std::filesystem::exists(reports + "/" + n);
      if (all) return;
      std::this_thread::sleep_for(10ms);
    }
  };

  catalog::fixture::StartGate gate;
  std::vector<pid_t> children;
  for (std::string name : {"u1", "u2"}) {
    children.push_back(catalog::fixture::Fork([&, name] {
      gate.Pass();
      // "<commits>" then the code of each failure recorded in the group.
      int commits = 0;
      std::string failures;
      for (int i = 0; i < 3; ++i) {
        // The last round starts once the other actors are done: two rounds
        // of quick downloads can all meet a reload holding the guard, and
        // the commits that the checks below count must not hang on that.
        if (i == 2) await_reports({"edit", "cancel", "service"});
        subscription::Outcome out =
            worker::UpdateGroup(Context::Background(), kSub, workerOptions(opts),
                                std::chrono::system_clock::now(), nullptr);
        if (out.result.persisted) ++commits;
        const subscription::Error* e = out.error.As<subscription::Error>();
        const base::json::Value* code = e && e->Data ? e->Data->Find("original_code") : nullptr;
        if (!out.result.persisted && code != nullptr) failures += " " + code->as_string();
      }
      report(name, std::to_string(commits) + failures);
      return 0;
    }));
  }
  children.push_back(catalog::fixture::Fork([&] {
    gate.Pass();
    for (int k = 1; k <= 5; ++k) {
      // Settings that need no download, so that every commit is an updater's.
      subscription::EditOptions e;
      e.AutoUpdate = k % 2 == 1;
      e.UpdateInterval = 3600 + k;
      subscription::EditOutcome out = EditSubscription(Context::Background(), kSub, opts, e);
      if (!out.error.ok() || out.result.requires_update) return 1;
      std::this_thread::sleep_for(60ms);
    }
    report("edit", "");
    return 0;
  }));
  children.push_back(catalog::fixture::Fork([&] {
    gate.Pass();
    int asked = 0;
    for (int k = 0; k < 40 && asked < 2; ++k) {
      auto r = subscription::RequestCancel(opts.CatalogRoot, kSub, opts.ProgressDir);
      if (!r.ok()) return 1;
      asked += *r ? 1 : 0;
      std::this_thread::sleep_for(25ms);
    }
    report("cancel", "");
    return 0;
  }));
  children.push_back(catalog::fixture::Fork([&] {
    gate.Pass();
    int done = 0;
    for (int k = 0; k < 4; ++k) {
      auto r = ManageService(Context::Background(), "reload", opts);
      if (r.ok()) {
        ++done;
      } else if (r.error().ToString() != kLifecycleBusyMessage) {
        return 1;
      }
      std::this_thread::sleep_for(50ms);
    }
    report("service", std::to_string(done));
    return 0;
  }));
  gate.Open();
  for (pid_t p : children) {
    const int status = catalog::fixture::Wait(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  int commits = 0;
  std::multiset<std::string> recorded_failures;
  for (std::string name : {"u1", "u2", "edit", "cancel", "service"}) {
    const std::string path = reports + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << name << " did not finish cleanly";
    std::istringstream words(testutil::ReadFile(path));
    if (name[0] != 'u') continue;
    int n = 0;
    words >> n;
    commits += n;
    for (std::string code; words >> code;) recorded_failures.insert(code);
  }
  ASSERT_NO_FATAL_FAILURE(NextLockedOperation());
  auto meta = catalog::LoadMetadataLocked(File(kSub, catalog::kMetaFile), kSub);
  ASSERT_TRUE(meta.ok()) << meta.error().ToString();
  EXPECT_GT(commits, 0);
  EXPECT_EQ(meta->revision, commits);
  EXPECT_TRUE(meta->auto_update);
  EXPECT_EQ(meta->update_interval, 3605);
  const std::vector<std::string> tags = catalog::fixture::Tags(File(kSub, catalog::kProviderFile));
  EXPECT_EQ(static_cast<size_t>(meta->node_count), tags.size());

  auto history = subscription::LoadHistory(File(kSub, catalog::kHistoryFile));
  ASSERT_TRUE(history.ok()) << history.error().ToString();
  ASSERT_LT(history->size(), subscription::kHistoryLimit);
  int updated = 0;
  std::multiset<std::string> codes;
  for (const base::json::Value& raw : *history) {
    auto record = base::json::Parse(raw.raw_text());
    ASSERT_TRUE(record.ok());
    const std::string code = record->Find("code") ? record->Find("code")->as_string() : "?";
    if (code == "subscription.updated") ++updated;
    codes.insert(code);
  }
  EXPECT_EQ(updated, commits);
  for (const std::string& code : recorded_failures) {
    ASSERT_TRUE(codes.count(code) > 0) << "the record of a failed update is lost: " << code;
    codes.erase(codes.find(code));
  }

  if (!meta->runtime_sync_pending) {
    std::set<std::string> want;
    for (const std::string& t : tags) want.insert("Airport/" + t);
    EXPECT_EQ(CoreNodes(), want);
  }
}

}  // namespace
}  // namespace module
