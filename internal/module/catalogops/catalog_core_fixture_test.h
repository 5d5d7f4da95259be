// A module with the stand-in core started through the life cycle, for the
// catalog tests that need a running core and real processes. Include only
// from test sources; each case must be inside testutil::InPrivateNetwork.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/catalog/fixture_test.h"
#include "internal/catalog/layout.h"
#include "internal/fetch/testserver.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/lifecycle/service_actions.h"
#include "internal/module/lifecycle/service_manager.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/paths/paths.h"
#include "internal/serviceapi/client.h"
#include "internal/subscription/errors.h"
#include "internal/subscription/update.h"
#include "internal/worker/group_update.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module::catalogcore {

using namespace std::chrono_literals;
using base::Context;

inline constexpr char kSub[] = "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";

// SIGKILL cannot be caught, so no destructor or exit handler gets to release a lock or tidy up
// files. The two calls after it keep the noreturn promise should execution get past the kill.
[[noreturn]] inline void KillSelf() {
  ::kill(::getpid(), SIGKILL);
  ::pause();
  ::_exit(99);
}

class CatalogCoreTest : public ::testing::Test {
 protected:
  // Callers must return at once on false. A failed expectation here is only recorded, so the
  // result depends on the network check and on the service start.
  bool Start() {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.CatalogRoot = dir.Join("module/data/catalog");
    opts.LogDir = dir.Join("logs");
    std::filesystem::create_directories(opts.CatalogRoot);
    testutil::WriteFile(opts.ModuleConfig, "{}");
    testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));
    testutil::WriteFile(paths::SingBoxConfig(opts.SingBoxDir),
                        R"({"route":{"auto_detect_interface":true}})");
    EXPECT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    EXPECT_TRUE(fakecore::WriteScenario(opts.SingBoxPath, "{}").ok());
    ServiceOperations& ops = serviceOperations();
    ops.ready_timeout = 5s;
    ops.stop_grace = 2s;
    auto started = ManageService(Context::Background(), "start", opts);
    EXPECT_TRUE(started.ok()) << started.error().ToString();
    return started.ok();
  }
  // Also runs when Start returned false, hence the ignored result of the stop. The stop comes
  // before the reset so that it still uses the short grace period.
  void TearDown() override {
    (void)StopService(opts);
    serviceOperations() = ServiceOperations::Defaults();
    configJournalSteps() = ConfigJournalSteps::Defaults();
  }

  std::string File(const std::string& id, std::string_view name) const {
    return opts.CatalogRoot + "/" + id + "/" + std::string(name);
  }
  // The subscription group kSub, named "Airport", downloading `url` directly,
  // with no nodes yet.
  void WriteEmptySubscription(const std::string& url) const {
    catalog::Metadata m = catalog::NewMetadata(kSub, "Airport", "subscription", url);
    m.update_via_proxy = "never";
    testutil::WriteFile(File(kSub, catalog::kMetaFile), *catalog::MarshalMetadata(m));
    testutil::WriteFile(File(kSub, catalog::kProviderFile), R"({"outbounds":[]})");
  }
  // The group's three files and the effective configuration.
  std::vector<std::string> Snapshot(const std::string& id) const {
    std::vector<std::string> out;
    for (std::string_view f : {catalog::kMetaFile, catalog::kProviderFile, catalog::kHistoryFile}) {
      const std::string p = File(id, f);
      // The marker tells a missing file from an empty one. The order is fixed: index 2 is the
      // history, and a case reads it by that index.
      out.push_back(std::filesystem::exists(p) ? testutil::ReadFile(p) : "<absent>");
    }
    out.push_back(testutil::ReadFile(opts.RuntimeDir + "/config.json"));
    return out;
  }
  // "<provider>/<node>" tags of the running core.
  std::set<std::string> CoreNodes() const {
    std::set<std::string> out;
    auto client = serviceapi::Client::New(opts.ServiceAddress, opts.ServiceSecret);
    // Errors come back as a bracketed entry, so a comparison fails with the reason shown, even
    // where the expected set is empty.
    if (!client.ok()) return {"<no client>"};
    auto items = client->Outbounds(Context::Background());
    if (!items.ok()) return {"<" + items.error().ToString() + ">"};
    for (const auto& i : *items) {
      // With the tags "direct" and "Airport/a", only "Airport/a" is kept.
      if (i.tag.find('/') != std::string::npos) out.insert(i.tag);
    }
    return out;
  }
  // Runs `body` in a child and waits for it; true when it was killed.
  static bool Killed(const std::function<void()>& body) {
    // Hooks that the body sets change only the child's copy of memory, so the parent recovers with
    // its own.
    pid_t pid = catalog::fixture::Fork([&] {
      body();
      return 0;
    });
    int status = catalog::fixture::Wait(pid);
    // A body that returns normally gives false, as does death by another signal, so a kill point
    // never reached is noticed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // The next locked operation: take the catalog-change locks and let go.
  void NextLockedOperation() {
    auto locked = lockCatalogChange(Context::Background(), opts);
    // A fatal failure leaves only this helper, so a caller that must stop too has to check for it.
    ASSERT_TRUE(locked.ok()) << locked.error().ToString();
    locked->release();
    EXPECT_FALSE(std::filesystem::exists(configTransactionPath(opts)));
    EXPECT_EQ(ReadServiceState(opts.StateFile).state.State, "ready");
  }

  testutil::TempDir dir;
  Options opts;
};

}  // namespace module::catalogcore
