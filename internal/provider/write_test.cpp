#include "internal/provider/write.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "testing/testutil/testutil.h"

namespace provider {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in `dir` that look like the write's temporary files.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(".travolen-", 0) == 0) found.push_back(name);
  }
  closedir(d);
  return found;
}

class ProviderWriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "write-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(ProviderWriteAtomicTest, CreatesDirectoriesAndSetsTheExactMode) {
  const std::string target = dir_ + "/a/b/meta.json";
  mode_t old_umask = umask(077);
  base::Error e = WriteAtomic(target, "first", 0640);
  umask(old_umask);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_EQ("first", ReadAll(target));
  struct stat st {};
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((dir_ + "/a/b").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);

  ASSERT_TRUE(WriteAtomic(target, "second", 0600).ok());
  EXPECT_EQ("second", ReadAll(target));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_TRUE(TempFiles(dir_ + "/a/b").empty());
}

TEST_F(ProviderWriteAtomicTest, FailedRenameLeavesNoTemporaryFile) {
  // A directory in the target's place makes the last step fail.
  const std::string target = dir_ + "/target";
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  ASSERT_EQ(0, mkdir((target + "/inside").c_str(), 0700));
  base::Error e = WriteAtomic(target, "data", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(0u, e.ToString().rfind("rename " + dir_ + "/.travolen-", 0)) << e.ToString();
  EXPECT_TRUE(TempFiles(dir_).empty());
}

// The temporary file carries its writer's pid, so that a writer killed
// mid-write leaves a file that a later sweep can tell from one in use.
TEST_F(ProviderWriteAtomicTest, TemporaryFileIsNamedWithTheWritersPid) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  ASSERT_EQ(0, mkdir((target + "/inside").c_str(), 0700));
  base::Error e = WriteAtomic(target, "data", 0600);
  const std::string named = "rename " + dir_ + "/.travolen-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(0u, e.ToString().rfind(named, 0)) << e.ToString();

  const std::string ended = std::to_string(testutil::EndedPid());
  const std::string mine = ".travolen-" + std::to_string(getpid()) + "-5.tmp";
  testutil::WriteFile(dir_ + "/.travolen-" + ended + "-4.tmp", "half");
  testutil::WriteFile(dir_ + "/" + mine, "in use");
  RemoveOrphanedTemps(dir_);
  EXPECT_EQ(std::vector<std::string>{mine}, TempFiles(dir_));
}

TEST_F(ProviderWriteAtomicTest, MissingParentThatIsAFileFails) {
  ASSERT_TRUE(WriteAtomic(dir_ + "/file", "x", 0600).ok());
  base::Error e = WriteAtomic(dir_ + "/file/child", "x", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ("mkdir " + dir_ + "/file: not a directory", e.ToString());
}

// Runs in a child process with its own mount namespace: mounts a 64 KiB tmpfs
// and writes past its end, so the write meets a real ENOSPC. Returns "" when
// everything held, else what went wrong; "skip: ..." when the machine does not
// allow the namespace.
std::string RunFullDiskWrite(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + base::ErrnoText(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "skip: make / private: " + base::ErrnoText(errno);
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    return "skip: mount tmpfs: " + base::ErrnoText(errno);
  }
  const std::string group = dir + "/group";
  const std::string target = group + "/meta.json";
  if (base::Error e = WriteAtomic(target, "old content\n", 0600); !e.ok()) {
    return "first write failed: " + e.ToString();
  }
  const std::string big(1 << 20, 'x');
  base::Error e = WriteAtomic(target, big, 0600);
  if (e.ok()) return "a 1 MiB write into a 64 KiB file system succeeded";
  if (!e.Is(base::kCodeNoSpace)) return "unexpected failure: " + e.ToString();
  if (e.ToString().find("no space left on device") == std::string::npos) {
    return "unexpected text: " + e.ToString();
  }
  if (std::vector<std::string> left = TempFiles(group); !left.empty()) {
    return "temporary file left behind: " + left.front();
  }
  if (ReadAll(target) != "old content\n") return "target changed: " + ReadAll(target).substr(0, 40);
  return "";
}

TEST_F(ProviderWriteAtomicTest, FullDiskLeavesNoTemporaryFileAndKeepsTheTarget) {
  testutil::ChildResult child = testutil::RunInChild([&] { return RunFullDiskWrite(dir_); });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.report;
  EXPECT_EQ("", child.report);
}

}  // namespace
}  // namespace provider
