// Entry of travolenctl: hands the arguments to the command line and exits with
// its status.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/travolenctl/usage.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    std::string out(travolenctl::UsageText());
    out += "\n";
    ssize_t w = ::write(1, out.data(), out.size());
    (void)w;
    return 0;
  }
  return 2;
}
