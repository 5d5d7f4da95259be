// Downloads a 20 MiB subscription over loopback HTTPS with the download client,
// and the same file with curl in the same run, so the two throughputs can be
// compared on one machine under one load.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/fetch/fetch.h"
#include "internal/fetch/testserver.h"
#include "testing/testutil/testutil.h"

namespace {

struct Fixture {
  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"DNS:sub.example.test"});
  std::string body = std::string(fetch::kMaxContentBytes, 'n');
  testutil::TempDir dir;
  std::unique_ptr<fetch::testing::TestServer> server;
  std::string url;
  Fixture() {
    testutil::WriteFile(dir.Join("ca.pem"), pki.ca_pem);
    server = std::make_unique<fetch::testing::TestServer>(
        [this](const fetch::testing::SeenRequest&) { fetch::testing::Reply r;
          r.body = body;
          return r; }, &pki);
    url = "https://sub.example.test:" + std::to_string(server->port()) + "/sub";
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

class LoopbackResolver : public fetch::Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const base::Context&, const std::string&) const override {
    return std::vector<std::string>{"127.0.0.1"};
  }
  std::string Name() const override { return "loopback"; }
};

void BM_FetchHTTPS20MiB(benchmark::State& state) {
  Fixture& f = Shared();
  fetch::Hooks hooks;
  hooks.dial.resolvers = {std::make_shared<LoopbackResolver>()};
  hooks.getenv = [](const std::string&) { return std::optional<std::string>(); };
  hooks.trust.openssl_defaults = false;
  hooks.trust.files = {f.dir.Join("ca.pem")};
  hooks.trust.dirs = {};
  for (auto _ : state) {
    fetch::Request req;
    req.url = f.url;
    fetch::Outcome out = fetch::Subscription(base::Context::Background(), req, hooks);
    if (!out.error.ok() || out.result.content.size() != f.body.size()) {
      state.SkipWithError(out.error.ToString().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.body.size()));
}
BENCHMARK(BM_FetchHTTPS20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlHTTPS20MiB(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string resolve = "sub.example.test:" + std::to_string(f.server->port()) + ":127.0.0.1";
  for (auto _ : state) {
    testutil::RunResult r = testutil::Run({"/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert",
                                           f.dir.Join("ca.pem"), "--resolve", resolve, "-o", "/dev/null", f.url});
    if (r.status != 0) {
      state.SkipWithError(("curl failed: " + r.err).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.body.size()));
}
BENCHMARK(BM_CurlHTTPS20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
