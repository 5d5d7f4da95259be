// The "app" group: the per-app policy of the inbound settings, shown and
// changed one verb at a time. The verb's argument is checked here first so
// that a mistyped mode or app reference gets its own code.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/contract/contract.h"
#include "internal/inbound/errors.h"
#include "internal/inbound/packages.h"
#include "internal/module/policy/app_policy.h"

namespace travolenctl {

base::Error Cli::App(const base::Context& ctx, const Args& args) {
  // Words after the verb's argument are ignored, but never a request for
  // help: it must not reach the inbound settings.
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  const std::string verb = args.empty() ? "list" : args[0];
  const std::string argument = args.size() > 1 ? args[1] : "";
  if (verb == "list") {
    auto policy = module::LoadAppPolicy(options.InboundConfig);
    if (!policy.ok()) return policy.error();
    PrintSuccess("app.list", "分应用代理配置", module::ToJSON(*policy));
    return {};
  }
  if (verb == "mode" && argument != "blacklist" && argument != "whitelist") {
    return contract::NewError(
        {.Code = "app.mode_invalid", .Message = "应用模式应为 blacklist 或 whitelist"});
  }
  if (verb == "add" || verb == "remove") {
    if (auto ref = inbound::ParsePackageRef(argument); !ref.ok()) {
      return contract::NewError({.Code = "app.package_invalid", .Message = ref.error().ToString()});
    }
  }
  auto updated = module::UpdateApp(ctx, verb, argument, options);
  if (!updated.ok()) {
    if (updated.error().As<inbound::ValidationError>() != nullptr) return updated.error();
    return contract::NewError(
        {.Code = "app.update_failed",
         .Message = WithRootHint(updated.error(), updated.error().ToString())});
  }
  PrintSuccess("app." + verb, verb == "mode" ? "分应用模式已更新" : "分应用代理设置已更新",
               module::ToJSON(*updated));
  return {};
}

}  // namespace travolenctl
