// Downloads a 20 MiB subscription over loopback HTTPS with the download client,
// and the same file with curl in the same run, and compares the CPU time the
// two clients spend. Each iteration runs one download of each, so both see
// the same load; the client's time is that of the calling thread (the
// loopback server runs on threads of its own), curl's that of the child
// process, start-up included, as a command pays it.
//
// Two trust stores, the same on both sides:
// - machine: the client's default store (OpenSSL's default file, the known
//   bundle locations, Android's directories) plus the throw-away CA; curl
//   gets one bundle of the machine's certificates and that CA;
// - one_ca: only the throw-away CA.
// Each case reports `x_curl_cpu`, the client's CPU time per download divided
// by curl's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <memory>

#include "internal/base/file.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/testserver.h"
#include "testing/testutil/testutil.h"

namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kMachineBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Fixture {
  fetch::testing::TestPKI pki = fetch::testing::MakeTestPKI({"DNS:sub.example.test"});
  std::string body = std::string(fetch::kMaxContentBytes, 'n');
  testutil::TempDir dir;
  std::unique_ptr<fetch::testing::TestServer> server;
  std::string url;
  std::string error;
  Fixture() {
    testutil::WriteFile(dir.Join("ca.pem"), pki.ca_pem);
    auto machine = base::ReadFile(kMachineBundle);
    if (!machine.ok()) error = machine.error().ToString();
    testutil::WriteFile(dir.Join("machine-and-ca.pem"),
                        (machine.ok() ? *machine : "") + "\n" + pki.ca_pem);
    server = std::make_unique<fetch::testing::TestServer>(
        [this](const fetch::testing::SeenRequest&) {
          fetch::testing::Reply r;
          r.body = body;
          return r;
        },
        &pki);
    url = "https://sub.example.test:" + std::to_string(server->port()) + "/sub";
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

class LoopbackResolver : public fetch::Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const base::Context&,
                                                const std::string&) const override {
    return std::vector<std::string>{"127.0.0.1"};
  }
  std::string Name() const override { return "loopback"; }
};

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Seconds(t);
}

struct CurlRun {
  int status = -1;
  double cpu_seconds = 0;
};

// Runs curl with its output on /dev/null. posix_spawn, not fork: a forked
// copy of this process would leave the client's heap copy-on-write, and the
// client would then pay a fault per page of its next download.
CurlRun RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  CurlRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, kCurl, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage r{};
    if (wait4(pid, &status, 0, &r) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run.cpu_seconds = Seconds(r.ru_utime) + Seconds(r.ru_stime);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

enum Store { kMachine = 0, kOneCA = 1 };

void BM_FetchVsCurlHTTPS20MiB(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const bool machine = state.range(0) == kMachine;
  fetch::Hooks hooks;
  hooks.dial.resolvers = {std::make_shared<LoopbackResolver>()};
  hooks.getenv = [](const std::string&) { return std::optional<std::string>(); };
  if (machine) {
    hooks.trust.files.push_back(f.dir.Join("ca.pem"));
  } else {
    hooks.trust =
        fetch::TrustStore{.openssl_defaults = false, .files = {f.dir.Join("ca.pem")}, .dirs = {}};
  }
  const std::string cacert = f.dir.Join(machine ? "machine-and-ca.pem" : "ca.pem");
  const std::string resolve = "sub.example.test:" + std::to_string(f.server->port()) + ":127.0.0.1";
  double client_cpu = 0;
  double curl_cpu = 0;
  for (auto _ : state) {
    const double c0 = ThreadCPUSeconds();
    fetch::Request req;
    req.url = f.url;
    fetch::Outcome out = fetch::Subscription(base::Context::Background(), req, hooks);
    client_cpu += ThreadCPUSeconds() - c0;
    if (!out.error.ok() || out.result.content.size() != f.body.size()) {
      return state.SkipWithError(("download failed: " + out.error.ToString()).c_str());
    }
    CurlRun curl = RunCurl({kCurl, "-sS", "--fail", "--noproxy", "*", "--cacert", cacert,
                            "--resolve", resolve, "-o", "/dev/null", f.url});
    curl_cpu += curl.cpu_seconds;
    if (curl.status != 0)
      return state.SkipWithError(
          ("curl failed with status " + std::to_string(curl.status)).c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = client_cpu / n * 1000;
  state.counters["curl_cpu_ms"] = curl_cpu / n * 1000;
  state.counters["x_curl_cpu"] = client_cpu / curl_cpu;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.body.size()) * 2);
}
BENCHMARK(BM_FetchVsCurlHTTPS20MiB)
    ->ArgName("one_ca")
    ->Arg(kMachine)
    ->Arg(kOneCA)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
