// One subscription update end to end: a 5,000-node subscription (a base64
// list of share links, as providers serve them) downloaded from a loopback
// origin, converted, filtered, validated and committed into a catalog group
// with its history. Reports the time per update and the peak resident size
// of the process.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "internal/catalog/metadata.h"
#include "internal/fetch/testserver.h"
#include "internal/subscription/hooks.h"
#include "internal/subscription/update.h"
#include "testing/testutil/testutil.h"

namespace {

constexpr char kGroup[] = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
constexpr int kNodes = 5000;

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Alternating trojan and vless links, each with its own tag.
std::string Subscription() {
  std::string links;
  for (int i = 0; i < kNodes; ++i) {
    std::string n = std::to_string(i);
    if (i % 2 == 0) {
      links += "trojan://pw" + n + "@198.51.100." + std::to_string(i % 250 + 1) + ":443?sni=t" + n +
               ".example.com&type=ws&path=%2Fws#HK%20" + n + "\n";
    } else {
      links += "vless://b831381d-6324-4d53-ad4f-8cda48b3" +
               std::string(4 - std::min<size_t>(4, n.size()), '0') +
               n.substr(n.size() > 4 ? n.size() - 4 : 0) + "@203.0.113." +
               std::to_string(i % 250 + 1) + ":8443?security=tls&sni=v" + n +
               ".example.com&type=grpc&serviceName=svc#JP%20" + n + "\n";
    }
  }
  return Base64(links);
}

struct Fixture {
  std::string body = Subscription();
  testutil::TempDir dir;
  std::string root = dir.Join("catalog");
  fetch::testing::TestServer server{[this](const fetch::testing::SeenRequest&) {
    fetch::testing::Reply r;
    r.body = body;
    return r;
  }};
  Fixture() {
    catalog::Metadata m = catalog::NewMetadata(kGroup, "bench", "subscription", server.Url("/sub"));
    m.update_via_proxy = "never";
    m.update_interval = 86400;
    testutil::WriteFile(root + "/" + kGroup + "/meta.json", *catalog::MarshalMetadata(m));
  }
};

void BM_Update5000Nodes(benchmark::State& state) {
  static Fixture f;
  // Argument 0: without a certificate bundle, so that the figure is the
  // update's own work (the origin is plain HTTP); 1: with the machine's
  // bundle configured, which a plain HTTP download never loads, so the two
  // figures should agree.
  subscription::hooks().fetch.trust =
      state.range(0) == 0 ? fetch::TrustStore{.openssl_defaults = false, .files = {}, .dirs = {}}
                          : fetch::TrustStore{};
  int64_t nodes = 0;
  for (auto _ : state) {
    subscription::UpdateOptions o;
    o.Root = f.root;
    o.GroupID = kGroup;
    o.ProgressDir = f.dir.Join("progress");
    subscription::Outcome out = subscription::Update(base::Context::Background(), o);
    if (!out.error.ok()) {
      state.SkipWithError(out.error.ToString().c_str());
      break;
    }
    nodes = out.result.node_count;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["body_bytes"] = static_cast<double>(f.body.size());
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Update5000Nodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
