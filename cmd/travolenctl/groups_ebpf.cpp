// The "ebpf" group: the proxy core's eBPF capability check for a scope, as a
// summary or as the core's raw report.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/module/policy/ebpf_probe.h"

namespace travolenctl {

base::Error Cli::Ebpf(const base::Context& ctx, const Args& args) {
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  const std::string usage = "用法: travolenctl ebpf status [configured|all|local|shared] [--raw]";
  if (!args.empty() && args[0] != "status") return UsageError(usage);
  std::string scope = "configured";
  bool raw = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "configured" || a == "all" || a == "local" || a == "shared") {
      scope = a;
    } else if (a == "--raw") {
      raw = true;
    } else {
      return UsageError(usage);
    }
  }
  auto data = module::ProbeEBPF(ctx, scope, raw, options);
  if (!data.ok()) return data.error();
  PrintSuccess("ebpf.status", "eBPF 能力检查完成", std::move(*data));
  return {};
}

}  // namespace travolenctl
