#include "internal/base/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/text.h"
#include "testing/testutil/testutil.h"

namespace base {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(WriteFileAtomicTest, CreatesPrivateFileAndDirectories) {
  testutil::TempDir dir;
  std::string path = dir.Join("a/b/config.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{}\n").ok());
  EXPECT_EQ("{}\n", Slurp(path));
  EXPECT_EQ(0600u, ModeOf(path));
  EXPECT_EQ(0700u, ModeOf(dir.Join("a")));
  EXPECT_EQ(0700u, ModeOf(dir.Join("a/b")));

  // Replacing keeps the exact requested mode whatever the old file had.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  ASSERT_TRUE(WriteFileAtomic(path, "second", {.mode = 0640}).ok());
  EXPECT_EQ("second", Slurp(path));
  EXPECT_EQ(0640u, ModeOf(path));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, Names(dir.Join("a/b")));
}

TEST(WriteFileAtomicTest, TempFileFollowsPatternInTargetDirectory) {
  testutil::TempDir dir;
  std::string seen;
  AtomicWriteOptions options{.temp_pattern = ".travolen-*.tmp", .sync_dir = true};
  options.steps.write = [&](int fd, std::string_view data, std::string_view name) {
    seen = std::string(name);
    EXPECT_TRUE(IsCloseOnExec(fd));
    return WriteAll(fd, data, name);
  };
  ASSERT_TRUE(WriteFileAtomic(dir.Join("p.json"), "x", options).ok());
  std::string prefix = dir.Join(".travolen-");
  ASSERT_GT(seen.size(), prefix.size() + 4);
  EXPECT_EQ(prefix, seen.substr(0, prefix.size()));
  EXPECT_EQ(".tmp", seen.substr(seen.size() - 4));
  std::string digits = seen.substr(prefix.size(), seen.size() - prefix.size() - 4);
  EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789")) << digits;
  EXPECT_EQ(std::vector<std::string>{"p.json"}, Names(dir.path()));
}

// Every failing step leaves the old content and no temporary file behind.
TEST(WriteFileAtomicTest, FailuresRemoveTheTemporaryFile) {
  auto fail = [](int err) { return OsError("injected", "x", err); };
  struct Case {
    const char* name;
    std::function<void(AtomicWriteOptions&)> setup;
    std::string text;
    std::string_view code;
  } cases[] = {
      {"write",
       [&](AtomicWriteOptions& o) {
         o.steps.write = [&](int, std::string_view, std::string_view) { return fail(ENOSPC); };
       },
       "injected x: no space left on device", kCodeNoSpace},
      {"sync",
       [&](AtomicWriteOptions& o) {
         o.steps.sync = [&](int, std::string_view) { return fail(EIO); };
       },
       "injected x: input/output error", kCodeIO},
      {"rename",
       [&](AtomicWriteOptions& o) {
         o.steps.rename = [&](const std::string&, const std::string&) { return fail(EACCES); };
       },
       "injected x: permission denied", kCodePermission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Join("f");
    ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
    AtomicWriteOptions options;
    c.setup(options);
    Error e = WriteFileAtomic(path, "new", options);
    EXPECT_EQ(c.text, e.ToString());
    EXPECT_TRUE(e.Is(c.code));
    EXPECT_EQ("old", Slurp(path));
    EXPECT_EQ(std::vector<std::string>{"f"}, Names(dir.path()));
  }
}

// A content made in pieces goes through the same steps, piece by piece; a
// failure while it is made (after some pieces are on disk) leaves the old
// content and no temporary file, as a failing step does.
TEST(WriteFileAtomicTest, PiecesGoThroughTheSameSteps) {
  testutil::TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  std::vector<std::string> written;
  AtomicWriteOptions options{.mode = 0640};
  options.steps.write = [&](int fd, std::string_view data, std::string_view name) {
    written.emplace_back(data);
    return WriteAll(fd, data, name);
  };
  auto three = [](const PieceWriter& write) -> Error {
    for (std::string_view piece : {"{\"a\":", "1", "}\n"}) {
      if (Error e = write(piece); !e.ok()) return e;
    }
    return Error();
  };
  ASSERT_TRUE(WriteFileAtomicPieces(path, three, options).ok());
  EXPECT_EQ("{\"a\":1}\n", Slurp(path));
  EXPECT_EQ((std::vector<std::string>{"{\"a\":", "1", "}\n"}), written);
  EXPECT_EQ(0640u, ModeOf(path));

  Error e = WriteFileAtomicPieces(path, [](const PieceWriter& write) -> Error {
    if (Error e = write("partial"); !e.ok()) return e;
    return Error::New("context canceled");
  });
  EXPECT_EQ("context canceled", e.ToString());
  EXPECT_EQ("{\"a\":1}\n", Slurp(path));
  EXPECT_EQ(std::vector<std::string>{"f"}, Names(dir.path()));
}

TEST(WriteFileAtomicTest, RenameOntoDirectoryFailsCleanly) {
  testutil::TempDir dir;
  std::string target = dir.Join("target");
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((target + "/inner").c_str(), 0700));
  std::string temp;
  AtomicWriteOptions options;
  options.steps.rename = [&](const std::string& from, const std::string& to) {
    temp = from;
    return Rename(from, to);
  };
  Error e = WriteFileAtomic(target, "data", options);
  EXPECT_EQ("rename " + temp + " " + target + ": is a directory", e.ToString());
  EXPECT_EQ(std::vector<std::string>{"target"}, Names(dir.path()));
}

