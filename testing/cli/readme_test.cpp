// The README's shell blocks, run as written by bash -euo pipefail: the block
// that tries the system on this machine, and the phone's minimal module and
// boot line on a scratch module directory with the stand-in core. Only what
// cannot be the same here is replaced, each replacement checked to apply, so
// a block that changes under the test fails it instead of running something
// else.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

namespace json = base::json;

// A fenced ```sh block and the text between the previous fence and its own.
struct ReadmeShellBlock {
  std::string lead;
  std::string body;
};

std::vector<ReadmeShellBlock> ReadmeShellBlocks(const std::string& text) {
  std::vector<ReadmeShellBlock> blocks;
  std::istringstream in(text);
  std::string lead;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("```")) {
      lead += line + "\n";
      continue;
    }
    const bool shell = line == "```sh";
    std::string body;
    while (std::getline(in, line) && line != "```") body += line + "\n";
    if (shell) blocks.push_back({lead, body});
    lead.clear();
  }
  return blocks;
}

// The one shell block whose lead holds `marker`.
std::string ReadmeBlockAfter(const std::string& marker) {
  const std::string readme = testutil::ReadFile(TRAVOLEN_SOURCE_DIR "/README.md");
  std::vector<std::string> found;
  for (const ReadmeShellBlock& b : ReadmeShellBlocks(readme)) {
    if (b.lead.find(marker) != std::string::npos) found.push_back(b.body);
  }
  EXPECT_EQ(1u, found.size()) << "shell blocks after " << marker << " in README.md";
  return found.empty() ? "" : found.front();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Replaces every `from` in `text`, which must hold it.
void ReplaceInBlock(std::string& text, const std::string& from, const std::string& to) {
  EXPECT_GT(Occurrences(text, from), 0u) << "the block no longer holds " << from;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Every line of `out` is a successful envelope, one per command; their codes.
std::vector<std::string> ReadmeSuccessCodes(const testutil::RunResult& r, size_t commands) {
  std::vector<std::string> codes;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v.ok()) continue;
    const json::Value* ok = v->Find("ok");
    EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()) << line << "\n" << r.err;
    const json::Value* code = v->Find("code");
    codes.push_back(code != nullptr && code->is_string() ? code->as_string() : "");
  }
  EXPECT_EQ(commands, codes.size()) << r.out << r.err;
  return codes;
}

// Runs `script` as bash -euo pipefail in `cwd`, with the module and runtime
// variables of the test's own environment taken away.
testutil::RunResult RunReadmeScript(const std::string& script, const std::string& cwd,
                                    std::map<std::string, std::optional<std::string>> env) {
  testutil::RunOptions opts;
  opts.env = {{"TRAVOLEN_MODULE_DIR", std::nullopt},
              {"TRAVOLEN_DEV_ROOT", std::nullopt},
              {"SUB_RUNTIME_DIR", std::nullopt},
              {"TRAVOLEN_SERVICE_SECRET", std::nullopt}};
  for (auto& [k, v] : env) opts.env[k] = v;
  opts.cwd = cwd;
  opts.timeout_seconds = 240;
  return testutil::Run({"/bin/bash", "-euo", "pipefail", "-c", script}, opts);
}

// Stops whatever a block that failed half-way left running.
struct StopReadmeLeftovers {
  std::function<void()> stop;
  ~StopReadmeLeftovers() { stop(); }
};

class ReadmeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The blocks exec the programs by their paths, which the kernel cannot do
    // for a foreign program without the emulator in front of it.
    if (Emulated()) GTEST_SKIP() << "the README's blocks run on this machine's own programs";
  }
  testutil::RunResult RunIn(const std::string& module, const std::string& dev,
                            const std::vector<std::string>& args) const {
    testutil::RunOptions opts;
    opts.env = {{"TRAVOLEN_MODULE_DIR", module}, {"TRAVOLEN_DEV_ROOT", dev}};
    std::vector<std::string> argv{bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, opts);
  }
};

