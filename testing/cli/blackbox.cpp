#include "testing/cli/blackbox.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace blackbox {

ScopedTmpfs::ScopedTmpfs(const std::string& path, const std::string& size) : path_(path) {
  std::filesystem::create_directories(path);
  mounted_ =
      ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void ScopedTmpfs::Fill(const std::string& name, int free_pages) const {
  int fd = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Page by page, so that the file ends on a page and what is given back is
  // exactly that many pages.
  const std::string block(4096, 'x');
  off_t size = 0;
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
    size += 4096;
  EXPECT_EQ(0, ::ftruncate(fd, std::max<off_t>(0, size - off_t{free_pages} * 4096)));
  ::close(fd);
}

std::vector<std::string> Emulator() {
  std::vector<std::string> words;
  std::istringstream in(testutil::EnvPath(kEmulator));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Spawned Spawn(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  testutil::RunOptions opts;
  opts.cwd = cwd;
  std::vector<std::string> emulator = Emulator();
  if (emulator.empty()) return testutil::Exec(path, argv, env, opts);
  if (argv.empty()) {
    ADD_FAILURE() << "an empty argument vector cannot pass through " << emulator[0];
    return {};
  }
  std::vector<std::string> full = emulator;
  full.insert(full.end(), {"-0", argv[0], path});
  full.insert(full.end(), argv.begin() + 1, argv.end());
  return testutil::Exec(emulator[0], full, env, opts);
}

void InstallReleaseProgram(const char* var, const std::string& dest) {
  InstallProgram(ReleaseProgram(var), dest);
}

void InstallProgram(const std::string& program, const std::string& dest) {
  namespace fs = std::filesystem;
  std::vector<std::string> emulator = Emulator();
  const std::string copy = emulator.empty() ? dest : dest + ".emulated";
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  if (emulator.empty()) return;
  std::string script = "#!/bin/sh\nexec";
  for (const std::string& word : emulator) script += " '" + word + "'";
  script += " -0 \"$0\" \"$0.emulated\" \"$@\"\n";
  testutil::WriteFile(dest, script);
  chmod(dest.c_str(), 0755);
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

void CliTest::HandOverThroughModule() {
  if (!Emulated()) return;
  std::filesystem::create_directories(ModulePath("bin"));
  InstallReleaseProgram(kTravolenctl, ModulePath("bin/travolenctl"));
  hand_over_ = ModulePath("bin/travolenctl");
}

testutil::RunResult CliTest::Run(const std::vector<std::string>& args,
                                 std::map<std::string, std::optional<std::string>> env) const {
  if (!hand_over_.empty()) return RunWith({hand_over_}, args, std::move(env));
  std::vector<std::string> argv = Emulator();
  argv.push_back(bin_);
  return RunWith(std::move(argv), args, std::move(env));
}

testutil::RunResult CliTest::RunAsNobody(
    const std::vector<std::string>& args,
    std::map<std::string, std::optional<std::string>> env) const {
  // The build may lie below a directory that only its owner can enter (a
  // clone in a home directory): nobody runs a copy of the program in the
  // test's own directory, which is opened to others for it. Under an
  // emulator the copy is what the emulator, run as nobody, has to read.
  const std::string program = dir_.Join("nobody/travolenctl");
  if (!testutil::Exists(program)) {
    std::filesystem::create_directories(dir_.Join("nobody"));
    std::filesystem::copy_file(bin_, program);
    EXPECT_EQ(0, ::chmod(program.c_str(), 0755));
    EXPECT_EQ(0, ::chmod(dir_.Join("nobody").c_str(), 0755));
  }
  struct stat st {};
  EXPECT_EQ(0, ::stat(dir_.path().c_str(), &st));
  EXPECT_EQ(0, ::chmod(dir_.path().c_str(), (st.st_mode & 07777) | 0011));
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups"};
  // setpriv execs the program itself: a foreign program needs the emulator
  // after it, not before.
  for (const std::string& word : Emulator()) argv.push_back(word);
  argv.push_back(program);
  return RunWith(std::move(argv), args, std::move(env));
}

testutil::RunResult CliTest::RunNative(
    const std::string& program, const std::vector<std::string>& args,
    std::map<std::string, std::optional<std::string>> env) const {
  return RunWith({program}, args, std::move(env));
}

testutil::RunResult CliTest::RunWith(std::vector<std::string> argv,
                                     const std::vector<std::string>& args,
                                     std::map<std::string, std::optional<std::string>> env) const {
  testutil::RunOptions opts;
  opts.env = {{"TRAVOLEN_MODULE_DIR", module_},
              {"TRAVOLEN_DEV_ROOT", dev_root_},
              {"SUB_RUNTIME_DIR", std::nullopt},
              {"TRAVOLEN_SERVICE_SECRET", std::nullopt}};
  for (auto& [k, v] : env) opts.env[k] = v;
  opts.cwd = dir_.path();
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, opts);
}

std::vector<std::string> FindingLines(const base::json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const base::json::Value& d : list->array()) {
    std::string line;
    for (const char* key : {"code", "node", "path"}) {
      const base::json::Value* v = d.Find(key);
      line += (line.empty() ? "" : " ") + (v != nullptr && v->is_string() ? v->as_string() : "-");
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace blackbox
