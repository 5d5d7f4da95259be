#include "testing/fakecore/fakecore.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "testing/testutil/testutil.h"

namespace fakecore {
namespace {

using namespace std::chrono_literals;

// Runs an installed stand-in with `args` under `scenario`.
struct Installed {
  testutil::TempDir dir;
  std::string exe = dir.Join("bin/sing-box");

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
    size_t min_out = 0;
  } cases[] = {
      {"valid configuration", "{}", 0, ""},
      {"fatal line", R"({"check": {"fatal": "decode config: bad outbound"}})", 1,
       "FATAL[0000] decode config: bad outbound\n"},
      {"panic", R"({"check": {"panic": "runtime error: index out of range"}})", 2,
       "panic: runtime error: index out of range\n"},
      {"noise then fatal", R"({"check": {"noise_kib": 20, "fatal": "late"}})", 1, "FATAL[0000] late\n", 20 * 1024},
      {"bare exit code", R"({"check": {"exit": 3}})", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed core(c.scenario);
    auto r = core.Run(base::Context::Background(), {"check", "--disable-color", "-c", core.dir.Join("config.json")});
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.code, r->status.code);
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
  EXPECT_EQ(0u, r->std_out.find("FATAL[0000] decode config at bad.json: ")) << r->std_out;

  r = core.Run(base::Context::Background(), {"check", "--disable-color", "-c", "stdin"}, "{\"rules\": []}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r->status.code) << r->std_out;
}

TEST(FakeCoreCheckTest, SleepEndsWithTheContext) {
  Installed core(R"({"check": {"sleep_ms": 60000}})");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = core.Run(ctx, {"check", "--disable-color", "-c", "config.json"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceededError()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(FakeCoreToolsTest, EbpfStatusPrintsTheScenario) {
  Installed core(R"({"ebpf": {"report": {"supported": true, "mode": "local"}, "stderr": "warn: x\n", "exit": 4}})");
  auto r = core.Run(base::Context::Background(), {"tools", "ebpf", "status", "--mode", "local", "--json"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(4, r->status.code);
  EXPECT_EQ("{\"supported\":true,\"mode\":\"local\"}\n", r->std_out);
  EXPECT_EQ("warn: x\n", r->std_err);
  // Every invocation is recorded with its arguments.
  std::vector<std::string> starts = RecordEvents(core.exe, "start");
  ASSERT_EQ(1u, starts.size());
  EXPECT_NE(std::string::npos, starts[0].find("\"args\":[\"" + core.exe + "\",\"tools\",\"ebpf\",\"status\""));
}

TEST(FakeCoreRunTest, FailuresBeforeListening) {
  struct Case {
    const char* name;
    std::string scenario;
    int code;
    std::string out;
  } cases[] = {
      {"fatal", R"({"run": {"fatal": "start service: bad config"}})", 1, "FATAL[0000] start service: bad config\n"},
      {"zone fatal", R"({"run": {"fatal_zone": "start service: listen: address already in use"}})", 1,
       "+0800 2024-05-01 10:00:00 FATAL start service: listen: address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed core(c.scenario);
    auto r = core.Run(base::Context::Background(), {"run", "--disable-color", "-c", "config.json"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(c.code, r->status.code);
    EXPECT_EQ(c.out, r->std_out);
    EXPECT_EQ(1u, RecordEvents(core.exe, "exit").size());
  }
}

}  // namespace
}  // namespace fakecore
