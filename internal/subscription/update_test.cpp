/*
 * Drives Update end to end against test origin servers, and in some tests a proxy, then checks the
 * returned outcome and what is left in meta.json, provider.json, the history and the progress
 * directory. Failures come from the server's reply, from settings written beforehand, from hooks
 * that break one write or transaction step, or from a request handler that edits the group while
 * the download runs. The table-driven tests reuse one fixture object for many cases, so their
 * loops must clear the files, stages and hooks that a case could hand on to the next. A server has
 * to exist before its group is written, because the stored URL is built from it.
 */
#include "internal/subscription/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/provider/write.h"
#include "internal/subscription/fixture_test.h"
#include "testing/testutil/namespaces.h"

namespace subscription {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestProxy;
using fetch::testing::TestServer;
using fixture::Code;
using fixture::DataMember;

// The tags "a" and "b", in this order, are what the node counts of 2, the tag lists and the tags
// seen by the commit guard are compared with. At namespace scope it can be used by the server
// handlers that capture nothing.
const std::string kTwoNodes = fixture::Doc({"a", "b"});

class UpdateTest : public fixture::SubscriptionTest {};

// Follows a 200 answer through all four stages into a group without nodes, then updates the same
// group again to check what depends on the first commit.
TEST_F(UpdateTest, SuccessCommitsNodesMetadataAndHistory) {
  TestServer origin([](const SeenRequest&) {
    return Reply{.status = 200,
                 .headers = {{"ETag", "\"v1\""},
                             {"Last-Modified", "Wed, 01 May 2024 08:00:00 GMT"},
                             {"Subscription-Userinfo", "upload=1; download=2; total=30; expire=40"},
                             {"Profile-Update-Interval", "12"}},
                 .body = kTwoNodes};
  });
  WriteSubscription(origin.Url("/sub?token=SECRET"), [](catalog::Metadata& m) {
    // Both settings matter to the checks below. Auto-update must be on for a next update to be
    // scheduled, and the source "default" marks the interval as not chosen by the user, which lets
    // the Profile-Update-Interval header replace it. The header counts hours: 12 * 3600 = 43200 s.
    m.auto_update = true;
    m.interval_source = "default";
    m.hwid = "HW-1";
  });

  Outcome out = Update(fixture::Bg(), Options());
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  // The whole record is compared, so the members not named here are checked too: not_modified,
  // used_proxy, runtime_synced and runtime_sync_pending must all be false. A new member of Result
  // joins this check with its default value.
  EXPECT_EQ(out.result, (Result{.group_id = fixture::kGroup,
                                .node_count = 2,
                                .revision = 1,
                                .structure_changed = true,
                                .persisted = true,
                                .runtime_sync_state = "not_running"}));
  catalog::Metadata m = Meta();
  EXPECT_EQ(m.node_count, 2);
  EXPECT_EQ(m.revision, 1);
  EXPECT_EQ(m.etag, "\"v1\"");
  EXPECT_EQ(m.last_modified, "Wed, 01 May 2024 08:00:00 GMT");
  EXPECT_EQ(base::json::Write(m.usage), R"({"upload":1,"download":2,"total":30,"expire":40})");
  // A provider's interval replaces one that the user did not choose.
  EXPECT_EQ(m.update_interval, 43200);
  // The source is rewritten together with the interval, from "default" to "profile".
  EXPECT_EQ(m.interval_source, "profile");
  // One instant for every time the update writes.
  EXPECT_EQ(m.last_attempt_at, "2025-06-15T15:06:40Z");
  EXPECT_EQ(m.last_success_at, m.last_attempt_at);
  EXPECT_EQ(m.updated_at, m.last_attempt_at);
  // 1750000000 is 2025-06-15T15:06:40Z, the instant in last_attempt_at. The next update lies
  // exactly one interval later, at 1750043200, so the schedule is computed after the provider's
  // interval has been applied.
  EXPECT_EQ(m.next_update_epoch, 1750000000 + 43200);
  EXPECT_EQ(m.runtime_sync_state, "not_running");
  EXPECT_EQ(catalog::fixture::Tags(cat_.File(fixture::kGroup, catalog::kProviderFile)),
            (std::vector<std::string>{"a", "b"}));
  auto history = History();
  ASSERT_EQ(history.size(), 1u);
  std::string line = base::json::Write(history[0]);
  // The duration depends on real time, so the line is compared in two pieces around it. Up to
  // "duration_seconds" the text must match exactly; behind it, the closing members must appear as
  // written.
  EXPECT_EQ(line.substr(0, line.find("\"duration_seconds\"")),
            R"({"at":"2025-06-15T15:06:40Z","code":"subscription.updated","diagnostics":[],)");
  EXPECT_NE(line.find(R"("node_count":2,"ok":true,"revision":1})"), std::string::npos) << line;
  EXPECT_EQ(Stages(),
            (std::vector<std::string>{"download:正在下载订阅", "convert:正在转换订阅节点",
                                      "validate:正在校验节点配置", "apply:正在应用订阅更新"}));
  // Neither the progress file nor the update lock directory may outlive the update; the second
  // update below needs the lock again.
  EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
  EXPECT_FALSE(testutil::Exists(updateLockDir(cat_.root, fixture::kGroup)));

  // A second update over nodes that exist reports no structure change and
  // sends the stored conditional values.
  Outcome again = Update(fixture::Bg(), Options());
  // The handler ignores conditional headers and answers 200 again. That makes this a full commit,
  // so the revision goes from 1 to 2 although the nodes are the same.
  ASSERT_TRUE(again.error.ok());
  EXPECT_FALSE(again.result.structure_changed);
  EXPECT_EQ(again.result.revision, 2);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(fetch::HeaderValue(seen[1].headers, "If-None-Match").value_or(""), "\"v1\"");
}

// A 304 saves meta.json but leaves the nodes alone: the revision stays 7 and the node count 2,
// while the status code, the ETag and the cleared last error are new. The result still says
// persisted, because the metadata was written.
TEST_F(UpdateTest, NotModifiedKeepsNodesAndUsage) {
  TestServer origin([](const SeenRequest&) {
    return Reply{.status = 304, .headers = {{"ETag", "\"v2\""}}, .body = ""};
  });
  WriteSubscription(
      origin.Url("/s"),
      [](catalog::Metadata& m) {
        m.etag = "\"v1\"";
        m.last_modified = "yesterday";
        m.node_count = 2;
        // A value other than 0 or 1 shows that the revision is kept, neither reset nor counted up.
        m.revision = 7;
        m.usage = Value::Raw(R"({"total":5})");
        m.last_error = "old failure";
      },
      kTwoNodes);

  Outcome out = Update(fixture::Bg(), Options());
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_EQ(out.result, (Result{.group_id = fixture::kGroup,
                                .node_count = 2,
                                .revision = 7,
                                .not_modified = true,
                                .persisted = true,
                                .runtime_sync_state = "not_running"}));
  catalog::Metadata m = Meta();
  EXPECT_EQ(m.etag, "\"v2\"");              // replaced by a non-empty value
  EXPECT_EQ(m.last_modified, "yesterday");  // kept: the answer had none
  EXPECT_EQ(base::json::Write(m.usage), R"({"total":5})");
  EXPECT_EQ(m.last_error, "");
  EXPECT_EQ(m.last_status_code, 304);
  EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.not_modified"});
  // With no new content there is nothing to convert, validate or apply, so the download is the
  // only stage announced.
  EXPECT_EQ(Stages(), std::vector<std::string>{"download:正在下载订阅"});
}

// Failures that are written into meta.json and the history: what the caller
// gets and what the group holds afterwards.
TEST_F(UpdateTest, RecordedFailures) {
  // The members follow the order of events: edit changes the metadata before the group is written,
  // arm runs after that and right before Update. code and message are those of the returned error,
  // cause_part is a piece of its "cause" data, and original_code names the failure that came first
  // when recording it failed as well. An empty history_code means that no history line may exist.
  struct Case {
    std::string name;
    Reply reply;
    std::function<void(catalog::Metadata&)> edit;
    std::function<void()> arm;  // makes a later step fail
    std::string code, message, cause_part, original_code, history_code;
    int64_t status_code;
    // The codes of the findings kept in last_diagnostics: a conversion's
    // findings outlive its failure.
    std::vector<std::string> findings = {};
  };
  const std::string provider_bad = "not json";
  // Two rows share the code provider.empty and differ only in the cause: the exclude pattern "."
  // removes both nodes, while the include pattern "(" is not a valid expression. The last two rows
  // each contain two failures, an HTTP 500 and then a failed attempt to record it.
  std::vector<Case> cases = {
      {"http status",
       Reply{.status = 500, .body = "x"},
       {},
       {},
       "subscription.convert_failed",
       "订阅下载或转换失败",
       "subscription request failed: HTTP 500",
       "subscription.convert_failed",
       "subscription.convert_failed",
       500},
      {"content without nodes",
       Reply{.status = 200, .body = "nothing here"},
       {},
       {},
       "subscription.convert_failed",
       "订阅下载、转换或校验失败",
       "no nodes found",
       "subscription.convert_failed",
       "subscription.convert_failed",
       200,
       {"link.invalid"}},
      {"filter removes all",
       Reply{.status = 200, .body = kTwoNodes},
       [](catalog::Metadata& m) { m.exclude = "."; },
       {},
       "provider.empty",
       "订阅中没有可用节点",
       "all nodes were removed by filters",
       "provider.empty",
       "provider.empty",
       200},
      {"invalid include",
       Reply{.status = 200, .body = kTwoNodes},
       [](catalog::Metadata& m) { m.include = "("; },
       {},
       "provider.empty",
       "订阅中没有可用节点",
       "invalid include expression",
       "provider.empty",
       "provider.empty",
       200},
      {"old provider unreadable",
       Reply{.status = 200, .body = kTwoNodes},
       {},
       [&] {
         testutil::WriteFile(cat_.File(fixture::kGroup, catalog::kProviderFile), provider_bad);
       },
       "provider.read_failed",
       "读取旧节点配置失败",
       "第 1 行第 2 列: ",
       "provider.read_failed",
       "provider.read_failed",
       200},
      {"commit fails",
       Reply{.status = 200, .body = kTwoNodes},
       {},
       [] {
         // Only the step that stages meta.json fails; the other steps get an empty error and go
         // on. The checks below then prove that the old nodes and the old revision survive a
         // transaction broken off in the middle.
         catalog::transactionHooks().fail_step = [](std::string_view step) {
           return step == catalog::kStepStageMeta ? base::Error::New("disk full") : base::Error();
         };
       },
       "subscription.commit_failed",
       "订阅 Provider 与元数据提交失败",
       "disk full",
       "subscription.commit_failed",
       "subscription.commit_failed",
       200},
      {"progress write fails",
       Reply{.status = 200, .body = kTwoNodes},
       {},
       [this] {
         // Lets the first stage's progress write through and fails the next one, which comes after
         // the download; that is why the failure data still carries status 200. Other paths go to
         // the real writer, so the history line can be appended.
         hooks().write_file = [this](const std::string& path, std::string_view bytes) {
           if (path.find(".progress.json") != std::string::npos && Stages().size() >= 1) {
             return base::Error::New("progress disk gone");
           }
           return provider::WriteAtomic(path, bytes, 0600);
         };
       },
       "subscription.progress_write_failed",
       "订阅状态写入失败",
       "progress disk gone",
       "subscription.progress_write_failed",
       "subscription.progress_write_failed",
       200},
      {"meta.json save fails",
       Reply{.status = 500, .body = ""},
       {},
       [] {
         // The HTTP 500 is the first failure and this save the second. The caller gets the code of
         // the second, original_code keeps the first, and the cause joins both texts with a line
         // break. The history line is still written, under the first code.
         hooks().save_metadata = [](const std::string&, const catalog::Metadata&) {
           return base::Error::New("read-only file system");
         };
       },
       "metadata.write_failed",
       "订阅元数据写入失败",
       "subscription request failed: HTTP 500\nread-only file system",
       "subscription.convert_failed",
       "subscription.convert_failed",
       500},
      {"history append fails",
       Reply{.status = 500, .body = ""},
       {},
       [] {
         // The reverse of the row before: meta.json takes the download failure, but the history
         // append fails. The returned error names the history, and the group ends up with a last
         // error and no history line.
         hooks().write_file = [](const std::string& path, std::string_view bytes) {
           if (path.find("history.jsonl") != std::string::npos) return base::Error::New("quota");
           return provider::WriteAtomic(path, bytes, 0600);
         };
       },
       "subscription.history_write_failed",
       "订阅历史写入失败",
       "HTTP 500\nquota",
       "subscription.convert_failed",
       "",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework runs SetUp once per test, so it is called again here for each case.
    // Recorded stages and transaction hooks are reset as well; the progress row counts stages and
    // would fail its first write if earlier ones were left.
    SetUp();
    stages_.clear();
    catalog::transactionHooks() = {};
    Reply reply = c.reply;
    TestServer origin([reply](const SeenRequest&) { return reply; });
    // Revision, node count, ETag and last success get distinct values so that any change by the
    // failed update shows. The URL token and the hardware id both contain the marker SECRET, which
    // the checks below search for in the cause, the last error and the history.
    WriteSubscription(
        origin.Url("/s?token=SECRET"),
        [&](catalog::Metadata& m) {
          m.revision = 3;
          m.node_count = 1;
          m.etag = "\"keep\"";
          m.last_success_at = "2024-01-01T00:00:00Z";
          m.hwid = "HWID-SECRET";
          if (c.edit) c.edit(m);
        },
        fixture::Doc({"old"}));
    if (c.arm) c.arm();
    UpdateOptions o = Options();
    // Expected back as "persisted": true in the failure data, although this update commits
    // nothing: the member reports what the caller passed in.
    o.PersistedBeforeUpdate = true;

    Outcome out = Update(fixture::Bg(), o);
    // Both sets of hooks are dropped before the checks, so that nothing armed for this case acts
    // on the reads below or on the next case.
    catalog::transactionHooks() = {};
    resetHooks();
    EXPECT_EQ(out.result, Result{});
    EXPECT_EQ(Code(out.error), c.code);
    EXPECT_EQ(out.error.ToString(), c.message);
    std::string cause = DataMember(out.error, "cause").as_string();
    EXPECT_NE(cause.find(c.cause_part), std::string::npos) << cause;
    EXPECT_EQ(cause.find("SECRET"), std::string::npos) << cause;
    EXPECT_EQ(DataMember(out.error, "original_code").as_string(), c.original_code);
    EXPECT_EQ(DataMember(out.error, "persisted"), Value(true));
    EXPECT_EQ(DataMember(out.error, "status_code").as_int64(), c.status_code);

    // The nodes, the revision and the conditional values stay.
    catalog::Metadata m = Meta();
    EXPECT_EQ(m.revision, 3);
    EXPECT_EQ(m.node_count, 1);
    EXPECT_EQ(m.etag, "\"keep\"");
    EXPECT_EQ(m.last_success_at, "2024-01-01T00:00:00Z");
    std::vector<std::string> findings;
    for (const provider::Diagnostic& d : m.last_diagnostics) findings.push_back(d.code);
    EXPECT_EQ(c.findings, findings);
    // Here the save itself was the failing step, so the old meta.json stands and its last error is
    // still empty.
    if (c.code == "metadata.write_failed") {
      EXPECT_EQ(m.last_error, "");
    } else {
      // The recorded message is the failure's own, also when the history
      // append then failed.
      EXPECT_EQ(m.last_error,
                c.code == "subscription.history_write_failed" ? "订阅下载或转换失败" : c.message);
      EXPECT_EQ(m.last_attempt_at, "2025-06-15T15:06:40Z");
    }
    EXPECT_EQ(m.last_error.find("SECRET"), std::string::npos);
    // That row overwrote provider.json with text that is not JSON, so there are no tags to read.
    if (c.code != "provider.read_failed") {
      EXPECT_EQ(catalog::fixture::Tags(cat_.File(fixture::kGroup, catalog::kProviderFile)),
                std::vector<std::string>{"old"});
    }
    if (!c.history_code.empty()) {
      auto history = History();
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].Find("code")->as_string(), c.history_code);
      EXPECT_EQ(history[0].Find("ok")->as_bool(), false);
      EXPECT_EQ(base::json::Write(history[0]).find("SECRET"), std::string::npos);
    } else {
      EXPECT_TRUE(History().empty());
    }
    // Holds for every row, including the one whose progress write failed: a failed update must not
    // leave a file that looks like a running one.
    EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
    std::filesystem::remove_all(cat_.root);
  }
}

