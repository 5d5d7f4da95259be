/*
 * Tests the state file through Reporter, which records and flushes, and then checks what is left
 * on disk. Most cases prepare a file or a held lock, call RecordActive, RecordStart or flush, and
 * read the file back either as a state or as raw text. Raw text is used where the exact bytes
 * matter, such as member order or proof that a refused file was not touched. The last test has
 * several processes record into one file at the same time.
 */
#include "internal/telemetry/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "internal/processlock/processlock.h"
#include "internal/telemetry/fixture_test.h"

namespace telemetry {
namespace {

// Each step builds a new Reporter, so what it knows of the last recorded day and version has to
// come from the file. 15:59:59Z is 23:59:59 on 16 December in UTC+8, and one second later the 17th
// begins there.
TEST_F(ReporterTest, ActivityIsRecordedOncePerShanghaiDayAndVersion) {
  struct Step {
    const char* at;
    const char* version;
    bool added;
  };
  const Step steps[] = {
      {"2026-12-16T10:00:00Z", "1.0", true},
      {"2026-12-16T15:59:59Z", "1.0", false},  // still 16 December in UTC+8
      {"2026-12-16T16:00:00Z", "1.0", true},   // 17 December begins
      {"2026-12-16T17:00:00Z", "1.1", true},   // a new version on the same day
      {"2026-12-16T18:00:00Z", "1.1", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.at) + " " + s.version);
    Config c = BaseConfig();
    c.version = s.version;
    Reporter r(c);
    base::Result<bool> added = r.RecordActive(At(s.at));
    ASSERT_TRUE(added.ok()) << added.error().ToString();
    EXPECT_EQ(s.added, added.value());
  }
  state st = ReadState();
  EXPECT_EQ("2026-12-17", st.active_day);
  EXPECT_EQ("1.1", st.version);
  // The first, third and fourth steps were added, so index 1 is the event of 16:00:00Z and index 2
  // the one of version 1.1.
  ASSERT_EQ(3u, st.pending.size());
  EXPECT_EQ("2026-12-16T16:00:00Z", FormatRFC3339(st.pending[1].timestamp));
  EXPECT_EQ("1.1", st.pending[2].properties.module_version);

