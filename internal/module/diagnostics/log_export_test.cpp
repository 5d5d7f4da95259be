/*
 * Runs ExportLogs against real files and checks the finished archive, the targets it refuses and
 * what remains after a step fails. The fixture provides a log directory with one service log and
 * an "out" directory for targets. MakeForeignTarget prepares an old archive to replace, and Temps
 * shows whether a temporary file was left behind. The tests have to run as root, since they give
 * files to other ids and expect a new archive to belong to uid 0.
 */
#include "internal/module/diagnostics/log_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/module/diagnostics/archive_check_test.h"
#include "internal/module/diagnostics/diagnostics.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

// These ids differ from root's, so replacing such a target has to go through the chown step.
constexpr uid_t kOtherUser = 4321;
constexpr gid_t kOtherGroup = 8765;

class ExportLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = NewOptions(dir_.Join("module"));
    opts_.StateFile = "";
    opts_.Telemetry = nullptr;
    // With this single log in place, the tests expect an archive of exactly two members,
    // logs/service.log followed by README.txt.
    testutil::WriteFile(dir_.Join("module/logs/service.log"), "service line\n");
    std::filesystem::create_directories(dir_.Join("out"));
  }

  std::string Out(const std::string& rel) const { return dir_.Join("out/" + rel); }

  // Leftover temporary files in `dir`.
  static std::vector<std::string> Temps(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      // The prefix must match the pattern that ExportLogs passes to CreateTemp. If the two drift
      // apart, the leftover checks pass without looking at anything.
      if (name.starts_with(".diagnostics-")) found.push_back(name);
    }
    return found;
  }

  // The member names of the archive at `path`, read back by tar.
  static std::vector<std::string> Members(const std::string& path) {
    testing_archive::Gunzip(testutil::ReadFile(path));
    return testing_archive::Names(testing_archive::ListArchive(path));
  }

  // A regular file owned by another user with `mode` (set-id bits allowed).
  void MakeForeignTarget(const std::string& path, mode_t mode) const {
    testutil::WriteFile(path, "old archive");
    // The owner is set before the mode because a chown may clear set-id bits. A failed ASSERT
    // returns from this helper only, so the calling test still runs on.
    ASSERT_EQ(0, ::chown(path.c_str(), kOtherUser, kOtherGroup));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  }

  testutil::TempDir dir_;
  Options opts_;
};

