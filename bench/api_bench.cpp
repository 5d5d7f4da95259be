// Requests per second of "GET /api/v1/info" over TLS keep-alive: the API
// server beside nginx serving the same bytes with the same certificate, each
// driven by the same client (one keep-alive connection per benchmark thread)
// in the same run. nginx comes from the Debian archive; without it only the
// API server is measured.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testclient.h"
#include "internal/module/options/options.h"
#include "testing/testutil/testutil.h"

namespace {

using httpapi::testing::TLSClient;

constexpr char kNginx[] = "/usr/sbin/nginx";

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
    request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen + "\r\nAuthorization: Bearer " + config.Secret +
              "\r\n\r\n";
    std::unique_ptr<TLSClient> c;
    for (int i = 0; i < 200 && !(c = TLSClient::Connect(port)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    testutil::WriteFile(dir.Join("nginx.conf"),
                        "daemon off;\nuser root;\nmaster_process on;\nworker_processes auto;\npid " + dir.Join("nginx.pid") +
                            ";\nerror_log " + dir.Join("error.log") + ";\nevents { worker_connections 1024; }\n"
                            "http {\n access_log off;\n keepalive_requests 1000000;\n"
                            " client_body_temp_path " + dir.Join("tmp") + ";\n"
                            " server {\n  listen 127.0.0.1:" + std::to_string(nginx_port) + " ssl;\n"
                            "  ssl_certificate " + dir.Join("cert.pem") + ";\n  ssl_certificate_key " + dir.Join("key.pem") +
                            ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n  root " + dir.Join("www") + ";\n"
                            "  location = /api/v1/info {\n   default_type \"application/json; charset=utf-8\";\n"
                            "   add_header Cache-Control no-store;\n   add_header X-Content-Type-Options nosniff;\n  }\n }\n}\n");
    nginx = ::fork();
    if (nginx == 0) {
      ::execl(kNginx, kNginx, "-p", dir.path().c_str(), "-c", dir.Join("nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !TLSClient::Connect(nginx_port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace

BENCHMARK_MAIN();
