#include "testing/fakecore/fakecore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/process.h"
#include "testing/testutil/testutil.h"

namespace fakecore {
namespace {

using namespace std::chrono_literals;

// Runs an installed stand-in with `args` under `scenario`.
struct Installed {
  testutil::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it: members are constructed in
  // declaration order.
  std::string exe = dir.Join("bin/sing-box");

  // Uses EXPECT because gtest's ASSERT macros return from the enclosing function, which does not
  // compile in a constructor. A failed setup is therefore reported, but the test body still runs.
  explicit Installed(const std::string& scenario) {
    base::Error e = Install(exe);
    EXPECT_TRUE(e.ok()) << e.ToString();
    e = WriteScenario(exe, scenario);
    EXPECT_TRUE(e.ok()) << e.ToString();
    testutil::WriteFile(dir.Join("config.json"), "{\"log\": {}}");
  }
  base::Result<base::RunResult> Run(const base::Context& ctx, std::vector<std::string> args,
                                    std::optional<std::string> stdin_data = std::nullopt) {
    base::RunOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.path();
    o.stdin_data = std::move(stdin_data);
    return base::Run(ctx, o);
  }
};

TEST(FakeCoreCheckTest, Forms) {
  struct Case {
    const char* name;
    std::string scenario;
    int code;
    std::string out_contains;
    // Lower bound in bytes on both outputs together; rows that leave it out accept output of
    // whatever size.
    size_t min_out = 0;
  } cases[] = {
      {"valid configuration", "{}", 0, ""},
      {"fatal line", R"({"check": {"fatal": "decode config: bad outbound"}})", 1,
       "FATAL[0000] decode config: bad outbound\n"},
      {"panic", R"({"check": {"panic": "runtime error: index out of range"}})", 2,
       "panic: runtime error: index out of range\n"},
      {"noise then fatal", R"({"check": {"noise_kib": 20, "fatal": "late"}})", 1,
       "FATAL[0000] late\n", 20 * 1024},
      {"bare exit code", R"({"check": {"exit": 3}})", 3, ""},
      {"zone fatal line", R"({"check": {"fatal_zone": "decode config: x"}})", 1,
       "+0800 2024-05-01 10:00:00 FATAL decode config: x\n"},
      {"runtime abort", R"({"check": {"fatal_error": "concurrent map writes"}})", 2,
       "fatal error: concurrent map writes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed core(c.scenario);
    auto r = core.Run(base::Context::Background(),
                      {"check", "--disable-color", "-c", core.dir.Join("config.json")});
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.code, r->status.code);
    // The log forms go to standard output but "panic" and "fatal_error" go to standard error, so
    // the two are joined and one search serves all rows.
    std::string all = r->std_out + r->std_err;
    EXPECT_NE(std::string::npos, all.find(c.out_contains)) << all.substr(0, 200);
    EXPECT_GE(all.size(), c.min_out);
  }
}

TEST(FakeCoreCheckTest, RefusesInvalidJSONAndReadsStdin) {
  Installed core("{}");
  testutil::WriteFile(core.dir.Join("bad.json"), "{");
  auto r = core.Run(base::Context::Background(), {"check", "--disable-color", "-c", "bad.json"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(1, r->status.code);
  // Position 0 means that the output starts with this text. The path appears as it was given on
  // the command line, and the parser's own wording after it is left unchecked.
  EXPECT_EQ(0u, r->std_out.find("FATAL[0000] decode config at bad.json: ")) << r->std_out;

  // The configuration travels through standard input here; "stdin" after "-c" is a keyword and not
  // a file name.
  r = core.Run(base::Context::Background(), {"check", "--disable-color", "-c", "stdin"},
               "{\"rules\": []}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r->status.code) << r->std_out;
}

TEST(FakeCoreCheckTest, SleepEndsWithTheContext) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
  } cases[] = {
      {"check",
       R"({"check": {"sleep_ms": 60000}})",
       {"check", "--disable-color", "-c", "config.json"}},
      {"ebpf status", R"({"ebpf": {"sleep_ms": 60000}})", {"tools", "ebpf", "status", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed core(c.scenario);
    // The deadline is 100 ms against a scripted sleep of 60 s. The 5 s limit below leaves room for
    // a slow machine, yet can only be met if the child was ended early.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    auto start = std::chrono::steady_clock::now();
    auto r = core.Run(ctx, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::DeadlineExceededError()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(FakeCoreToolsTest, EbpfStatusPrintsTheScenario) {
  Installed core(
      R"({"ebpf": {"report": {"supported": true, "mode": "local"}, "stderr": "warn: x\n", "exit": 4}})");
  auto r = core.Run(base::Context::Background(),
                    {"tools", "ebpf", "status", "--mode", "local", "--json"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(4, r->status.code);
  // The report is parsed and serialised again, so the blanks of the scenario text are gone while
  // the members keep their order.
  EXPECT_EQ("{\"supported\":true,\"mode\":\"local\"}\n", r->std_out);
  EXPECT_EQ("warn: x\n", r->std_err);
  // Every invocation is recorded with its arguments.
  std::vector<std::string> starts = RecordEvents(core.exe, "start");
  // The directory is new for this test and the program ran once, so exactly one start record is
  // expected.
  ASSERT_EQ(1u, starts.size());
  EXPECT_NE(std::string::npos,
            starts[0].find("\"args\":[\"" + core.exe + "\",\"tools\",\"ebpf\",\"status\""));
}

TEST(FakeCoreRunTest, Deaths) {
  struct Case {
    const char* name;
    std::string scenario;
    int code;
    std::string out;         // standard output, exactly
    std::string err_prefix;  // how standard error starts
    bool listened;
  } cases[] = {
      {"fatal", R"({"run": {"fatal": "start service: bad config"}})", 1,
       "FATAL[0000] start service: bad config\n", "", false},
      {"zone fatal", R"({"run": {"fatal_zone": "start service: listen: address already in use"}})",
       1, "+0800 2024-05-01 10:00:00 FATAL start service: listen: address already in use\n", "",
       false},
      {"panic", R"({"run": {"panic": "runtime error: nil map"}})", 2, "",
       "panic: runtime error: nil map\n", false},
      {"runtime abort", R"({"run": {"fatal_error": "out of memory"}})", 2, "",
       "fatal error: out of memory\n", false},
      {"panic after listening",
       R"({"listen": "127.0.0.1:0", "run": {"panic": "late", "fatal_after_ms": 50}})", 2,
       "INFO[0000] sing-box started (0.001s)\n", "panic: late\n", true},
      {"noise, then fatal", R"({"run": {"noise_kib": 17, "fatal": "x"}})", 1, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed core(c.scenario);
    auto r = core.Run(base::Context::Background(), {"run", "--disable-color", "-c", "config.json"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(c.code, r->status.code);
    // The noise is too long to spell out in the table, so this row is judged by size and by its
    // last line. The newline before FATAL shows that the final noise line was finished first.
    if (c.scenario.find("noise_kib") != std::string::npos) {
      EXPECT_GE(r->std_out.size(), 17u * 1024);
      EXPECT_TRUE(r->std_out.ends_with("\nFATAL[0000] x\n"));
    } else {
      EXPECT_EQ(c.out, r->std_out);
    }
    EXPECT_EQ(0u, r->std_err.find(c.err_prefix)) << r->std_err;
    // Tells a death before listening from one after it, which the exit code alone cannot do: both
    // panic rows end with 2.
    EXPECT_EQ(c.listened ? 1u : 0u, RecordEvents(core.exe, "listen").size());
    // The scripted deaths leave through Exit, which writes its record just before the process
    // ends.
    EXPECT_EQ(1u, RecordEvents(core.exe, "exit").size());
  }
}

// Spawns the installed stand-in's run command as the service does.
base::Result<base::Child> SpawnRun(const Installed& core) {
  // The caller owns the returned child and has to wait for it, since nothing here reaps it.
  base::SpawnOptions opts;
  opts.argv = {core.exe, "run", "--disable-color", "-c", core.dir.Join("config.json")};
  opts.dir = core.dir.path();
  opts.new_session = true;
  opts.std_in = base::StdStream::Null();
  opts.std_out = base::StdStream::Null();
  opts.std_err = base::StdStream::Null();
  return base::Spawn(opts);
}

// Polls up to 2000 times with 5 ms pauses, so it gives up after roughly 10 s. One matching line is
// enough, including one written before the call; it cannot wait for a second event of the same
// kind.
bool WaitForEvent(const std::string& exe, std::string_view event) {
  for (int i = 0; i < 2000; ++i) {
    if (!RecordEvents(exe, event).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(FakeCoreRunTest, SigtermEndsTheCoreWhileItIsStillStarting) {
  Installed core(R"({"listen": "127.0.0.1:0", "run": {"listen_delay_ms": 60000}})");
  auto child = SpawnRun(core);
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  // The run command blocks its signals before it writes the start record. Once that record is
  // seen, SIGTERM stays pending until the core's own loop takes it; sent earlier, it could kill
  // the process by default action and leave no signal record.
  ASSERT_TRUE(WaitForEvent(core.exe, "start"));
  ASSERT_EQ(0, ::kill(child->pid, SIGTERM));
  auto st = base::Wait(child->pid);
  ASSERT_TRUE(st.ok());
  // Code 0 comes from the core's own orderly exit. The signal arrives during the 60 s listen
  // delay, so no listen record may exist either.
  EXPECT_EQ(0, st->code);
  EXPECT_EQ(1u, RecordEvents(core.exe, "signal").size());
  EXPECT_TRUE(RecordEvents(core.exe, "listen").empty());
}

TEST(FakeCoreInstallTest, ReplacingARunningCopyLeavesItsOldFile) {
  Installed core(R"({"listen": "127.0.0.1:0"})");
  auto child = SpawnRun(core);
  ASSERT_TRUE(child.ok()) << child.error().ToString();
  // The record proves that the child is already executing the installed file, so the replacement
  // below really happens under a running program.
  ASSERT_TRUE(WaitForEvent(core.exe, "listen"));
  base::Error e = Install(core.exe);
  EXPECT_TRUE(e.ok()) << e.ToString();
  char target[4096];
  ssize_t n =
      ::readlink(("/proc/" + std::to_string(child->pid) + "/exe").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  // The link text is built from the returned length because readlink adds no terminating zero. The
  // kernel appends " (deleted)" once the rename has taken away the old file's name.
  EXPECT_EQ(core.exe + " (deleted)", std::string(target, static_cast<size_t>(n)));
  ::kill(child->pid, SIGKILL);
  (void)base::Wait(child->pid);
}

}  // namespace
}  // namespace fakecore
