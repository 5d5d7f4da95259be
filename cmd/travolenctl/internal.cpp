// The internal entries: what the root framework's boot hook and the worker
// start run, never a person. They run without a deadline, record no activity,
// accept no global options and report failures on standard error.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/host.h"
#include "internal/logfile/logfile.h"
#include "internal/module/lifecycle/boot.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/module/policy/google_firewall.h"
#include "internal/paths/paths.h"
#include "internal/worker/process.h"

namespace travolenctl {
namespace {

constexpr std::string_view kInternalUsage =
    "travolenctl __internal - Travolen 模块内部入口\n"
    "\n"
    "用法：\n"
    "  travolenctl __internal boot --module-dir <模块目录>\n"
    "  travolenctl __internal google-firewall --module-dir <模块目录>\n"
    "  travolenctl __internal worker <start|stop|run> --module-dir <模块目录>\n";

// The program to spawn as the worker: the invocation path when it names a
// file by path, else this very executable. A bare name is never looked up
// on PATH: as root that would run whatever PATH offers first.
std::string WorkerExecutable() {
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (cmdline.ok()) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (argv0.find('/') != std::string::npos) return argv0;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The secret a starting worker handed over, taken out of the environment so
// that nothing this worker spawns inherits it.
std::optional<std::string> TakeHandedSecret() {
  const std::string key(worker::kWorkerSecretEnv);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string secret = v;
  ::unsetenv(key.c_str());
  return secret;
}

// The module options that the worker's API server uses: the module
// directory's defaults with the entry's own paths and core API settings.
module::Options WorkerModuleOptions(const std::string& module_dir, const worker::Options& w) {
  module::Options m = module::NewOptions(module_dir);
  m.CatalogRoot = w.Root;
  m.ModuleConfig = w.ModuleConfig;
  m.SingBoxPath = w.SingBoxPath;
  m.ServiceAddress = w.ServiceAddress;
  m.ServiceSecret = w.ServiceSecret;
  m.ProgressDir = w.ProgressDir;
  m.WorkerPIDFile = w.PIDFile;
  return m;
}

// The worker's RunServer: the API host supervisor on the settings file,
// each failure it reports one ERROR line of the worker's log.
std::function<base::Error(const base::Context&, const worker::Channel&)> APIServer(
    const worker::Options& w, module::Options m, worker::Logger logger) {
  return [path = w.APIConfig, m = std::move(m), logger = std::move(logger)](
             const base::Context& ctx, const worker::Channel& wake) {
    auto report = [&logger](const base::Error& e) {
      logger(logfile::FormatEntry({.Timestamp = "",
                                   .Level = "ERROR",
                                   .Component = "api",
                                   .Event = "api.listen",
                                   .Result = "failed",
                                   .ErrorCode = "api.unavailable",
                                   .Message = e.ToString()}));
    };
    return httpapi::runAPIHost(ctx, path, wake, report, httpapi::runAPIServer(m));
  };
}

}  // namespace

int Cli::RunInternal(const base::Context& ctx, const Args& args) {
  if (args.empty() || IsHelp(args[0])) {
    out(kInternalUsage);
    return contract::kExitOK;
  }
  contract::Result failure{.Schema = 1,
                           .OK = false,
                           .Code = std::string(contract::kCodeFailed),
                           .Message = "",
                           .Data = std::nullopt};
  auto entry = internal_entries.find(args[0]);
  if (entry == internal_entries.end()) {
    failure.Message = "未知内部命令 " + base::Quote(args[0]);
    WriteJSON(err, contract::ToJSON(failure));
    return contract::kExitFailure;
  }
  base::Error e = entry->second(base::Context::Background(), Args(args.begin() + 1, args.end()));
  if (e.ok()) return contract::kExitOK;
  // Only the envelope's own typed failure is reported by its code here;
  // every other failure, typed or not, is a command.failed with its text.
  if (const auto* typed = e.As<contract::Error>()) {
    failure.Code = typed->Code;
    failure.Message = typed->Message;
    failure.Data = typed->Data;
  } else {
    failure.Message = e.ToString();
  }
  WriteJSON(err, contract::ToJSON(failure));
  return contract::kExitFailure;
}

base::Error Cli::ModuleBoot(const base::Context& ctx, const Args& args) {
  auto flags = NewFlagSet("boot");
  std::string* module_dir = flags->String("module-dir", paths::Root(), "模块根目录");
  if (base::Error e = flags->Parse(args); !e.ok()) return e;
  module::Options opts = module::NewOptions(*module_dir);
  opts.ProgressDir = DefaultProgressDir();
  if (base::Error e = module::Boot(ctx, opts); !e.ok()) return e;
  PrintSuccess("module.booted", "开机服务流程完成", std::nullopt);
  return {};
}

base::Error Cli::GoogleFirewallRepair(const base::Context& ctx, const Args& args) {
  auto flags = NewFlagSet("google-firewall");
  std::string* module_dir = flags->String("module-dir", paths::Root(), "模块根目录");
  if (base::Error e = flags->Parse(args); !e.ok()) return e;
  if (flags->NArg() > 0) return base::Error::New("google-firewall 不接受位置参数");
  // The repair reports only to the event log; whatever it found, the entry
  // succeeds and prints nothing.
  module::RepairGoogleConnectivity(ctx, std::chrono::nanoseconds::zero(),
                                   module::NewOptions(*module_dir));
  return {};
}

base::Error Cli::Worker(const base::Context& ctx, const Args& args) {
  if (args.empty()) return base::Error::New("缺少 Worker 操作: start|stop|run");
  const std::string verb = args[0];
  // The worker takes its signals on one thread; every thread started from
  // here on must leave them to it.
  if (verb == "run") worker::BlockWorkerSignals();
  std::optional<std::string> handed = TakeHandedSecret();

  auto flags = NewFlagSet("worker " + verb);
  std::string* module_dir = flags->String("module-dir", paths::Root(), "Travolen 模块目录");
  std::string* root = flags->String("root", "", "Catalog 根目录");
  std::string* progress_dir = flags->String("progress-dir", "", "订阅进度目录");
  std::string* pid_file = flags->String("pid-file", "", "Worker PID 文件");
  std::string* log_file = flags->String("log-file", "", "Worker 日志文件");
  std::string* module_config = flags->String("module-config", "", "模块配置文件");
  std::string* api_config = flags->String("api-config", "", "HTTP API 配置文件");
  std::string* sing_box = flags->String("sing-box", "", "sing-box 二进制路径");
  std::string* service_address = flags->String(
      "service-address", std::string(worker::kDefaultServiceAddress), "Service API 地址");
  std::string* service_secret =
      flags->String("service-secret", handed ? *handed : options.ServiceSecret, "Service API 密钥");
  if (base::Error e = flags->Parse(Args(args.begin() + 1, args.end())); !e.ok()) return e;
  if (verb != "start" && verb != "stop" && verb != "run") {
    return base::Error::New("未知 Worker 操作 " + base::Quote(verb));
  }

  paths::Layout layout = paths::New(*module_dir);
  auto blank = [](const std::string& v) { return base::TrimSpace(v).empty(); };
  auto fill = [&](std::string* v, std::string def) {
    if (blank(*v)) *v = std::move(def);
  };
  fill(root, layout.Catalog());
  fill(progress_dir, DefaultProgressDir());
  fill(pid_file, layout.WorkerPID());
  fill(log_file, layout.ServiceLog());
  fill(module_config, layout.ModuleConfig());
  if (api_config->empty()) *api_config = layout.APIConfig();
  fill(sing_box, layout.SingBox());

  // The module options the worker's callbacks run on, so that what the
  // worker does in the module (catalog synchronisation, network policy,
  // telemetry) sees the same paths as the worker itself.
  module::Options m = module::NewOptions(*module_dir);
  m.CatalogRoot = *root;
  m.ProgressDir = *progress_dir;
  m.WorkerPIDFile = *pid_file;
  m.WorkerLogFile = *log_file;
  m.ModuleConfig = *module_config;
  m.SingBoxPath = *sing_box;
  m.ServiceAddress = *service_address;
  m.ServiceSecret = *service_secret;
  worker::Options w = module::workerOptions(m);
  w.APIConfig = *api_config;

  if (verb == "start") {
    std::string exe = WorkerExecutable();
    if (exe.empty()) return base::Error::New("Worker 可执行文件不能为空");
    auto st = worker::Start(ctx, exe, w);
    if (!st.ok()) return st.error();
    WriteJSON(out, contract::ToJSON(contract::Success("worker.started", "后台 Worker 已启动",
                                                      worker::ToJSON(*st))));
    return {};
  }
  if (verb == "stop") {
    if (base::Error e = worker::Stop(w); !e.ok()) return e;
    WriteJSON(out, contract::ToJSON(contract::Success("worker.stopped", "后台 Worker 已停止",
                                                      worker::ToJSON(worker::Status{}))));
    return {};
  }
  auto logger = worker::OpenLogger(w.LogFile);
  if (!logger.ok()) return logger.error();
  w.RunServer = APIServer(w, WorkerModuleOptions(*module_dir, w), logger->logger);
  base::Error e = worker::RunProcess(ctx, logger->logger, w);
  logger->close();
  return e;
}

}  // namespace travolenctl
