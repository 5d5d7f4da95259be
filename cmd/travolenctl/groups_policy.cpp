// The "policy" group: the policy groups of the core or of the configuration.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/module/core/service_state.h"
#include "internal/module/policy/policy_groups.h"
#include "internal/service/errors.h"

namespace travolenctl {

base::Error Cli::Policy(const base::Context& ctx, const Args& args) {
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  const std::string verb = args.empty() ? "groups" : args[0];
  const size_t positionals = args.empty() ? 0 : args.size() - 1;
  const bool known = (verb == "groups" && positionals == 0) ||
                     (verb == "select" && positionals == 2) ||
                     (verb == "delay" && positionals == 1);
  if (!known) return UsageError("policy groups | select <group> <member> | delay <group>");
  for (size_t i = 1; i < args.size(); ++i) {
    if (base::TrimSpace(args[i]).empty()) return UsageError("策略组或成员标签不能为空");
  }
  if (verb == "groups") {
    auto snapshot = module::ReadPolicyGroups(ctx, options);
    if (!snapshot.ok()) return snapshot.error();
    PrintSuccess("policy.groups", "策略组快照", service::ToJSON(*snapshot));
    return {};
  }
  service::StateRead read = module::ReadServiceState(options.StateFile);
  if (!read.err.ok()) return read.err;
  // The instance the user acts on is the one recorded as ready; any other
  // state means no core, and a selection then changes only the configuration.
  const int64_t started = read.state.State == "ready" ? read.state.CoreStartedAtMillis : 0;
  if (verb == "select") {
    auto snapshot = module::SelectPolicyGroup(ctx, started, args[1], args[2], options);
    if (!snapshot.ok()) return snapshot.error();
    PrintSuccess("policy.selected", "默认节点已保存", service::ToJSON(*snapshot));
    return {};
  }
  if (started <= 0) {
    return service::NewError(
        {.Code = "policy.core_changed", .Message = "核心尚未就绪，请启动后再试", .Data = {}});
  }
  if (base::Error err = module::RequestPolicyDelay(ctx, started, args[1], options); !err.ok())
    return err;
  PrintSuccess("policy.delay_requested", "测速已请求，请重新查看策略组获取结果", std::nullopt);
  return {};
}

}  // namespace travolenctl