// The commit comes before the history append, so a failed append cannot take it back. The caller
// gets an error together with a filled result and must not read the error as "nothing was saved":
// revision 1 is on disk.
TEST_F(UpdateTest, HistoryFailureAfterCommitKeepsTheResult) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  WriteSubscription(origin.Url("/s"));
  // Progress files pass through this same hook, so only the history path may fail; refusing every
  // write would end the update before its commit.
  hooks().write_file = [](const std::string& path, std::string_view bytes) {
    if (path.find("history.jsonl") != std::string::npos) return base::Error::New("quota");
    return provider::WriteAtomic(path, bytes, 0600);
  };
  Outcome out = Update(fixture::Bg(), Options());
  EXPECT_EQ(Code(out.error), "subscription.history_write_failed");
  EXPECT_EQ(DataMember(out.error, "persisted"), Value(true));
  EXPECT_EQ(DataMember(out.error, "cause"), Value("quota"));
  EXPECT_TRUE(out.result.persisted);
  EXPECT_EQ(out.result.node_count, 2);
  EXPECT_EQ(Meta().revision, 1);
}

// Failures that change nothing in the group.
TEST_F(UpdateTest, UnrecordedFailures) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  struct Case {
    std::string name;
    // Runs before meta.json is read for comparison, so what it writes counts as the state that
    // Update must leave alone. It may also replace the options' root or group id.
    std::function<void(UpdateOptions&)> prepare;  // writes the group and changes the options
    std::string code, message;
  };
  // Declared outside the table because the lock has to outlive the prepare call that takes it and
  // stay held while Update runs.
  std::unique_ptr<processlock::Lock> held;
  std::vector<Case> cases = {
      {"blank root", [](UpdateOptions& o) { o.Root = " "; }, "subscription.invalid_target",
       "订阅目录或分组为空"},
      {"invalid id", [](UpdateOptions& o) { o.GroupID = "../x"; }, "subscription.invalid_group",
       "订阅分组 ID 无效"},
      {"metadata unreadable",
       [&](UpdateOptions&) { testutil::WriteFile(cat_.File(fixture::kGroup, "meta.json"), "{"); },
       "subscription.metadata_read_failed", "读取订阅元数据失败"},
      {"local group",
       [&](UpdateOptions&) { catalog::fixture::WriteGroup(cat_, fixture::kGroup, "x", "local"); },
       "subscription.invalid_target", "目标不是有效的 URL 订阅"},
      {"interval too short",
       [&](UpdateOptions&) {
         // 600 s is below the minimum of 900 s. Writing it straight into the metadata checks that
         // Update validates stored settings itself.
         WriteSubscription(origin.Url("/s"), [](catalog::Metadata& m) { m.update_interval = 600; });
       },
       "subscription.interval_too_short", "更新周期不能少于 15 分钟"},
      {"proxy mode invalid",
       [&](UpdateOptions&) {
         WriteSubscription(origin.Url("/s"),
                           [](catalog::Metadata& m) { m.update_via_proxy = "maybe"; });
       },
       "subscription.proxy_mode_invalid", "订阅更新代理模式无效"},
      {"update lock held",
       [&](UpdateOptions&) {
         WriteSubscription(origin.Url("/s"));
         // Takes the same lock file that Update tries. Update tries it once and does not wait, so
         // the case returns busy at once without needing a deadline.
         auto l = processlock::TryAcquire(updateLockDir(cat_.root, fixture::kGroup) + ".flock");
         ASSERT_TRUE(l.ok());
         held = std::move(*l);
       },
       "subscription.busy", "订阅已经有更新任务正在执行"},
      {"interrupted transaction cannot be finished",
       [&](UpdateOptions&) {
         WriteSubscription(origin.Url("/s"));
         // Imitates a transaction that was cut off: its staging directory holds a backup of
         // meta.json and nothing else. Recovery cannot finish it, and the update must stop there
         // without touching the group.
         testutil::WriteFile(cat_.root + "/staging/catalog-broken/meta.json.bak", "{}");
       },
       "subscription.recovery_failed", "恢复未完成订阅事务失败"},
      {"progress directory unusable",
       [&](UpdateOptions&) {
         WriteSubscription(origin.Url("/s"));
         // A plain file stands where the directory is needed, so no progress file can be created
         // below it.
         testutil::WriteFile(progress_, "a file");
       },
       "subscription.stage_failed", "订阅状态目录不可写"},
      {"stale progress cannot be removed",
       [&](UpdateOptions&) {
         WriteSubscription(origin.Url("/s"));
         // Puts a non-empty directory at the path of the progress file, which the removal of a
         // stale file cannot clear.
         std::filesystem::create_directories(progressFile(progress_, fixture::kGroup) + "/x");
       },
       "subscription.recovery_failed", "清理订阅进度状态失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The progress path is cleared along with the catalog, since one case turns it into a plain
    // file and another puts a directory inside it.
    std::filesystem::remove_all(cat_.root);
    std::filesystem::remove_all(progress_);
    std::filesystem::remove(progress_);
    UpdateOptions o = Options();
    c.prepare(o);
    std::string before = testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json"));
    Outcome out = Update(fixture::Bg(), o);
    held.reset();
    EXPECT_EQ(Code(out.error), c.code);
    EXPECT_EQ(out.error.ToString(), c.message);
    EXPECT_EQ(out.result, Result{});
    EXPECT_EQ(testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json")), before);
    EXPECT_FALSE(testutil::Exists(cat_.File(fixture::kGroup, "history.jsonl")));
  }
  // All cases share this server, so an empty request list proves that each of them was refused
  // before the download.
  EXPECT_TRUE(origin.requests().empty());
}

// A 304 whose meta.json save fails changes nothing and records nothing.
TEST_F(UpdateTest, NotModifiedSaveFailureIsNotRecorded) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 304, .body = ""}; });
  WriteSubscription(origin.Url("/s"), [](catalog::Metadata& m) { m.etag = "\"v1\""; });
  std::string before = testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json"));
  hooks().save_metadata = [](const std::string&, const catalog::Metadata&) {
    return base::Error::New("ro");
  };
  Outcome out = Update(fixture::Bg(), Options());
  // Differs from "metadata.write_failed", which belongs to a failure that could not be recorded.
  // Here the save was the update's own result, and the error data is the bare cause text, not an
  // object with members.
  EXPECT_EQ(Code(out.error), "metadata.commit_failed");
  EXPECT_EQ(out.error.ToString(), "订阅元数据提交失败");
  EXPECT_EQ(out.error.As<Error>()->Data->as_string(), "ro");
  EXPECT_EQ(testutil::ReadFile(cat_.File(fixture::kGroup, "meta.json")), before);
  EXPECT_FALSE(testutil::Exists(cat_.File(fixture::kGroup, "history.jsonl")));
  EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
}