TEST(WriteFileAtomicTest, MissingParentWithoutMakeDirs) {
  testutil::TempDir dir;
  Error e = WriteFileAtomic(dir.Join("no/f"), "x", {.make_dirs = false});
  EXPECT_TRUE(e.Is(kCodeNotFound)) << e.ToString();
  EXPECT_EQ(0u, e.ToString().find("open " + dir.Join("no/.tmp-"))) << e.ToString();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("no")));
}

TEST(MakeDirsTest, CreatesMissingAndKeepsExisting) {
  testutil::TempDir dir;
  std::string existing = dir.Join("keep");
  ASSERT_EQ(0, ::mkdir(existing.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0755));
  ASSERT_TRUE(MakeDirs(existing + "/x/y/").ok());
  EXPECT_EQ(0755u, ModeOf(existing));
  EXPECT_EQ(0700u, ModeOf(existing + "/x"));
  EXPECT_EQ(0700u, ModeOf(existing + "/x/y"));
  EXPECT_TRUE(MakeDirs(existing + "/x/y").ok());  // already there

  std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileAtomic(file, "").ok());
  Error e = MakeDirs(file);
  EXPECT_EQ("mkdir " + file + ": not a directory", e.ToString());
  e = MakeDirs(file + "/sub");
  EXPECT_EQ("mkdir " + file + ": not a directory", e.ToString());
}

