/*
 * Checks how a group update ends: what it returns, what it logs and what it leaves in the group's
 * metadata on disk. The fixture writes a catalog with one subscription group, and process-wide
 * hooks replace the process test and the verification, so a table of cases can drive
 * applyRuntimeSync without a core. UpdateGroup runs against a local HTTP server, and
 * verifyRuntimeState against a fake core that VerifyTest starts. In those tests the server's
 * answer, the options or provider.json change between calls, so later calls build on earlier ones
 * and cannot be reordered.
 */
#include "internal/worker/group_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/catalog/fixture_test.h"
#include "internal/fetch/testserver.h"
#include "internal/subscription/errors.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace worker {
namespace {

using namespace std::chrono_literals;
using base::Context;

constexpr char kID[] = "5d1e0c3a-2b4f-4a6e-8c9d-0e1f2a3b4c5d";

// Turns an error into one comparable word. An error without a subscription code becomes "plain",
// so it can match neither a success, which gives "", nor an expected code.
std::string Code(const base::Error& e) {
  if (const subscription::Error* s = e.As<subscription::Error>()) return s->Code;
  return e.ok() ? "" : "plain";
}

class GroupUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks() = Hooks{};
    groupUpdateHooks() = GroupUpdateHooks{};
    // Reads process_running_ when it is called, so a case can change the answer after SetUp. The
    // lambda points into the fixture, which is why TearDown has to drop it.
    hooks().is_process_running = [this](const std::string&) { return process_running_; };
    o_ = NewOptions(cat_.root);
    o_.ProgressDir = cat_.dir.Join("progress");
    o_.SingBoxPath = "/nonexistent/sing-box";
    catalog::fixture::WriteGroup(cat_, kID, "Airport", "subscription",
                                 catalog::fixture::Doc({"a", "b"}));
  }
  void TearDown() override {
    resetHooks();
    groupUpdateHooks() = GroupUpdateHooks{};
  }
  // Reads meta.json again from disk, so the checks see what was really stored and not what the
  // outcome claims. A failed load is reported, and default metadata lets the remaining comparisons
  // run.
  catalog::Metadata Meta() {
    auto m = catalog::LoadMetadataLocked(cat_.File(kID, "meta.json"), kID);
    EXPECT_TRUE(m.ok()) << m.error().ToString();
    return m.ok() ? *m : catalog::Metadata{};
  }

  catalog::fixture::Catalog cat_;
  Options o_;
  bool process_running_ = false;
};

