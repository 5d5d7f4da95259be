// The "policy" group: the policy groups of the core or of the configuration.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/module/policy_groups.h"

namespace travolenctl {

base::Error Cli::Policy(const base::Context& ctx, const Args& args) {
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
  // Selecting and latency tests run under the configuration-apply and
  // lifecycle locks, which this program cannot take yet.
  return base::Error::New("policy " + verb + " 命令暂不可用");
}

}  // namespace travolenctl
