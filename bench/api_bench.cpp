// Requests per second of "GET /api/v1/info" over TLS keep-alive: the API
// as it ships (the static release program's worker, started with
// `travolenctl api start` on a scratch module) beside nginx serving the same
// bytes with the same certificate, each driven by the same client (one
// keep-alive connection per benchmark thread) in the same run. nginx comes
// from the Debian archive; without it only the API is measured.
//
// After the timed benchmarks, the server side's CPU per request is compared
// with nginx's, for keep-alive requests and for a new connection (a full TLS
// handshake) per request, and printed as two ratios (API / nginx) for each
// client: this program's own OpenSSL client, and one on Go's crypto/tls
// (bench/api_load_go, built here with the Go toolchain when it is there), as
// the management app's TLS library is not known. The clients always run in a
// process of their own; the API's share is the CPU of every thread of the
// worker, nginx's what its worker processes spent.
//
// Usage: api_bench [benchmark flags]; TRAVOLENCTL names the release program
// (default: build/release/cmd/travolenctl/travolenctl of this source tree).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/testclient.h"
#include "testing/testutil/testutil.h"

namespace {

using httpapi::testing::TLSClient;

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kClientFlag[] = "--load-client";

// The program found on PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return "";
}

struct Hosts {
  testutil::TempDir dir;
  std::string program;  // the module's copy of the release program
  testutil::RunOptions env;
  apiconfig::Config config;
  pid_t worker = -1;
  int port = 0;
  int nginx_port = 0;
  pid_t nginx = -1;
  std::vector<pid_t> nginx_workers;
  std::string request;
  std::string go_client;  // the built Go client, or empty