TEST_F(UpdateTest, GroupLockBusyUntilTheContextEnds) {
  // Nothing needs to listen at this address: the update stops at the group lock and does not get
  // as far as a download.
  WriteSubscription("http://127.0.0.1:1/s");
  auto held = catalog::Acquire(fixture::Bg(), cat_.root, fixture::kGroup);
  ASSERT_TRUE(held.ok());
  // The test holds the group lock until it ends, and Update waits for it as long as its context
  // lasts. Without the 100 ms limit this call would not return.
  auto ctx = base::WithTimeout(fixture::Bg(), std::chrono::milliseconds(100));
  Outcome out = Update(ctx.ctx, Options());
  EXPECT_EQ(Code(out.error), "subscription.busy");
  EXPECT_EQ(out.error.ToString(), "订阅或 Catalog 正在被其他进程使用");
  EXPECT_EQ(DataMember(out.error, "cause"), Value());  // data is the cause text itself
  EXPECT_EQ(out.error.As<Error>()->Data->as_string(), "context deadline exceeded");
}

// Settings changed on disk while the download runs: nothing is committed.
TEST_F(UpdateTest, ConflictDuringSlowDownload) {
  // The status picks the path that has to notice the change: 200 leads to the commit of nodes, 304
  // to the save of metadata alone, and 500 to the recording of a failure.
  struct Case {
    std::string name;
    int status;
    std::function<void(catalog::Metadata&)> change;
  };
  std::vector<Case> cases = {
      {"url changed", 200, [](catalog::Metadata& m) { m.url += "&x"; }},
      {"revision changed", 200, [](catalog::Metadata& m) { m.revision = 9; }},
      {"etag changed on a 304", 304, [](catalog::Metadata& m) { m.etag = "other"; }},
      {"failure recorded over a change", 500, [](catalog::Metadata& m) { m.revision = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cat_.root);
    std::string meta_path = cat_.File(fixture::kGroup, "meta.json");
    // Changing the file inside the handler places the edit after Update has read the settings and
    // before it checks them again, without any sleeping or timing.
    TestServer origin([&](const SeenRequest&) {
      // The update holds only the group lock during the download.
      auto m = catalog::LoadMetadataLocked(meta_path, fixture::kGroup);
      EXPECT_TRUE(m.ok());
      c.change(*m);
      EXPECT_TRUE(catalog::SaveMetadataAtomicLocked(meta_path, *m).ok());
      return Reply{.status = c.status, .body = c.status == 200 ? kTwoNodes : ""};
    });
    WriteSubscription(origin.Url("/s"));
    std::string changed;
    Outcome out = Update(fixture::Bg(), Options());
    EXPECT_EQ(Code(out.error), "subscription.conflict");
    EXPECT_EQ(out.error.ToString(), "订阅在更新期间发生变化，已放弃提交");
    EXPECT_EQ(DataMember(out.error, "group_id"), Value(fixture::kGroup));
    // The expected revision is the 0 read before the download. The actual one is read from disk: 9
    // in the rows that change it, 0 in the others, where the conflict comes from another member.
    EXPECT_EQ(DataMember(out.error, "expected_revision").as_int64(), 0);
    EXPECT_EQ(DataMember(out.error, "actual_revision").as_int64(), Meta().revision);
    EXPECT_EQ(Meta().node_count, 0);
    // Also holds for the 500 row: a failure is not recorded over settings that changed meanwhile,
    // and the caller gets the conflict in place of the download error.
    EXPECT_EQ(Meta().last_error, "");
    EXPECT_FALSE(testutil::Exists(cat_.File(fixture::kGroup, "provider.json")));
    EXPECT_FALSE(testutil::Exists(cat_.File(fixture::kGroup, "history.jsonl")));
  }
}

TEST_F(UpdateTest, CommitGuard) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  struct Case {
    std::string name;
    base::Error refusal;
    std::string code;
    // Whether the refusal lands in last_error and the history. A busy refusal and an untyped error
    // do not; the other typed refusal does.
    bool recorded;
  };
  std::vector<Case> cases = {
      {"busy", newError("subscription.busy", "服务配置正在变更，请稍后更新订阅"),
       "subscription.busy", false},
      {"untyped", base::Error::New("plain guard failure"), "<untyped>", false},
      {"refusing", newError("catalog.provider_in_use", "节点被引用"), "catalog.provider_in_use",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cat_.root);
    WriteSubscription(origin.Url("/s"));
    UpdateOptions o = Options();
    std::vector<std::string> seen_tags;
    // The guard gets the document after conversion and filtering, so it sees the tags that would
    // be committed. Returning the refusal as the error ends the update with the revision still 0.
    o.GuardProviderCommit = [&](const std::string& id,
                                const provider::Document& doc) -> base::Result<ReleaseFunc> {
      EXPECT_EQ(id, fixture::kGroup);
      for (const auto& n : doc.outbounds) seen_tags.push_back(n.tag);
      return c.refusal;
    };
    Outcome out = Update(fixture::Bg(), o);
    EXPECT_EQ(Code(out.error), c.code);
    EXPECT_EQ(out.error.ToString(), c.refusal.ToString());
    EXPECT_EQ(seen_tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Meta().revision, 0);
    EXPECT_EQ(Meta().last_error, c.recorded ? c.refusal.ToString() : "");
    EXPECT_EQ(HistoryCodes(),
              c.recorded ? std::vector<std::string>{c.code} : std::vector<std::string>{});
    if (c.recorded) {
      // A recorded refusal gains the usual failure data, while its code and message stay the
      // guard's own.
      EXPECT_EQ(DataMember(out.error, "original_code"), Value(c.code));
    }
  }

  // An agreeing guard is released right after the commit.
  std::filesystem::remove_all(cat_.root);
  WriteSubscription(origin.Url("/s"));
  UpdateOptions o = Options();
  int released = 0;
  // Starts at -1 so that a release that was never called differs from one called too early, which
  // would read revision 0. The callback loads meta.json itself, so the 1 proves that the commit
  // was already on disk.
  int64_t revision_at_release = -1;
  o.GuardProviderCommit = [&](const std::string&,
                              const provider::Document&) -> base::Result<ReleaseFunc> {
    return ReleaseFunc([&] {
      ++released;
      revision_at_release = Meta().revision;
    });
  };
  ASSERT_TRUE(Update(fixture::Bg(), o).error.ok());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(revision_at_release, 1);
}

