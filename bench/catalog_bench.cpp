// The cost of one node change in a large group: adding one node to a group of
// 10,000 nodes goes through the locks, reads and re-encodes the whole
// provider document, and commits both files through the journaled
// transaction with its flushes. Also the transaction alone on a document of
// that size, to tell the encoding from the disk work.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/context.h"
#include "internal/catalog/metadata.h"
#include "internal/catalog/mutation.h"
#include "internal/catalog/transaction.h"
#include "testing/testutil/testutil.h"

namespace {

std::string Node(const std::string& tag) {
  return R"({"type":"shadowsocks","tag":")" + tag +
         R"(","server":"192.0.2.7","server_port":8388,"method":"aes-128-gcm","password":"pw"})";
}

std::string Doc(int first, int count) {
  std::string out = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + Node("n" + std::to_string(first + i));
  return out + "]}";
}

void BM_AppendOneNodeTo10000(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string root = dir.Join("catalog");
  catalog::MutationOptions o;
  o.group_id = "g";
  o.group_dir = root + "/g";
  const base::Context ctx = base::Context::Background();
  auto seeded = catalog::AppendNodeContent(ctx, Doc(0, 10000), o);
  if (!seeded.ok()) {
    state.SkipWithError(seeded.error().ToString().c_str());
    return;
  }
  int next = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    // Keep the group at 10,000 nodes: the removal is not measured.
    if (next > 10000) {
      catalog::MutationOptions rm = o;
      rm.tag = "n" + std::to_string(next - 1);
      (void)catalog::RemoveNode(ctx, rm);
    }
    const std::string one = Doc(next++, 1);
    state.ResumeTiming();
    auto r = catalog::AppendNodeContent(ctx, one, o);
    if (!r.ok()) state.SkipWithError(r.error().ToString().c_str());
  }
}
BENCHMARK(BM_AppendOneNodeTo10000)->Unit(benchmark::kMillisecond);

void BM_CommitPairOf10000Nodes(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string root = dir.Join("catalog");
  const std::string provider = Doc(0, 10000);
  auto meta = catalog::MarshalMetadata(catalog::NewMetadata("g", "g", "local", ""));
  for (auto _ : state) {
    base::Error e = catalog::CommitPairLocked(root, root + "/g", provider, *meta);
    if (!e.ok()) state.SkipWithError(e.ToString().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(provider.size()));
}
BENCHMARK(BM_CommitPairOf10000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
