/*
 * Builds and checks the worker's options, recognises live processes from /proc, and keeps the
 * replaceable hooks and the log helper. Recognising a worker combines three tests: the pid exists,
 * it runs the expected program, and its command line names the same pid file. The default hooks
 * lead to these process tests, so code that goes through hooks() can be given others. The /proc
 * readers answer false on a failed read instead of reporting an error.
 */
#include "internal/worker/options.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/logfile/logfile.h"
#include "internal/paths/paths.h"
#include "internal/service/process.h"
#include "internal/worker/network_watch.h"
#include "internal/worker/scheduler.h"

namespace worker {
namespace {

// Cuts at NUL bytes: "a\0\0b\0" gives "a", "" and "b". Empty arguments in the middle are kept,
// while the final NUL adds no extra element.
std::vector<std::string> SplitCmdline(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nul = data.find('\0', start);
    if (nul == std::string::npos) nul = data.size();
    out.push_back(data.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::string ProcPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

}  // namespace

std::string DefaultServiceSecret() { return service::ConfiguredSecret(); }

// ModuleConfig stays empty, so validateOptions refuses the record until the caller sets it.
Options NewOptions(std::string root) {
  paths::Layout layout = paths::Default();
  Options o;
  o.Root = std::move(root);
  o.ProgressDir = layout.ProgressDir();
  o.PIDFile = layout.WorkerPID();
  o.ServiceAddress = std::string(kDefaultServiceAddress);
  o.ServiceSecret = DefaultServiceSecret();
  o.Now = [] { return std::chrono::system_clock::now(); };
  return o;
}

base::Error validateOptions(const Options& o) {
  // Holds a reference into the options, so the table must not outlive the call. Its order decides
  // which message comes first when several values are blank.
  struct Required {
    const std::string& value;
    const char* label;
  };
  const Required required[] = {
      {o.Root, "Catalog 根目录"}, {o.PIDFile, "PID 文件"}, {o.ModuleConfig, "模块配置"}};
  for (const Required& r : required) {
    if (base::TrimSpace(r.value).empty())
      return base::Error::New(std::string(r.label) + "不能为空");
  }
  if (!o.Now) return base::Error::New("Worker 时钟不能为空");
  return {};
}

bool isProcessRunningPID(pid_t pid) {
  if (pid <= 0) return false;
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

namespace {

// The pid file that a worker's arguments after "worker run" name: the last
// "--pid-file" option ("-pid-file" and "=" forms alike), or the layout's
// default when there is none.
std::string NamedPIDFile(const std::vector<std::string>& args, size_t from) {
  // Tells an option that was absent from one given with an empty value: "--pid-file=" yields "",
  // which isWorkerProcessOf rejects, and not the default path.
  std::optional<std::string> named;
  for (size_t i = from; i < args.size(); i++) {
    std::string_view a = args[i];
    // Dropping one dash lets a single comparison serve both spellings.
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-pid-file" && i + 1 < args.size()) {
      // The increment steps over the value, so a value that itself looks like an option is not
      // parsed as one.
      named = args[++i];
    } else if (a.starts_with("-pid-file=")) {
      named = std::string(a.substr(std::string_view("-pid-file=").size()));
    }
  }
  return named ? *named : paths::Default().WorkerPID();
}

std::string Absolute(const std::string& path) {
  auto abs = paths::Abs(path);
  return abs.ok() ? *abs : paths::Clean(path);
}

}  // namespace

bool isWorkerProcessOf(pid_t pid, const std::string& pid_file, const std::string& program) {
  if (!isProcessRunningPID(pid) || program.empty() || pid_file.empty()) return false;
  if (!service::RunsProgram(pid, program)) return false;
  auto data = base::ReadFile(ProcPath(pid, "cmdline"));
  if (!data.ok()) return false;
  std::vector<std::string> args = SplitCmdline(*data);
  // The first "worker", "run" pair decides, and a mismatch there ends the search. Writing the
  // bound as i + 1 also copes with an empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "worker" && args[i + 1] == "run") {
      std::string named = NamedPIDFile(args, i + 2);
      // The named path is only cleaned, since a relative one would belong to the other process's
      // working directory; it does not match the absolute pid_file.
      return !named.empty() && paths::Clean(named) == Absolute(pid_file);
    }
  }
  return false;
}

bool isWorkerProcessPID(pid_t pid, const std::string& pid_file) {
  const std::string own = service::ProcTable::DefaultOwn().program;
  if (isWorkerProcessOf(pid, pid_file, own)) return true;
  const std::string module_program = Absolute(paths::Default().Executable());
  // The second look is skipped when both programs are the same, as it would repeat the first.
  return module_program != own && isWorkerProcessOf(pid, pid_file, module_program);
}

bool isProcessRunning(const std::string& path) {
  if (path.empty()) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // Process directories have purely numeric names; the rest of /proc is passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto data = base::ReadFile("/proc/" + std::string(name) + "/cmdline");
    // Kernel threads and zombies have an empty command line, and a process may vanish between the
    // listing and the read.
    if (!data.ok() || data->empty()) continue;
    if (data->substr(0, data->find('\0')) == path) {
      found = true;
      // Leaves by break and not by return, so that the directory is closed.
      break;
    }
  }
  ::closedir(dir);
  return found;
}

Hooks::Hooks() {
  // Set here and not in the header, which would otherwise need the watcher and scheduler headers.
  run_network_watcher = [](const base::Context& ctx, const Logger& logger, const Options& o) {
    runNetworkWatcher(ctx, logger, o);
  };
  clock_timer = newClockTimer;
}

Hooks& hooks() {
  // Built on first use and shared by the whole process. Access is not locked, so hooks must not be
  // replaced while another thread may be using them.
  static Hooks h;
  return h;
}

// Assigns into the same object, so references obtained from hooks() stay valid.
void resetHooks() { hooks() = Hooks{}; }

void logWorker(const Logger& logger, std::string_view level, std::string_view event,
               std::string_view result, std::string_view message) {
  if (!logger) return;
  logger(logfile::FormatEntry(logfile::Entry{.Timestamp = "",
                                             .Level = std::string(level),
                                             .Component = "worker",
                                             .Event = std::string(event),
                                             .Result = std::string(result),
                                             .ErrorCode = "",
                                             .Message = std::string(message)}));
}

}  // namespace worker