// applyRuntimeSync over every outcome of the callback, the process test, the
// verification and the recorder.
TEST_F(GroupUpdateTest, RuntimeSyncDecisions) {
  // The returned and the stored state are expected separately because they can differ: "lock
  // failed, no core" returns "not_running" but stores "failed". Designated initialisers must
  // follow the order of these fields.
  struct Case {
    std::string name;
    bool has_callback = true;
    // What the callback returns. When it carries an error, the second value separates the codes:
    // true expects runtime_sync_failed, while false with no core found expects
    // persisted_effect_failed.
    SyncOutcome sync;
    // Answer of the process test. Without a callback it alone decides between "not_running" and
    // "failed" with a pending synchronisation.
    bool process_running = false;
    base::Error verify;
    // Pending flag on the way in. "not running" shows that it survives in the outcome while the
    // stored flag reads false; "applied and verified" starts and ends with false.
    bool prior_pending = false;
    std::string group = kID;  // another id makes the recorder fail
    // expected
    std::string state;
    bool pending = false;
    std::string code;  // "" for success
    // Left empty where the text comes from the recorder; the cause is then not compared.
    std::string cause;
    std::string stored_state;
    bool stored_pending = false;
  } cases[] = {
      {.name = "no callback, no core",
       .has_callback = false,
       .state = "not_running",
       .code = "subscription.persisted_effect_failed",
       .cause = "未配置 Catalog 同步回调",
       .stored_state = "not_running"},
      {.name = "no callback, core found",
       .has_callback = false,
       .process_running = true,
       .state = "failed",
       .pending = true,
       .code = "subscription.persisted_effect_failed",
       .cause = "未配置 Catalog 同步回调",
       .stored_state = "failed",
       .stored_pending = true},
      {.name = "sync failed, core running",
       .sync = {"", true, base::Error::New("reload refused")},
       .state = "failed",
       .pending = true,
       .code = "subscription.runtime_sync_failed",
       .cause = "reload refused",
       .stored_state = "failed",
       .stored_pending = true},
      {.name = "lock failed, no core",
       .sync = {"", false, base::Error::New("context deadline exceeded")},
       .prior_pending = true,
       .state = "not_running",
       .pending = true,
       .code = "subscription.persisted_effect_failed",
       .cause = "context deadline exceeded",
       .stored_state = "failed",
       .stored_pending = true},
      {.name = "not running",
       .sync = {"not_running", false, {}},
       .prior_pending = true,
       .state = "not_running",
       .pending = true,
       .stored_state = "not_running"},
      {.name = "applied and verified",
       .sync = {"applied", true, {}},
       .state = "applied",
       .stored_state = "applied"},
      {.name = "applied, verification fails",
       .sync = {"applied", true, {}},
       .verify = base::Error::New("Service API 中的 Provider Airport 节点与持久化内容不一致"),
       .state = "failed",
       .pending = true,
       .code = "subscription.runtime_sync_failed",
       .cause = "Service API 中的 Provider Airport 节点与持久化内容不一致",
       .stored_state = "failed",
       .stored_pending = true},
      {.name = "invalid state",
       .sync = {"maybe", true, {}},
       .process_running = true,
       .state = "failed",
       .pending = true,
       .code = "subscription.runtime_sync_failed",
       .cause = "Catalog 同步返回无效状态: maybe",
       .stored_state = "failed",
       .stored_pending = true},
      {.name = "applied, recorder fails",
       .sync = {"applied", true, {}},
       .group = "missing-group",
       .state = "applied",
       .pending = true,
       .code = "subscription.persisted_effect_failed",
       .stored_state = "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the group afresh with "applied", so no case inherits the state stored by the one
    // before, and an expected "failed" or "not_running" must have been written by this call.
    catalog::fixture::WriteGroup(cat_, kID, "Airport", "subscription",
                                 catalog::fixture::Doc({"a", "b"}),
                                 [](catalog::Metadata& m) { m.runtime_sync_state = "applied"; });
    process_running_ = c.process_running;
    // Works on a copy: the callback set below refers to locals of this iteration and must not stay
    // behind in o_.
    Options o = o_;
    std::vector<std::string> sync_calls;
    if (c.has_callback) {
      o.SyncCatalog = [&](const Context&, const std::string& id, bool structure) {
        // Joins the id and the structure flag into one string, so a single comparison covers the
        // number of calls and both arguments.
        sync_calls.push_back(id + (structure ? "/structure" : "/same"));
        return c.sync;
      };
    }
    groupUpdateHooks().verify_runtime_state = [&](const Context&, const std::string&,
                                                  const Options&) { return c.verify; };
    std::vector<std::string> lines;
    Logger logger = [&](std::string_view l) { lines.emplace_back(l); };
    // The result names c.group, while the call below passes kID as the id. In the recorder case
    // the two differ, and the callback is still expected to receive kID.
    subscription::Result in{.group_id = c.group,
                            .node_count = 2,
                            .revision = 3,
                            .structure_changed = true,
                            .persisted = true,
                            .runtime_sync_pending = c.prior_pending};
    subscription::Outcome out = applyRuntimeSync(Context::Background(), in, kID, o, logger,
                                                 std::chrono::system_clock::now());
    EXPECT_EQ(out.result.runtime_sync_state, c.state);
    // True for "applied" even when the recorder fails afterwards: the core has the new content,
    // and just the record of it is missing.
    EXPECT_EQ(out.result.runtime_synced, c.state == "applied");
    EXPECT_EQ(out.result.runtime_sync_pending, c.pending);
    EXPECT_EQ(Code(out.error), c.code) << out.error.ToString();
    if (c.has_callback) {
      // One call exactly, with structure_changed from the input handed on as the flag.
      EXPECT_EQ(sync_calls, std::vector<std::string>{std::string(kID) + "/structure"});
    }
    if (!c.code.empty()) {
      const subscription::Error* rec = out.error.As<subscription::Error>();
      // The lines below dereference rec and its Data, so a missing one has to end the test here.
      ASSERT_NE(rec, nullptr);
      ASSERT_TRUE(rec->Data.has_value());
      const std::string data = base::json::Write(*rec->Data);
      if (!c.cause.empty()) {
        EXPECT_EQ(rec->Data->Find("cause")->as_string(), c.cause) << data;
      }
      EXPECT_EQ(rec->Data->Find("group_id")->as_string(), c.group);
      // Compares the JSON text, so the value must be a real boolean; a string would be written
      // with its quotes.
      EXPECT_EQ(base::json::Write(*rec->Data->Find("runtime_sync_pending")),
                c.pending ? "true" : "false");
      // Only the module's calls go without a logger; a worker line names the id.
      if (c.group == kID) {
        // One failure gives one line. The assertion also protects the access to lines[0] below.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.code == "subscription.runtime_sync_failed"
                                    ? "[subscription.runtime-sync] [failed]"
                                    : "[subscription.effect] [failed]"),
                  std::string::npos)
            << lines[0];
      }
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The missing group has no metadata to read back, so its stored values are not compared.
    if (c.group == kID) {
      catalog::Metadata m = Meta();
      EXPECT_EQ(m.runtime_sync_state, c.stored_state);
      EXPECT_EQ(m.runtime_sync_pending, c.stored_pending);
    }
  }
}

