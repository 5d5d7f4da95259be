// Command groups whose operations this program does not have yet. Each fails
// with a plain error, so every command still ends in one envelope (code
// "command.failed", exit 1). A group moves to its own groups_*.cpp file when
// its operations arrive.
#include <string>

#include "cmd/travolenctl/cli.h"

namespace travolenctl {
namespace {

base::Error Unavailable(std::string_view group) {
  return base::Error::New(std::string(group) + " 命令暂不可用");
}

}  // namespace

base::Error Cli::App(const base::Context&, const Args&) { return Unavailable("app"); }

}  // namespace travolenctl
