#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/text.h"
#include "testing/testutil/testutil.h"

namespace base {
namespace {

constexpr char kHelperVar[] = "BASE_PROCESS_TEST_HELPER";

// The test binary doubles as the child program: with kHelperVar set it
// reports what a child sees, before gtest starts.
std::string StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
  }
  return "";
}

const bool kIsHelper = [] {
  const char* mode = std::getenv(kHelperVar);
  if (mode == nullptr) return false;
  std::string m = mode;
  if (m == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) std::printf("%d\n", fd);
  } else if (m == "ids") {
    std::printf("%d %d %d\n", ::getpid(), ::getsid(0), ::getpgid(0));
  } else if (m == "signals") {
    std::printf("%s|%s\n", StatusField("SigBlk:\t").c_str(), StatusField("SigIgn:\t").c_str());
  }
  std::fflush(stdout);
  ::_exit(0);
}();

std::vector<std::string> HelperEnv(const std::string& mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kHelperVar) + "=" + mode);
  return env;
}

std::string SelfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Spawns the helper with stdout on a pipe and returns what it printed.
std::string RunHelper(const std::string& mode, SpawnOptions options = {}) {
  options.argv = {SelfExe()};
  options.env = HelperEnv(mode);
  options.std_out = StdStream::Pipe();
  auto child = Spawn(options);
  if (!child.ok()) return "spawn failed: " + child.error().ToString();
  std::string out = ReadAll(child.value().std_out.get());
  auto status = Wait(child.value().pid);
  if (!status.ok() || !status.value().Success()) return "helper failed";
  return out;
}

TEST(SpawnTest, ChildSeesOnlyStandardDescriptors) {
  // A descriptor someone forgot to mark close-on-exec must not leak either.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  std::string out = RunHelper("fds");
  ::close(leaked);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ("0\n1\n2\n", out);
}

// A standard stream handed on under another number, including one that is
// itself a low descriptor the earlier redirections overwrite.
TEST(SpawnTest, StandardStreamsGoWhereAsked) {
  char in_path[] = "/tmp/process_test.in.XXXXXX";
  int in_fd = ::mkstemp(in_path);
  ASSERT_GE(in_fd, 0);
  ::unlink(in_path);
  ASSERT_EQ(5, ::write(in_fd, "hello", 5));
  ASSERT_EQ(0, ::lseek(in_fd, 0, SEEK_SET));

  auto child = Spawn({.argv = {"/bin/sh", "-c", "cat; echo oops >&2"},
                      .std_in = StdStream::Fd(in_fd),
                      .std_out = StdStream::Pipe(),
                      .std_err = StdStream::Null()});
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  EXPECT_FALSE(child.value().std_in.valid());
  EXPECT_FALSE(child.value().std_err.valid());
  EXPECT_EQ("hello", ReadAll(child.value().std_out.get()));
  ASSERT_TRUE(Wait(child.value().pid).value().Success());

  // The pipe handed on as stdout sits at descriptor 0, which the child's own
  // stdin (/dev/null) replaces first: it must be moved out of the way.
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  UniqueFd rd(p[0]);
  int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(0, ::dup2(p[1], 0));
  ::close(p[1]);
  auto moved = Spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
                      .std_in = StdStream::Null(),
                      .std_out = StdStream::Fd(0),
                      .std_err = StdStream::Fd(0)});
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_TRUE(moved.ok()) << moved.error().ToString();
  EXPECT_EQ("out\nerr\n", ReadAll(rd.get()));
  ASSERT_TRUE(Wait(moved.value().pid).value().Success());
  ::close(in_fd);
}