// A recorder that fails after a failed sync joins both into the cause.
TEST_F(GroupUpdateTest, FailedRecorderJoinsTheCause) {
  o_.SyncCatalog = [](const Context&, const std::string&, bool) {
    return SyncOutcome{"", true, base::Error::New("reload refused")};
  };
  // The group does not exist under either id passed below, so recording the failed synchronisation
  // fails too.
  subscription::Result in{.group_id = "missing-group", .persisted = true};
  subscription::Outcome out = applyRuntimeSync(Context::Background(), in, "missing-group", o_,
                                               nullptr, std::chrono::system_clock::now());
  ASSERT_EQ(Code(out.error), "subscription.runtime_sync_failed");
  const std::string cause = out.error.As<subscription::Error>()->Data->Find("cause")->as_string();
  // rfind with position 0 tests for a prefix: the synchronisation's error comes first, then a
  // newline.
  EXPECT_EQ(cause.rfind("reload refused\n", 0), 0u) << cause;
  // Anything beyond the prefix is the recorder's own message, whose wording is left open.
  EXPECT_GT(cause.size(), std::string("reload refused\n").size());
}

// Core tags have the form provider/node. With provider "P", the tag "P/x/y" stands for node "x/y",
// since just the leading "P/" is cut off; "Pa" and "PP/a" do not start with "P/" and count for
// nothing.
TEST(RuntimeProviderMatchesTest, Sets) {
  using Items = std::vector<serviceapi::GroupItem>;
  auto items = [](std::vector<std::string> tags) {
    Items out;
    for (auto& t : tags) out.push_back({.tag = t});
    return out;
  };
  struct Case {
    std::string name;
    Items core;
    std::set<std::string> expected;
    bool want;
  } cases[] = {
      {"same set, other outbounds ignored",
       items({"direct", "P/a", "Q/a", "P/b"}),
       {"a", "b"},
       true},
      {"order and repeats do not matter", items({"P/b", "P/a", "P/b"}), {"a", "b"}, true},
      {"a node missing", items({"P/a"}), {"a", "b"}, false},
      {"an extra node", items({"P/a", "P/b", "P/c"}), {"a", "b"}, false},
      {"a tag with a slash", items({"P/x/y"}), {"x/y"}, true},
      {"prefix without slash is another provider", items({"Pa", "PP/a"}), {"a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtimeProviderMatches(c.core, "P", c.expected), c.want) << c.name;
  }
}

// The update's own outcomes before the synchronisation.
TEST_F(GroupUpdateTest, UpdateOutcomes) {
  // The server's handler reads this by reference, so setting it to 500 later makes the same
  // address fail.
  int status = 200;
  fetch::testing::TestServer origin([&](const fetch::testing::SeenRequest&) {
    return fetch::testing::Reply{.status = status, .body = catalog::fixture::Doc({"a", "b", "c"})};
  });
  // Starts with one node while the server offers three, so a node_count of 3 can only come from
  // the download.
  catalog::fixture::WriteGroup(cat_, kID, "Airport", "subscription", catalog::fixture::Doc({"a"}),
                               [&](catalog::Metadata& m) {
                                 m.url = origin.Url("/s");
                                 m.update_via_proxy = "never";
                                 m.node_count = 1;
                               });
  // Counts over all three updates. It must stay at 1 after the first, which shows that a failed
  // download never reaches the callback.
  int syncs = 0;
  o_.SyncCatalog = [&](const Context&, const std::string&, bool) {
    ++syncs;
    return SyncOutcome{"not_running", false, {}};
  };
  subscription::Outcome ok =
      UpdateGroup(Context::Background(), kID, o_, std::chrono::system_clock::now(), nullptr);
  ASSERT_TRUE(ok.error.ok()) << ok.error.ToString();
  EXPECT_TRUE(ok.result.persisted);
  EXPECT_EQ(ok.result.node_count, 3);
  EXPECT_EQ(ok.result.runtime_sync_state, "not_running");
  EXPECT_EQ(syncs, 1);

  // A first download that fails after the settings were stored: persisted,
  // the download's code kept, no synchronisation tried.
  status = 500;
  o_.PersistedBeforeUpdate = true;
  subscription::Outcome failed =
      UpdateGroup(Context::Background(), kID, o_, std::chrono::system_clock::now(), nullptr);
  EXPECT_EQ(Code(failed.error), "subscription.convert_failed") << failed.error.ToString();
  EXPECT_TRUE(failed.result.persisted);
  EXPECT_EQ(failed.result.group_id, kID);
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(base::json::Write(*failed.error.As<subscription::Error>()->Data->Find("persisted")),
            "true");

  // Without the flag the failure is the update's own.
  o_.PersistedBeforeUpdate = false;
  failed = UpdateGroup(Context::Background(), kID, o_, std::chrono::system_clock::now(), nullptr);
  // False although the first update did store content: the field speaks of this call, not of what
  // the catalog already holds.
  EXPECT_FALSE(failed.result.persisted);
  EXPECT_EQ(syncs, 1);
}

// verifyRuntimeState against the stand-in core, which reads the group's
// provider.json itself.
class VerifyTest : public GroupUpdateTest {
 protected:
  // Brings up the fake core on the group's own provider.json. On false the caller must return at
  // once, as nothing has been set up. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  bool Start(const std::string& scenario) {
    if (!testutil::InPrivateNetwork()) return false;
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    exe_ = cat_.dir.Join("bin/sing-box");
    EXPECT_TRUE(fakecore::Install(exe_).ok());
    EXPECT_TRUE(fakecore::WriteScenario(exe_, scenario).ok());
    const std::string config = cat_.dir.Join("runtime.json");
    // The provider's tag is the group's name and its path is the catalog's file. Rewriting that
    // one file therefore changes both what the core loads and what the verification expects.
    testutil::WriteFile(config, R"({"outbounds":[{"type":"direct","tag":"direct"}],"providers":[)"
                                R"({"type":"local","tag":"Airport","path":")" +
                                    cat_.File(kID, "provider.json") + R"("}]})");
    core_ = std::make_unique<fakecore::RunningCore>(exe_, config, cat_.dir.Join("core.log"));
    EXPECT_TRUE(core_->error().ok());
    // The first verification needs a core that already answers.
    EXPECT_TRUE(core_->WaitListening());
    o_.ServiceAddress = "127.0.0.1:9090";
    o_.ServiceSecret = "";
    // Room for the 400 ms delayed re-read on a loaded machine; the withheld
    // provider waits it out in full.
    groupUpdateHooks().verify_budget = 3000ms;
    return true;
  }
  std::string exe_;
  // Destroyed before the base class's cat_, whose directory holds the core's program,
  // configuration and log.
  std::unique_ptr<fakecore::RunningCore> core_;
};

