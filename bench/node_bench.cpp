// The cost of a node command in a group of 10,000 nodes, next to the least a
// command that reads or rewrites that group must do: parse its provider.json
// once and serialise it again with Boost.JSON. "node add" is the module's
// whole operation (catalog-change locks, consistency check, journaled
// commit), "node get" the catalog read the command line makes plus the
// re-encoding of the node it prints. Each reports `x_parse_serialise`, its
// time per call divided by the Boost.JSON round trip measured in the same
// run on the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/catalog/query.h"
#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/options/options.h"
#include "internal/provider/document.h"
#include "testing/testutil/testutil.h"

namespace {

constexpr int kNodes = 10000;

std::string Node(int i) {
  const std::string n = std::to_string(i);
  return R"({"type":"vmess","tag":"US )" + n + R"(","server":"node)" + n +
         R"(.example.org","server_port":443,"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","security":"auto",)"
         R"("alter_id":0,"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.org"}}})";
}

std::string Doc(int first, int count) {
  std::string out = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + Node(first + i);
  return out + "]}";
}

// One module with a local group of kNodes nodes, made once per run.
struct Module {
  testutil::TempDir dir;
  module::Options opts = module::NewOptions(dir.Join("module"));
  std::string provider;
  std::string error;
  Module() {
    opts.StateFile = dir.Join("dev/service.json");
    opts.LogDir = "";  // the operation log is not what is measured
    testutil::WriteFile(opts.SingBoxDir + "/config.json", "{}");
    testutil::WriteFile(opts.ModuleConfig, "{}");
    auto seeded =
        module::NodeAppendContent(base::Context::Background(), "", Doc(0, kNodes), false, opts);
    if (!seeded.ok()) error = seeded.error().ToString();
    provider = opts.CatalogRoot + "/default/provider.json";
  }
};

Module& Shared() {
  static Module m;
  return m;
}

// The Boost.JSON round trip of the group's provider.json: read, parse,
// serialise. Median of several runs, in seconds.
double ParseSerialiseSeconds(const std::string& path) {
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto text = base::ReadFile(path);
    boost::json::value v = boost::json::parse(*text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void Ratio(benchmark::State& state, double seconds_per_call, double baseline) {
  state.counters["x_parse_serialise"] = seconds_per_call / baseline;
  state.counters["parse_serialise_ms"] = baseline * 1000;
}

void BM_ParseSerialise10k(benchmark::State& state) {
  Module& m = Shared();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  for (auto _ : state) {
    auto text = base::ReadFile(m.provider);
    boost::json::value v = boost::json::parse(*text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseSerialise10k)->Unit(benchmark::kMillisecond);

void BM_NodeGet10k(benchmark::State& state) {
  Module& m = Shared();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const double baseline = ParseSerialiseSeconds(m.provider);
  const base::Context ctx = base::Context::Background();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = catalog::GroupNode(ctx, m.opts.CatalogRoot, "default", "US 5000");
    if (!doc.ok()) return state.SkipWithError(doc.error().ToString().c_str());
    auto text = provider::Marshal(ctx, *doc);
    benchmark::DoNotOptimize(text);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Ratio(state, total / static_cast<double>(state.iterations()), baseline);
}
BENCHMARK(BM_NodeGet10k)->Unit(benchmark::kMillisecond);

void BM_NodeAdd10k(benchmark::State& state) {
  Module& m = Shared();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const double baseline = ParseSerialiseSeconds(m.provider);
  const base::Context ctx = base::Context::Background();
  int next = kNodes;
  double total = 0;
  for (auto _ : state) {
    const std::string one = Doc(next++, 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = module::NodeAppendContent(ctx, "default", one, false, m.opts);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) return state.SkipWithError(r.error().ToString().c_str());
    // Back to kNodes nodes; the removal is not measured.
    state.PauseTiming();
    (void)module::NodeRemove(ctx, "default/US " + std::to_string(next - 1), m.opts);
    state.ResumeTiming();
  }
  Ratio(state, total / static_cast<double>(state.iterations()), baseline);
}
BENCHMARK(BM_NodeAdd10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