  Hosts() {
    if (!StartWorker()) return;
    request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen + "\r\nAuthorization: Bearer " +
              config.Secret + "\r\n\r\n";
    std::unique_ptr<TLSClient> c;
    for (int i = 0; i < 200 && !(c = TLSClient::Connect(port)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string body;
    if (c && c->Send(request)) {
      if (auto a = c->Read()) body = a->body;
    }
    if (body.empty()) {
      std::fprintf(stderr, "api_bench: the worker's API does not answer\n");
      return;
    }
    if (::access(kNginx, X_OK) == 0) StartNginx(body);
    BuildGoClient();
  }

  // Starts the worker as the app's command does, on a scratch module with a
  // loopback port of its own.
  bool StartWorker() {
    const char* named = std::getenv("TRAVOLENCTL");
    std::string release = named != nullptr ? named
                                           : std::string(TRAVOLEN_SOURCE_DIR) +
                                                 "/build/release/cmd/travolenctl/travolenctl";
    if (::access(release.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "api_bench: no release program at %s (build the release preset)\n",
                   release.c_str());
      return false;
    }
    // The worker starts from the module's own bin directory.
    std::filesystem::create_directories(dir.Join("module/bin"));
    std::filesystem::create_directories(dir.Join("dev"));
    program = dir.Join("module/bin/travolenctl");
    std::filesystem::copy_file(release, program);
    env.env = {{"TRAVOLEN_MODULE_DIR", dir.Join("module")}, {"TRAVOLEN_DEV_ROOT", dir.Join("dev")}};
    env.timeout_seconds = 30;
    if (testutil::Run({program, "api", "init"}, env).status != 0) return false;
    const std::string settings = dir.Join("module/config/api.json");
    auto loaded = apiconfig::Load(settings);
    if (!loaded.ok()) return false;
    config = *loaded;
    port = testutil::FreePort();
    config.Listen = "127.0.0.1:" + std::to_string(port);
    testutil::WriteFile(settings, apiconfig::Encode(config));
    ::chmod(settings.c_str(), 0600);
    auto started = testutil::Run({program, "api", "start"}, env);
    if (started.status != 0) {
      std::fprintf(stderr, "api_bench: api start: %s%s\n", started.out.c_str(),
                   started.err.c_str());
      return false;
    }
    worker = std::atoi(testutil::ReadFile(dir.Join("dev/worker.pid")).c_str());
    return worker > 0;
  }

  void StartNginx(const std::string& body) {
    nginx_port = testutil::FreePort();
    testutil::WriteFile(dir.Join("www/api/v1/info"), body);
    testutil::WriteFile(dir.Join("cert.pem"), config.Certificate);
    testutil::WriteFile(dir.Join("key.pem"), config.PrivateKey);
    testutil::WriteFile(
        dir.Join("nginx.conf"),
        "daemon off;\nuser root;\nmaster_process on;\nworker_processes auto;\npid " +
            dir.Join("nginx.pid") + ";\nerror_log " + dir.Join("error.log") +
            ";\nevents { worker_connections 1024; }\n"
            "http {\n access_log off;\n keepalive_requests 1000000;\n"
            " client_body_temp_path " +
            dir.Join("tmp") +
            ";\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(nginx_port) +
            " ssl;\n"
            "  ssl_certificate " +
            dir.Join("cert.pem") + ";\n  ssl_certificate_key " + dir.Join("key.pem") +
            ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n  root " + dir.Join("www") +
            ";\n"
            "  location = /api/v1/info {\n   default_type \"application/json; charset=utf-8\";\n"
            "   add_header Cache-Control no-store;\n   add_header X-Content-Type-Options "
            "nosniff;\n  }\n }\n}\n");
    nginx = ::fork();
    if (nginx == 0) {
      ::execl(kNginx, kNginx, "-p", dir.path().c_str(), "-c", dir.Join("nginx.conf").c_str(),
              nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !TLSClient::Connect(nginx_port); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nginx_workers = Children(nginx);
  }

  // The Go client, built from its source beside this program's with the Go
  // toolchain (its build cache makes a second build quick). Without Go the
  // second client is left out.
  void BuildGoClient() {
    std::string go = OnPath("go");
    std::string source = std::string(TRAVOLEN_SOURCE_DIR) + "/bench/api_load_go";
    if (go.empty()) {
      std::fprintf(stderr, "api_bench: no Go toolchain (scripts/setup installs it)\n");
      return;
    }
    testutil::RunOptions opts;
    opts.cwd = source;
    opts.timeout_seconds = 300;
    std::string out = dir.Join("api_load_go");
    auto built = testutil::Run({go, "build", "-o", out, "main.go"}, opts);
    if (built.status != 0) {
      std::fprintf(stderr, "api_bench: building the Go client: %s\n", built.err.c_str());
      return;
    }
    go_client = out;
  }

  static std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = ::readdir(proc)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat("/proc/" + name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) found.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return found;
  }

  ~Hosts() {
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    if (worker > 0) (void)testutil::Run({program, "__internal", "worker", "stop"}, env);
  }
};

Hosts& Shared() {
  static Hosts h;
  return h;
}

void Drive(benchmark::State& state, int port) {
  auto client = TLSClient::Connect(port);
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string& request = Shared().request;
  for (auto _ : state) {
    if (!client->Send(request)) {
      state.SkipWithError("send failed");
      return;
    }
    auto a = client->Read();
    if (!a || a->status != 200) {
      state.SkipWithError("bad answer");
      return;
    }
    benchmark::DoNotOptimize(a->body.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InfoApiServer(benchmark::State& state) {
  if (Shared().request.empty()) {
    state.SkipWithError("the worker's API did not start");
    return;
  }
  Drive(state, Shared().port);
}

void BM_InfoNginx(benchmark::State& state) {
  if (Shared().nginx_port == 0) {
    state.SkipWithError("nginx is not installed (scripts/setup installs it)");
    return;
  }
  Drive(state, Shared().nginx_port);
}

BENCHMARK(BM_InfoApiServer)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InfoNginx)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

// The CPU spent so far by every thread of a process, those that have ended
// included; -1 when it cannot be read.
int64_t ProcessNanos(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t NginxWorkerNanos() {
  int64_t total = 0;
  for (pid_t w : Shared().nginx_workers) {
    int64_t n = ProcessNanos(w);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

int64_t WorkerNanos() { return ProcessNanos(Shared().worker); }

enum class Client { kOpenSSL, kGo };

struct Load {
  int connections;
  int requests_each;
  bool new_connection;  // one TLS connection per request
};

// Drives `load` against `port` from this thread's process: the work of a
// client process (see RunLoad). False when a request failed.
bool DriveLoad(int port, const Load& load, const std::string& request) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < load.connections; t++) {
    threads.emplace_back([&] {
      std::unique_ptr<TLSClient> client;
      for (int i = 0; i < load.requests_each && !failed; i++) {
        if (!client && !(client = TLSClient::Connect(port))) {
          failed = true;
          break;
        }
        if (!client->Send(request)) {
          failed = true;
          break;
        }
        auto a = client->Read();
        if (!a || a->status != 200) failed = true;
        if (load.new_connection) client.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

// Runs `load` against `port` from a client process of its own: this
// program again for the OpenSSL client, the Go client for Go's. The
// request, which holds the secret, goes through a pipe. False when a
// request failed.
bool RunLoad(Client client, int port, const Load& load) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args;
  std::string path;
  if (client == Client::kOpenSSL) {
    path = "/proc/self/exe";
    args = {"api_bench", kClientFlag, std::to_string(port)};
  } else {
    path = Shared().go_client;
    args = {"api_load_go", "127.0.0.1:" + std::to_string(port)};
  }
  args.push_back(std::to_string(load.connections));
  args.push_back(std::to_string(load.requests_each));
  args.push_back(load.new_connection ? "1" : "0");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t child = -1;
  if (::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  const std::string& request = Shared().request;
  bool sent = child > 0 && ::write(in[1], request.data(), request.size()) ==
                               static_cast<ssize_t>(request.size());
  ::close(in[1]);
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The client process's side of RunLoad.
int ClientMain(char** argv) {
  Load load{std::atoi(argv[3]), std::atoi(argv[4]), std::string(argv[5]) == "1"};
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return DriveLoad(std::atoi(argv[2]), load, request) ? 0 : 1;
}

// Server CPU per request, in nanoseconds, or -1 when it could not be
// measured.
double NanosPerRequest(Client client, int port, int64_t (*server_nanos)(), const Load& load) {
  int64_t before = server_nanos();
  bool ok = RunLoad(client, port, load);
  // Connection threads finish their close after the client is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int64_t after = server_nanos();
  if (!ok || before < 0 || after < 0) return -1;
  return static_cast<double>(after - before) / (load.connections * load.requests_each);
}

void CompareServerCPU() {
  const Hosts& hosts = Shared();
  if (hosts.nginx_port == 0 || hosts.request.empty()) {
    std::printf("server CPU per request: the worker's API or nginx is missing, no ratio\n");
    return;
  }
  struct Case {
    const char* name;
    Load load;
  } cases[] = {
      {"keep-alive, 8 connections", {8, 2000, false}},
      {"new connection per request, 4 clients", {4, 250, true}},
  };
  std::vector<std::pair<const char*, Client>> clients = {{"openssl", Client::kOpenSSL}};
  if (!hosts.go_client.empty()) clients.push_back({"go", Client::kGo});
  std::printf("\nserver CPU per request (API worker / nginx workers, same client, same run)\n");
  for (const auto& [client_name, client] : clients) {
    for (const Case& c : cases) {
      // A short round of each first, so that neither side pays its warm-up
      // inside the figure.
      Load warm = c.load;
      warm.requests_each = std::max(1, warm.requests_each / 10);
      (void)NanosPerRequest(client, hosts.port, WorkerNanos, warm);
      (void)NanosPerRequest(client, hosts.nginx_port, NginxWorkerNanos, warm);
      // Rounds taken in turn, so that a change in the machine's other load
      // during the run weighs on both sides alike; each round's own ratio
      // is shown too, as that load moves the figures of a round by a few
      // percent.
      constexpr int kRounds = 5;
      double api = 0, nginx = 0;
      double low = 0, high = 0;
      for (int round = 0; round < kRounds && api >= 0 && nginx >= 0; round++) {
        double a = NanosPerRequest(client, hosts.port, WorkerNanos, c.load);
        double n = NanosPerRequest(client, hosts.nginx_port, NginxWorkerNanos, c.load);
        api = a < 0 ? -1 : api + a / kRounds;
        nginx = n < 0 ? -1 : nginx + n / kRounds;
        if (a > 0 && n > 0) {
          low = round == 0 ? a / n : std::min(low, a / n);
          high = round == 0 ? a / n : std::max(high, a / n);
        }
      }
      if (api < 0 || nginx <= 0) {
        std::printf("  %-8s %-40s  measurement failed\n", client_name, c.name);
        continue;
      }
      std::printf("  %-8s %-40s  API %7.1f us  nginx %7.1f us  ratio %.2f (rounds %.2f-%.2f)\n",
                  client_name, c.name, api / 1000, nginx / 1000, api / nginx, low, high);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == kClientFlag) return ClientMain(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CompareServerCPU();
  return 0;
}
