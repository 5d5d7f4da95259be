// The cost of the two operations that rewrite a whole main configuration: the
// start preparation (read, object reading with raw members, provider checks,
// merge, sorted re-indented write, atomic replace with flushes) and a section
// edit (read as an object, merge, rewrite). The main configuration grows by
// its "outbounds" list to the size in MiB given as the argument, so time and
// memory can be read against the size. Reports the peak resident set of the
// process so far as peak_rss_mib: run one size per process
// (--benchmark_filter) to read the peak of that size alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/options/options.h"
#include "testing/testutil/testutil.h"

namespace {

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A main configuration of about `mib` MiB: a route, a log section and many
// outbounds with numbers written in forms a rewrite must keep.
std::string MainConfig(int mib) {
  std::string out =
      R"({"route":{"rules":[{"clash_mode":"Direct","outbound":"direct"}],"final":"proxy"},)"
      R"("log":{"level":"info"},"outbounds":[)";
  const size_t target = static_cast<size_t>(mib) << 20;
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ",";
    out += R"({"type":"shadowsocks","tag":"node-)" + std::to_string(i) +
           R"(","server":"192.0.2.7","server_port":8388,"method":"aes-128-gcm",)"
           R"("password":"secret-password","weight":1.0,"budget":1e3,"id":12345678901234567890})";
  }
  return out + "]}";
}

struct Module {
  testutil::TempDir dir;
  module::Options opts = module::NewOptions(dir.path());
  explicit Module(int mib) {
    testutil::WriteFile(opts.ModuleConfig, "{}");
    testutil::WriteFile(
        opts.InboundConfig,
        R"({"backend":"ebpf","root_policy":"default",)"
        R"("app":{"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]},)"
        R"("ebpf":{"type":"ebpf","tag":"travolen-in"},)"
        R"("tun":{"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,"address":["172.19.0.1/30"]}})");
    testutil::WriteFile(opts.SingBoxDir + "/config.json", MainConfig(mib));
    std::filesystem::create_directories(opts.CatalogRoot);
  }
};

void BM_Prepare(benchmark::State& state) {
  Module m(static_cast<int>(state.range(0)));
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = module::Prepare(ctx, m.opts);
    if (!p.ok()) {
      state.SkipWithError(p.error().ToString().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Prepare)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_SectionEdit(benchmark::State& state) {
  Module m(static_cast<int>(state.range(0)));
  auto current = base::ReadFile(m.opts.SingBoxDir + "/config.json");
  if (!current.ok()) {
    state.SkipWithError(current.error().ToString().c_str());
    return;
  }
  const std::string candidate = R"({"log":{"level":"debug","timestamp":true}})";
  for (auto _ : state) {
    auto edit = module::prepareConfigEdit(*current, candidate, "log", "");
    if (!edit.ok()) {
      state.SkipWithError(edit.error().ToString().c_str());
      return;
    }
    benchmark::DoNotOptimize(edit->content.data());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_SectionEdit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
