#include "testing/cli/blackbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace blackbox {

Spawned Spawn(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(path.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Spawned r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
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
