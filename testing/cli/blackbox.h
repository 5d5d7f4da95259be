// The black-box fixture: runs the static release programs on a scratch module
// directory and a scratch volatile runtime directory, and compares their
// output bytes and exit statuses. The programs are found through the test
// registration's environment: TRAVOLENCTL_BIN and TRAVOLEN_LAUNCHER_BIN when
// set, else below TRAVOLEN_RELEASE_DIR (the release build directory).
// Programs built for another machine run through the emulator command that
// TRAVOLEN_EMULATOR names (qemu-user: "<emulator> [-0 <argv0>] <program>
// <args>"), so the same suite checks the arm64 build on an x86_64 host.
// Extend it with helper verbs as more groups arrive.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/testutil/testutil.h"

namespace blackbox {

// A provider document of `n` socks nodes tagged "n0", "n1", …, as an origin
// serves a subscription.
inline std::string SocksNodes(int n) {
  std::string out = R"({"outbounds":[)";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"type":"socks","tag":"n)") + std::to_string(i) +
           R"(","server":"192.0.2.1","server_port":1080})";
  }
  return out + "]}";
}

// The failure envelope line that the program prints for `code` and `message`.
inline std::string Failed(const std::string& code, const std::string& message) {
  return R"({"schema":1,"ok":false,"code":")" + code + R"(","message":")" + message +
         R"(","data":{}})" + "\n";
}
inline std::string Failed(const std::string& message) { return Failed("command.failed", message); }

// A share link of one shadowsocks node tagged "first".
inline constexpr char kLink[] = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#first";

// A core configuration with a direct outbound and "Direct" and "Global" modes.
inline constexpr const char* kMain =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},"outbounds":[{"type":"direct","tag":"direct"}],)"
    R"("route":{"auto_detect_interface":true,"rules":[{"clash_mode":"Direct","action":"route","outbound":"direct"},)"
    R"({"clash_mode":"Global","outbound":"direct"}]}})";

// "code node path" of each finding in `list` (a result's "diagnostics" or a
// group's "last_diagnostics"), "-" for a member a finding lacks; none when
// `list` is missing or not a list.
std::vector<std::string> FindingLines(const base::json::Value* list);

using Spawned = testutil::RunResult;

inline constexpr char kEmulator[] = "TRAVOLEN_EMULATOR";

// The emulator command split at spaces; empty when the programs run natively.
std::vector<std::string> Emulator();
inline bool Emulated() { return !Emulator().empty(); }

// Starts the release program `path` with exactly `argv` (which may be empty,
// and whose first element need not be the path) and exactly `env`, in `cwd`
// when not empty. Under an emulator the program still sees exactly `argv`;
// an empty vector cannot be passed through it and fails the test.
Spawned Spawn(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd = "");

inline constexpr char kTravolenctl[] = "TRAVOLENCTL_BIN";
inline constexpr char kLauncher[] = "TRAVOLEN_LAUNCHER_BIN";

// The path of a release program (kTravolenctl or kLauncher); fails the test
// when it names no file.
std::string ReleaseProgram(const char* var);

// Puts the release program named by `var` at `dest` so that an exec of `dest`
// runs it. Under an emulator `dest` is a script that hands the program (copied
// beside it as dest + ".emulated") to the emulator: the kernel cannot exec a
// foreign program by itself. The program sees `dest` as its argv[0], so when
// it starts itself again it goes through the script too.
void InstallReleaseProgram(const char* var, const std::string& dest);
// The same for the release program at `program`. The script finds the copy
// beside itself, so the folder may be mounted elsewhere (a private root).
void InstallProgram(const std::string& program, const std::string& dest);

// The directory of the running test binary (its helper programs lie there).
std::string SelfDir();

// A tmpfs of `size` (as mount takes it, "64k") over `path` for the rest of a
// test in a private mount namespace; unmounted when the object goes away,
// before the scratch directory is removed.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& path, const std::string& size);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  // Writes `name` until the file system has no room left, then gives back
  // `free_pages` pages of it.
  void Fill(const std::string& name, int free_pages = 0) const;

 private:
  std::string path_;
  bool mounted_ = false;
};

class CliTest : public testing::Test {
 protected:
  void SetUp() override;

  // A path inside the scratch module directory.
  std::string ModulePath(const std::string& rel) const { return module_ + "/" + rel; }
  void WriteModuleFile(const std::string& rel, const std::string& content) const;

  // Runs travolenctl with `args` on the scratch module; `env` changes the
  // environment further (nullopt removes a variable).
  testutil::RunResult Run(const std::vector<std::string>& args,
                          std::map<std::string, std::optional<std::string>> env = {}) const;
  // The same as the unprivileged user nobody (through setpriv), on a copy of
  // the program in the test's directory, which this opens to others'
  // search (the build's own directory may be closed to them).
  testutil::RunResult RunAsNobody(const std::vector<std::string>& args,
                                  std::map<std::string, std::optional<std::string>> env = {}) const;
  // The same for another travolenctl of this machine's own build, run natively.
  testutil::RunResult RunNative(const std::string& program, const std::vector<std::string>& args,
                                std::map<std::string, std::optional<std::string>> env = {}) const;

  testutil::RunResult RunWith(std::vector<std::string> argv, const std::vector<std::string>& args,
                              std::map<std::string, std::optional<std::string>> env) const;

  // Under an emulator, installs the program as the scratch module's
  // bin/travolenctl (InstallReleaseProgram) and has Run() start that script
  // from then on: a program that starts itself again, as the worker's start
  // does with its own argv[0], cannot exec a foreign program from inside the
  // emulator. Natively nothing changes.
  void HandOverThroughModule();

  testutil::TempDir dir_;
  std::string module_;
  std::string dev_root_;
  std::string bin_;
  // The hand-over script that Run() starts instead of the program, if any.
  std::string hand_over_;
};

}  // namespace blackbox