TEST_F(UpdateTest, RuntimeSyncMembersFollowTheCore) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  // Begins with the sync-failure text and goes on with a detail, because such errors are
  // recognised by how they begin.
  const std::string pending_text = std::string(kRuntimeSyncFailedText) + ": reload failed";
  struct Case {
    std::string name;
    bool core_running, stored_pending;
    std::string stored_error, stored_state;
    bool want_pending;
    std::string want_error, want_state;
  };
  // With the core running, a commit leaves the sync pending, since the core does not have the new
  // nodes yet, and the stored state is kept. With the core stopped, pending stays as stored and
  // the state becomes "not_running". The last error survives in the rows that hold a pending sync
  // failure; the download error and "x" are cleared by the success.
  std::vector<Case> cases = {
      {"running keeps a pending sync failure", true, true, pending_text, "failed", true,
       pending_text, "failed"},
      {"running clears another error", true, false, "订阅下载或转换失败", "applied", true, "",
       "applied"},
      {"stopped", false, false, "x", "applied", false, "", "not_running"},
      {"stopped keeps pending", false, true, pending_text, "failed", true, pending_text,
       "not_running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cat_.root);
    WriteSubscription(origin.Url("/s"), [&](catalog::Metadata& m) {
      m.runtime_sync_pending = c.stored_pending;
      m.last_error = c.stored_error;
      m.runtime_sync_state = c.stored_state;
    });
    UpdateOptions o = Options();
    o.CoreRunning = c.core_running;
    Outcome out = Update(fixture::Bg(), o);
    ASSERT_TRUE(out.error.ok()) << out.error.ToString();
    EXPECT_EQ(out.result.runtime_sync_pending, c.want_pending);
    catalog::Metadata m = Meta();
    EXPECT_EQ(m.runtime_sync_pending, c.want_pending);
    EXPECT_EQ(m.last_error, c.want_error);
    EXPECT_EQ(m.runtime_sync_state, c.want_state);
  }
}

