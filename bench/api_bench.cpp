// Requests per second of "GET /api/v1/info" over TLS keep-alive: the API
// server beside nginx serving the same bytes with the same certificate, each
// driven by the same client (one keep-alive connection per benchmark thread)
// in the same run. nginx comes from the Debian archive; without it only the
// API server is measured.
//
// After the timed benchmarks, the server side's CPU per request is compared
// with nginx's, for keep-alive requests and for a new connection (a full TLS
// handshake) per request, and printed as two ratios (API / nginx). The
// clients run in a process of their own; the API server's share is this
// process's CPU, nginx's what its worker processes spent.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testclient.h"
#include "internal/module/options/options.h"
#include "testing/testutil/testutil.h"

namespace {

using httpapi::testing::TLSClient;

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kClientFlag[] = "--load-client";

struct Hosts {
  testutil::TempDir dir;
  apiconfig::Config config;
  std::unique_ptr<httpapi::Server> server;
  base::CancelFunc stop;
  std::thread serving;
  int nginx_port = 0;
  pid_t nginx = -1;
  std::string request;

  Hosts() {
    config = *apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
    auto made = httpapi::Server::New(config, module::NewOptions(dir.Join("module")));
    server = std::move(made.value());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx); });
    int port = std::stoi(config.Listen.substr(config.Listen.rfind(':') + 1));
    request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen + "\r\nAuthorization: Bearer " +
              config.Secret + "\r\n\r\n";
    std::unique_ptr<TLSClient> c;
    for (int i = 0; i < 200 && !(c = TLSClient::Connect(port)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string body;
    if (c && c->Send(request)) {
      if (auto a = c->Read()) body = a->body;
    }
    if (::access(kNginx, X_OK) == 0 && !body.empty()) StartNginx(body);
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
  }

  ~Hosts() {
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    stop();
    serving.join();
  }

  int port() const { return std::stoi(config.Listen.substr(config.Listen.rfind(':') + 1)); }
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

void BM_InfoApiServer(benchmark::State& state) { Drive(state, Shared().port()); }

void BM_InfoNginx(benchmark::State& state) {
  if (Shared().nginx_port == 0) {
    state.SkipWithError("nginx is not installed (scripts/setup installs it)");
    return;
  }
  Drive(state, Shared().nginx_port);
}

BENCHMARK(BM_InfoApiServer)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InfoNginx)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

int64_t ClockNanos(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time of one task: the scheduler's nanosecond figure when the kernel
// keeps it, else utime+stime in clock ticks.
int64_t TaskNanos(const std::string& dir) {
  std::ifstream sched(dir + "/schedstat");
  int64_t ns = 0;
  if (sched >> ns) return ns;
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (1000000000 / ::sysconf(_SC_CLK_TCK));
}

// The CPU spent so far by every thread of nginx's worker processes (the
// children of `master`).
int64_t NginxWorkerNanos(pid_t master) {
  int64_t total = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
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
    if (ppid != master) continue;
    DIR* tasks = ::opendir(("/proc/" + name + "/task").c_str());
    if (tasks == nullptr) continue;
    while (dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      total += TaskNanos("/proc/" + name + "/task/" + t->d_name);
    }
    ::closedir(tasks);
  }
  ::closedir(proc);
  return total;
}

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

// Runs `load` against `port` from a client process of its own (this
// program again), so that the clients share neither the CPU figure nor the
// crypto library's locks with the API server in this process, as the app
// on a phone does not. The request, which holds the secret, goes through a
// pipe. False when a request failed.
bool RunLoad(int port, const Load& load) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  std::string args[] = {std::to_string(port), std::to_string(load.connections),
                        std::to_string(load.requests_each), load.new_connection ? "1" : "0"};
  char* argv[] = {const_cast<char*>("api_bench"),
                  const_cast<char*>(kClientFlag),
                  args[0].data(),
                  args[1].data(),
                  args[2].data(),
                  args[3].data(),
                  nullptr};
  // Spawned rather than forked, so that copying this process's mappings is
  // not charged to the server's figure.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t child = -1;
  if (::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) child = -1;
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
double ApiNanosPerRequest(const Load& load) {
  int64_t before = ClockNanos(CLOCK_PROCESS_CPUTIME_ID);
  bool ok = RunLoad(Shared().port(), load);
  // Connection threads finish their close after the client is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int64_t after = ClockNanos(CLOCK_PROCESS_CPUTIME_ID);
  if (!ok) return -1;
  return static_cast<double>(after - before) / (load.connections * load.requests_each);
}

double NginxNanosPerRequest(const Load& load) {
  int64_t before = NginxWorkerNanos(Shared().nginx);
  bool ok = RunLoad(Shared().nginx_port, load);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int64_t after = NginxWorkerNanos(Shared().nginx);
  if (!ok) return -1;
  return static_cast<double>(after - before) / (load.connections * load.requests_each);
}

void CompareServerCPU() {
  if (Shared().nginx_port == 0) {
    std::printf("server CPU per request: nginx is not installed, no ratio\n");
    return;
  }
  struct Case {
    const char* name;
    Load load;
  } cases[] = {
      {"keep-alive, 8 connections", {8, 2000, false}},
      {"new connection per request, 4 clients", {4, 250, true}},
  };
  std::printf("\nserver CPU per request (API server / nginx, same client, same run)\n");
  for (const Case& c : cases) {
    // A short round of each first, so that neither side pays its warm-up
    // inside the figure.
    Load warm = c.load;
    warm.requests_each = std::max(1, warm.requests_each / 10);
    (void)ApiNanosPerRequest(warm);
    (void)NginxNanosPerRequest(warm);
    // Rounds taken in turn, so that a change in the machine's other load
    // during the run weighs on both sides alike; each round's own ratio is
    // shown too, as that load moves the figures of a round by a few percent.
    constexpr int kRounds = 5;
    double api = 0, nginx = 0;
    double low = 0, high = 0;
    for (int round = 0; round < kRounds && api >= 0 && nginx >= 0; round++) {
      double a = ApiNanosPerRequest(c.load);
      double n = NginxNanosPerRequest(c.load);
      api = a < 0 ? -1 : api + a / kRounds;
      nginx = n < 0 ? -1 : nginx + n / kRounds;
      if (a > 0 && n > 0) {
        low = round == 0 ? a / n : std::min(low, a / n);
        high = round == 0 ? a / n : std::max(high, a / n);
      }
    }
    if (api < 0 || nginx <= 0) {
      std::printf("  %-40s  measurement failed\n", c.name);
      continue;
    }
    std::printf("  %-40s  API %8.1f us  nginx %8.1f us  ratio %.2f (rounds %.2f-%.2f)\n", c.name,
                api / 1000, nginx / 1000, api / nginx, low, high);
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
