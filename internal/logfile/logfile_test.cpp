/*
 * Checks the log functions against real files in temporary directories, and the formatting and
 * parsing functions on plain strings. Tests that need files use a fixture whose log lies in a
 * subdirectory of its own temporary directory. Sizes are chosen to fall just on either side of the
 * rotation limit or the read budget. Locking is tested both with a lock held by the test itself
 * and with forked processes that append at the same time.
 */
#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "internal/processlock/processlock.h"
#include "testing/testutil/testutil.h"

namespace logfile {
namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory and no
// log.
class LogFileTest : public ::testing::Test {
 protected:
  // The "logs" directory is not made in advance, which lets the tests see the code create it.
  std::string Log() const { return dir_.Join("logs/service.log"); }
  std::string Read(const std::string& path) const { return testutil::ReadFile(path); }
  void Write(const std::string& path, const std::string& data) { testutil::WriteFile(path, data); }
  bool Exists(const std::string& path) const { return testutil::Exists(path); }
  // A missing file gives -1, so it cannot be mistaken for an empty one.
  int64_t Size(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // The mask drops the file type and keeps the permission bits, so the result compares directly
  // with 0600 or 0700.
  mode_t Mode(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  testutil::TempDir dir_;
};

// Each case gives one entry and its exact line. "..__" strips down to nothing and takes the
// fallback "native", while " t " keeps its spaces because time stamps are not trimmed. The message
// with a NUL is built with its length, 9, as a plain C string would end at the NUL. An empty
// message leaves the space after the last bracket.
TEST(FormatEntryTest, NormalisesFields) {
  struct Case {
    const char* name;
    Entry in;
    std::string want;
  } cases[] = {
      {"tokens and fallbacks",
       {.Timestamp = "2024-03-05 07:08:09",
        .Level = "warning",
        .Component = "  Catalog ",
        .Event = "Transaction Cleanup!",
        .Result = "",
        .ErrorCode = "",
        .Message = "done"},
       "[2024-03-05 07:08:09] [WARN] [catalog] [transaction-cleanup] [info] [-] done"},
      {"unknown level and empty tokens",
       {.Timestamp = "t",
        .Level = "fatal",
        .Component = "..__",
        .Event = "",
        .Result = "-",
        .ErrorCode = "Catalog.Not_Found",
        .Message = ""},
       "[t] [INFO] [native] [native.event] [info] [catalog.not_found] "},
      {"level trimmed, runs collapsed, ends stripped",
       {.Timestamp = " t ",
        .Level = " Debug ",
        .Component = "a  b//c",
        .Event = "-x.y-",
        .Result = "Ready!!",
        .ErrorCode = "os.io",
        .Message = "m"},
       "[ t ] [DEBUG] [a-b-c] [x.y] [ready] [os.io] m"},
      {"look-alike letters in the level",
       {.Timestamp = "t",
        .Level = "warn\xC4\xB1ng",
        .Component = "C",
        .Event = "e",
        .Result = "r",
        .ErrorCode = "",
        .Message = "m"},
       "[t] [WARN] [c] [e] [r] [-] m"},
      {"message loses NULs and line breaks",
       {.Timestamp = "t",
        .Level = "ERROR",
        .Component = "c",
        .Event = "e",
        .Result = "failed",
        .ErrorCode = "x",
        .Message = std::string("a\0b\n  c\r\n", 9)},
       "[t] [ERROR] [c] [e] [failed] [x] ab c"},
      {"message redacted",
       {.Timestamp = "t",
        .Level = "INFO",
        .Component = "c",
        .Event = "e",
        .Result = "r",
        .ErrorCode = "",
        .Message = "get https://h/s?token=1 password=abc"},
       "[t] [INFO] [c] [e] [r] [-] get [订阅链接已隐藏] password=***"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all cases share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, FormatEntry(c.in));
  }
}

// The clock decides the value, so only the shape of the time stamp is checked. Two spaces count as
// blank.
TEST(FormatEntryTest, BlankTimestampIsLocalTime) {
  std::string line = FormatEntry({.Timestamp = "  ", .Level = "INFO", .Message = "x"});
  EXPECT_TRUE(RE2::PartialMatch(line, R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] )")) << line;
}

// Formatting normalises, so the parsed entry equals the cleaned form and not the input: the level
// becomes WARN, the component lower-case, and the two spaces in the message one.
TEST(ParseEntryTest, RoundTripsFormattedLines) {
  Entry in{.Timestamp = "2024-03-05 07:08:09",
           .Level = "warning",
           .Component = "Catalog",
           .Event = "transaction.cleanup",
           .Result = "persisted",
           .ErrorCode = "",
           .Message = "保存了，但后续操作失败：x  y"};
  auto [out, ok] = ParseEntry(FormatEntry(in));
  ASSERT_TRUE(ok);
  // Compares whole entries through the defaulted operator==, so a new field in Entry is covered
  // here as well.
  EXPECT_EQ((Entry{.Timestamp = "2024-03-05 07:08:09",
                   .Level = "WARN",
                   .Component = "catalog",
                   .Event = "transaction.cleanup",
                   .Result = "persisted",
                   .ErrorCode = "",
                   .Message = "保存了，但后续操作失败：x y"}),
            out);
  // Without a message the line ends in a space after the last bracket; the parser trims it and
  // must still accept the line.
  auto [coded, coded_ok] = ParseEntry(FormatEntry({.Timestamp = "t", .ErrorCode = "os.io"}));
  ASSERT_TRUE(coded_ok);
  EXPECT_EQ("os.io", coded.ErrorCode);
  EXPECT_EQ("", coded.Message);
}

// Lines that fail give a default Entry, hence the empty level and message expected for them.
// "INF0" ends in a digit and fails the letters-only level. The line with invalid UTF-8 must parse
// and return its bytes unchanged. Spaces inside a message are kept, because only formatting folds
// them.
TEST(ParseEntryTest, LevelsAndShapes) {
  struct Case {
    const char* line;
    bool ok;
    const char* level;
    const char* message;
  } cases[] = {
      {"[t] [fatal] [c] [e] [r] [-] boom", true, "ERROR", "boom"},
      {"[t] [Warning] [c] [e] [r] [-] w", true, "WARN", "w"},
      {"[t] [trace] [c] [e] [r] [-] x", true, "UNKNOWN", "x"},
      {"  [t] [info] [c] [e] [r] [-]   spaced  message  ", true, "INFO", "spaced  message"},
      {"[t] [INFO] [c] [e] [r] [-]", true, "INFO", ""},
      {"[t\xff] [INFO] [c] [e] [r] [-] not \xc0UTF-8\xe4\xb8", true, "INFO",
       "not \xc0UTF-8\xe4\xb8"},
      {"[t] [INFO] [c] [e] [r] some text", false, "", ""},
      {"[t] [INFO] [c] [e] [r] [-]x", false, "", ""},
      {"[t] [INF0] [c] [e] [r] [-] x", false, "", ""},
      {"[] [INFO] [c] [e] [r] [-] x", false, "", ""},
      {"plain text", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [e, ok] = ParseEntry(c.line);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.level, e.Level);
    EXPECT_EQ(c.message, e.Message);
  }
}

// Two of the five lines, the plain one and the empty one, are skipped without an error. The first
// entry ends in "\r\n" and the last has no newline at all.
TEST(ParseEntryTest, ParseEntriesSkipsOtherLines) {
  std::vector<Entry> got = ParseEntries(
      "[a] [INFO] [c] [e] [r] [-] one\r\n"
      "not an entry\n"
      "\n"
      "[b] [ERROR] [c] [e] [failed] [x.y] two\n"
      "[c] [INFO] [c] [e] [r] [-] three");
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("one", got[0].Message);
  EXPECT_EQ("x.y", got[1].ErrorCode);
  EXPECT_EQ("three", got[2].Message);
}

// Only the time stamp and message are set, so the other fields show their fallbacks.
TEST_F(LogFileTest, AppendCreatesPrivateFiles) {
  ASSERT_TRUE(AppendEntry(Log(), {.Timestamp = "t", .Message = "hello"}).ok());
  EXPECT_EQ("[t] [INFO] [native] [native.event] [info] [-] hello\n", Read(Log()));
  EXPECT_EQ(0600u, Mode(Log()));
  EXPECT_EQ(0700u, Mode(dir_.Join("logs")));
  // Widens the mode by hand to show that an append also corrects an existing log, not just a new
  // one.
  chmod(Log().c_str(), 0644);
  ASSERT_TRUE(Append(Log(), "x\n").ok());
  EXPECT_EQ(0600u, Mode(Log()));
}

TEST_F(LogFileTest, BlankPathAndEmptyData) {
  for (const char* path : {"", "  \t"}) {
    SCOPED_TRACE(path);
    // Empty data is accepted before the path is looked at.
    EXPECT_TRUE(Append(path, "").ok());
    // Each function that changes a log must report the same error, also when reached through a
    // Writer.
    for (base::Error e : {Append(path, "x"), Prepare(path), Clear(path),
                          OpenForProcess(path).error(), NewWriter(path).Write("x").error()}) {
      EXPECT_EQ("日志路径不能为空", e.ToString());
      EXPECT_TRUE(e.Is(kCodeEmptyPath));
    }
  }
  EXPECT_TRUE(Append(Log(), "").ok());
  // Empty data must not even create the log.
  EXPECT_FALSE(Exists(Log()));
}

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
  // Ten bytes below the limit of 4194304.
  const std::string old(4194294, 'o');
  Write(Log(), old);
  ASSERT_TRUE(Append(Log(), std::string(10, 'a')).ok());
  // 4194294 + 10 is exactly the limit, so the log fills up without a rotation.
  EXPECT_EQ(kMaxLogBytes, Size(Log()));
  EXPECT_FALSE(Exists(FirstCopy(Log())));

  // The first append filled the log, so it is set back to ten bytes below the limit; one byte more
  // than fits must now rotate before writing.
  Write(Log(), old);
  ASSERT_TRUE(Append(Log(), std::string(11, 'b')).ok());
  EXPECT_EQ(std::string(11, 'b'), Read(Log()));
  EXPECT_EQ(old, Read(FirstCopy(Log())));
  EXPECT_FALSE(Exists(SecondCopy(Log())));
  // The log made after a rotation is a new file and needs the private mode too.
  EXPECT_EQ(0600u, Mode(Log()));
}

// A log already at the limit has no room for four more bytes, so each file moves one place along.
// The content "second" is lost, and no third copy may appear.
TEST_F(LogFileTest, RotationShiftsCopies) {
  Write(Log(), std::string(kMaxLogBytes, 'L'));
  Write(FirstCopy(Log()), "first");
  Write(SecondCopy(Log()), "second");
  ASSERT_TRUE(Append(Log(), "new\n").ok());
  EXPECT_EQ("new\n", Read(Log()));
  EXPECT_EQ(std::string(kMaxLogBytes, 'L'), Read(FirstCopy(Log())));
  EXPECT_EQ("first", Read(SecondCopy(Log())));
  EXPECT_FALSE(Exists(Log() + ".3"));
}

TEST_F(LogFileTest, OversizedAppendKeepsItsTail) {
  // 1 MiB of "h" followed by 4 MiB of "t": cutting to the last kMaxLogBytes leaves just the "t"
  // part.
  std::string data = std::string(1 << 20, 'h') + std::string(kMaxLogBytes, 't');
  Write(Log(), "old\n");
  ASSERT_TRUE(Append(Log(), data).ok());
  EXPECT_EQ(std::string(kMaxLogBytes, 't'), Read(Log()));
  // The four bytes already in the log plus a full-size part pass the limit, so the old content is
  // moved aside and not overwritten.
  EXPECT_EQ("old\n", Read(FirstCopy(Log())));
}

TEST_F(LogFileTest, BusyLockWritesNothing) {
  // Creates the log first, so that it can be read as empty after the refused append.
  ASSERT_TRUE(Prepare(Log()).ok());
  // The lock is taken in this same process; a second TryAcquire must find it busy all the same.
  // The append and the clear below each wait out the full 250 ms, so the test needs at least half
  // a second.
  auto held = processlock::TryAcquire(LockPath(Log()));
  ASSERT_TRUE(held.ok());
  base::Error e = Append(Log(), "x\n");
  EXPECT_EQ("日志文件正忙: " + processlock::ErrBusy().ToString(), e.ToString());
  // The rewrapped error has to match both the lock's own error and the log's code.
  EXPECT_TRUE(e.Is(processlock::ErrBusy()));
  EXPECT_TRUE(e.Is(kCodeBusy));
  EXPECT_EQ("", Read(Log()));
  EXPECT_TRUE(Clear(Log()).Is(processlock::ErrBusy()));
  ASSERT_TRUE(held.value()->Release().ok());
  // Once released, the lock can be taken again, so the refused calls left nothing behind that
  // blocks it.
  EXPECT_TRUE(Append(Log(), "x\n").ok());
}

// Four processes append lines of different lengths at once, enough to rotate
// the log; every line must come out whole, once, and none may be missing.
TEST_F(LogFileTest, ParallelProcessesKeepLinesWhole) {
  // 6000 lines of about 1020 bytes make roughly 6 MB: more than one full log, so a rotation must
  // happen, but less than two, so no line is pushed out of the first copy. Changing either count
  // or the line length has to keep the total between those bounds.
  constexpr int kProcs = 4, kLines = 1500;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; i++) {
        // Length and letter follow from p and i, so the check below can work them out again from
        // the line alone. For p = 1 and i = 2 the fill is 600 + (74 + 101) % 800 = 775 times "b".
        std::string line = "proc=" + std::to_string(p) + " seq=" + std::to_string(i) + " " +
                           std::string(600 + (i * 37 + p * 101) % 800, 'a' + p) + " end\n";
        // Any failed append, a busy timeout included, ends the child with status 1. _exit leaves
        // the child without running the exit handlers or flushing the buffers it copied from the
        // test process.
        if (!Append(Log(), line).ok()) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    // All children must have ended before the files are read.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(Exists(FirstCopy(Log()))) << "the test must cross a rotation";
  // A second rotation would leave two copies; without one, the two files read below hold
  // everything that was written.
  EXPECT_FALSE(Exists(SecondCopy(Log())));
  std::map<int, std::set<int>> seen;
  int lines = 0;
  RE2 shape(R"(proc=(\d) seq=(\d+) ([a-d]+) end)");
  // The copy holds the older lines and is read first.
  for (const std::string& path : {FirstCopy(Log()), Log()}) {
    std::string text = Read(path);
    // A file that ends inside a line would mean a rotation split it. The final newline also
    // guarantees that each find below succeeds.
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    EXPECT_LE(static_cast<int64_t>(text.size()), kMaxLogBytes);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      int p = -1, i = -1;
      std::string fill;
      ASSERT_TRUE(RE2::FullMatch(line, shape, &p, &i, &fill)) << line.substr(0, 80);
      // A wrong length or a foreign letter would show that two processes' lines were mixed.
      ASSERT_EQ(static_cast<size_t>(600 + (i * 37 + p * 101) % 800), fill.size());
      ASSERT_EQ(std::string(fill.size(), 'a' + p), fill);
      // insert reports false for a number this process has already written.
      EXPECT_TRUE(seen[p].insert(i).second) << "repeated line " << p << "/" << i;
      lines++;
    }
  }
  // As repeats fail above, reaching the full count means that no line is missing.
  EXPECT_EQ(kProcs * kLines, lines);
}

TEST_F(LogFileTest, OpenForProcessRotatesAtTheLimit) {
  // One byte below the limit, so the first open must leave the log where it is.
  Write(Log(), std::string(kMaxLogBytes - 1, 'x'));
  auto fd = OpenForProcess(Log());
  ASSERT_TRUE(fd.ok()) << fd.error().ToString();
  // The descriptor must not leak into unrelated child processes.
  EXPECT_NE(0, fcntl(fd.value().get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(2, write(fd.value().get(), "yz", 2));
  // Closes the descriptor, as the end of a child would.
  fd.value().reset();
  EXPECT_EQ(kMaxLogBytes + 1, Size(Log())) << "a child's output may pass the limit";
  EXPECT_FALSE(Exists(FirstCopy(Log())));

  // The log now stands one byte above the limit, so this open rotates it first. The copy keeps
  // that oversized length, because a rotation renames and never cuts.
  auto again = OpenForProcess(Log());
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(3, write(again.value().get(), "new", 3));
  again.value().reset();
  EXPECT_EQ("new", Read(Log()));
  EXPECT_EQ(kMaxLogBytes + 1, Size(FirstCopy(Log())));
  EXPECT_EQ(0600u, Mode(Log()));
}

TEST_F(LogFileTest, ClearRemovesCopiesAndTruncates) {
  Write(Log(), "a\n");
  Write(FirstCopy(Log()), "b\n");
  Write(SecondCopy(Log()), "c\n");
  // Clear has to set the private mode as well as empty the file.
  chmod(Log().c_str(), 0644);
  ASSERT_TRUE(Clear(Log()).ok());
  EXPECT_TRUE(Exists(Log()));
  EXPECT_EQ("", Read(Log()));
  EXPECT_EQ(0600u, Mode(Log()));
  EXPECT_FALSE(Exists(FirstCopy(Log())));
  EXPECT_FALSE(Exists(SecondCopy(Log())));

  // Neither the file nor its directory exists yet; clearing such a log creates both.
  std::string fresh = dir_.Join("other/core.log");
  ASSERT_TRUE(Clear(fresh).ok());
  EXPECT_TRUE(Exists(fresh));
}

// A pipe in place of the log or of a copy is refused at once by reading and
// clearing, which then touch nothing; the pipe's releaser turns a wait on it
// into a late, wrong answer instead of a hung test.
TEST_F(LogFileTest, PipeInPlaceOfALogFailsAtOnce) {
  struct Case {
    std::string pipe;
    bool clear_refused;  // the log itself is the pipe
  };
  // Only the log itself is opened by Clear; copies are just unlinked, so a pipe in a copy's place
  // is removed like any other file.
  const Case cases[] = {{Log(), true}, {FirstCopy(Log()), false}, {SecondCopy(Log()), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    // The other two places get ordinary files, so the pipe is the only thing that can fail.
    for (const std::string& p : {Log(), FirstCopy(Log()), SecondCopy(Log())}) {
      if (p != c.pipe) Write(p, "line\n");
    }
    testutil::ReleasedFifo pipe(c.pipe, std::chrono::seconds(5));
    const std::string refused = "open " + c.pipe + ": not a regular file";
    const auto start = std::chrono::steady_clock::now();
    // Ten lines are asked for and the files are tiny, so the read goes on to the second copy and
    // meets the pipe wherever it stands.
    auto tail = TailLines(Log(), 10);
    auto suffix = ReadSuffix(c.pipe, 100);
    // Runs last, because in two of the cases it succeeds and removes the copies that the reads
    // need.
    base::Error cleared = Clear(Log());
    // The bound lies below the releaser's 5 seconds, so a call that waited for the release fails
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_FALSE(tail.ok());
    EXPECT_EQ(refused, tail.error().ToString());
    EXPECT_TRUE(tail.error().Is(base::kCodeNotRegular));
    ASSERT_FALSE(suffix.ok());
    EXPECT_EQ(refused, suffix.error().ToString());
    if (c.clear_refused) {
      EXPECT_EQ(refused, cleared.ToString());
      // Clear must refuse before it removes anything, so the copy still has its line.
      EXPECT_EQ("line\n", Read(FirstCopy(Log())));
    } else {
      EXPECT_TRUE(cleared.ok()) << cleared.ToString();
    }
    // Frees all three names, so that the next case can put its pipe elsewhere.
    for (const std::string& p : {Log(), FirstCopy(Log()), SecondCopy(Log())}) ::unlink(p.c_str());
  }
}

// The "\r\n" case shows that endings are unified across files. Without a final newline, n = 2
// returns three lines, because the unfinished one is not counted.
TEST_F(LogFileTest, TailLines) {
  struct Case {
    const char* name;
    std::string second, first, log;
    int n;
    std::string want;
  } cases[] = {
      {"last two", "", "", "A\nB\nC\n", 2, "B\nC\n"},
      {"no final newline", "", "", "A\nB\nC", 2, "A\nB\nC"},
      {"across copies, oldest first", "S1\nS2\n", "F1\n", "L1\n", 3, "S2\nF1\nL1\n"},
      {"more than there are", "S\n", "", "L\r\nM\r\n", 10, "S\nL\nM\n"},
      {"zero", "", "", "A\n", 0, ""},
      {"negative", "", "", "A\n", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps copies left by one case out of the next.
    testutil::TempDir d;
    std::string log = d.Join("l.log");
    // An empty string in the table means that the copy does not exist, so missing copies are
    // covered too.
    if (!c.second.empty()) Write(SecondCopy(log), c.second);
    if (!c.first.empty()) Write(FirstCopy(log), c.first);
    Write(log, c.log);
    auto got = TailLines(log, c.n);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(c.want, got.value());
  }
  // With no file at all the result is an empty text and not an error.
  auto missing = TailLines(dir_.Join("none.log"), 5);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ("", missing.value());
}

TEST_F(LogFileTest, TailLinesStaysWithinBudget) {
  // The log alone exceeds the budget: the cut first line is dropped and the
  // older copy, which would not join up, is not read.
  std::string line = std::string(999, 'x') + "\n";
  std::string log;
  for (int i = 0; i < 3000; i++) log += line;
  Write(Log(), log);
  Write(FirstCopy(Log()), "older\n");
  // Far more lines than exist, so only the budget can limit the result.
  auto got = TailLines(Log(), 100000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string::npos, got.value().find("older"));
  // A remainder would mean that part of the cut line was kept.
  EXPECT_EQ(0u, got.value().size() % line.size());
  EXPECT_EQ(static_cast<size_t>(kTailBudgetBytes) / line.size(), got.value().size() / line.size());
}

// The file has ten bytes, so budgets of 4, 10 and 50 fall below, on and above its size. With
// budget 0 nothing is read, but the flag is set because content was left out.
TEST_F(LogFileTest, ReadSuffix) {
  Write(Log(), "0123456789");
  struct Case {
    int64_t budget;
    std::string data;
    bool truncated;
  } cases[] = {
      {4, "6789", true}, {10, "0123456789", false}, {50, "0123456789", false}, {0, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto got = ReadSuffix(Log(), c.budget);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(c.data, got.value().data);
    EXPECT_EQ(c.truncated, got.value().truncated);
  }
  // In an empty file nothing can be left out, so the flag stays false even with budget 0.
  Write(Log(), "");
  auto empty = ReadSuffix(Log(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().truncated);
  // Unlike TailLines, ReadSuffix reports a missing file as an error; TailLines relies on that to
  // skip absent copies.
  auto missing = ReadSuffix(dir_.Join("nope"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open " + dir_.Join("nope") + ": no such file or directory",
            missing.error().ToString());
}

// The two spaces must survive, since a Writer passes its bytes on without the folding and
// redaction that FormatEntry applies to a message.
TEST_F(LogFileTest, WriterAppendsBytesAsTheyAre) {
  Writer w = NewWriter(Log());
  auto n = w.Write("raw  text\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(10u, n.value());
  EXPECT_EQ("raw  text\n", Read(Log()));
}

// Comparing the written text checks the order of the members, that an empty error code is still
// present, and that "<" and ">" are not escaped.
TEST(EntryJSONTest, MembersInOrder) {
  Entry e{.Timestamp = "t",
          .Level = "INFO",
          .Component = "c",
          .Event = "e",
          .Result = "r",
          .ErrorCode = "",
          .Message = "<m>"};
  EXPECT_EQ(R"({"timestamp":"t","level":"INFO","component":"c","event":"e","result":"r",)"
            R"("error_code":"","message":"<m>"})",
            base::json::Write(ToJSON(e)));
}

}  // namespace
}  // namespace logfile
