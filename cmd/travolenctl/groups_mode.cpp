// The "mode" group: the outbound modes of the core's main configuration.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/module/policy/mode.h"

namespace travolenctl {

base::Error Cli::Mode(const base::Context& ctx, const Args& args) {
  // A help word is never taken for a mode name: applying it would fail and
  // leave an error in the service log.
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  if (args.size() >= 2) return UsageError("mode 只接受一个模式名称");
  if (args.size() == 1) {
    auto changed = module::ApplyMode(ctx, args[0], options);
    if (!changed.ok()) return changed.error();
    PrintSuccess("mode.changed", "默认出站模式已保存", service::ToJSON(*changed));
    return {};
  }
  auto modes = module::ReadMode(ctx, options);
  if (!modes.ok()) return modes.error();
  PrintSuccess("mode.current", "当前出站模式", service::ToJSON(*modes));
  return {};
}

}  // namespace travolenctl
