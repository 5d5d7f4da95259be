/*
 * Runs Edit on a real catalog directory and checks both the returned result and the metadata left
 * on disk. Most tests skip the update, so they see the edit's own decisions: what requires a
 * download, what clears the conditional values and what is refused. One test lets Edit download
 * from a local server whose status and side effects change between calls, to reach success,
 * restore and conflict. The last holds the group lock itself to force a busy error.
 */
#include "internal/subscription/edit.h"

#include <gtest/gtest.h>

#include "internal/catalog/lock.h"
#include "internal/subscription/fixture_test.h"

namespace subscription {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using fixture::Code;

// WriteStored puts a known record on disk and Opts builds an edit that changes nothing yet; each
// test then sets the options it is about.
class EditTest : public fixture::SubscriptionTest {
 protected:
  // The cases depend on these values: "same user agent" passes "ua" and "same timeout" passes 60
  // because that is what is stored here. The entity tag and last-modified value are filled so that
  // clearing them is visible.
  void WriteStored() {
    WriteSubscription("http://127.0.0.1:1/s", [](catalog::Metadata& m) {
      m.name = "Stored";
      m.user_agent = "ua";
      m.custom_headers = {{"X-A", "1"}};
      m.etag = "\"e\"";
      m.last_modified = "lm";
      m.timeout = 60;
      m.node_count = 4;
      m.revision = 2;
      m.runtime_sync_state = "applied";
    });
  }
  EditOptions Opts() const {
    EditOptions o;
    o.Root = cat_.root;
    o.GroupID = fixture::kGroup;
    o.ProgressDir = progress_;
    o.SkipUpdate = true;
    // A fixed time makes the written timestamps predictable: 1750000000 is 2025-06-15T15:06:40Z.
    o.Now = fixture::At(1750000000);
    return o;
  }
};

// Which settings require a download and which clear the conditional values.
TEST_F(EditTest, ClearsAndRequiresTable) {
  struct Case {
    std::string name;
    std::function<void(EditOptions&)> set;
    bool requires_update, clears;
  };
  // The two flags are separate: proxy mode and timeout require an update but keep the conditional
  // values. Identical headers count as a change, while an equal URL, user agent or timeout does
  // not. An empty exclude equals the stored empty one and changes nothing.
  std::vector<Case> cases = {
      {"nothing", [](EditOptions&) {}, false, false},
      {"same url", [](EditOptions& o) { o.URL = "http://127.0.0.1:1/s"; }, false, false},
      {"new url", [](EditOptions& o) { o.URL = " http://127.0.0.1:2/s"; }, true, true},
      {"same user agent", [](EditOptions& o) { o.UserAgent = "ua"; }, false, false},
      {"hwid", [](EditOptions& o) { o.HWID = "h"; }, true, true},
      {"identical headers",
       [](EditOptions& o) {
         o.CustomHeaders = std::map<std::string, std::string>{{"X-A", "1"}};
       },
       true, true},
      {"proxy mode", [](EditOptions& o) { o.UpdateViaProxy = "always"; }, true, false},
      {"timeout", [](EditOptions& o) { o.Timeout = 30; }, true, false},
      {"same timeout", [](EditOptions& o) { o.Timeout = 60; }, false, false},
      {"include", [](EditOptions& o) { o.Include = "hk"; }, true, true},
      {"exclude empty stays", [](EditOptions& o) { o.Exclude = ""; }, false, false},
      {"allow insecure", [](EditOptions& o) { o.AllowInsecure = true; }, true, true},
      {"schedule only",
       [](EditOptions& o) {
         o.AutoUpdate = true;
         o.UpdateInterval = 3600;
       },
       false, false},
      {"name", [](EditOptions& o) { o.Name = "Renamed"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, or a setting changed by one row would make the next row start
    // from a different record.
    WriteStored();
    EditOptions o = Opts();
    c.set(o);
    EditOutcome out = Edit(fixture::Bg(), o);
    ASSERT_TRUE(out.error.ok()) << out.error.ToString();
    EXPECT_EQ(out.result.requires_update, c.requires_update);
    // Compares the whole result, so members not named here must keep their defaults.
    // `runtime_synced` is true because the stored state is "applied" with nothing pending.
    EXPECT_EQ(out.result, (EditResult{.group_id = fixture::kGroup,
                                      .name_changed = c.name == "name",
                                      .requires_update = c.requires_update,
                                      .node_count = 4,
                                      .revision = 2,
                                      .persisted = true,
                                      .runtime_synced = true,
                                      .runtime_sync_state = "applied"}));
    catalog::Metadata m = Meta();
    EXPECT_EQ(m.etag, c.clears ? "" : "\"e\"");
    EXPECT_EQ(m.last_modified, c.clears ? "" : "lm");
    // The timestamp moves even for the case that sets no option, since Edit saves in that case
    // too.
    EXPECT_EQ(m.updated_at, "2025-06-15T15:06:40Z");
  }
  // The interval marks itself chosen by the user and reschedules.
  WriteStored();
  EditOptions o = Opts();
  o.UpdateInterval = 86400;
  o.AutoUpdate = true;
  ASSERT_TRUE(Edit(fixture::Bg(), o).error.ok());
  EXPECT_EQ(Meta().interval_source, "user");
  // The next run is the edit's time plus the interval: 1750000000 + 86400 = 1750086400.
  EXPECT_EQ(Meta().next_update_epoch, 1750000000 + 86400);
  // The interval is still set in `o`; switching automatic updates off is enough to empty both
  // forms of the next run.
  o.AutoUpdate = false;
  ASSERT_TRUE(Edit(fixture::Bg(), o).error.ok());
  EXPECT_EQ(Meta().next_update_epoch, 0);
  EXPECT_EQ(Meta().next_update_at, "");
}

TEST_F(EditTest, RefusalsSaveNothing) {
  struct Case {
    std::string name;
    std::function<void(EditOptions&)> set;
    std::string code, message;
  };
  // The rows cover the separate stages of Edit: the target check, the text checks, the name
  // allocation, the settings check, the callback and the save. Validate's error must arrive with
  // its own code and text, while a failed save is wrapped in the edit's code.
  std::vector<Case> cases = {
      {"invalid id", [](EditOptions& o) { o.GroupID = "a/b"; }, "subscription.invalid_target",
       "订阅目录或分组无效"},
      {"tab in url", [](EditOptions& o) { o.URL = "http://x/\ty"; }, "subscription.text_invalid",
       "订阅设置不能包含制表符或换行"},
      {"newline in name", [](EditOptions& o) { o.Name = "a\nb"; }, "subscription.text_invalid",
       "订阅设置不能包含制表符或换行"},
      {"blank name", [](EditOptions& o) { o.Name = "  "; }, "subscription.edit_invalid",
       "订阅名称不能为空"},
      {"blank url", [](EditOptions& o) { o.URL = " "; }, "subscription.edit_invalid",
       "订阅 URL 不能为空"},
      {"name with a slash", [](EditOptions& o) { o.Name = "a/b"; }, "subscription.edit_invalid",
       "资源名称不能为空或包含斜线及控制字符"},
      {"short interval", [](EditOptions& o) { o.UpdateInterval = 600; },
       "subscription.interval_too_short", "更新周期不能少于 15 分钟"},
      {"bad proxy mode", [](EditOptions& o) { o.UpdateViaProxy = "sometimes"; },
       "subscription.proxy_mode_invalid", "订阅更新代理模式无效"},
      {"zero timeout", [](EditOptions& o) { o.Timeout = 0; }, "subscription.timeout_invalid",
       "下载超时必须大于 0"},
      {"validate refuses",
       [](EditOptions& o) {
         o.Name = "New";
         o.Validate = [](const catalog::Metadata& before) {
           return newError("catalog.provider_in_use", "still used: " + before.name);
         };
       },
       "catalog.provider_in_use", "still used: Stored"},
      {"save fails",
       [](EditOptions& o) {
         o.HWID = "x";
         // The hook is global state, so it stays replaced until resetHooks runs after the Edit
         // call.
         hooks().save_metadata = [](const std::string&, const catalog::Metadata&) {
           return base::Error::New("ro");
         };
       },
       "subscription.edit_failed", "保存订阅设置失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStored();
    // Comparing the file's bytes also catches a save that altered nothing but updated_at.
    std::string before = testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json"));
    EditOptions o = Opts();
    c.set(o);
    EditOutcome out = Edit(fixture::Bg(), o);
    // Comes before the expectations so that no later case or write runs with the failing save.
    resetHooks();
    EXPECT_EQ(Code(out.error), c.code);
    EXPECT_EQ(out.error.ToString(), c.message);
    EXPECT_EQ(out.result, EditResult{});
    EXPECT_EQ(testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json")), before);
  }
  // The options set nothing, yet the edit is refused, because the group type is checked before any
  // option is looked at.
  catalog::fixture::WriteGroup(cat_, fixture::kGroup, "local one", "local");
  EXPECT_EQ(Code(Edit(fixture::Bg(), Opts()).error), "subscription.read_only");
  // The locks are released on every path: a later edit goes through.
  WriteStored();
  EXPECT_TRUE(Edit(fixture::Bg(), Opts()).error.ok());
}

TEST_F(EditTest, NameAllocationAndValidate) {
  // A second group owns the name "Taken", which gives the allocation something to collide with.
  WriteSubscription(
      "http://127.0.0.1:1/other", [](catalog::Metadata& m) { m.name = "Taken"; }, std::nullopt,
      "other-group");
  WriteStored();
  int calls = 0;
  EditOptions o = Opts();
  o.Validate = [&](const catalog::Metadata& before) {
    ++calls;
    EXPECT_EQ(before.name, "Stored");
    return base::Error();
  };
  o.Name = "  Stored ";  // the stored name: no change, no check
  EditOutcome same = Edit(fixture::Bg(), o);
  EXPECT_FALSE(same.result.name_changed);
  EXPECT_EQ(calls, 0);
  // The leading space is trimmed first, so the request collides with the other group's name and
  // becomes "Taken (2)".
  o.Name = " Taken";
  EditOutcome taken = Edit(fixture::Bg(), o);
  ASSERT_TRUE(taken.error.ok());
  EXPECT_TRUE(taken.result.name_changed);
  EXPECT_EQ(Meta().name, "Taken (2)");
  EXPECT_EQ(calls, 1);
  o.Name = "Compatible";
  // No group has this name; the reserved tag alone forces the suffix.
  o.NativeTags = {"Compatible"};
  // The callback expects the earlier name "Stored", but the group is now called "Taken (2)", so it
  // must not run again.
  o.Validate = nullptr;
  ASSERT_TRUE(Edit(fixture::Bg(), o).error.ok());
  EXPECT_EQ(Meta().name, "Compatible (2)");
}

// Edit running its own update: success merges the update's result; a
// failure before any commit puts the old settings back, unless someone else
// changed them meanwhile.
TEST_F(EditTest, OwnUpdateAndRestore) {
  // The server's handler captures both variables by reference, so assigning them between edits
  // changes how it answers the next download.
  std::function<void()> during;
  int status = 200;
  TestServer origin([&](const SeenRequest&) {
    if (during) during();
    return Reply{.status = status, .body = fixture::Doc({"n1", "n2", "n3"})};
  });
  WriteStored();
  EditOptions o = Opts();
  o.SkipUpdate = false;
  o.URL = origin.Url("/new");
  EditOutcome ok = Edit(fixture::Bg(), o);
  ASSERT_TRUE(ok.error.ok()) << ok.error.ToString();
  // The values come from the update, not from the stored record: three nodes instead of 4,
  // revision 2 raised to 3, and a runtime that is not running instead of "applied".
  EXPECT_EQ(ok.result, (EditResult{.group_id = fixture::kGroup,
                                   .requires_update = true,
                                   .node_count = 3,
                                   .revision = 3,
                                   .structure_changed = true,
                                   .persisted = true,
                                   .runtime_sync_state = "not_running"}));
  EXPECT_EQ(Meta().url, origin.Url("/new"));

  // The edit saves "/broken" first and then fails to download, so seeing "/new" afterwards shows
  // that the restore ran.
  status = 500;
  o.URL = origin.Url("/broken");
  EditOutcome failed = Edit(fixture::Bg(), o);
  EXPECT_EQ(Code(failed.error), "subscription.convert_failed");
  EXPECT_EQ(failed.result, EditResult{});
  EXPECT_EQ(Meta().url, origin.Url("/new"));  // the old settings are back
  // The whole record before the edit comes back; the failure stays in the history.
  EXPECT_EQ(Meta().last_error, "");
  EXPECT_EQ(HistoryCodes().back(), "subscription.convert_failed");

  // Changed by another writer while the download ran: no restore.
  o.URL = origin.Url("/again");
  // Runs inside the server's handler, while the update is waiting for its reply. It writes without
  // taking locks, because the running update holds the group lock and waiting for it here would
  // stall the download.
  during = [&] {
    auto m = catalog::LoadMetadataLocked(cat_.File(fixture::kGroup, "meta.json"), fixture::kGroup);
    m->user_agent = "someone else";
    ASSERT_TRUE(
        catalog::SaveMetadataAtomicLocked(cat_.File(fixture::kGroup, "meta.json"), *m).ok());
  };
  EditOutcome raced = Edit(fixture::Bg(), o);
  // The update notices the foreign change as well. Its conflict gives the joined error its code,
  // and the skipped restore adds its text.
  EXPECT_EQ(Code(raced.error), "subscription.conflict");
  EXPECT_NE(raced.error.ToString().find("订阅元数据已被其他进程更新，跳过旧元数据恢复"),
            std::string::npos);
  // Both writes survive: the URL this edit saved and the user agent set by the other writer.
  EXPECT_EQ(Meta().url, origin.Url("/again"));
  EXPECT_EQ(Meta().user_agent, "someone else");
}

// An edit waits for a running update of its group (it holds the group lock)
// and fails busy when its own context ends first.
TEST_F(EditTest, BusyWhileTheGroupIsLocked) {
  WriteStored();
  // `held` lives until the test ends, so the edit cannot get the lock before its 100 ms run out.
  auto held = catalog::Acquire(fixture::Bg(), cat_.root, fixture::kGroup);
  ASSERT_TRUE(held.ok());
  auto ctx = base::WithTimeout(fixture::Bg(), std::chrono::milliseconds(100));
  EditOptions o = Opts();
  o.HWID = "x";
  EditOutcome out = Edit(ctx.ctx, o);
  EXPECT_EQ(Code(out.error), "subscription.busy");
  // The busy error comes before the metadata is loaded, so the requested value never reaches the
  // disk.
  EXPECT_EQ(Meta().hwid, "");
}

}  // namespace
}  // namespace subscription
