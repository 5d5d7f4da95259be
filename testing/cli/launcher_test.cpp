// travolenctl-launcher: which program it runs, with which argument vector
// and environment, and its status when it cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

constexpr char kInstalled[] = "/data/adb/modules/travolen/bin/travolenctl";

// What the argument-echoing stand-in printed, as its entries.
std::vector<std::string> Entries(const std::string& out) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    entries.push_back(out.substr(start, nul - start));
  }
  return entries;
}

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    launcher_src_ = ReleaseProgram(kLauncher);
    ASSERT_FALSE(HasFailure());
    launcher_ = dir_.Join("launcher");
    fs::copy_file(launcher_src_, launcher_);
    fs::create_directories(dir_.Join("bin"));
  }

  // Puts `program` at bin/travolenctl beside the launcher.
  void InstallTarget(const std::string& program) {
    fs::copy_file(program, dir_.Join("bin/travolenctl"), fs::copy_options::overwrite_existing);
  }

  testutil::TempDir dir_;
  std::string launcher_src_;
  std::string launcher_;
};

TEST_F(LauncherTest, RunsTheProgramBesideItWithSameArgumentsAndEnvironment) {
  InstallTarget(SelfDir() + "/argv_echo");
  const std::vector<std::string> env = {"A=1", "EMPTY=", "X=y=z", "TRAVOLEN_MODULE_DIR=/elsewhere"};
  struct Case {
    const char* name;
    std::string argv0;
    std::string cwd;
  };
  const Case cases[] = {
      {"absolute path", launcher_, ""},
      {"relative path", "./launcher", dir_.path()},
      {"path with doubled slashes", dir_.path() + "//launcher", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned r = Spawn(launcher_, {c.argv0, "status", "two words", ""}, env, c.cwd);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> want = {"arg:" + c.argv0, "arg:status", "arg:two words", "arg:"};
    for (const auto& e : env) want.push_back("env:" + e);
    std::vector<std::string> got = Entries(r.out);
    if (Emulated() && got.size() == want.size()) {
      // qemu-user lays the environment out on the program's stack in reverse,
      // before the launcher runs; the launcher itself passes on what it got.
      std::sort(got.begin() + 4, got.end());
      std::sort(want.begin() + 4, want.end());
    }
    EXPECT_EQ(want, got);
  }
}

TEST_F(LauncherTest, RealControlProgramFindsItsModuleFromItsLocation) {
  InstallReleaseProgram(kTravolenctl, dir_.Join("bin/travolenctl"));
  testutil::WriteFile(dir_.Join("config/singbox/config.json"),
                      R"({"route":{"rules":[{"clash_mode":"Proxy"}]}})");
  Spawned r = Spawn(launcher_, {launcher_, "mode"}, {"TRAVOLEN_DEV_ROOT=" + dir_.Join("dev")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","available":["Rule","Proxy"]}})"
      "\n",
      r.out);
}

TEST_F(LauncherTest, FailuresExit126Silently) {
  std::string long_name(5000, 'd');
  long_name.replace(4990, 10, "/launcher");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool install;
    mode_t mode;
  };
  const Case cases[] = {
      {"missing target", {launcher_, "x"}, false, 0},
      {"target not executable", {launcher_}, true, 0644},
      {"directory part too long", {long_name}, true, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dir_.Join("bin/travolenctl"), ec);
    if (c.install) {
      InstallTarget(SelfDir() + "/argv_echo");
      chmod(dir_.Join("bin/travolenctl").c_str(), c.mode);
    }
    Spawned r = Spawn(launcher_, c.argv, {"A=1"});
    EXPECT_EQ(126, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
  }
}

// The buffer holds a directory part of up to 4080 bytes with the suffix and
// its NUL; only the directory part counts, however long the name after it.
TEST_F(LauncherTest, DirectoryPartUpToTheBufferLimitIsUsed) {
  constexpr size_t kLongestDir = 4080;  // with its final "/"
  std::string deep = dir_.path() + "/";
  ASSERT_LT(deep.size() + 2, kLongestDir);
  while (deep.size() < kLongestDir) {
    size_t room = kLongestDir - deep.size();  // one component and its "/"
    size_t len = room > 201 ? std::min<size_t>(200, room - 3) : room - 1;
    deep += std::string(len, 'd') + "/";
  }
  ASSERT_EQ(kLongestDir, deep.size());
  fs::create_directories(deep + "bin");
  fs::copy_file(SelfDir() + "/argv_echo", deep + "bin/travolenctl");

  for (const std::string& argv0 : {deep + "launcher", deep + std::string(5000, 'n')}) {
    SCOPED_TRACE(argv0.size());
    Spawned r = Spawn(launcher_, {argv0, "x"}, {"A=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"arg:" + argv0, "arg:x", "env:A=1"}), Entries(r.out));
  }
}

TEST_F(LauncherTest, BareNameAndEmptyArgumentVectorUseTheInstalledPath) {
  if (testutil::Exists(kInstalled)) GTEST_SKIP() << "an installed module exists on this machine";
  InstallTarget(SelfDir() + "/argv_echo");  // present, but must not be chosen
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"travolenctl-launcher", "status"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    if (argv.empty() && Emulated()) continue;  // the emulator needs a first argument
    Spawned r = Spawn(launcher_, argv, {"A=1"}, dir_.path());
    EXPECT_EQ(126, r.status);
    EXPECT_EQ("", r.out);
  }
}

}  // namespace
}  // namespace blackbox
