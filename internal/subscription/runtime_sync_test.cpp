#include "internal/subscription/runtime_sync.h"

#include <gtest/gtest.h>

#include "internal/provider/write.h"
#include "internal/subscription/fixture_test.h"

namespace subscription {
namespace {

using base::json::Value;
using fixture::Code;

class RuntimeSyncTest : public fixture::SubscriptionTest {};

// Each recorder from each starting state: the members written and the
// history record appended.
TEST_F(RuntimeSyncTest, RecorderStateTable) {
  const std::string sync_failed = std::string(kRuntimeSyncFailedText) + ": reload refused";
  const std::string effect_failed = std::string(kPersistedEffectFailedText) + ": x";
  struct Start {
    bool pending;
    std::string error, state;
  };
  struct Case {
    std::string name;
    Start start;
    std::function<base::Error(const base::Context&, const std::string&)> call;
    bool pending;
    std::string error, state;
    std::vector<std::string> history;
    bool saved;
  };
  auto at = fixture::At(1760000000);
  const std::string id = fixture::kGroup;
  std::vector<Case> cases = {
      {"failure with cause",
       {false, "", "applied"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncFailure(c, r, id, base::Error::New("reload refused"), at);
       },
       true,
       sync_failed,
       "failed",
       {"subscription.runtime_sync_failed"},
       true},
      {"failure without cause",
       {false, "", "applied"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncFailure(c, r, id, {}, at);
       },
       true,
       std::string(kRuntimeSyncFailedText),
       "failed",
       {"subscription.runtime_sync_failed"},
       true},
      {"success after sync failure",
       {true, sync_failed, "failed"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncSuccess(c, r, id, at);
       },
       false,
       "",
       "applied",
       {"subscription.runtime_sync_applied"},
       true},
      {"success after effect failure",
       {true, effect_failed, "failed"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncSuccess(c, r, id, at);
       },
       false,
       "",
       "applied",
       {},
       true},
      {"success twice",
       {false, "", "applied"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncSuccess(c, r, id, at);
       },
       false,
       "",
       "applied",
       {},
       false},
      {"effect failure pending",
       {false, "", "applied"},
       [&](const base::Context& c, const std::string& r) {
         return RecordPersistedEffectFailure(c, r, id, true, base::Error::New("x"), at);
       },
       true,
       effect_failed,
       "failed",
       {"subscription.persisted_effect_failed"},
       true},
      {"effect failure not pending",
       {true, "", "failed"},
       [&](const base::Context& c, const std::string& r) {
         return RecordPersistedEffectFailure(c, r, id, false, base::Error::New("x"), at);
       },
       false,
       effect_failed,
       "not_running",
       {"subscription.persisted_effect_failed"},
       true},
      {"not running on applied",
       {true, "e", "applied"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncNotRunning(c, r, id, at);
       },
       true,
       "e",
       "not_running",
       {},
       true},
      {"not running again",
       {false, "e", "not_running"},
       [&](const base::Context& c, const std::string& r) {
         return RecordRuntimeSyncNotRunning(c, r, id, at);
       },
       false,
       "e",
       "not_running",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cat_.root);
    WriteSubscription("http://x/s", [&](catalog::Metadata& m) {
      m.runtime_sync_pending = c.start.pending;
      m.last_error = c.start.error;
      m.runtime_sync_state = c.start.state;
      m.updated_at = "2020-01-01T00:00:00Z";
    });
    int saves = 0;
    hooks().save_metadata = [&](const std::string& p, const catalog::Metadata& m) {
      ++saves;
      return catalog::SaveMetadataAtomicLocked(p, m);
    };
    ASSERT_TRUE(c.call(fixture::Bg(), cat_.root).ok());
    resetHooks();
    catalog::Metadata m = Meta();
    EXPECT_EQ(m.runtime_sync_pending, c.pending);
    EXPECT_EQ(m.last_error, c.error);
    EXPECT_EQ(m.runtime_sync_state, c.state);
    EXPECT_EQ(saves, c.saved ? 1 : 0);
    EXPECT_EQ(m.updated_at, c.saved ? "2025-10-09T08:53:20Z" : "2020-01-01T00:00:00Z");
    EXPECT_EQ(HistoryCodes(), c.history);
    if (!c.history.empty()) {
      auto r = History().back();
      EXPECT_EQ(r.Find("at")->as_string(), "2025-10-09T08:53:20Z");
      if (const Value* cause = r.Find("cause")) {
        EXPECT_EQ(cause->as_string(),
                  c.name == "failure without cause" ? "" : c.error.substr(c.error.find(": ") + 2));
      }
    }
  }
}

TEST_F(RuntimeSyncTest, FailedHistoryAfterRecoveryPutsTheMetadataBack) {
  const std::string sync_failed = std::string(kRuntimeSyncFailedText) + ": e";
  WriteSubscription("http://x/s", [&](catalog::Metadata& m) {
    m.runtime_sync_pending = true;
    m.last_error = sync_failed;
    m.runtime_sync_state = "failed";
  });
  hooks().write_file = [](const std::string&, std::string_view) {
    return base::Error::New("quota");
  };
  base::Error e =
      RecordRuntimeSyncSuccess(fixture::Bg(), cat_.root, fixture::kGroup, fixture::At(1760000000));
  EXPECT_EQ(e.ToString(), "quota");
  EXPECT_EQ(Meta().last_error, sync_failed);
  EXPECT_TRUE(Meta().runtime_sync_pending);
  // Without a recovery the change stays.
  base::Error f = RecordRuntimeSyncFailure(fixture::Bg(), cat_.root, fixture::kGroup,
                                           base::Error::New("z"), fixture::At(1760000000));
  EXPECT_EQ(f.ToString(), "quota");
  EXPECT_EQ(Meta().last_error, std::string(kRuntimeSyncFailedText) + ": z");

  EXPECT_EQ(RecordRuntimeSyncSuccess(fixture::Bg(), " ", fixture::kGroup, {}).ToString(),
            "订阅目录或分组无效");
  EXPECT_EQ(RecordRuntimeSyncNotRunning(fixture::Bg(), cat_.root, "..", {}).ToString(),
            "订阅目录或分组无效");
}

TEST(MarkPersistedErrorTest, Table) {
  base::Error busy = newError("subscription.busy", "busy text", Value("cause text"));
  base::Error recorded =
      newError("subscription.convert_failed", "m",
               Value::SortedObject({{"cause", Value("c")},
                                    {"original_code", Value("subscription.convert_failed")},
                                    {"persisted", Value(false)},
                                    {"status_code", Value(500)}}));
  base::Error bare = newError("subscription.cancelled", "cancelled");
  base::Error plain = base::Error::New("plain");
  struct Case {
    std::string name;
    base::Error in;
    std::string code, data;
  };
  std::vector<Case> cases = {
      {"cause text", busy.Wrap("while updating"), "subscription.busy",
       R"({"cause":"cause text","persisted":true})"},
      {"failure map", recorded, "subscription.convert_failed",
       R"({"cause":"c","original_code":"subscription.convert_failed","persisted":true,"status_code":500})"},
      {"no data", bare, "subscription.cancelled", R"({"persisted":true})"},
      {"joined with others", base::Error::Join({plain, busy}), "subscription.busy",
       R"({"cause":"cause text","persisted":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = MarkPersistedError(c.in);
    const Error* r = out.As<Error>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(out.ToString(), r->Message);  // standalone: nothing else of the old chain
    EXPECT_EQ(base::json::Write(*r->Data), c.data);
  }
  EXPECT_EQ(MarkPersistedError(plain).ToString(), "plain");
  EXPECT_EQ(MarkPersistedError(plain).As<Error>(), nullptr);
  EXPECT_TRUE(MarkPersistedError({}).ok());
}

}  // namespace
}  // namespace subscription