  // The raw text pins the member order at both ends and shows that an unset next attempt is
  // written as the year 1, not left out.
  const std::string text = StateText();
  EXPECT_TRUE(text.starts_with(
      R"({"active_day":"2026-12-17","version":"1.1","version_code":"10","pending":[{"uuid":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"retry_count":0,"next_attempt":"0001-01-01T00:00:00Z"})"))
      << text;
  struct stat info;
  ASSERT_EQ(0, ::stat(state_path_.c_str(), &info));
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(ReporterTest, StartOutcomesAndTheirEncoding) {
  auto r = NewReporter();
  // A stage that is not accepted fails before anything is stored, so not even an empty state file
  // appears.
  base::Error bad =
      r->RecordStart(At("2026-12-16T10:00:00Z"), std::chrono::seconds(1), "launched", false);
  EXPECT_TRUE(bad.Is(kCodeInvalidStage));
  EXPECT_EQ("无效的统计启动阶段", bad.ToString());
  EXPECT_FALSE(testutil::Exists(state_path_));

  // The duration is 1500.9 ms and is expected as 1500 below: the fraction is cut off, not rounded.
  // The quarter second in the time must survive the trip through the file.
  ASSERT_TRUE(r->RecordStart(At("2026-12-16T10:00:00.25Z"), std::chrono::microseconds(1500900),
                             "cgroup", false)
                  .ok());
  ASSERT_TRUE(
      r->RecordStart(At("2026-12-16T10:00:01Z"), std::chrono::milliseconds(800), "state", true)
          .ok());
  ASSERT_TRUE(
      r->RecordStart(At("2026-12-16T10:00:02Z"), std::chrono::milliseconds(-5), "ready", false)
          .ok());
  state st = ReadState();
  ASSERT_EQ(3u, st.pending.size());
  // Version 4, the standard variant, lower-case hex in 8-4-4-4-12 groups.
  auto is_uuid = [](const std::string& u) {
    // The length is checked first, so the fixed positions exist. Index 14 starts the third group
    // and holds the version; index 19 starts the fourth and holds the variant.
    if (u.size() != 36 || u[14] != '4' ||
        std::string_view("89ab").find(u[19]) == std::string_view::npos)
      return false;
    for (size_t i = 0; i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (u[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos)
        return false;
    }
    return true;
  };
  std::set<std::string> ids;
  for (const event& e : st.pending) {
    EXPECT_TRUE(is_uuid(e.uuid)) << e.uuid;
    ids.insert(e.uuid);
  }
  EXPECT_EQ(3u, ids.size());
  std::vector<std::string> encoded;
  // The loop works on copies and puts a fixed text in place of the random UUID, so the rest can be
  // compared exactly.
  for (event e : st.pending) {
    e.uuid = "u";
    encoded.push_back(encodeEvent(e));
  }
  EXPECT_EQ(
      R"({"uuid":"u","event":"service_start_result","timestamp":"2026-12-16T10:00:00.25Z","properties":{"module_version":"1.0","module_version_code":"10","$process_person_profile":false,"$geoip_disable":true,"result":"failure","failure_stage":"cgroup","duration_ms":1500}})",
      encoded[0]);
  // The stage of a success is not kept; a zero or negative duration is left out.
  EXPECT_EQ(
      R"({"uuid":"u","event":"service_start_result","timestamp":"2026-12-16T10:00:01Z","properties":{"module_version":"1.0","module_version_code":"10","$process_person_profile":false,"$geoip_disable":true,"result":"success","duration_ms":800}})",
      encoded[1]);
  EXPECT_EQ(
      R"({"uuid":"u","event":"service_start_result","timestamp":"2026-12-16T10:00:02Z","properties":{"module_version":"1.0","module_version_code":"10","$process_person_profile":false,"$geoip_disable":true,"result":"failure","failure_stage":"ready"}})",
      encoded[2]);
}

// For each bad file, recording both kinds of event and flushing must fail with the same code and
// leave the text byte for byte as it was.
TEST_F(ReporterTest, ADamagedStateFileIsKeptAndFailsEveryUpdate) {
  auto pending = [](int n) {
    std::string events;
    for (int i = 0; i < n; ++i) {
      events +=
          std::string(i ? "," : "") + R"({"uuid":"u)" + std::to_string(i) +
          R"(","event":"module_active","timestamp":"2026-12-16T09:00:00Z","properties":{"module_version":"1.0","module_version_code":"10","$process_person_profile":false,"$geoip_disable":true}})";
    }
    return R"({"active_day":"","version":"","version_code":"","pending":[)" + events +
           R"(],"retry_count":0,"next_attempt":"0001-01-01T00:00:00Z"})";
  };
  // The closing brace is left off on purpose: the first two cases append one more member and then
  // close the object, so that member is the only thing wrong.
  const std::string fine =
      R"({"active_day":"","version":"","version_code":"","pending":[],"retry_count":0,"next_attempt":"0001-01-01T00:00:00Z")";
  struct Case {
    std::string name;
    std::string text;
    std::string_view code;
    std::string message;
  };
  // The last case is well-formed JSON with a string member of the right type. Its 65536 letters
  // plus 17 bytes around them pass the cap, so it fails while being read, with the unreadable code
  // and not the damaged one.
  const Case cases[] = {
      {"unknown member", fine + R"(,"extra":1})", kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"repeated member", fine + R"(,"retry_count":0})", kCodeStateDamaged,
       "统计状态损坏，保留原文件"},
      {"wrong type", R"({"active_day":1})", kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"bad time", R"({"next_attempt":"tomorrow"})", kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"unknown event member",
       R"({"pending":[{"uuid":"u","event":"module_active","timestamp":"2026-12-16T09:00:00Z","properties":{"x":1}}]})",
       kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"65 pending", pending(65), kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"retry 4", R"({"retry_count":4})", kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"retry -1", R"({"retry_count":-1})", kCodeStateDamaged, "统计状态损坏，保留原文件"},
      {"over 64 KiB", R"({"active_day":")" + std::string(kMaxStateBytes, 'x') + R"("})",
       kCodeStateUnreadable, "统计状态不可读取或超过容量"},
  };
  auto r = NewReporter();
  // Shows that the generated text itself is valid, so the case with 65 events fails because of the
  // count alone.
  ASSERT_TRUE(parseState(pending(64)).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(state_path_, c.text);
    base::Result<bool> active = r->RecordActive(now_);
    ASSERT_FALSE(active.ok());
    EXPECT_TRUE(active.error().Is(c.code));
    EXPECT_TRUE(active.error().ToString().starts_with(c.message)) << active.error().ToString();
    base::Error start = r->RecordStart(now_, std::chrono::seconds(1), "state", true);
    EXPECT_TRUE(start.Is(c.code)) << start.ToString();
    Reporter::FlushResult flushed = r->flush(base::Context::Background(), Time::FromSystem(now_));
    EXPECT_TRUE(flushed.error.Is(c.code)) << flushed.error.ToString();
    // With the state unreadable there is no next attempt to report either.
    EXPECT_FALSE(flushed.next.has_value());
    EXPECT_EQ(c.text, StateText());
  }
  // Nothing of a damaged file is ever sent.
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(ReporterTest, AStateOverTheCapIsNotWritten) {
  Config c = BaseConfig();
  // 44 events carry 44 * 1500 = 66000 bytes of version text, more than 65536, so the loop has to
  // hit the cap well before the limit of 64 events could remove any.
  c.version = std::string(1500, 'v');  // each event carries it
  Reporter r(c);
  std::string last_good;
  base::Error err;
  for (int i = 0; i < 64 && err.ok(); ++i) {
    // Taken before each attempt, so after the loop it holds the file as it was just before the
    // failing one.
    last_good = StateText();
    err = r.RecordStart(now_, std::chrono::seconds(1), "state", true);
  }
  ASSERT_FALSE(err.ok()) << "64 events of 1.5 KiB each fit in 64 KiB";
  EXPECT_TRUE(err.Is(kCodeStateTooLarge));
  EXPECT_EQ("统计状态超过容量", err.ToString());
  EXPECT_EQ(last_good, StateText());
  EXPECT_LE(last_good.size(), kMaxStateBytes);
}

TEST_F(ReporterTest, SixtyFourEventsMakeRoomByKind) {
  // The oldest event that is not an activity event is the fifth.
  state full;
  // The condition groups as (i < 4 || i % 2): events 0 to 3 and the odd ones are activity events,
  // the even ones from 4 on are start events. The first that may be removed is therefore e4,
  // although e0 is older.
  for (int i = 0; i < 64; ++i) {
    full.pending.push_back(Event(i < 4 || i % 2 ? kEventActive : kEventStart,
                                 "2026-12-16T09:00:00Z", "e" + std::to_string(i)));
  }
  WriteState(full);
  auto r = NewReporter();
  ASSERT_TRUE(r->RecordStart(now_, std::chrono::seconds(1), "state", true).ok());
  state st = ReadState();
  ASSERT_EQ(64u, st.pending.size());
  EXPECT_EQ("e3", st.pending[3].uuid);
  EXPECT_EQ("e5", st.pending[4].uuid);  // e4 went
  EXPECT_EQ(kEventStart, st.pending.back().event);

  // Only activity events: a start event is dropped, an activity event
  // replaces the oldest.
  state actives;
  for (int i = 0; i < 64; ++i)
    actives.pending.push_back(Event(kEventActive, "2026-12-16T09:00:00Z", "a" + std::to_string(i)));
  WriteState(actives);
  ASSERT_TRUE(r->RecordStart(now_, std::chrono::seconds(1), "state", true).ok());
  // The whole list is compared, so neither a removal nor a change of order would pass. The call
  // still reports success although its event was dropped.
  EXPECT_EQ(actives.pending, ReadState().pending);
  base::Result<bool> added = r->RecordActive(now_);
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added.value());
  st = ReadState();
  ASSERT_EQ(64u, st.pending.size());
  // a0 made room, so a1 is now the oldest and the new event is at the end.
  EXPECT_EQ("a1", st.pending.front().uuid);
  EXPECT_EQ(kEventActive, st.pending.back().event);
  EXPECT_NE("a63", st.pending.back().uuid);
}

