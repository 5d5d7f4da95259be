// Test-only: serves the HTTPS API of a module directory the way the worker
// will, so that black-box tests can see a ready host before the worker runs
// it. Usage: apiserve <module dir>. Loads config/api.json, builds the server
// and serves until SIGTERM or SIGINT; exits 0 after a clean stop, 1 on any
// failure (written to standard error).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/server.h"
#include "internal/module/options/options.h"
#include "internal/paths/paths.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: apiserve <module dir>\n");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  module::Options options = module::NewOptions(argv[1]);
  auto config = apiconfig::Load(paths::New(options.ModuleDir).APIConfig());
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().ToString().c_str());
    return 1;
  }
  auto server = httpapi::Server::New(*config, options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().ToString().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  }).detach();
  base::Error e = (*server)->Serve(ctx);
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.ToString().c_str());
    return 1;
  }
  return 0;
}