TEST_F(ExportLogsTest, NewTargetInNewDirectory) {
  const std::string target = Out("a/b/diag.tar.gz");
  ASSERT_TRUE(ExportLogs(base::Context::Background(), target, opts_).ok());
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so an unexpected special
  // bit fails the test too.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  // Neither level existed before, and both must come out private, not just the innermost one.
  for (const char* d : {"a", "a/b"}) {
    ASSERT_EQ(0, ::stat(Out(d).c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << d;
  }
  EXPECT_EQ((std::vector<std::string>{"logs/service.log", "README.txt"}), Members(target));
  EXPECT_TRUE(Temps(Out("a/b")).empty());
}

TEST_F(ExportLogsTest, ExistingFileKeepsOwnerGroupAndPermissionBits) {
  // All three modes must end as 0644, since the set-id bits are dropped. The trace prints them in
  // decimal: 420, 2468 and 1444.
  for (mode_t mode : {mode_t{0644}, mode_t{04644}, mode_t{02644}}) {
    SCOPED_TRACE(mode);
    const std::string target = Out("shared.tar.gz");
    // The path is the same in each round, so this puts back the old content, owner and mode over
    // the archive of the round before.
    MakeForeignTarget(target, mode);
    ASSERT_TRUE(ExportLogs(base::Context::Background(), target, opts_).ok());
    struct stat st;
    // lstat makes the S_ISREG check meaningful: stat would follow a link left at the target and
    // report the file behind it.
    ASSERT_EQ(0, ::lstat(target.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kOtherUser, st.st_uid);
    EXPECT_EQ(kOtherGroup, st.st_gid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"logs/service.log", "README.txt"}), Members(target));
    EXPECT_TRUE(Temps(Out("")).empty());
  }
}

TEST_F(ExportLogsTest, RefusedTargetsAreLeftAlone) {
  testutil::WriteFile(Out("real.tar.gz"), "keep me");
  std::filesystem::create_directories(Out("dir"));
  std::filesystem::create_symlink(Out("real.tar.gz"), Out("link.tar.gz"));
  std::filesystem::create_symlink(Out("dir"), Out("dirlink"));
  // The pipe has to be refused by its type alone, because opening a FIFO that has no peer can
  // block.
  ASSERT_EQ(0, ::mkfifo(Out("pipe").c_str(), 0600));
  struct Case {
    std::string target;
    std::string message;
  };
  // The path below real.tar.gz fails with ENOTDIR rather than ENOENT, so it is reported as an
  // lstat error and not taken for a new target. The string of blanks and a tab is empty after
  // trimming.
  const Case cases[] = {
      {Out("dir"), "诊断包目标不是普通文件"},
      {Out("link.tar.gz"), "诊断包目标不是普通文件"},
      {Out("dirlink"), "诊断包目标不是普通文件"},
      {Out("pipe"), "诊断包目标不是普通文件"},
      {Out("real.tar.gz/x"), "lstat " + Out("real.tar.gz/x") + ": not a directory"},
      {"  \t", "诊断包路径不能为空"},
      {"", "诊断包路径不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.message, ExportLogs(base::Context::Background(), c.target, opts_).ToString());
  }
  // The link must still be a link with the same destination, and the file behind it must be
  // unchanged, which shows that the refusal did not write through it.
  EXPECT_TRUE(std::filesystem::is_symlink(Out("link.tar.gz")));
  EXPECT_EQ(Out("real.tar.gz"), std::filesystem::read_symlink(Out("link.tar.gz")).string());
  EXPECT_EQ("keep me", testutil::ReadFile(Out("real.tar.gz")));
  EXPECT_TRUE(std::filesystem::is_empty(Out("dir")));
  EXPECT_TRUE(Temps(Out("")).empty());
  EXPECT_TRUE(Temps(Out("dir")).empty());
}

// A failure at any step leaves the old target as it was and no temporary
// file; the step's own error comes back.
TEST_F(ExportLogsTest, FailureAtEachStepKeepsTheOldTarget) {
  // The step replacements capture this by reference, so it has to outlive the loop that runs them.
  const base::Error injected = base::Error::New("injected failure");
  struct Case {
    const char* step;
    std::function<void(ExportSteps&)> break_step;
  };
  const Case cases[] = {
      {"archive",
       [&](ExportSteps& s) {
         s.archive = [&](const base::Context& ctx, const ByteSink& out, const Options& o) {
           // Part of an archive already reached the file.
           (void)ExportDiagnostics(ctx, out, o);
           return injected;
         };
       }},
      {"flush", [&](ExportSteps& s) { s.sync = [&](int, std::string_view) { return injected; }; }},
      {"close",
       [&](ExportSteps& s) {
         // Closes the descriptor for real before reporting failure. ExportLogs has already
         // released it at this point, so it would otherwise stay open.
         s.close = [&](int fd, std::string_view name) {
           (void)ExportSteps::Real().close(fd, name);
           return injected;
         };
       }},
      {"chown",
       [&](ExportSteps& s) {
         // This step is reached only because the target belongs to another user. With matching ids
         // the chown would be skipped and the export would succeed.
         s.chown = [&](int, std::string_view, uid_t, gid_t) { return injected; };
       }},
      {"chmod",
       [&](ExportSteps& s) { s.chmod = [&](int, std::string_view, mode_t) { return injected; }; }},
      {"rename",
       [&](ExportSteps& s) {
         s.rename = [&](const std::string&, const std::string&) { return injected; };
       }},
  };
  const std::string target = Out("diag.tar.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    MakeForeignTarget(target, 0644);
    // Starting from the real steps in each round keeps exactly one step broken at a time.
    ExportSteps steps = ExportSteps::Real();
    c.break_step(steps);
    base::Error e = ExportLogs(base::Context::Background(), target, opts_, steps);
    // Archive and flush failures come back through Error::Join, so this also requires that joining
    // one failure with successful results leaves its text unchanged.
    EXPECT_EQ("injected failure", e.ToString());
    EXPECT_TRUE(e.Is(injected));
    EXPECT_EQ("old archive", testutil::ReadFile(target));
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(kOtherUser, st.st_uid);
    EXPECT_TRUE(Temps(Out("")).empty());
  }
}

}  // namespace
}  // namespace module