TEST_F(UpdateTest, RefusedRedirectThroughTheProxyIsNotRetried) {
  TestServer origin([](const SeenRequest&) {
    return Reply{.status = 302, .headers = {{"Location", "ftp://example.invalid/x"}}, .body = ""};
  });
  // Every target is sent on to the origin, so the two counters tell the attempts apart: a direct
  // retry would raise the origin's count to 2 and leave the proxy's at 1.
  TestProxy proxy([&](const std::string&, int) { return origin.port(); });
  WriteSubscription(origin.Url("/s"));
  UpdateOptions o = Options();
  o.ProxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The retry is allowed here and must still not happen: the proxy did its work, and the refused
  // ftp target came from the origin. A retry would also have announced a second download stage.
  o.FallbackDirect = true;
  Outcome out = Update(fixture::Bg(), o);
  EXPECT_EQ(Code(out.error), "subscription.redirect_rejected");
  EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.redirect_rejected"});
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(Stages(), std::vector<std::string>{"download:正在下载订阅"});
}

// The direct attempt after a failed proxied one verifies against the store
// the proxied attempt built: one read of the certificates per update.
TEST_F(UpdateTest, DirectAttemptReusesTheTrustStoreOfTheProxiedOne) {
  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"IP:127.0.0.1"});
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; },
                    &pki);
  testutil::WriteFile(cat_.dir.Join("ca.pem"), pki.ca_pem);
  std::atomic<int> reads{0};
  // Trusts only the test authority's file and leaves out the system's certificates, so the read
  // counter below covers everything the store is built from.
  hooks().fetch.trust =
      fetch::TrustStore{.openssl_defaults = false, .files = {cat_.dir.Join("ca.pem")}, .dirs = {}};
  hooks().fetch.read_certificates = [&](const std::string& path) {
    ++reads;
    return base::ReadFile(path);
  };
  WriteSubscription(origin.Url("/s"));
  UpdateOptions o = Options();
  o.ProxyURL = "http://127.0.0.1:" + std::to_string(testutil::FreePort());  // nothing listens
  o.FallbackDirect = true;
  // Two rounds separate the two rules. After the first, reads must be 1, so both attempts shared
  // one store; after the second it must be 2, so the store is not carried over to the next update.
  for (int update = 1; update <= 2; ++update) {
    Outcome out = Update(fixture::Bg(), o);
    ASSERT_TRUE(out.error.ok()) << out.error.ToString();
    // Describes the attempt that delivered the content, not the one tried first.
    EXPECT_FALSE(out.result.used_proxy);
    EXPECT_EQ(reads, update);
    EXPECT_EQ(origin.requests().size(), static_cast<size_t>(update));
  }
}