TEST(SpawnTest, SessionAndProcessGroup) {
  struct Case {
    const char* name;
    bool new_session;
    bool new_group;
  } cases[] = {{"inherit", false, false}, {"session", true, false}, {"group", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream out(
        RunHelper("ids", {.new_session = c.new_session, .new_process_group = c.new_group}));
    pid_t pid = 0, sid = 0, pgid = 0;
    ASSERT_TRUE(out >> pid >> sid >> pgid) << out.str();
    if (c.new_session) {
      EXPECT_EQ(pid, sid);
      EXPECT_EQ(pid, pgid);
    } else if (c.new_group) {
      EXPECT_EQ(::getsid(0), sid);
      EXPECT_EQ(pid, pgid);
    } else {
      EXPECT_EQ(::getsid(0), sid);
      EXPECT_EQ(::getpgid(0), pgid);
    }
  }
}

// A parent that blocks signals or ignores SIGPIPE (as servers do) must not
// hand that on: a core that cannot see SIGTERM could never be stopped.
TEST(SpawnTest, ChildStartsWithCleanSignalState) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &block, &saved));
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &ign, &old));
  std::string out = RunHelper("signals");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  auto bar = out.find('|');
  ASSERT_NE(std::string::npos, bar) << out;
  EXPECT_EQ(0ull, std::stoull(out.substr(0, bar), nullptr, 16)) << out;
  unsigned long long ignored = std::stoull(out.substr(bar + 1), nullptr, 16);
  EXPECT_EQ(0ull, ignored & (1ull << (SIGPIPE - 1))) << out;
}

TEST(SpawnTest, Failures) {
  char plain[] = "/tmp/process_test.plain.XXXXXX";
  int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string text;
    std::string_view code;
  } cases[] = {
      {"missing path",
       {.argv = {"/nonexistent/tool"}},
       "fork/exec /nonexistent/tool: no such file or directory",
       kCodeNotFound},
      {"not executable",
       {.argv = {plain}},
       std::string("fork/exec ") + plain + ": permission denied",
       kCodePermission},
      {"not on PATH",
       {.argv = {"travolen-no-such-tool"}},
       "找不到程序 \"travolen-no-such-tool\"：PATH 的目录中没有这个可执行文件",
       kCodeExecNotFound},
      {"missing dir",
       {.argv = {"/bin/true"}, .dir = "/nonexistent/dir"},
       "chdir /nonexistent/dir: no such file or directory",
       kCodeNotFound},
      {"no argv", {}, "没有要运行的命令", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Spawn(c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.text, r.error().ToString());
    if (!c.code.empty()) {
      EXPECT_TRUE(r.error().Is(c.code));
    }
  }
  ::unlink(plain);
}

TEST(SpawnTest, FindsProgramOnPath) {
  auto child = Spawn({.argv = {"sh", "-c", "exit 7"}, .dir = "/"});
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  auto status = Wait(child.value().pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(7, status.value().code);
}

TEST(LookPathTest, SearchesPathLikeGo) {
  testutil::TempDir dir;
  const std::string& d = dir.path();
  for (const auto& [name, mode] : {std::pair{"tool", 0755}, std::pair{"plain", 0644}}) {
    std::ofstream(d + "/" + name) << "#!/bin/sh\n";
    ASSERT_EQ(0, ::chmod((d + "/" + name).c_str(), mode));
  }
  ASSERT_EQ(0, ::mkdir((d + "/sub").c_str(), 0755));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));

  struct Case {
    std::string path_env;
    std::string name;
    std::string want;  // the path found, or the error text
  } cases[] = {
      {"/nonexistent:" + d, "tool", d + "/tool"},
      {d, "plain", "找不到程序 \"plain\"：PATH 的目录中没有这个可执行文件"},
      {d, "sub", "找不到程序 \"sub\"：PATH 的目录中没有这个可执行文件"},
      {"", "tool", "找不到程序 \"tool\"：PATH 的目录中没有这个可执行文件"},
      {"/nonexistent:.", "tool", "不运行 PATH 的相对目录中找到的程序 \"tool\""},
      {"", d + "/tool", d + "/tool"},
      {"", d + "/plain", "无法运行 \"" + d + "/plain\": permission denied"},
      {"", d + "/none",
       "无法运行 \"" + d + "/none\": stat " + d + "/none: no such file or directory"},
  };
  ASSERT_EQ(0, ::chdir(d.c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_env + " " + c.name);
    ::setenv("PATH", c.path_env.c_str(), 1);
    auto r = LookPath(c.name);
    EXPECT_EQ(c.want, r.ok() ? r.value() : r.error().ToString());
  }
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(0, ::chdir(cwd));
}

