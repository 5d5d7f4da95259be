#include "internal/service/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// A copy of a small program at a path of the test's own, started with
// arguments and killed and reaped at the end.
class Copy {
 public:
  explicit Copy(const std::string& path) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
  }
  ~Copy() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t Start(const std::string& seconds = "30") {
    auto child = base::Spawn({.argv = {path_, seconds}});
    EXPECT_TRUE(child.ok()) << child.error().ToString();
    pids_.push_back(child->pid);
    // Wait until the child runs the copy rather than the test binary.
    for (int i = 0; i < 400; ++i) {
      auto link = ProcTable::DefaultReadLink("/proc/" + std::to_string(child->pid) + "/exe");
      if (link.ok() && link->starts_with(path_)) break;
      std::this_thread::sleep_for(5ms);
    }
    return child->pid;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<pid_t> pids_;
};

bool IsZombie(pid_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST(FindProcessTest, RealProcesses) {
  testutil::TempDir dir;
  Copy core(dir.Join("bin/sing-box"));
  pid_t pid = core.Start();

  EXPECT_EQ(pid, FindProcess(core.path(), 0));
  EXPECT_EQ(pid, FindProcess(dir.path() + "//bin/./sing-box", 0)) << "compared after cleaning";
  EXPECT_EQ(pid, FindProcess(core.path(), pid));
  EXPECT_TRUE(ProcessRunning(core.path()));
  EXPECT_EQ(pid, FindProcess("", pid)) << "an empty path takes a live hint as it is";
  EXPECT_EQ(0, FindProcess("", 0));
  EXPECT_EQ(0, FindProcess(".", 0));

  // A link at another path is not the executable the process runs.
  std::filesystem::create_symlink(core.path(), dir.Join("link"));
  EXPECT_EQ(0, FindProcess(dir.Join("link"), 0));
  EXPECT_EQ(0, FindProcess(dir.Join("link"), pid)) << "a hint must match the path too";

  // The caller never matches itself.
  ProcTable as_core;
  as_core.self = [pid] { return pid; };
  EXPECT_EQ(0, FindProcess(core.path(), pid, as_core));
  EXPECT_FALSE(ProcessRunning(core.path(), as_core));

  // The executable replaced on disk: the link text ends in " (deleted)".
  std::filesystem::remove(core.path());
  EXPECT_EQ(pid, FindProcess(core.path(), 0));
}

// /proc answers for a thread's id too, and a thread runs its process's
// executable: a recorded pid that is now a thread of the core is no core.
TEST(FindProcessTest, AThreadIsNoProcess) {
  const std::string exe = *ProcTable::DefaultReadLink("/proc/self/exe");
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread t([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();
  // Other processes may run this test program, never the thread.
  EXPECT_NE(thread_id, FindProcess(exe, thread_id));
  EXPECT_NE(thread_id, FindProcess("", thread_id));
  done.set_value();
  t.join();
}

TEST(FindProcessTest, ZombiesNeverMatch) {
  testutil::TempDir dir;
  std::string path = dir.Join("bin/sing-box");
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::copy_file("/bin/true", path);
  auto child = base::Spawn({.argv = {path}});
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 400 && !IsZombie(child->pid); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(IsZombie(child->pid));
  EXPECT_EQ(0, FindProcess(path, 0));
  EXPECT_EQ(0, FindProcess(path, child->pid));
  ::waitpid(child->pid, nullptr, 0);
}

// A fixture process table: <root>/<pid>/{exe, status, cmdline}.
struct Fixture {
  testutil::TempDir dir;
  ProcTable table;
  Fixture() {
    table.root = dir.path();
    table.self = [] { return 1; };
  }
  void Process(const std::string& pid, const std::string& exe, const std::string& uid = "0",
               const std::string& cmdline = "") {
    std::filesystem::create_directories(dir.Join(pid));
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir.Join(pid + "/exe"));
    testutil::WriteFile(dir.Join(pid + "/status"), "Name:\tsing-box\nState:\tS (sleeping)\nUid:\t" +
                                                       uid + "\t" + uid + "\t0\t0\n");
    testutil::WriteFile(dir.Join(pid + "/cmdline"), cmdline);
  }
};

TEST(FindProcessTest, NamesAreTriedInByteOrder) {
  Fixture f;
  f.Process("9", "/m/bin/sing-box");
  f.Process("10", "/m/bin/sing-box");
  f.Process("1", "/m/bin/sing-box");  // the caller
  f.Process("12ab", "/m/bin/sing-box");
  f.Process("0", "/m/bin/sing-box");
  std::filesystem::create_directories(f.dir.Join("self"));
  EXPECT_EQ(10, FindProcess("/m/bin/sing-box", 0, f.table));
  EXPECT_EQ(9, FindProcess("/m/bin/sing-box", 9, f.table));
  EXPECT_EQ(10, FindProcess("/m/bin/sing-box", 77, f.table)) << "a hint that does not exist";
  EXPECT_EQ(0, FindProcess("/m/bin/other", 0, f.table));
}

TEST(FindProcessTest, CommandLineOnlyForRootProcessesWhoseLinkIsForbidden) {
  struct Case {
    const char* name;
    int link_errno;
    std::string uid;
    bool found;
  } cases[] = {
      {"permission denied, root", EACCES, "0", true},
      {"operation not permitted, root", EPERM, "0", true},
      {"permission denied, another user", EACCES, "10123", false},
      {"no such file (a kernel thread or zombie), root", ENOENT, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Process("42", "", c.uid, std::string("/m/bin/sing-box\0run\0-c\0x", 24));
    f.table.read_link = [&](const std::string& path) -> base::Result<std::string> {
      return base::OsError("readlink", path, c.link_errno);
    };
    EXPECT_EQ(c.found ? 42 : 0, FindProcess("/m/bin/sing-box", 0, f.table));
    EXPECT_EQ(c.found ? 42 : 0, FindProcess("/m/bin/sing-box", 42, f.table));
  }
}

// Under a user-mode emulator every emulated process's executable is the
// emulator; its command line tells which program it runs. That form counts
// only for a caller that runs under the same emulator itself.
TEST(RunsProgramTest, TheEmulatedFormCountsOnlyForAnEmulatedCaller) {
  const std::string program = "/m/bin/travolenctl";
  const std::string emulated = program + ".emulated";
  const std::string emulator = "/usr/bin/qemu-aarch64-static";
  const OwnImage native{program, program};
  const OwnImage under_emulator{emulated, emulator};
  // A command line: the words, each ended by a NUL byte.
  auto words = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& w : list) out += w + std::string(1, '\0');
    return out;
  };
  Fixture f;
  f.Process("20", program, "0", words({program, "worker", "run"}));
  f.Process("21", emulator, "0", words({"qemu", "-0", program, emulated, "run"}));
  f.Process("22", emulator, "0", words({"qemu", emulated, "run"}));
  f.Process("23", "/bin/sh", "0", words({"sh", "-0", "x", emulated}));
  f.Process("24", emulator, "0", words({"qemu", "-0", emulated, "/m/other"}));
  f.Process("25", "/usr/bin/qemu-x86_64", "0", words({"qemu", emulated}));
  f.Process("26", emulator, "0", words({"qemu", "-0", "/m/other", "/m/other.emulated"}));
  struct Case {
    const char* name;
    OwnImage own;
    std::string pid;
    std::string path;
    bool runs;
  } cases[] = {
      {"native, the program's own executable", native, "20", program, true},
      {"native, an emulator naming the program", native, "21", emulated, false},
      {"emulated, -0 and the program", under_emulator, "21", emulated, true},
      {"emulated, the program first", under_emulator, "22", emulated, true},
      {"emulated, the program's own executable", under_emulator, "20", program, true},
      {"emulated, another executable with the same words", under_emulator, "23", emulated, false},
      {"emulated, the hand-over script's path as argv0", under_emulator, "21", program, true},
      {"emulated, the program as argv0", under_emulator, "24", emulated, true},
      {"emulated, another program", under_emulator, "26", emulated, false},
      {"emulated, another program's argv0", under_emulator, "26", program, false},
      {"emulated, another emulator", under_emulator, "25", emulated, false},
      {"own executable unreadable", OwnImage{emulated, ""}, "21", emulated, false},
      {"no such process", under_emulator, "27", emulated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.table.own = [&] { return c.own; };
    EXPECT_EQ(c.runs, RunsProgram(std::stoi(c.pid), c.path, f.table));
  }
  // The core's lookup takes the same match.
  f.table.own = [&] { return under_emulator; };
  EXPECT_EQ(21, FindProcess(emulated, 0, f.table));
  f.table.own = [&] { return native; };
  EXPECT_EQ(0, FindProcess(emulated, 0, f.table));
}

TEST(RunsProgramTest, NativelyTheOwnImageIsOneFile) {
  OwnImage own = ProcTable::DefaultOwn();
  EXPECT_FALSE(own.program.empty());
  EXPECT_EQ(own.program, own.executable);
  EXPECT_TRUE(RunsProgram(::getpid(), own.program));
  EXPECT_FALSE(RunsProgram(::getpid(), "/bin/sh"));
  EXPECT_FALSE(RunsProgram(0, own.program));
}

TEST(CPUUsageTest, FixtureFiles) {
  Fixture f;
  testutil::WriteFile(f.dir.Join("stat"),
                      "cpu  100 20 30 400 x 6\n"
                      "cpu0 1 2 3\ncpu1 1\ncpu2 1\ncpu3 1\ncpu4 1\ncpu5 1\ncpu6 1\ncpu7 1\n"
                      "cpux 5\nintr 1 2 3\n");
  // The command name holds ") " itself; user and system times are the 12th
  // and 13th fields after the last ")".
  testutil::WriteFile(f.dir.Join("42/stat"),
                      "42 (we) ird) S 1 42 42 0 -1 4194560 10 0 0 0 1234 567 0 0 20 0\n");
  EXPECT_EQ((CPUTicks{.process = 1801, .system = 556, .count = 8}), CPUUsage(42, f.table));
  EXPECT_EQ((CPUTicks{.process = 0, .system = 556, .count = 8}), CPUUsage(0, f.table));

  testutil::WriteFile(f.dir.Join("stat"), "cpu 1 2\n");
  testutil::WriteFile(f.dir.Join("42/stat"), "42 (short) S 1 42\n");
  EXPECT_EQ((CPUTicks{.process = 0, .system = 3, .count = 1}), CPUUsage(42, f.table));

  Fixture empty;
  EXPECT_EQ((CPUTicks{.process = 0, .system = 0, .count = 1}), CPUUsage(42, empty.table));
}

}  // namespace
}  // namespace service
