// The configured policy groups over a catalog of 10,000 nodes: one selector
// takes every provider with an include filter, so the whole catalog is read
// and every node reference is matched once per call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "internal/base/context.h"
#include "internal/catalog/mutation.h"
#include "internal/service/policy.h"
#include "testing/testutil/testutil.h"

namespace {

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string Doc(int first, int count) {
  std::string out = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) {
    out += (i ? "," : "") + std::string(R"({"type":"shadowsocks","tag":"HK )") +
           std::to_string(first + i) +
           R"(","server":"192.0.2.7","server_port":8388,"method":"aes-128-gcm","password":"pw"})";
  }
  return out + "]}";
}

void BM_ConfiguredGroupsOf10000Nodes(benchmark::State& state) {
  testutil::TempDir dir;
  service::ControlOptions opts{.CatalogRoot = dir.Join("catalog"),
                               .ConfigPath = dir.Join("config.json")};
  const base::Context ctx = base::Context::Background();
  // Ten groups of 1,000 nodes each.
  for (int g = 0; g < 10; ++g) {
    catalog::MutationOptions o;
    o.group_id = "g" + std::to_string(g);
    o.group_dir = opts.CatalogRoot + "/" + o.group_id;
    auto seeded = catalog::AppendNodeContent(ctx, Doc(g * 1000, 1000), o);
    if (!seeded.ok()) {
      state.SkipWithError(seeded.error().ToString().c_str());
      return;
    }
  }
  testutil::WriteFile(
      opts.ConfigPath,
      R"({"outbounds":[{"type":"direct","tag":"direct"},)"
      R"({"type":"selector","tag":"all","outbounds":["direct"],"use_all_providers":true,)"
      R"("include":"HK [0-9]+$","exclude":"7$"}]})");
  size_t items = 0;
  for (auto _ : state) {
    auto snap = service::ReadConfiguredPolicyGroups(ctx, opts);
    if (!snap.ok()) {
      state.SkipWithError(snap.error().ToString().c_str());
      return;
    }
    items = snap->Groups.empty() ? 0 : snap->Groups[0].items.size();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_ConfiguredGroupsOf10000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
