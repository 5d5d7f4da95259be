/*
 * Checks reading, clearing and JSON output of the service and core logs with files in a temporary
 * directory. Where a test needs content to read, it writes through logfile's append functions and
 * reads back with ReadLog, so line format, redaction and parsing are tested together. Expected
 * texts are compared in full, so a change to an error message, a redaction mark or the JSON member
 * order shows up here.
 */
#include "internal/module/diagnostics/logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/logfile/logfile.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  // Sets the path without creating the directory. UnknownKinds relies on that when it checks that
  // the directory is still absent.
  LogsTest() { opts_.LogDir = dir_.Join("logs"); }
  std::string Service() const { return dir_.Join("logs/service.log"); }
  std::string Core() const { return dir_.Join("logs/sing-box.log"); }

  testutil::TempDir dir_;
  Options opts_;
};

TEST_F(LogsTest, UnknownKinds) {
  // Covers wrong letter case, the core log's file name without its extension, and a trailing
  // blank, which must not be trimmed away.
  for (const char* kind : {"Service", "CORE", "", "sing-box", "service "}) {
    SCOPED_TRACE(kind);
    std::string want = std::string("未知日志类型: ") + kind;
    auto file = LogFile(kind, opts_);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(want, file.error().ToString());
    EXPECT_TRUE(file.error().Is(kCodeUnknownLogKind));
    auto read = ReadLog(kind, 10, opts_);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(want, read.error().ToString());
    EXPECT_EQ(want, ClearLog(kind, opts_).ToString());
  }
  // A rejected kind must not create the log directory as a side effect of any of the three calls.
  EXPECT_FALSE(testutil::Exists(opts_.LogDir));
}

TEST_F(LogsTest, ReadsTheLastLinesOfTheServiceLog) {
  // 250 lines are more than the default of 200, so the default cut is visible, and fewer than the
  // 1000 requested below, so that request returns the whole log.
  for (int i = 0; i < 250; i++) {
    ASSERT_TRUE(logfile::AppendEntry(Service(), {.Timestamp = "2024-01-01 00:00:00",
                                                 .Component = "test",
                                                 .Message = "line " + std::to_string(i)})
                    .ok());
  }
  struct Case {
    int lines;
    size_t want;
  } cases[] = {{0, 200}, {-5, 200}, {3, 3}, {1000, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto snap = ReadLog("service", c.lines, opts_);
    ASSERT_TRUE(snap.ok()) << snap.error().ToString();
    EXPECT_EQ("service", snap.value().kind);
    ASSERT_EQ(c.want, snap.value().entries.size());
    EXPECT_EQ("line " + std::to_string(250 - c.want), snap.value().entries.front().Message);
    EXPECT_EQ("line 249", snap.value().entries.back().Message);
    // Each entry takes one line that ends in a newline, so the newline count must equal the entry
    // count.
    EXPECT_EQ(std::count(snap.value().content.begin(), snap.value().content.end(), '\n'),
              static_cast<long>(c.want));
  }
}

TEST_F(LogsTest, ContentIsRedacted) {
  // Lines that reached the file without the entry formatting (the core's
  // output, a line written by an older version) are redacted on the way out.
  ASSERT_TRUE(logfile::Append(Service(),
                              "[t] [INFO] [c] [e] [r] [-] ok\n"
                              "raw password=hunter2 https://u:p@h/s\n")
                  .ok());
  ASSERT_TRUE(
      logfile::Append(Core(), "+0800 INFO outbound/vless[x]: vless://id@h:1 token=abc\n").ok());
  auto service = ReadLog("service", 0, opts_);
  ASSERT_TRUE(service.ok());
  EXPECT_EQ("[t] [INFO] [c] [e] [r] [-] ok\nraw password=*** [订阅链接已隐藏]\n",
            service.value().content);
  // Two lines give one entry: the raw line lacks the bracketed fields and is not parsed, yet it
  // stays in the content.
  ASSERT_EQ(1u, service.value().entries.size());
  auto core = ReadLog("core", 0, opts_);
  ASSERT_TRUE(core.ok());
  EXPECT_EQ("+0800 INFO outbound/vless[x]: [节点链接已隐藏] token=***\n", core.value().content);
}

TEST_F(LogsTest, CoreLogHasNoEntries) {
  // The line has the form of a service entry, so an empty entry list shows that the kind decides
  // about parsing, not the text.
  ASSERT_TRUE(logfile::Append(Core(), "[t] [INFO] [c] [e] [r] [-] entry-shaped\n").ok());
  auto snap = ReadLog("core", 5, opts_);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ("[t] [INFO] [c] [e] [r] [-] entry-shaped\n", snap.value().content);
  EXPECT_TRUE(snap.value().entries.empty());
  EXPECT_EQ(R"({"kind":"core","content":"[t] [INFO] [c] [e] [r] [-] entry-shaped\n","entries":[]})",
            base::json::Write(ToJSON(snap.value())));
}

TEST_F(LogsTest, MissingLogReadsEmpty) {
  auto snap = ReadLog("service", 0, opts_);
  ASSERT_TRUE(snap.ok()) << snap.error().ToString();
  EXPECT_EQ(R"({"kind":"service","content":"","entries":[]})",
            base::json::Write(ToJSON(snap.value())));
  // Reading a missing log must not create it.
  EXPECT_FALSE(testutil::Exists(Service()));
}

TEST_F(LogsTest, SnapshotJSONCarriesEntries) {
  // The six bracketed fields map in order to timestamp, level, component, event, result and
  // error_code, and the remaining text becomes the message.
  ASSERT_TRUE(logfile::Append(Service(), "[t] [ERROR] [c] [e] [failed] [x.y] m\n").ok());
  auto snap = ReadLog("service", 1, opts_);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(R"({"kind":"service","content":"[t] [ERROR] [c] [e] [failed] [x.y] m\n","entries":[)"
            R"({"timestamp":"t","level":"ERROR","component":"c","event":"e","result":"failed",)"
            R"("error_code":"x.y","message":"m"}]})",
            base::json::Write(ToJSON(snap.value())));
}

TEST_F(LogsTest, ClearEmptiesOneKind) {
  // The core log gets the same content as the service files, so clearing the wrong kind would be
  // noticed.
  for (const std::string& p : {Service(), Service() + ".1", Service() + ".2", Core()}) {
    testutil::WriteFile(p, "x\n");
  }
  ASSERT_TRUE(ClearLog("service", opts_).ok());
  // The log itself is emptied in place, while its rotated copies are deleted.
  EXPECT_EQ("", testutil::ReadFile(Service()));
  EXPECT_FALSE(testutil::Exists(Service() + ".1"));
  EXPECT_FALSE(testutil::Exists(Service() + ".2"));
  EXPECT_EQ("x\n", testutil::ReadFile(Core()));
  // The core log has no rotated copies here, and clearing must succeed without them.
  ASSERT_TRUE(ClearLog("core", opts_).ok());
  EXPECT_EQ("", testutil::ReadFile(Core()));
}

}  // namespace
}  // namespace module