// The two events lie one second apart, on either side of the limit.
TEST_F(ReporterTest, EventsOlderThanSevenDaysAreDropped) {
  state s;
  s.pending = {Event(kEventStart, "2026-12-09T09:59:59Z", "too-old"),
               Event(kEventStart, "2026-12-09T10:00:00Z", "exactly-seven-days")};
  s.retry_count = 1;
  // This is 11:00:00Z. Because it is still ahead, flush has nothing to send, yet it must drop the
  // expired event and save the result.
  s.next_attempt = *ParseRFC3339("2026-12-16T19:00:00+08:00");  // ahead: nothing is sent
  WriteState(s);
  auto r = NewReporter();
  Reporter::FlushResult flushed = r->flush(base::Context::Background(), Time::FromSystem(now_));
  ASSERT_TRUE(flushed.error.ok()) << flushed.error.ToString();
  ASSERT_TRUE(flushed.next.has_value());
  EXPECT_EQ(s.next_attempt, *flushed.next);
  state st = ReadState();
  ASSERT_EQ(1u, st.pending.size());
  EXPECT_EQ("exactly-seven-days", st.pending[0].uuid);
  // The next attempt is written back with the zone's offset as it was read.
  EXPECT_NE(std::string::npos, StateText().find(R"("next_attempt":"2026-12-16T19:00:00+08:00")"))
      << StateText();

  // Recording drops expired events too.
  s.pending = {Event(kEventStart, "2026-12-09T09:59:59Z", "too-old")};
  WriteState(s);
  ASSERT_TRUE(r->RecordStart(now_, std::chrono::seconds(1), "state", true).ok());
  st = ReadState();
  ASSERT_EQ(1u, st.pending.size());
  EXPECT_NE("too-old", st.pending[0].uuid);
}