TEST_F(UpdateTest, CallerProxyIsUsedWhateverTheMode) {
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  TestProxy proxy([&](const std::string&, int) { return origin.port(); });
  WriteSubscription(origin.Url("/s"));  // mode "never"
  UpdateOptions o = Options();
  o.ProxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  Outcome out = Update(fixture::Bg(), o);
  ASSERT_TRUE(out.error.ok()) << out.error.ToString();
  EXPECT_TRUE(out.result.used_proxy);
  // The origin would answer a direct request just as well, so the proxy's own list is what shows
  // that the download passed through it.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

// The local proxy of modes "auto" and "always" is fixed at 127.0.0.1:7080,
// so these run where nothing else can listen there.
TEST_F(UpdateTest, ProxyModesWithTheLocalProxyDown) {
  if (!testutil::InPrivateNetwork()) return;
  TestServer origin([](const SeenRequest&) { return Reply{.status = 200, .body = kTwoNodes}; });
  struct Case {
    std::string mode;
    bool use_local;
    std::string code;
    std::vector<std::string> stages;
    size_t origin_requests;
  };
  // The second download entry announces the direct attempt, so its presence or absence shows
  // whether a retry took place.
  const std::vector<std::string> full = {
      "download:正在下载订阅", "download:代理下载失败，正在尝试直连", "convert:正在转换订阅节点",
      "validate:正在校验节点配置", "apply:正在应用订阅更新"};
  // The mode decides the retry: "auto" fails at the proxy and then reaches the origin once, while
  // "always" stops after the proxy and leaves the origin with 0 requests.
  std::vector<Case> cases = {
      {"auto", true, "", full, 1},
      {"always", true, "subscription.convert_failed", {"download:正在下载订阅"}, 0},
      {"never",
       true,
       "",
       {"download:正在下载订阅", "convert:正在转换订阅节点", "validate:正在校验节点配置",
        "apply:正在应用订阅更新"},
       1},
      // Without the local proxy the mode chooses nothing.
      {"always",
       false,
       "",
       {"download:正在下载订阅", "convert:正在转换订阅节点", "validate:正在校验节点配置",
        "apply:正在应用订阅更新"},
       1},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.use_local ? "" : " without local proxy"));
    std::filesystem::remove_all(cat_.root);
    stages_.clear();
    WriteSubscription(origin.Url("/s"), [&](catalog::Metadata& m) { m.update_via_proxy = c.mode; });
    UpdateOptions o = Options();
    o.UseLocalProxy = c.use_local;
    Outcome out = Update(fixture::Bg(), o);
    EXPECT_EQ(Code(out.error), c.code) << out.error.ToString();
    EXPECT_FALSE(out.result.used_proxy);
    EXPECT_EQ(Stages(), c.stages);
    if (!c.code.empty()) {
      // The cause must name the proxy's address, which shows that the connection to the proxy
      // failed and not one to the origin.
      EXPECT_NE(DataMember(out.error, "cause").as_string().find("127.0.0.1:7080"),
                std::string::npos)
          << DataMember(out.error, "cause").as_string();
    }
    // The server and its request list are shared by all cases, so each case is measured by the
    // growth since the one before.
    EXPECT_EQ(origin.requests().size() - before, c.origin_requests);
    before = origin.requests().size();
  }
}

}  // namespace
}  // namespace subscription
