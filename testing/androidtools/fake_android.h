// Scripted stand-ins for Android's tools in tests. A FakeAndroid puts the
// stand-in scripts of this folder first on PATH and points them at a scratch
// directory of fixtures; it restores PATH when it goes away. Tests run one
// case per process, so changing the environment here touches no other test.
// The tools that the system runs by a fixed path (/system/bin/getprop, am,
// settings) are links in a directory that SystemBin makes, for a test to
// mount over /system/bin in a private root that also holds ToolsDir().
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/testutil/testutil.h"

namespace androidtools {

class FakeAndroid {
 public:
  FakeAndroid() = default;
  FakeAndroid(const FakeAndroid&) = delete;
  FakeAndroid& operator=(const FakeAndroid&) = delete;

  // What `cmd <args>` prints, writes to standard error, exits with, or that
  // it hangs.
  void SetOut(const std::vector<std::string>& args, const std::string& text) {
    SetOut("cmd", args, text);
  }
  void SetErr(const std::vector<std::string>& args, const std::string& text) {
    SetErr("cmd", args, text);
  }
  void SetStatus(const std::vector<std::string>& args, int status) {
    SetStatus("cmd", args, status);
  }
  void SetHang(const std::vector<std::string>& args) { SetHang("cmd", args); }

  // The same for the stand-in `tool` ("getprop", "am", "settings", "resetprop").
  void SetOut(const std::string& tool, const std::vector<std::string>& args,
              const std::string& text) {
    testutil::WriteFile(Fixture(tool, args, "out"), text);
  }
  void SetErr(const std::string& tool, const std::vector<std::string>& args,
              const std::string& text) {
    testutil::WriteFile(Fixture(tool, args, "err"), text);
  }
  void SetStatus(const std::string& tool, const std::vector<std::string>& args, int status) {
    testutil::WriteFile(Fixture(tool, args, "status"), std::to_string(status));
  }
  void SetHang(const std::string& tool, const std::vector<std::string>& args) {
    testutil::WriteFile(Fixture(tool, args, "hang"), "");
  }
  // Removes every fixture of `tool` for `args`.
  void Clear(const std::string& tool, const std::vector<std::string>& args) {
    for (const char* kind : {"out", "err", "status", "hang"}) {
      ::unlink(Fixture(tool, args, kind).c_str());
    }
  }

  // The same for the stand-ins of system_bin/ ("settings", "getprop",
  // "uname"), which tests mount over /system/bin (SystemBinDir).
  void SetToolOut(const std::string& tool, const std::vector<std::string>& args,
                  const std::string& text) {
    SetOut(tool, args, text);
  }
  void SetToolStatus(const std::string& tool, const std::vector<std::string>& args, int status) {
    SetStatus(tool, args, status);
  }
  void SetToolHang(const std::string& tool, const std::vector<std::string>& args) {
    SetHang(tool, args);
  }
  // The pid a hanging stand-in wrote, or 0.
  int ToolPid(const std::string& tool) const {
    return std::atoi(testutil::ReadFile(dir_.Join(tool + ".pid")).c_str());
  }
  static std::string SystemBinDir() {
    return std::string(TRAVOLEN_ANDROIDTOOLS_DIR) + "/system_bin";
  }
  const std::string& fixture_dir() const { return dir_.path(); }

  // Every call of `cmd` so far, its arguments each in brackets.
  std::vector<std::string> Calls() const { return Calls("cmd"); }
  // Every call of `tool` so far.
  std::vector<std::string> Calls(const std::string& tool) const {
    return Lines(dir_.Join(tool + ".calls"));
  }
  // Every call of any stand-in so far, in order: the tool's name, then its
  // arguments each in brackets.
  std::vector<std::string> AllCalls() const { return Lines(dir_.Join("calls")); }

  // Forgets the calls recorded so far (of every tool).
  void ClearCalls() {
    for (const char* tool : {"", "cmd.", "getprop.", "am.", "settings.", "resetprop."}) {
      ::unlink(dir_.Join(std::string(tool) + "calls").c_str());
    }
  }
  // The file that collects every call, for other stand-ins to append to.
  std::string CallsFile() const { return dir_.Join("calls"); }

  // The folder of the stand-in scripts.
  static std::string ToolsDir() { return TRAVOLEN_ANDROIDTOOLS_DIR; }

  // Fills `dir` with links to the stand-in getprop, am and settings, plus
  // the links in `extra` (name to target), e.g. {"iptables",
  // "/usr/sbin/iptables"}. Returns `dir`.
  static std::string SystemBin(const std::string& dir,
                               const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> links = extra;
    for (const char* tool : {"getprop", "am", "settings"}) {
      links.emplace(tool, ToolsDir() + "/" + tool);
    }
    testutil::WriteFile(dir + "/.keep", "");
    for (const auto& [name, target] : links) {
      if (::symlink(target.c_str(), (dir + "/" + name).c_str()) != 0) return "";
    }
    return dir;
  }
  // The pid a hanging `cmd` wrote, or 0.
  int HangingPid() const { return std::atoi(testutil::ReadFile(dir_.Join("cmd.pid")).c_str()); }

  // The arguments of the package listing for `user`.
  static std::vector<std::string> PackageList(unsigned user) {
    return {"package", "list", "packages", "--user", std::to_string(user), "-U"};
  }

 private:
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testutil::ReadFile(path);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  std::string Fixture(const std::string& tool, const std::vector<std::string>& args,
                      const char* kind) const {
    std::string key;
    for (const std::string& a : args) key += (key.empty() ? "" : " ") + a;
    for (char& c : key) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
      if (!keep) c = '_';
    }
    return dir_.Join(tool + "." + key + "." + kind);
  }

  static std::string ToolsFirstOnPath() {
    const char* path = std::getenv("PATH");
    return std::string(TRAVOLEN_ANDROIDTOOLS_DIR) + ":" + (path ? path : "");
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv fixture_env_{"TRAVOLEN_FAKE_ANDROID", dir_.path()};
  testutil::ScopedEnv path_{"PATH", ToolsFirstOnPath()};
};

}  // namespace androidtools
