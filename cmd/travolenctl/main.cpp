// Entry of travolenctl: hands the arguments to the command line and exits with
// its status.
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/travolenctl/cli.h"

int main(int argc, char** argv) {
  // A reader of our output that stops early must not end the work half-way:
  // a write to a closed pipe fails with EPIPE instead. Children get SIGPIPE
  // back at its default when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  // A process started with an empty argument vector has no program name to
  // skip; it gets the usage text like one started without arguments.
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return travolenctl::NewCLI()->Run(base::Context::Background(), args);
}
