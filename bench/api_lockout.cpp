// How long an authenticated client waits for its answer while other local
// programs press on the API's port without the secret: 1,000 plain sockets
// that connect and then stay silent (each reopened as soon as the server
// closes it), a few threads that keep reconnecting without sending a byte,
// and TLS clients that finish their handshake and then say nothing. Each
// probe opens a new TLS connection and asks for /api/v1/info with the
// secret; the figures are the probes' waits, and how many were answered
// within one second.
// Usage: api_lockout [idle sockets (default 1000)] [probes (default 30)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiconfig/apiconfig.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testclient.h"
#include "internal/module/options/options.h"
#include "testing/testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using httpapi::testing::TLSClient;
using namespace std::chrono_literals;

// A plain TCP connection to the port, or -1. Closed with a reset, so that
// the pressing side leaves no TIME_WAIT behind and never runs out of ports.
int Dial(int port) {
  int fd = httpapi::testing::DialLoopback(port);
  if (fd < 0) return -1;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return fd;
}

// Keeps `count` silent sockets open: one the server closes is reopened.
void HoldSilent(int port, int count, const std::atomic<bool>& stop, std::atomic<long>& opened) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; i++) {
    int fd = Dial(port);
    if (fd >= 0) opened++;
    fds.push_back({fd, POLLIN, 0});
  }
  char scratch[256];
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 50) < 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && p.revents == 0) continue;
      if (p.fd >= 0 && ::read(p.fd, scratch, sizeof scratch) > 0) continue;
      if (p.fd >= 0) ::close(p.fd);
      p.fd = Dial(port);
      if (p.fd >= 0) opened++;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

void RaiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = std::min(want, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
  int probes = argc > 2 ? std::atoi(argv[2]) : 30;
  RaiseDescriptorLimit(static_cast<rlim_t>(idle) * 2 + 4096);
  // A server that closes a client mid-write must not end the measurement.
  ::signal(SIGPIPE, SIG_IGN);

  testutil::TempDir dir;
  auto config = *apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
  auto server =
      std::move(httpapi::Server::New(config, module::NewOptions(dir.Join("module"))).value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&server, ctx = ctx] { (void)server->Serve(ctx); });
  int port = std::stoi(config.Listen.substr(config.Listen.rfind(':') + 1));
  std::string request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen +
                        "\r\nAuthorization: Bearer " + config.Secret + "\r\n\r\n";
  for (int i = 0; i < 200 && !TLSClient::Connect(port); i++) std::this_thread::sleep_for(10ms);

  std::atomic<bool> stop{false};
  std::atomic<long> silent_opened{0}, reconnects{0}, mute_tls{0};
  std::vector<std::thread> pressing;
  // Four holders share the silent sockets, as separate apps would.
  for (int h = 0; h < 4; h++)
    pressing.emplace_back(HoldSilent, port, idle / 4, std::cref(stop), std::ref(silent_opened));
  for (int t = 0; t < 4; t++) {
    pressing.emplace_back([&] {
      while (!stop) {
        int fd = Dial(port);
        if (fd >= 0) {
          reconnects++;
          ::close(fd);
        }
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    pressing.emplace_back([&] {
      while (!stop) {
        if (auto c = TLSClient::Connect(port)) {
          mute_tls++;
          c->ClosedWithin(2s);
        }
      }
    });
  }
  // Let the pressure fill every place first.
  std::this_thread::sleep_for(3s);

  std::vector<double> waits;
  int answered = 0, within = 0;
  for (int i = 0; i < probes; i++) {
    Clock::time_point t0 = Clock::now();
    bool ok = false;
    if (auto c = TLSClient::Connect(port); c && c->Send(request)) {
      auto a = c->Read(10s);
      ok = a && a->status == 200;
    }
    double wait = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) {
      answered++;
      waits.push_back(wait);
      if (wait <= 1.0) within++;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : pressing) t.join();
  cancel();
  serving.join();

  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    return waits.empty() ? -1.0 : waits[std::min(waits.size() - 1, size_t(q * waits.size()))];
  };
  std::printf(
      "pressure: %d silent sockets held (%ld opened in all), %ld reconnects, %ld mute TLS\n", idle,
      silent_opened.load(), reconnects.load(), mute_tls.load());
  std::printf("authenticated probes: %d of %d answered, %d within 1 s\n", answered, probes, within);
  std::printf("wait: median %.3f s, 90%% %.3f s, max %.3f s\n", at(0.5), at(0.9),
              waits.empty() ? -1.0 : waits.back());
  return answered == probes && within == probes ? 0 : 1;
}