TEST(RunTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    ExitStatus status;
    std::string text;  // of ExitError; empty for success
  } cases[] = {
      {"exit 0", {.code = 0}, ""},
      {"exit 3", {.code = 3}, "exit status 3"},
      {"kill -KILL $$", {.code = -1, .signal = SIGKILL}, "signal: killed"},
      {"kill -TERM $$", {.code = -1, .signal = SIGTERM}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = base::Run(Context::Background(), {.argv = {"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.status, r.value().status);
    Error e = ExitError(r.value().status);
    EXPECT_EQ(c.text, e.ToString());
    if (!c.text.empty()) {
      EXPECT_TRUE(e.Is(kCodeExitStatus));
      ASSERT_NE(nullptr, e.As<ExitStatus>());
      EXPECT_EQ(c.status, *e.As<ExitStatus>());
    }
  }
  EXPECT_EQ("signal: segmentation fault (core dumped)",
            (ExitStatus{.code = -1, .signal = SIGSEGV, .core_dumped = true}).ToString());
  EXPECT_EQ("signal: signal 40", (ExitStatus{.code = -1, .signal = 40}).ToString());
}

TEST(RunTest, OutputIsBoundedAndDrained) {
  // 10 MB on each stream: a child whose pipes were not drained would block
  // on a full pipe, or die of SIGPIPE once they were closed early.
  auto r = base::Run(Context::Background(),
                     {.argv = {"/bin/sh", "-c",
                               "printf start; head -c 10485760 /dev/zero || exit 9; "
                               "printf e >&2; head -c 10485760 /dev/zero >&2 || exit 9; exit 4"},
                      .max_output_bytes = 1000});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(4, r.value().status.code);
  EXPECT_EQ(1000u, r.value().std_out.size());
  EXPECT_EQ("start", r.value().std_out.substr(0, 5));
  EXPECT_TRUE(r.value().std_out_truncated);
  EXPECT_EQ(1000u, r.value().std_err.size());
  EXPECT_EQ('e', r.value().std_err[0]);
  EXPECT_TRUE(r.value().std_err_truncated);

  auto small =
      base::Run(Context::Background(),
                {.argv = {"/bin/sh", "-c", "printf abc; printf xyz >&2"}, .max_output_bytes = 3});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ("abc", small.value().std_out);
  EXPECT_EQ("xyz", small.value().std_err);
  EXPECT_FALSE(small.value().std_out_truncated);
  EXPECT_FALSE(small.value().std_err_truncated);
}

TEST(RunTest, CombinedOutputKeepsWriteOrderAndItsBound) {
  auto r = base::Run(
      Context::Background(),
      {.argv = {"/bin/sh", "-c", "printf a; printf b >&2; printf c; head -c 5000000 /dev/zero >&2"},
       .max_output_bytes = 16,
       .combine_output = true});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(0, r.value().status.code);
  EXPECT_EQ(std::string("abc") + std::string(13, '\0'), r.value().std_out);
  EXPECT_TRUE(r.value().std_out_truncated);
  EXPECT_EQ("", r.value().std_err);
}

TEST(RunTest, FailingBoundClosesTheStream) {
  // The read that crosses the bound is dropped whole and the pipe closed:
  // the writer dies of SIGPIPE instead of being drained to its end.
  auto r = base::Run(Context::Background(),
                     {.argv = {"/bin/sh", "-c", "printf abc; exec head -c 10485760 /dev/zero"},
                      .max_output_bytes = 1000,
                      .fail_over_limit = true});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_TRUE(r.value().std_out_truncated);
  EXPECT_EQ(0u, std::string("abc").rfind(r.value().std_out, 0)) << r.value().std_out.size();
  EXPECT_EQ(SIGPIPE, r.value().status.signal);

  // A discarded standard error is never bound: the child writes on.
  auto chatty = base::Run(Context::Background(),
                          {.argv = {"/bin/sh", "-c", "printf ok; head -c 10485760 /dev/zero >&2"},
                           .max_output_bytes = 1000,
                           .discard_std_err = true,
                           .fail_over_limit = true});
  ASSERT_TRUE(chatty.ok());
  EXPECT_TRUE(chatty.value().status.Success());
  EXPECT_EQ("ok", chatty.value().std_out);
  EXPECT_EQ("", chatty.value().std_err);
  EXPECT_FALSE(chatty.value().std_err_truncated);

  // Within the bound nothing changes.
  auto fits = base::Run(Context::Background(), {.argv = {"/bin/sh", "-c", "head -c 1000 /dev/zero"},
                                                .max_output_bytes = 1000,
                                                .fail_over_limit = true});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(1000u, fits.value().std_out.size());
  EXPECT_FALSE(fits.value().std_out_truncated);
}

TEST(RunTest, OutputWaitAfterExit) {
  testutil::TempDir dir;
  std::string pid_file = dir.Join("pid");
  // A guard against a Run that waits for the descendant after all.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto held = base::Run(
      ctx,
      {.argv = {"/bin/sh", "-c", "printf answer; sleep 60 & echo $! > " + pid_file + "; exit 3"},
       .output_wait_after_exit = std::chrono::milliseconds(100)});
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  if (in >> grandchild) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  EXPECT_EQ(3, held.value().status.code);
  EXPECT_EQ("answer", held.value().std_out);
  EXPECT_TRUE(held.value().output_abandoned);

  // Output still in the pipe when the child exits is all collected.
  auto plain =
      base::Run(ctx, {.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; printf end >&2"},
                      .max_output_bytes = 4 << 20,
                      .output_wait_after_exit = std::chrono::milliseconds(100)});
  ASSERT_TRUE(plain.ok()) << plain.error().ToString();
  EXPECT_TRUE(plain.value().status.Success());
  EXPECT_EQ(3000000u, plain.value().std_out.size());
  EXPECT_EQ("end", plain.value().std_err);
  EXPECT_FALSE(plain.value().output_abandoned);

  // The context still ends a child that does not exit.
  auto [short_ctx, short_cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto hung = base::Run(short_ctx, {.argv = {"/bin/sleep", "30"},
                                    .output_wait_after_exit = std::chrono::milliseconds(100)});
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(hung.error().Is(kCodeDeadlineExceeded));
}

TEST(RunTest, StandardInput) {
  std::string big(3 << 20, 'q');
  big += "end";
  auto echoed =
      base::Run(Context::Background(),
                {.argv = {"/bin/cat"}, .stdin_data = big, .max_output_bytes = big.size()});
  ASSERT_TRUE(echoed.ok()) << echoed.error().ToString();
  EXPECT_TRUE(echoed.value().std_out == big);

  // A child that never reads its input: the unread rest is dropped, and the
  // SIGPIPE of the failed write must not end this process.
  auto ignored = base::Run(Context::Background(), {.argv = {"/bin/true"}, .stdin_data = big});
  ASSERT_TRUE(ignored.ok()) << ignored.error().ToString();
  EXPECT_TRUE(ignored.value().status.Success());

  auto no_input = base::Run(Context::Background(), {.argv = {"/bin/cat"}});
  ASSERT_TRUE(no_input.ok());
  EXPECT_EQ("", no_input.value().std_out);
}

TEST(RunTest, ContextEndKillsTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"sleeping", {"/bin/sleep", "30"}},
      // Closed its output but still running: the wait must honour the context.
      {"silent", {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    auto r = base::Run(ctx, {.argv = c.argv});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kCodeDeadlineExceeded)) << r.error().ToString();
    EXPECT_LT(took, std::chrono::seconds(5));
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = base::Run(ctx, {.argv = {"/bin/sleep", "30"}});
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("context canceled", r.error().ToString());
}

std::string ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  auto paren = line.rfind(')');
  return paren == std::string::npos ? "" : line.substr(paren + 2, 1);
}

TEST(RunTest, ContextEndKillsTheWholeGroup) {
  testutil::TempDir dir;
  std::string pid_file = dir.Join("pid");
  // The context ends once the shell has started its child, however slow the
  // machine.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread ender([&, cancel = cancel] {
    for (int i = 0; i < 3000 && testutil::ReadFile(pid_file).find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto r = base::Run(ctx, {.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"},
                           .new_process_group = true});
  ender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCodeCanceled));

  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The orphan is reaped by init at its own pace; dead or a zombie is enough.
  std::string state = ProcState(grandchild);
  for (int i = 0; i < 200 && !state.empty() && state != "Z"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = ProcState(grandchild);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(RunTest, EndedContextStartsNothing) {
  testutil::TempDir dir;
  std::string marker = dir.Join("ran");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = base::Run(ctx, {.argv = {"/bin/sh", "-c", "touch " + marker}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCodeCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto missing = base::Run(Context::Background(), {.argv = {"/nonexistent/tool"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("fork/exec /nonexistent/tool: no such file or directory", missing.error().ToString());
}

}  // namespace
}  // namespace base
