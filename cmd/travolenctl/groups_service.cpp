// The "service" group: the proxy core's life cycle and status, all through
// the module's service manager.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/module/lifecycle/service_manager.h"

namespace travolenctl {

base::Error Cli::Service(const base::Context& ctx, const Args& args) {
  // Words after the verb are ignored, except a request for help: asking how
  // to use a verb must never start, stop or reload the core.
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  const std::string verb = First(args);
  if (verb.empty() || verb == "status") {
    auto r = module::ManageService(ctx, "status", options);
    if (!r.ok()) return r.error();
    PrintSuccess("service.status", "服务状态", service::ToJSON(r->Status));
    return {};
  }
  for (std::string_view action : {"start", "stop", "restart", "reload", "check", "toggle"}) {
    if (verb != action) continue;
    auto r = module::ManageService(ctx, verb, options);
    if (!r.ok()) return r.error();
    PrintSuccess("service." + verb, "服务操作完成", module::ToJSON(*r));
    return {};
  }
  return UsageError("用法: travolenctl service status|start|stop|restart|reload|check|toggle");
}

}  // namespace travolenctl