TEST_F(VerifyTest, MatchAfterADelayMismatchAndCoreGone) {
  if (!Start(R"({"provider_delay_ms":400})")) return;
  EXPECT_TRUE(verifyRuntimeState(Context::Background(), kID, o_).ok());

  // The core takes the changed file only after its delay.
  testutil::WriteFile(cat_.File(kID, "provider.json"), catalog::fixture::Doc({"a", "b", "c"}));
  EXPECT_TRUE(verifyRuntimeState(Context::Background(), kID, o_).ok());

  // From here the running core ignores changes to the file. It keeps reporting a, b and c while
  // the file holds just a, so the verification uses up its budget and reports the mismatch.
  ASSERT_TRUE(fakecore::WriteScenario(exe_, R"({"provider_withhold":["Airport"]})").ok());
  testutil::WriteFile(cat_.File(kID, "provider.json"), catalog::fixture::Doc({"a"}));
  base::Error mismatch = verifyRuntimeState(Context::Background(), kID, o_);
  EXPECT_EQ(mismatch.ToString(), "Service API 中的 Provider Airport 节点与持久化内容不一致");

  core_->Stop();
  base::Error gone = verifyRuntimeState(Context::Background(), kID, o_);
  // Only the prefix is compared; the rest is the connection's own error.
  EXPECT_EQ(gone.ToString().rfind("读取 Service API 出站失败: ", 0), 0u) << gone.ToString();

  // The core is already stopped, yet the expected error is about missing nodes. The persisted
  // nodes are thus checked before the core is asked.
  testutil::WriteFile(cat_.File(kID, "provider.json"), R"({"outbounds":[]})");
  EXPECT_EQ(verifyRuntimeState(Context::Background(), kID, o_).ToString(),
            "运行时 Provider Airport 没有可验证节点");
}

// A slow core: the budget ends in the middle of the second call, which must
// not replace what the first answer showed.
TEST_F(VerifyTest, ABudgetEndingInACallKeepsTheLastAnswer) {
  if (!Start(R"({"provider_withhold":["Airport"],"api":{"SubscribeOutbounds":{"delay_ms":1000}}})"))
    return;
  // Must follow Start, which sets 3000 ms. Each call takes at least 1000 ms, so the first answer
  // fits into 1800 ms, and a second, due after 2000 ms at the earliest, is cut off.
  groupUpdateHooks().verify_budget = 1800ms;
  // Withholding affects later changes only: the core has loaded a and b, and its first answer
  // matches.
  EXPECT_TRUE(verifyRuntimeState(Context::Background(), kID, o_).ok());
  testutil::WriteFile(cat_.File(kID, "provider.json"), catalog::fixture::Doc({"a", "b", "c"}));
  // The first answer showed a and b against a stored a, b and c. That mismatch must be reported,
  // not the read error of the call cut off.
  EXPECT_EQ(verifyRuntimeState(Context::Background(), kID, o_).ToString(),
            "Service API 中的 Provider Airport 节点与持久化内容不一致");
}

}  // namespace
}  // namespace worker
