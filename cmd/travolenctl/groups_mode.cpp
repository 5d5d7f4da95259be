// The "mode" group: the outbound modes of the core's main configuration.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/module/mode.h"

namespace travolenctl {

base::Error Cli::Mode(const base::Context& ctx, const Args& args) {
  if (args.size() >= 2) return UsageError("mode 只接受一个模式名称");
  if (args.size() == 1) {
    // Saving a default mode goes through the core control's locks and a
    // reload of the running core, which this program cannot do yet.
    return base::Error::New("出站模式切换暂不可用");
  }
  auto modes = module::ReadMode(ctx, options);
  if (!modes.ok()) return modes.error();
  PrintSuccess("mode.current", "当前出站模式", service::ToJSON(*modes));
  return {};
}

}  // namespace travolenctl