TEST_F(ReporterTest, ABusyLockLosesTheEventAtOnce) {
  // The test holds the lock itself, so each update has to fail on its single try.
  base::Result<std::unique_ptr<processlock::Lock>> held = processlock::TryAcquire(lock_path_);
  ASSERT_TRUE(held.ok());
  auto r = NewReporter();
  base::Result<bool> added = r->RecordActive(now_);
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().Is(processlock::kCodeBusy));
  EXPECT_TRUE(
      r->RecordStart(now_, std::chrono::seconds(1), "state", true).Is(processlock::kCodeBusy));
  // Without the lock, modify stops before it reads or writes, so no file is created.
  EXPECT_FALSE(testutil::Exists(state_path_));
  ASSERT_TRUE(held.value()->Release().ok());
  ASSERT_TRUE(r->RecordStart(now_, std::chrono::seconds(1), "state", true).ok());
  // One event and not three: those refused while the lock was held are not kept for later.
  EXPECT_EQ(1u, ReadState().pending.size());
}

TEST_F(ReporterTest, ProcessesRecordingAtOnceKeepTheFileWhole) {
  // Together the processes make at most 6 * 10 = 60 attempts, below the limit of 64, so no event
  // is removed to make room and the stored count can be compared with the successes. Raising
  // either number past that breaks the comparison.
  constexpr int kProcesses = 6;
  constexpr int kTries = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports its successes as its exit status, which holds values up to 255, and leaves
    // through _exit so that it does not run the parent's test cleanup.
    if (pid == 0) {
      Reporter r(BaseConfig());
      int recorded = 0;
      for (int i = 0; i < kTries; ++i) {
        if (r.RecordStart(now_, std::chrono::seconds(1), "state", true).ok()) ++recorded;
      }
      ::_exit(recorded);
    }
    children.push_back(pid);
  }
  int recorded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    recorded += WEXITSTATUS(status);
  }
  // Attempts that meet a busy lock fail, so the total varies from run to run; at least one has to
  // succeed.
  ASSERT_GT(recorded, 0);
  state st = ReadState();
  // A lost update would leave fewer events in the file than were reported as recorded.
  EXPECT_EQ(static_cast<size_t>(recorded), st.pending.size());
  std::set<std::string> ids;
  for (const event& e : st.pending) ids.insert(e.uuid);
  // The children start as copies of one process, so this also shows that they do not draw the same
  // UUIDs.
  EXPECT_EQ(st.pending.size(), ids.size());
}

}  // namespace
}  // namespace telemetry
