// The subscription commit guard between real processes while the stand-in
// core runs: service actions and the guard's moment exclude each other, and
// an unfinished configuration transaction keeps commits out.
#include "internal/module/catalog_core_fixture_test.h"

#include <atomic>
#include <future>
#include <thread>

namespace module {
namespace {

using namespace catalogcore;
using CatalogGuardTest = CatalogCoreTest;

// The commit guard between real processes: a service action holding the
// lifecycle lock makes it busy, and it makes a service action busy.
TEST_F(CatalogGuardTest, CommitGuardAndServiceActionsExcludeEachOther) {
  if (!Start()) return;
  testutil::WriteFile(File(kSub, catalog::kMetaFile),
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
        worker::UpdateGroup(Context::Background(), kSub, workerOptions(opts), std::chrono::system_clock::now(), nullptr);
    ASSERT_FALSE(out.error.ok());
    EXPECT_EQ(out.error.As<subscription::Error>()->Code, "subscription.busy") << out.error.ToString();
    EXPECT_FALSE(out.result.persisted);
    EXPECT_EQ(Snapshot(kSub), files);
  }
  ::kill(holder, SIGKILL);
  catalog::fixture::Wait(holder);

  // While the guard holds its moment, a service action in another process
  // fails busy; once released it goes through.
  auto granted = guard(kSub, doc);
  ASSERT_TRUE(granted.ok()) << granted.error().ToString();
  pid_t action = catalog::fixture::Fork([&] {
    auto r = ManageService(Context::Background(), "reload", opts);
    return !r.ok() && r.error().ToString() == std::string(kLifecycleBusyMessage) ? 0 : 1;
  });
  const int status = catalog::fixture::Wait(action);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (*granted)();
  auto reloaded = ManageService(Context::Background(), "reload", opts);
  EXPECT_TRUE(reloaded.ok()) << reloaded.error().ToString();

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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  fetch::testing::TestServer origin([&](const fetch::testing::SeenRequest&) {
    asked = true;
    released.wait();
    return fetch::testing::Reply{.status = 200, .body = catalog::fixture::Doc({"p", "q"})};
  });
  catalog::Metadata m = catalog::NewMetadata(kSub, "Airport", "subscription", origin.Url("/s"));
  m.update_via_proxy = "never";
  testutil::WriteFile(File(kSub, catalog::kMetaFile), *catalog::MarshalMetadata(m));
  testutil::WriteFile(File(kSub, catalog::kProviderFile), R"({"outbounds":[]})");
  const std::string history_before = Snapshot(kSub)[2];

  auto update = std::async(std::launch::async, [&] {
    return worker::UpdateGroup(Context::Background(), kSub, workerOptions(opts), std::chrono::system_clock::now(),
                               nullptr);
  });
  for (int i = 0; i < 2000 && !asked; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked);
  pid_t change = catalog::fixture::Fork([&] {
    auto r = NodeAppend(Context::Background(), kSub, "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a", false, opts);
    return r.ok() ? 0 : 1;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::waitpid(change, nullptr, WNOHANG), 0) << "the node change must wait for the group";
  release.set_value();
  subscription::Outcome out = update.get();
  EXPECT_EQ(out.error.As<subscription::Error>() ? out.error.As<subscription::Error>()->Code : out.error.ToString(),
            "subscription.busy");
  const int status = catalog::fixture::Wait(change);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(catalog::fixture::Tags(File(kSub, catalog::kProviderFile)), std::vector<std::string>{"a"});
  EXPECT_EQ(Snapshot(kSub)[2], history_before) << "a busy commit records nothing";
  EXPECT_EQ(CoreNodes(), (std::set<std::string>{"Airport/a"}));
}

}  // namespace
}  // namespace module
