// Loading, validating and writing a provider document of 10,000 nodes: the
// size of a large subscription. Reports the peak resident set of the whole
// run as the counter peak_rss_mib.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/provider/document.h"
#include "internal/provider/summary.h"
#include "internal/provider/write.h"

namespace {

constexpr int kNodes = 10000;

// A document with a mix of the protocols subscriptions carry.
std::string MakeDocument(int nodes) {
  std::string out = "{\"outbounds\":[";
  for (int i = 0; i < nodes; ++i) {
    if (i > 0) out += ",";
    const std::string n = std::to_string(i);
    const std::string server = "\"server\":\"node" + n + ".eu.example.org\",\"server_port\":" +
                               std::to_string(1000 + i % 60000);
    switch (i % 4) {
      case 0:
        out +=
            "{\"type\":\"vless\",\"tag\":\"HK " + n + "\"," + server +
            ",\"uuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"flow\":\"xtls-rprx-vision\","
            "\"tls\":{\"enabled\":true,\"server_name\":\"sni.example.org\",\"utls\":{\"enabled\":"
            "true,\"fingerprint\":\"chrome\"},\"reality\":{\"enabled\":true,\"public_key\":"
            "\"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0\",\"short_id\":\"0123abcd\"}}}";
        break;
      case 1:
        out += "{\"type\":\"shadowsocks\",\"tag\":\"JP " + n + "\"," + server +
               ",\"method\":\"2022-blake3-aes-128-gcm\",\"password\":\"c2VjcmV0c2VjcmV0c2VjcmV0\"}";
        break;
      case 2:
        out +=
            "{\"type\":\"vmess\",\"tag\":\"US " + n + "\"," + server +
            ",\"uuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"security\":\"auto\","
            "\"alter_id\":0,\"transport\":{\"type\":\"ws\",\"path\":\"/ws\",\"headers\":{\"Host\":"
            "\"cdn.example.org\"},\"max_early_data\":2048}}";
        break;
      default:
        out += "{\"type\":\"hysteria2\",\"tag\":\"SG " + n + "\"," + server +
               ",\"password\":\"p\",\"up_mbps\":50,\"down_mbps\":200,\"tls\":{\"enabled\":true,"
               "\"alpn\":[\"h3\"]}}";
        break;
    }
  }
  out += "]}";
  return out;
}

class ProviderFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (!dir_.empty()) return;
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/provider-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    source_ = dir_ + "/source.json";
    if (!provider::WriteAtomic(source_, MakeDocument(kNodes), 0600).ok()) std::abort();
  }
  void TearDown(const benchmark::State&) override {}
  ~ProviderFixture() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 protected:
  static void ReportPeak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  std::string dir_;
  std::string source_;
};

// Read, decode and validate; then encode and write atomically.
BENCHMARK_F(ProviderFixture, LoadValidateWrite10k)(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  const std::string target = dir_ + "/group/provider.json";
  for (auto _ : state) {
    base::Result<provider::Document> doc = provider::Load(ctx, source_);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().ToString().c_str());
      break;
    }
    base::Result<std::string> bytes = provider::Marshal(ctx, *doc);
    if (!bytes.ok() || !provider::WriteAtomic(target, *bytes, 0600).ok()) {
      state.SkipWithError("marshal or write failed");
      break;
    }
    benchmark::DoNotOptimize(bytes->size());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  ReportPeak(state);
}

BENCHMARK_F(ProviderFixture, Load10k)(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    base::Result<provider::Document> doc = provider::Load(ctx, source_);
    benchmark::DoNotOptimize(doc.ok());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  ReportPeak(state);
}

// The listing path: token stream, four members per node.
BENCHMARK_F(ProviderFixture, InspectFile10k)(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto summaries = provider::InspectFile(ctx, source_);
    benchmark::DoNotOptimize(summaries.ok());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  ReportPeak(state);
}

}  // namespace

BENCHMARK_MAIN();
