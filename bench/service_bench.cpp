// What a status poll costs: the whole status read of a ready core (state
// file, configuration, process lookup, CPU figures and the three parallel
// control-API reads) against the stand-in core on a loopback port, and the
// process lookup alone without a hint on a busy process table, where it
// reads the executable link of every process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/service/process.h"
#include "internal/service/status.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/testutil.h"

namespace {

// N sleeping processes that are not the core, killed at the end.
struct BusyTable {
  std::vector<pid_t> pids;
  explicit BusyTable(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = base::Spawn({.argv = {"/bin/sleep", "600"}});
      if (c.ok()) pids.push_back(c->pid);
    }
  }
  ~BusyTable() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

void BM_FindProcessUnhinted(benchmark::State& state) {
  BusyTable busy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::FindProcess("/data/adb/modules/travolen/bin/sing-box", 0));
  }
  state.counters["processes"] = static_cast<double>(busy.pids.size());
}
BENCHMARK(BM_FindProcessUnhinted)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReadStatusReadyCore(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string exe = dir.Join("bin/sing-box");
  const int port = testutil::FreePort();
  testutil::WriteFile(dir.Join("config.json"),
                      R"({"experimental":{"clash_api":{"default_mode":"Rule"}}})");
  if (!fakecore::Install(exe).ok() ||
      !fakecore::WriteScenario(exe, R"({"listen":"127.0.0.1:)" + std::to_string(port) +
                                        R"(","run":{"started_at":1700000000123}})")
           .ok()) {
    state.SkipWithError("stand-in core not installed");
    return;
  }
  fakecore::RunningCore core(exe, dir.Join("config.json"), dir.Join("core.log"));
  if (!core.WaitListening()) {
    state.SkipWithError("stand-in core did not listen");
    return;
  }
  testutil::WriteFile(
      dir.Join("service.json"),
      R"({"state":"ready","pid":)" + std::to_string(core.pid()) +
          R"(,"ready_at":1,"active_backend":"tun","core_started_at_millis":1700000000123})");
  service::ControlOptions opts{.ConfigPath = dir.Join("config.json"),
                               .StateFile = dir.Join("service.json"),
                               .ProgressDir = dir.Join("progress"),
                               .WorkerPIDFile = dir.Join("worker.pid"),
                               .SingBoxPath = exe,
                               .ServiceAddress = "127.0.0.1:" + std::to_string(port)};
  for (auto _ : state) {
    auto st = service::ReadStatus(base::Context::Background(), opts);
    if (!st.ok() || !st->ActiveBackend) {
      state.SkipWithError("status not confirmed");
      return;
    }
  }
}
BENCHMARK(BM_ReadStatusReadyCore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