TEST(ReadFileTest, ContentLimitsAndErrors) {
  testutil::TempDir dir;
  std::string path = dir.Join("f");
  ASSERT_TRUE(WriteFileAtomic(path, "12345").ok());

  auto whole = ReadFile(path);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ("12345", whole.value());
  auto at_limit = ReadFile(path, 5);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ("12345", at_limit.value());
  auto over = ReadFile(path, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ("read " + path + ": file is larger than 4 bytes", over.error().ToString());
  EXPECT_TRUE(over.error().Is(kCodeFileTooLarge));

  auto missing = ReadFile(dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open " + dir.Join("none") + ": no such file or directory", missing.error().ToString());
  EXPECT_TRUE(missing.error().Is(kCodeNotFound));
  ASSERT_NE(nullptr, missing.error().As<Errno>());
  EXPECT_EQ(ENOENT, missing.error().As<Errno>()->value);

  auto a_dir = ReadFile(dir.path());
  ASSERT_FALSE(a_dir.ok());
  EXPECT_EQ("read " + dir.path() + ": is a directory", a_dir.error().ToString());

  // Files that report size 0 are still read whole, and still bounded.
  auto proc = ReadFile("/proc/self/status");
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(std::string::npos, proc.value().find("Pid:"));
  EXPECT_TRUE(ReadFile("/proc/self/status", 10).error().Is(kCodeFileTooLarge));

  // A large file, whose buffer is backed before it is filled, comes back
  // byte for byte, and a limit still holds.
  std::string large;
  for (int64_t i = 0; large.size() < (3u << 20) + 123; ++i) large += std::to_string(i * 7919) + ",";
  const std::string large_path = dir.Join("large");
  ASSERT_TRUE(WriteFileAtomic(large_path, large).ok());
  auto read_large = ReadFile(large_path);
  ASSERT_TRUE(read_large.ok());
  EXPECT_TRUE(read_large.value() == large);
  EXPECT_TRUE(ReadFile(large_path, 2u << 20).error().Is(kCodeFileTooLarge));
}

// Where only a regular file belongs, a pipe, socket or device is refused at
// once, for reading and for writing; links are followed and a directory is
// let through to fail on its read as before.
TEST(OpenRegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("plain"), "text");
  std::filesystem::create_symlink(dir.Join("plain"), dir.Join("link"));
  testutil::ReleasedFifo pipe(dir.Join("pipe"), std::chrono::seconds(5));
  std::filesystem::create_symlink(dir.Join("pipe"), dir.Join("pipe-link"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.Join("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  struct Case {
    std::string path;
    int flags;
    std::string error;  // empty: opened
  } cases[] = {
      {dir.Join("plain"), O_RDONLY, ""},
      {dir.Join("link"), O_RDONLY, ""},
      {dir.Join("new"), O_WRONLY | O_CREAT, ""},
      {dir.path(), O_RDONLY, ""},
      {dir.Join("pipe"), O_RDONLY, "open " + dir.Join("pipe") + ": not a regular file"},
      {dir.Join("pipe"), O_WRONLY, "open " + dir.Join("pipe") + ": not a regular file"},
      {dir.Join("pipe"), O_WRONLY | O_CREAT, "open " + dir.Join("pipe") + ": not a regular file"},
      {dir.Join("pipe-link"), O_RDONLY, "open " + dir.Join("pipe-link") + ": not a regular file"},
      {sock_path, O_RDONLY, "open " + sock_path + ": not a regular file"},
      {"/dev/null", O_WRONLY, "open /dev/null: not a regular file"},
      {dir.Join("none"), O_RDONLY, "open " + dir.Join("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    const auto start = std::chrono::steady_clock::now();
    auto opened = OpenRegularFile(c.path, c.flags);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().ToString();
      EXPECT_TRUE(IsCloseOnExec(opened.value().get()));
      EXPECT_EQ(0, ::fcntl(opened.value().get(), F_GETFL) & O_NONBLOCK);
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(c.error, opened.error().ToString());
    EXPECT_TRUE(opened.error().Is(kCodeNotFound) || opened.error().Is(kCodeNotRegular));
  }
  ::close(sock);

  auto read = ReadRegularFile(dir.Join("link"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ("text", read.value());
  EXPECT_EQ("read " + dir.path() + ": is a directory",
            ReadRegularFile(dir.path()).error().ToString());
  EXPECT_TRUE(ReadRegularFile(dir.Join("pipe")).error().Is(kCodeNotRegular));
}

// Leftovers named with a writer's pid go once that writer has ended; those of
// living writers and names of any other form stay.
TEST(RemoveOrphansTest, RemovesOnlyWhatEndedWritersLeft) {
  testutil::TempDir dir;
  const std::string ended = std::to_string(testutil::EndedPid());
  const std::string living = std::to_string(::getpid());
  testutil::WriteFile(dir.Join(".w-" + ended + "-1.tmp"), "x");
  testutil::WriteFile(dir.Join("check-" + ended + "-a1/config.json"), "{}");
  const std::vector<std::string> kept = {
      ".w-" + living + "-2.tmp",  // its writer lives
      ".w-1-3.tmp",               // init never ends
      ".w-" + ended + "-4.json",  // another suffix
      ".w-77.tmp",                // no pid in the name
      ".w--5.tmp",
      ".w-+" + ended + "-6.tmp",
      "other-" + ended + "-7.tmp",
  };
  for (const std::string& name : kept) testutil::WriteFile(dir.Join(name), "x");
  // A writer that has ended but was never waited for is a zombie: ended too.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500; i++) {
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(zombie) + "/stat");
    if (stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testutil::WriteFile(dir.Join(".w-" + std::to_string(zombie) + "-8.tmp"), "x");
  RemoveOrphans(dir.path(), ".w-", ".tmp");
  RemoveOrphans(dir.path(), "check-", "");
  ::waitpid(zombie, nullptr, 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, left);
  EXPECT_EQ("x-" + living + "-", OrphanablePrefix("x-"));
  RemoveOrphans(dir.Join("missing"), ".w-", ".tmp");  // nothing to do, nothing reported
}

TEST(OpenFileTest, DescriptorsAreCloseOnExec) {
  testutil::TempDir dir;
  auto opened = OpenFile(dir.Join("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(IsCloseOnExec(opened.value().get()));
  auto temp = CreateTemp(dir.path(), "t-*");
  ASSERT_TRUE(temp.ok());
  EXPECT_TRUE(IsCloseOnExec(temp.value().fd.get()));
  EXPECT_EQ(0600u, ModeOf(temp.value().path));

  Error e = CreateTemp(dir.path(), "a/*").error();
  EXPECT_EQ("createtemp a/*: pattern contains path separator", e.ToString());
}

TEST(UniqueFdTest, CloseReportsFailureOnce) {
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  UniqueFd a(p[0]);
  UniqueFd b(p[1]);
  ASSERT_EQ(0, ::close(p[1]));  // closed behind b's back
  Error e = b.Close("pipe");
  EXPECT_EQ("close pipe: bad file descriptor", e.ToString());
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(b.Close("pipe").ok());
  UniqueFd moved = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(moved.Close("pipe").ok());
}

void IgnoreSignal(int) {}

// Short writes and EINTR: a reader slower than the writer, and signals
// without SA_RESTART hitting the writer while it blocks on a full pipe.
TEST(WriteAllTest, DeliversEveryByteThroughInterruptedPipe) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));

  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  UniqueFd rd(p[0]), wr(p[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // Slow enough that the writer often finds the pipe full when a signal
      // comes, so that write fails with EINTR before moving a byte.
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
  });
  std::atomic<bool> writing{true};
  pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  Error e = WriteAll(wr.get(), data, "pipe");
  writing = false;
  interrupter.join();
  wr.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(e.ok()) << e.ToString();
  EXPECT_EQ(data.size(), got.size());
  EXPECT_TRUE(data == got);

  Error bad = WriteAll(rd.get(), "x", "reader");  // a read end
  EXPECT_EQ("write reader: bad file descriptor", bad.ToString());
}

}  // namespace
}  // namespace base
