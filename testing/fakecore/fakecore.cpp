#include "testing/fakecore/fakecore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace fakecore {
namespace {

// "/t/bin/sing-box" gives "/t/bin"; a bare name gives ".", so paths built from it stay relative to
// the working directory.
std::string Dir(const std::string& exe) {
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

std::string BinaryPath() { return FAKECORE_BINARY; }

base::Error Install(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(Dir(path), ec);
  if (ec) return base::Error::New("mkdir " + Dir(path) + ": " + ec.message());
  // Written beside and renamed over: a copy that is running keeps its old
  // file (its /proc/<pid>/exe then ends in " (deleted)") instead of the
  // write failing with "text file busy".
  std::string tmp = path + ".tmp";
  std::filesystem::copy_file(BinaryPath(), tmp, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return base::Error::New("copy " + BinaryPath() + " to " + tmp + ": " + ec.message());
  // The mode is set before the rename, so `path` never shows the new file with other permissions.
  if (::chmod(tmp.c_str(), 0755) != 0) return base::OsError("chmod", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::OsError("rename", tmp, errno);
  return {};
}

std::string ScenarioPath(const std::string& exe) { return Dir(exe) + "/fakecore-scenario.json"; }
std::string RecordPath(const std::string& exe) { return Dir(exe) + "/fakecore-record.jsonl"; }

base::Error WriteScenario(const std::string& exe, std::string_view json) {
  return base::WriteFileAtomic(ScenarioPath(exe), json, {.mode = 0644});
}

std::vector<std::string> RecordLines(const std::string& exe) {
  std::ifstream in(RecordPath(exe), std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> RecordEvents(const std::string& exe, std::string_view event) {
  // The closing quote belongs to the prefix, so "start" cannot match a longer event name that
  // begins the same way.
  std::string prefix = "{\"event\":\"" + std::string(event) + "\"";
  std::vector<std::string> out;
  for (std::string& line : RecordLines(exe)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace fakecore