TEST_F(ReadmeTest, TryingItOnThisMachineRunsAsWritten) {
  if (!testutil::InPrivateNetwork()) return;
  std::string block = ReadmeBlockAfter("**Trying it on this machine.**");
  ASSERT_FALSE(block.empty());
  // The suite runs after the release build; building from inside a parallel
  // test run would race the other tests for the build directory.
  std::string script;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("cmake ")) script += line + "\n";
  }
  EXPECT_EQ(1u, Occurrences(block, "\ncmake ") + (block.starts_with("cmake ") ? 1 : 0));
  const std::string root = dir_.Join("travolen");
  ReplaceInBlock(script, "/tmp/travolen", root);
  // The programs the suite was given (the same files unless the release build
  // lies elsewhere); the stand-in core is the test build's.
  ReplaceInBlock(script, "build/release/cmd/travolenctl/travolenctl", bin_);
  ReplaceInBlock(script, "build/release/launcher/travolenctl-launcher", ReleaseProgram(kLauncher));
  ReplaceInBlock(script, "build/release/testing/fakecore/fakecore", fakecore::BinaryPath());
  ASSERT_FALSE(HasFailure());

  StopReadmeLeftovers leftovers{[&] {
    (void)RunIn(root + "/module", root + "/dev", {"service", "stop"});
    (void)RunIn(root + "/module", root + "/dev", {"__internal", "worker", "stop"});
  }};
  auto r = RunReadmeScript(script, TRAVOLEN_SOURCE_DIR, {});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> codes =
      ReadmeSuccessCodes(r, Occurrences(script, "$M/travolenctl-launcher "));
  EXPECT_EQ((std::vector<std::string>{
                "node.added", "service.start", "service.status", "mode.changed", "api.initialized",
                "api.started", "api.status", "logs.exported", "service.stop", "worker.stopped"}),
            codes);
  EXPECT_TRUE(testutil::Exists(root + "/diagnostics.tar.gz"));
}

TEST_F(ReadmeTest, PhoneBlocksRunOnAScratchModule) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  std::string setup = ReadmeBlockAfter("Minimal files");
  std::string boot = ReadmeBlockAfter("**Boot.**");
  ASSERT_FALSE(setup.empty() || boot.empty());
  const std::string module = dir_.Join("modules/travolen");
  ReplaceInBlock(setup, "/data/adb/modules/travolen", module);
  ReplaceInBlock(boot, "/data/adb/modules/travolen", module);
  ASSERT_FALSE(HasFailure());

  // The block installs the programs from the folder it runs in, where a phone
  // has them copied: here the built ones, and the stand-in core, which checks
  // no secret without a scenario beside it.
  const std::string download = dir_.Join("download");
  std::filesystem::create_directories(download);
  namespace fs = std::filesystem;
  fs::copy_file(bin_, download + "/travolenctl");
  fs::copy_file(ReleaseProgram(kLauncher), download + "/travolenctl-launcher");
  fs::copy_file(fakecore::BinaryPath(), download + "/sing-box");
  // The program finds its module from its own place; only the volatile
  // directory moves, from the machine's /dev/travolen to a scratch one.
  const std::string dev = dir_.Join("dev");
  StopReadmeLeftovers leftovers{[&] {
    (void)RunIn(module, dev, {"service", "stop"});
    (void)RunIn(module, dev, {"__internal", "worker", "stop"});
  }};
  auto set_up = RunReadmeScript(setup, download, {{"TRAVOLEN_DEV_ROOT", dev}});
  EXPECT_EQ(0, set_up.status) << set_up.out << set_up.err;
  EXPECT_EQ((std::vector<std::string>{"node.added", "service.start"}),
            ReadmeSuccessCodes(set_up, Occurrences("\n" + setup, "\n$M/bin/travolenctl ")));

  // The boot starts the service itself ("auto_start": true), after the
  // stand-in resetprop reports boot completed.
  ASSERT_EQ(0, RunIn(module, dev, {"service", "stop"}).status);
  androidtools::FakeAndroid android;
  android.SetStatus("resetprop", {"-w", "sys.boot_completed", "0"}, 0);
  auto booted = RunReadmeScript(boot, "/", {{"TRAVOLEN_DEV_ROOT", dev}});
  EXPECT_EQ(0, booted.status) << booted.out << booted.err;
  EXPECT_EQ(std::vector<std::string>{"module.booted"}, ReadmeSuccessCodes(booted, 1));
  EXPECT_EQ((std::vector<std::string>{"[-w][sys.boot_completed][0]"}), android.Calls("resetprop"));
  auto status = RunIn(module, dev, {"service", "status"});
  EXPECT_NE(std::string::npos, status.out.find(R"("state":"ready")")) << status.out;
}

}  // namespace
}  // namespace blackbox
