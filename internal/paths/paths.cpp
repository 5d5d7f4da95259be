#include "internal/paths/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/text.h"

namespace paths {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s.append(out[k]);
  }
  if (s.empty()) return ".";
  return s;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

base::Result<std::string> Abs(std::string_view p) {
  if (!p.empty() && p.front() == '/') return Clean(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::SyscallError("getwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return Clean(cwd + "/" + std::string(p));
}

namespace {

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string Layout::Bin() const { return Join(ModuleDir, "bin"); }
std::string Layout::Config() const { return Join(ModuleDir, "config"); }
std::string Layout::Data() const { return Join(ModuleDir, "data"); }
std::string Layout::Logs() const { return Join(ModuleDir, "logs"); }
std::string Layout::Runtime() const { return Join(ModuleDir, "runtime"); }
std::string Layout::Catalog() const { return Join(ModuleDir, "data/catalog"); }
std::string Layout::ModuleConfig() const { return Join(ModuleDir, "config/module.json"); }
std::string Layout::APIConfig() const { return Join(ModuleDir, "config/api.json"); }
std::string Layout::InboundConfig() const { return Join(ModuleDir, "config/inbound/inbound.json"); }
std::string Layout::SingBoxDir() const { return Join(ModuleDir, "config/singbox"); }
std::string Layout::TelemetryState() const {
  return Join(ModuleDir, "config/telemetry/state.json");
}
std::string Layout::AndroidPlatformDEX() const {
  return Join(ModuleDir, "bin/android-platform.dex");
}
std::string Layout::AndroidIcons() const { return Join(ModuleDir, "data/cache/android-icons"); }
std::string Layout::SingBox() const { return Join(ModuleDir, "bin/sing-box"); }
std::string Layout::Executable() const { return Join(ModuleDir, "bin/travolenctl"); }
std::string Layout::ServiceLog() const { return Join(ModuleDir, "logs/service.log"); }
std::string Layout::ModuleProp() const { return Join(ModuleDir, "module.prop"); }
std::string Layout::ServiceState() const { return Join(DevRoot, "service.json"); }
std::string Layout::ProgressDir() const { return Join(DevRoot, "subscriptions"); }
std::string Layout::WorkerPID() const { return Join(DevRoot, "worker.pid"); }
std::string Layout::WiFiState() const { return Join(DevRoot, "wifi_state"); }
std::string Layout::TelemetryLock() const { return Join(DevRoot, "telemetry.lock.flock"); }
std::string Layout::APITempDir() const { return Join(DevRoot, "http"); }

bool Layout::IsLive() const { return ModuleDir == kInstalledModuleDir; }

std::string Root() {
  std::string env = Env(kModuleDirEnv);
  if (!env.empty()) return Clean(env);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ".";
  return Dir(Dir(std::string_view(buf, static_cast<size_t>(n))));
}

Layout New(std::string_view module_dir) {
  Layout l;
  l.ModuleDir = base::TrimSpace(module_dir).empty() ? "." : Clean(module_dir);
  std::string dev = Env(kDevRootEnv);
  l.DevRoot = dev.empty() ? std::string(kDefaultDevRoot) : Clean(dev);
  return l;
}

Layout Default() { return New(Root()); }

std::string SingBoxConfig(std::string_view dir) { return Join(dir, "config.json"); }
std::string SingBoxRulesDir(std::string_view dir) { return Join(dir, "rules"); }
std::string SingBoxLocalRulesDir(std::string_view dir) { return Join(dir, "rules/local"); }
std::string SingBoxRemoteRulesDir(std::string_view dir) { return Join(dir, "rules/remote"); }
std::string RuntimeConfig(std::string_view dir) { return Join(dir, "config.json"); }

}  // namespace paths
