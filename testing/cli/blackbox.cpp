#include "testing/cli/blackbox.h"

#include <filesystem>

namespace blackbox {

Spawned Spawn(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  testutil::RunOptions opts;
  opts.cwd = cwd;
  return testutil::Exec(path, argv, env, opts);
}

std::string ReleaseProgram(const char* var) {
  std::string path = testutil::EnvPath(var);
  if (path.empty()) {
    std::string dir = testutil::EnvPath("TRAVOLEN_RELEASE_DIR");
    EXPECT_FALSE(dir.empty()) << var << " and TRAVOLEN_RELEASE_DIR are not set";
    path = dir + (std::string(var) == kLauncher ? "/launcher/travolenctl-launcher"
                                                : "/cmd/travolenctl/travolenctl");
  }
  EXPECT_TRUE(testutil::Exists(path))
      << path << " does not exist: build the release programs first "
      << "(cmake --preset release && cmake --build build/release)";
  return path;
}

std::string SelfDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void CliTest::SetUp() {
  module_ = dir_.Join("module");
  dev_root_ = dir_.Join("dev");
  bin_ = ReleaseProgram(kTravolenctl);
  ASSERT_FALSE(HasFailure());
}

void CliTest::WriteModuleFile(const std::string& rel, const std::string& content) const {
  testutil::WriteFile(ModulePath(rel), content);
}

testutil::RunResult CliTest::Run(const std::vector<std::string>& args,
                                 std::map<std::string, std::optional<std::string>> env) const {
  testutil::RunOptions opts;
  opts.env = {{"TRAVOLEN_MODULE_DIR", module_},
              {"TRAVOLEN_DEV_ROOT", dev_root_},
              {"SUB_RUNTIME_DIR", std::nullopt},
              {"TRAVOLEN_SERVICE_SECRET", std::nullopt}};
  for (auto& [k, v] : env) opts.env[k] = v;
  opts.cwd = dir_.path();
  std::vector<std::string> argv{bin_};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, opts);
}

}  // namespace blackbox
