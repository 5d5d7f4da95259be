// The internal entries: what the root framework's boot hook and the worker
// start run, never a person. They run without a deadline, record no activity,
// accept no global options and report failures on standard error.
#include <chrono>
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/contract/contract.h"
#include "internal/module/boot.h"
#include "internal/module/google_firewall.h"
#include "internal/paths/paths.h"

namespace travolenctl {
namespace {

constexpr std::string_view kInternalUsage =
    "travolenctl __internal - Travolen 模块内部入口\n"
    "\n"
    "用法：\n"
    "  travolenctl __internal boot --module-dir <模块目录>\n"
    "  travolenctl __internal google-firewall --module-dir <模块目录>\n"
    "  travolenctl __internal worker <start|stop|run> --module-dir <模块目录>\n";

}  // namespace

int Cli::RunInternal(const base::Context& ctx, const Args& args) {
  if (args.empty() || IsHelp(args[0])) {
    out(kInternalUsage);
    return contract::kExitOK;
  }
  contract::Result failure{.Schema = 1, .OK = false, .Code = std::string(contract::kCodeFailed),
                           .Message = "", .Data = std::nullopt};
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
  return base::Error::New("worker 内部命令暂不可用");
}

}  // namespace travolenctl
