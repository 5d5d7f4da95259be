#include "internal/module/catalogops/subscription_ops.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/file.h"
#include "internal/catalog/fixture_test.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/testserver.h"
#include "internal/subscription/errors.h"
#include "internal/subscription/hooks.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;

constexpr char kID[] = "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";

class SubscriptionOpsTest : public ::testing::Test {
 protected:
  SubscriptionOpsTest() {
    opts_ = NewOptions(cat_.dir.Join("module"));
    opts_.StateFile = cat_.dir.Join("dev/service.json");
    opts_.CatalogRoot = cat_.root;
    opts_.ProgressDir = cat_.dir.Join("progress");
    opts_.LogDir = cat_.dir.Join("logs");
    // The commit guard checks every download against the user's configuration.
    testutil::WriteFile(opts_.SingBoxDir + "/config.json", "{}");
  }
  void TearDown() override { subscription::resetHooks(); }
  void WriteGroup(const std::string& url, const std::string& id = kID,
                  const std::string& name = "Airport") {
    catalog::fixture::WriteGroup(cat_, id, name, "subscription", std::nullopt,
                                 [&](catalog::Metadata& m) {
                                   m.url = url;
                                   m.update_via_proxy = "never";
                                   m.update_interval = 3600;
                                   m.runtime_sync_state = "applied";
                                 });
  }
  catalog::Metadata Meta() {
    auto m = catalog::LoadMetadataLocked(cat_.File(kID, "meta.json"), kID);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  std::string Log() { return testutil::ReadFile(cat_.dir.Join("logs/service.log")); }

  catalog::fixture::Catalog cat_;
  Options opts_;
  int status_ = 200;
  TestServer origin_{[this](const SeenRequest&) {
    return Reply{.status = status_, .body = catalog::fixture::Doc({"a", "b"})};
  }};
};

TEST_F(SubscriptionOpsTest, UpdateByNameLogsTheOutcome) {
  WriteGroup(origin_.Url("/s"));
  subscription::Outcome out = UpdateSubscription(base::Context::Background(), "Airport", opts_);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_EQ(out.result.group_id, kID);
  EXPECT_EQ(out.result.node_count, 2);
  EXPECT_NE(Log().find("订阅更新：已保存 2 个节点，服务未运行"), std::string::npos) << Log();

  status_ = 503;
  out = UpdateSubscription(base::Context::Background(), kID, opts_);
  EXPECT_EQ(out.error.As<subscription::Error>()->Code, "subscription.convert_failed");
  EXPECT_NE(Log().find("订阅更新失败：订阅下载或转换失败：subscription request failed: HTTP 503"),
            std::string::npos)
      << Log();

  out = UpdateSubscription(base::Context::Background(), "nobody", opts_);
  EXPECT_EQ(out.error.ToString(), "分组不存在: nobody");
  EXPECT_EQ(out.result, subscription::Result{});
}

TEST_F(SubscriptionOpsTest, EditWithAndWithoutDownload) {
  WriteGroup(origin_.Url("/s"));
  // Only the schedule: no download, and the stopped core is recorded.
  subscription::EditOptions schedule;
  schedule.UpdateInterval = 7200;
  auto out = EditSubscription(base::Context::Background(), "Airport", opts_, schedule);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_FALSE(out.result.requires_update);
  EXPECT_EQ(out.result.runtime_sync_state, "not_running");
  EXPECT_FALSE(out.result.runtime_synced);
  EXPECT_EQ(Meta().runtime_sync_state, "not_running");
  EXPECT_EQ(Meta().update_interval, 7200);
  EXPECT_TRUE(origin_.requests().empty());

  // A new URL downloads; the update's members replace the edit's.
  subscription::EditOptions moved;
  moved.URL = origin_.Url("/moved");
  out = EditSubscription(base::Context::Background(), kID, opts_, moved);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_TRUE(out.result.requires_update);
  EXPECT_EQ(out.result.node_count, 2);
  EXPECT_EQ(out.result.revision, 1);
  EXPECT_TRUE(out.result.structure_changed);
  EXPECT_EQ(origin_.requests().back().target, "/moved");

  // A failed download keeps the saved settings and reports them persisted.
  status_ = 500;
  moved.URL = origin_.Url("/gone");
  out = EditSubscription(base::Context::Background(), kID, opts_, moved);
  EXPECT_EQ(out.error.As<subscription::Error>()->Code, "subscription.convert_failed");
  EXPECT_TRUE(out.result.persisted);
  EXPECT_EQ(out.result.revision, 1);
  EXPECT_EQ(Meta().url, origin_.Url("/gone"));
  EXPECT_NE(Log().find("订阅编辑，但后续操作失败"), std::string::npos) << Log();
}

// "sub update-all" verifies the downloads of every group against one trust
// store: its certificates are read once for the whole command.
TEST_F(SubscriptionOpsTest, UpdateAllReadsTheTrustStoreOnce) {
  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"IP:127.0.0.1"});
  TestServer tls_origin(
      [](const SeenRequest&) {
        return Reply{.body = catalog::fixture::Doc({"a", "b"})};
      },
      &pki);
  testutil::WriteFile(cat_.dir.Join("ca.pem"), pki.ca_pem);
  std::atomic<int> reads{0};
  fetch::Hooks& hooks = subscription::hooks().fetch;
  hooks.getenv = [](const std::string&) { return std::optional<std::string>(); };
  hooks.trust =
      fetch::TrustStore{.openssl_defaults = false, .files = {cat_.dir.Join("ca.pem")}, .dirs = {}};
  hooks.read_certificates = [&](const std::string& path) {
    ++reads;
    return base::ReadFile(path);
  };
  WriteGroup(tls_origin.Url("/one"));
  WriteGroup(tls_origin.Url("/two"), "6e2f1d4b-3c5a-4b7f-9d0e-1f2a3b4c5d6e", "Second");
  UpdateAllOutcome out = UpdateAllSubscriptions(base::Context::Background(), opts_);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_EQ(out.summary.Updated.size(), 2u);
  EXPECT_EQ(tls_origin.requests().size(), 2u);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace module
