/*
 * Checks the cancel marker, the update lock, the progress file, the stage cleanup and the history
 * file by putting real files on disk and comparing what is left there afterwards. The cancel tests
 * either build the lock and pid file by hand, or start a whole update on a second thread against a
 * local server that stalls and cancel it from the test's own thread. The latter wait for a
 * progress file or a recorded stage before they act, since a request made while the update is
 * still preparing would be turned down. The history tests need no update: they append and load
 * lines in a temporary directory.
 */
#include "internal/subscription/progress.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/subscription/fixture_test.h"

namespace subscription {
namespace {

using base::json::Value;
using fetch::testing::Reply;
using fetch::testing::SeenRequest;
using fetch::testing::TestServer;
using fixture::Code;

// Names the two paths through which a test plays the part of another process: the lock directory
// and the cancel marker of the fixture's group.
class CancelTest : public fixture::SubscriptionTest {
 protected:
  std::string LockDir() const { return updateLockDir(cat_.root, fixture::kGroup); }
  std::string Marker() const { return cancelFile(progress_, fixture::kGroup); }
};

// A cancel request in each state of an update: only a running update (lock
// held and pid file written) is asked; otherwise a stale marker goes.
TEST_F(CancelTest, RequestInEachState) {
  // want is checked twice: as the answer of the request, and as whether the marker exists
  // afterwards.
  struct Case {
    std::string name;
    // hold_lock without pid_file is an update still preparing; pid_file without hold_lock is what
    // a process that died mid-update would leave behind.
    bool hold_lock, pid_file, stale_marker;
    bool want;
  };
  std::vector<Case> cases = {
      {"idle", false, false, false, false},
      {"idle with a stale marker", false, false, true, false},
      {"preparing", true, false, true, false},
      {"running", true, true, false, true},
      {"idle with a leftover pid file", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from bare directories, or the pid file or marker of the case before could
    // decide its result.
    std::filesystem::remove_all(cat_.root);
    std::filesystem::remove_all(progress_);
    std::unique_ptr<processlock::Lock> lock;
    if (c.hold_lock) {
      auto l = acquireLock(LockDir());
      ASSERT_TRUE(l.ok()) << l.error().ToString();
      lock = std::move(*l);
    }
    // Written after acquireLock, which replaces the lock directory by an empty one; in the other
    // order "running" would turn into "preparing".
    if (c.pid_file) testutil::WriteFile(LockDir() + "/pid", "42\n");
    if (c.stale_marker) testutil::WriteFile(Marker(), "1\n");
    auto asked = RequestCancel(cat_.root, fixture::kGroup, progress_);
    ASSERT_TRUE(asked.ok()) << asked.error().ToString();
    EXPECT_EQ(*asked, c.want);
    // In "running" the request creates the marker, and in the three cases with a stale marker the
    // refused request removes it, so one flag fits both.
    EXPECT_EQ(testutil::Exists(Marker()), c.want);
    if (c.want) {
      EXPECT_EQ(testutil::ReadFile(Marker()), "1\n");
    }
    // A holder elsewhere keeps the lock busy for an update that would start now.
    if (lock) {
      // The try comes from the same process as the holder, so the lock has to tell holders apart
      // and not just processes.
      auto second = acquireLock(LockDir());
      EXPECT_FALSE(second.ok());
      // In "running" the lock directory still contains the pid file here, so releasing must remove
      // the contents along with the directory.
      releaseLock(LockDir(), *lock);
      EXPECT_FALSE(testutil::Exists(LockDir()));
    }
  }
}

// The update lock's file replaced by a symbolic link is refused, never
// followed: no update takes it, nothing is made where the link points, and a
// cancel request fails rather than judge by the lock of some other file.
TEST_F(CancelTest, LockFileThatIsALinkIsRefused) {
  const std::string flock = LockDir() + ".flock";
  const std::string outside = cat_.dir.Join("outside");
  const std::string held = cat_.dir.Join("held");
  // Held until the test ends. A probe that followed the link to this file would find it busy and,
  // with the pid file in place, take it for a running update.
  auto other = processlock::TryAcquire(held);
  ASSERT_TRUE(other.ok()) << other.error().ToString();
  std::filesystem::create_directories(outside);
  // The first target does not exist, so following the link would create it; the second exists and
  // is locked, so following it would give a wrong answer about the update.
  for (const std::string& target : {outside + "/made", held}) {
    SCOPED_TRACE(target);
    std::filesystem::create_directories(std::filesystem::path(flock).parent_path());
    // Removes the link itself and not its target; without this the second round could not create a
    // link under the same name.
    std::filesystem::remove(flock);
    std::filesystem::create_symlink(target, flock);
    // With a pid file the group looks ready, so the failure of the request below comes from the
    // link and not from an update that is still preparing.
    testutil::WriteFile(LockDir() + "/pid", "42\n");
    // The last part is the text of ELOOP in lower case, the error that open gives for a symbolic
    // link under O_NOFOLLOW.
    const std::string refused = "open " + flock + ": too many levels of symbolic links";

    auto lock = acquireLock(LockDir());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(refused, lock.error().ToString());
    auto asked = RequestCancel(cat_.root, fixture::kGroup, progress_);
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(refused, asked.error().ToString());
    EXPECT_FALSE(testutil::Exists(Marker()));
    EXPECT_FALSE(testutil::Exists(outside + "/made"));
    // The refused attempts must leave the link as it was, neither replaced by a real lock file nor
    // removed.
    EXPECT_TRUE(std::filesystem::is_symlink(flock));
  }
}

// Bad arguments are errors, unlike a request that finds nothing to cancel, which succeeds with
// false. The id "../etc" would lead out of the root if it were joined into a path, so it has to be
// refused first.
TEST_F(CancelTest, RequestArguments) {
  auto blank = RequestCancel(cat_.root, fixture::kGroup, "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().ToString(), "订阅进度目录不能为空");
  auto invalid = RequestCancel(cat_.root, "../etc", progress_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(Code(invalid.error()), "subscription.invalid_target");
  EXPECT_EQ(invalid.error().ToString(), "订阅目录或分组无效");
  auto no_root = RequestCancel(" ", fixture::kGroup, progress_);
  EXPECT_EQ(Code(no_root.error()), "subscription.invalid_target");
}

// An update stalled in its download ends promptly when cancelled after its
// pid file exists, and the cancel is recorded.
TEST_F(CancelTest, CancelEndsAStalledDownload) {
  TestServer origin([](const SeenRequest&) { return Reply{.stall_before_headers = true}; });
  WriteSubscription(origin.Url("/s"));
  // The future of std::async waits for its thread when destroyed, so an assertion that leaves the
  // test early still waits for the update, which uses the fixture by reference.
  auto running = std::async(std::launch::async, [&] { return Update(fixture::Bg(), Options()); });
  // The progress file shows the download stage once the update accepts cancels.
  for (int i = 0; i < 3000 && !testutil::Exists(progressFile(progress_, fixture::kGroup)); ++i) {
    // 3000 tries of 10 ms give the update about 30 s to reach its download.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testutil::Exists(LockDir() + "/pid"));
  // The update runs on a thread of this process, so the pid file has to name the test's own pid.
  EXPECT_EQ(testutil::ReadFile(LockDir() + "/pid"), std::to_string(::getpid()) + "\n");
  std::string progress = testutil::ReadFile(progressFile(progress_, fixture::kGroup));
  // The keys are sorted, so all that stands before "updated_at" is fixed and can be compared
  // exactly; the time itself differs from run to run.
  EXPECT_EQ(progress.substr(0, progress.find("\"updated_at\"")),
            std::string(R"({"group_id":")") + fixture::kGroup +
                R"(","message":"正在下载订阅","schema":1,"stage":"download",)");
  EXPECT_EQ(progress.back(), '\n');

  auto asked = RequestCancel(cat_.root, fixture::kGroup, progress_);
  ASSERT_TRUE(asked.ok());
  EXPECT_TRUE(*asked);
  // The stalled origin never answers and the group's time-out is 60 s: only
  // the cancel can end the update this soon, even on a loaded machine.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Outcome out = running.get();
  EXPECT_EQ(Code(out.error), "subscription.cancelled");
  EXPECT_EQ(out.error.ToString(), "订阅更新已取消");
  EXPECT_EQ(Meta().last_error, "订阅更新已取消");
  EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.cancelled"});
  // The ended update has taken away its marker, progress file and lock directory, so nothing of it
  // can affect the next one.
  EXPECT_FALSE(testutil::Exists(Marker()));
  EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
  EXPECT_FALSE(testutil::Exists(LockDir()));
  // Afterwards nothing runs: the next request is refused.
  auto after = RequestCancel(cat_.root, fixture::kGroup, progress_);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
}

// Without a progress directory there is no progress file and no marker, and
// the caller's context still ends the update.
TEST_F(CancelTest, EmptyProgressDirectoryTurnsFilesOff) {
  TestServer origin([](const SeenRequest&) { return Reply{.stall_before_headers = true}; });
  WriteSubscription(origin.Url("/s"));
  UpdateOptions o = Options();
  o.ProgressDir = "";
  // With no marker to look for, this context is what the test uses to end the update.
  auto ctx = base::WithCancel(fixture::Bg());
  auto running = std::async(std::launch::async, [&] { return Update(ctx.ctx, o); });
  // No progress file will appear to wait for, so the stages collected by the fixture tell when the
  // download has begun.
  for (int i = 0; i < 3000 && Stages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Stages(), std::vector<std::string>{"download:正在下载订阅"});
  testutil::WriteFile(Marker(), "1\n");  // no effect without a progress directory
  // 400 ms is four times kCancelPoll, enough for a watch to have seen the marker if one were
  // running.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  ctx.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(Code(running.get().error), "subscription.cancelled");
  // Looks in the directory that the fixture's options name by default, where the file would have
  // gone had the empty setting been ignored.
  EXPECT_FALSE(testutil::Exists(progress_ + "/" + fixture::kGroup + ".progress.json"));
  EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.cancelled"});

  // The context passed in comes back unchanged, so stop() has no child to end and no thread to
  // wait for.
  auto watch = watchCancellation(fixture::Bg(), "", fixture::kGroup);
  EXPECT_FALSE(watch.ctx.Done());
  watch.stop();
  EXPECT_FALSE(cancelled(fixture::Bg(), "", fixture::kGroup));
}

// The transfer context (a server's lifetime) ends a download as well.
TEST_F(CancelTest, TransferContextEndsTheDownload) {
  TestServer origin([](const SeenRequest&) { return Reply{.stall_before_headers = true}; });
  WriteSubscription(origin.Url("/s"));
  auto transfer = base::WithCancel(fixture::Bg());
  UpdateOptions o = Options();
  o.TransferContext = transfer.ctx;
  // The caller's context stays alive throughout, so the end of the update can be put down to the
  // transfer context.
  auto running = std::async(std::launch::async, [&] { return Update(fixture::Bg(), o); });
  for (int i = 0; i < 3000 && Stages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transfer.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(Code(running.get().error), "subscription.cancelled");
  EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.cancelled"});
}

// A cancel that lands while the nodes are converted and checked ends the
// update as cancelled, whatever step it cuts short; one that comes after the
// last check lets the update commit what it has.
TEST_F(CancelTest, CancelAroundTheLastCheck) {
  struct Case {
    std::string name;
    std::string stage;  // the progress stage after which the cancel comes
    bool by_marker;     // a cancel request; else the caller's context ends
    bool commits;
  };
  // The stages come in the order convert, validate, apply, and the last check for a cancel lies
  // between validate and apply. A cancel at either of the first two stages must therefore win, and
  // one at apply comes too late.
  const std::vector<Case> cases = {
      {"context ends during the conversion", "convert", false, false},
      {"context ends before the check", "validate", false, false},
      {"request during the conversion", "convert", true, false},
      {"context ends after the check", "apply", false, true},
      {"request after the check", "apply", true, true},
  };
  TestServer origin([](const SeenRequest&) {
    return Reply{.status = 200, .body = fixture::Doc({"a", "b"})};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Node count and history are compared as whole values below, so nothing committed in an
    // earlier round may remain.
    std::filesystem::remove_all(cat_.root);
    std::filesystem::remove_all(progress_);
    WriteSubscription(origin.Url("/s"));
    auto ctx = base::WithCancel(fixture::Bg());
    // The hook is called within Update right after a stage is reported, which puts the cancel at a
    // known step instead of after a guessed delay. It captures this round's ctx and case by
    // reference, so each round installs its own before its update starts.
    hooks().after_progress = [&](std::string_view stage, std::string_view) {
      if (stage != c.stage) return;
      if (!c.by_marker) {
        ctx.cancel();
        return;
      }
      // The update holds its lock and has its pid file at these stages, so the request is accepted
      // even after the last check. True means that the update was asked, not that it will stop: in
      // the apply case it still commits.
      auto asked = RequestCancel(cat_.root, fixture::kGroup, progress_);
      EXPECT_TRUE(asked.ok() && *asked);
      // Long enough for the update's watch to see the marker.
      std::this_thread::sleep_for(3 * kCancelPoll);
    };
    Outcome out = Update(ctx.ctx, Options());
    ctx.cancel();
    catalog::Metadata m = Meta();
    if (c.commits) {
      ASSERT_TRUE(out.error.ok()) << out.error.ToString();
      EXPECT_TRUE(out.result.persisted);
      // The two nodes are the "a" and "b" that the server sent.
      EXPECT_EQ(m.node_count, 2);
      EXPECT_EQ(m.last_error, "");
      EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.updated"});
    } else {
      EXPECT_EQ(Code(out.error), "subscription.cancelled");
      EXPECT_EQ(out.error.ToString(), "订阅更新已取消");
      // The download had succeeded by then, yet none of its nodes may be counted as stored.
      EXPECT_EQ(m.node_count, 0);
      EXPECT_EQ(m.last_error, "订阅更新已取消");
      EXPECT_EQ(HistoryCodes(), std::vector<std::string>{"subscription.cancelled"});
    }
    // This covers the late request too: an update that commits in spite of a marker still has to
    // remove it.
    EXPECT_FALSE(testutil::Exists(Marker()));
    EXPECT_FALSE(testutil::Exists(progressFile(progress_, fixture::kGroup)));
  }
}

// Drives the watch by itself, with no update and no lock, so the marker is written directly
// instead of through RequestCancel.
TEST_F(CancelTest, WatchSeesTheMarkerAndStops) {
  auto watch = watchCancellation(fixture::Bg(), progress_, fixture::kGroup);
  EXPECT_FALSE(watch.ctx.Done());
  testutil::WriteFile(Marker(), "1\n");
  // A result that is not ok means the context ended. The marker should be noticed within about one
  // poll of 100 ms, so 2 s leaves ample room.
  EXPECT_FALSE(
      watch.ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2)).ok());
  // The context given here is not the watch's child and has not ended, so the answer rests on the
  // marker alone.
  EXPECT_TRUE(cancelled(fixture::Bg(), progress_, fixture::kGroup));
  watch.stop();
  watch.stop();  // a second stop is harmless
  // No marker appears in this directory, so it is stop() that ends the child, and a copy of its
  // context reads as done afterwards.
  auto quiet = watchCancellation(fixture::Bg(), progress_ + "/other", fixture::kGroup);
  quiet.stop();
  EXPECT_TRUE(quiet.ctx.Done());
}

TEST(StaleStagesTest, RemovesOnlyTheGroupsDirectories) {
  testutil::TempDir dir;
  std::string staging = dir.Join("staging");
  // The match needs the id and then a dot: "g1.tmp" and "g1.x" go, while "g10.tmp" merely begins
  // with the same letters and stays. "g1.x/y" makes a directory that is not empty, so the removal
  // has to be recursive.
  for (std::string d : {"g1.tmp", "g1.x/y", "g10.tmp", "catalog-abc", "locks"}) {
    std::filesystem::create_directories(staging + "/" + d);
  }
  // The name matches but this is a file, and the cleanup takes directories only.
  testutil::WriteFile(staging + "/g1.file", "x");
  ASSERT_TRUE(cleanupStaleSubscriptionStages(staging, "g1").ok());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(staging))
    left.push_back(e.path().filename());
  // directory_iterator gives entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"catalog-abc", "g1.file", "g10.tmp", "locks"}));
  EXPECT_TRUE(cleanupStaleSubscriptionStages(dir.Join("missing"), "g1").ok());
}

class HistoryTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("history.jsonl"); }
  // Puts the number into the code, so a line shows which append it came from: Append(1) gives
  // {"code":"c1","ok":true}.
  base::Error Append(int n) {
    return appendHistoryChecked(dir_.path(),
                                {{"code", Value("c" + std::to_string(n))}, {"ok", Value(true)}});
  }
  // GoogleTest makes a new fixture object for each test, so each one starts without a history
  // file.
  testutil::TempDir dir_;
};

TEST_F(HistoryTest, KeepsTheLastTwentyLines) {
  // 21 appends are one more than kHistoryLimit, so c1 is dropped and c2 becomes the oldest line.
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(Append(i).ok());
  std::string content = testutil::ReadFile(Path());
  EXPECT_EQ(content.substr(0, content.find('\n')), R"({"code":"c2","ok":true})");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 20);
  EXPECT_EQ(content.substr(content.size() - 2), "}\n");
  auto loaded = LoadHistory(Path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 20u);
  EXPECT_EQ(loaded->back().raw_text(), R"({"code":"c21","ok":true})");
}

TEST_F(HistoryTest, AppendsCleanlyAfterRaggedEndings) {
  // A missing line feed has to be added before the new record, and surplus blank lines have to go,
  // so all three endings lead to the same two lines.
  for (std::string ending : {"", "\r\n\r\n\n", "\n\n"}) {
    SCOPED_TRACE(base::Quote(ending));
    testutil::WriteFile(Path(), "{\"code\":\"old\"}" + ending);
    ASSERT_TRUE(Append(1).ok());
    EXPECT_EQ(testutil::ReadFile(Path()), "{\"code\":\"old\"}\n{\"code\":\"c1\",\"ok\":true}\n");
  }
  // A file that cannot be read blocks the append.
  std::filesystem::remove(Path());
  // A directory under the file's name exists but cannot be read as a file, whatever rights the
  // user running the test has.
  std::filesystem::create_directories(Path());
  EXPECT_FALSE(Append(2).ok());
}

TEST_F(HistoryTest, LoadRules) {
  // want holds the raw text of each value, so "[1, 2]" keeps its inner space but loses the blanks
  // around it. With a non-empty error the load must fail and want is not looked at.
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
    std::string error;
  };
  // The limit of 65536 bytes counts the line feed: 65533 letters, two quotes and the line feed
  // come to exactly 65536 and still load, while the line with 70000 letters does not.
  std::vector<Case> cases = {
      {"blank lines and CR",
       "{\"a\":1}\r\n\n   \n  [1, 2] \r\n\"x\"",
       {"{\"a\":1}", "[1, 2]", "\"x\""},
       ""},
      {"one bad line fails all", "{\"a\":1}\n{\"b\":\n", {}, "订阅历史包含无效 JSON"},
      {"two values on a line", "{} {}\n", {}, "订阅历史包含无效 JSON"},
      {"line over 64 KiB",
       "{\"a\":\"" + std::string(70000, 'x') + "\"}\n",
       {},
       "订阅历史中有一行超过 64 KiB"},
      {"line just within 64 KiB",
       "\"" + std::string(65533, 'x') + "\"\n",
       {"\"" + std::string(65533, 'x') + "\""},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(Path(), c.content);
    auto loaded = LoadHistory(Path());
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().ToString(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().ToString();
    std::vector<std::string> got;
    for (const auto& v : *loaded) got.push_back(v.raw_text());
    EXPECT_EQ(got, c.want);
  }
  auto missing = LoadHistory(dir_.Join("none.jsonl"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// One update with thousands of diagnostics, or a huge cause, must not make
// the history unreadable: the record is shortened and old lines give way.
TEST_F(HistoryTest, HugeRecordsStayReadable) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Append(i).ok());
  Value::Array diagnostics;
  // The message alone is at least 25 characters, so 3000 entries come to more than 75000 bytes,
  // over the 65536 a line may have, and the list must lose entries.
  for (int i = 1; i <= 3000; ++i) {
    diagnostics.push_back(
        provider::ToJSON({.index = i,
                          .source = "vmess",
                          .code = "link.invalid",
                          .message = "unsupported link number " + std::to_string(i)}));
  }
  ASSERT_TRUE(appendHistoryChecked(dir_.path(), {{"code", Value("subscription.updated")},
                                                 {"diagnostics", Value(std::move(diagnostics))}})
                  .ok());
  // This cause is about three times the size of a whole line, so its text has to be cut, and the
  // older lines have to make room for what remains.
  ASSERT_TRUE(
      appendHistoryChecked(dir_.path(), {{"cause", Value(std::string(200000, 'c'))},
                                         {"code", Value("subscription.runtime_sync_failed")}})
          .ok());
  auto loaded = LoadHistory(Path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().ToString();
  EXPECT_LE(testutil::ReadFile(Path()).size(), kHistoryMaxLine);
  ASSERT_FALSE(loaded->empty());
  // LoadHistory hands out raw JSON, so the record is parsed again to reach its members.
  auto last = base::json::Parse(loaded->back().raw_text());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Find("code")->as_string(), "subscription.runtime_sync_failed");
  // More than 60000 of the 65536 bytes still go to the cause: the text is cut to fit, not dropped.
  EXPECT_GT(last->Find("cause")->as_string().size(), 60000u);
  for (const std::string& line : {std::string(testutil::ReadFile(Path()))}) {
    EXPECT_EQ(line.back(), '\n');
  }
  // The diagnostics record kept a prefix of its list when it still fits.
  testutil::WriteFile(Path(), "");
  Value::Array many;
  for (int i = 1; i <= 3000; ++i)
    many.push_back(provider::ToJSON({.index = i, .code = "c", .message = "m"}));
  ASSERT_TRUE(appendHistoryChecked(dir_.path(), {{"diagnostics", Value(std::move(many))}}).ok());
  auto one = LoadHistory(Path());
  ASSERT_TRUE(one.ok());
  auto rec = base::json::Parse(one->at(0).raw_text());
  const auto& kept = rec->Find("diagnostics")->array();
  // The bounds show that entries were lost but a good part was kept; the first index being 1 shows
  // that they were taken from the end.
  EXPECT_GT(kept.size(), 100u);
  EXPECT_LT(kept.size(), 3000u);
  EXPECT_EQ(kept.front().Find("index")->as_int64(), 1);
}

}  // namespace
}  // namespace subscription
