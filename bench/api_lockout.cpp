// How long an authenticated client waits for its answer while other local
// programs press on the API's port without the secret. Each scenario starts
// a fresh server, lets its pressure fill every place, then sends probes: each
// opens one new TLS connection and asks once for /api/v1/info with the
// secret, with no retry. The figures are the probes' waits, and how many were
// answered within one second.
//   mixed: 1,000 plain sockets that connect and stay silent (each reopened
//     as soon as the server closes it), threads that keep reconnecting
//     without a byte, and two TLS clients that finish the handshake and say
//     nothing;
//   mute-tls N: N clients that finish the TLS handshake, say nothing, and
//     reconnect as soon as the server closes them;
//   refused N: N clients that send a request without the secret and hold
//     the socket 0.6 s after its 401 before they reconnect.
// Usage: api_lockout [scenario [count]] [--probes N]; all scenarios without
// arguments (mixed 1000, mute-tls 150 and 1000, refused 300 and 1000).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

enum class Kind { kMixed, kMuteTLS, kRefused };

struct Scenario {
  std::string name;
  Kind kind;
  int count;
};

// Runs one scenario on a fresh server; true when every probe was answered
// within one second.
bool RunScenario(const Scenario& sc, int probes) {
  testutil::TempDir dir;
  auto config = *apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
  auto server =
      std::move(httpapi::Server::New(config, module::NewOptions(dir.Join("module"))).value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&server, ctx = ctx] { (void)server->Serve(ctx); });
  int port = std::stoi(config.Listen.substr(config.Listen.rfind(':') + 1));
  std::string request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen +
                        "\r\nAuthorization: Bearer " + config.Secret + "\r\n\r\n";
  std::string refused = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen + "\r\n\r\n";
  for (int i = 0; i < 200 && !TLSClient::Connect(port); i++) std::this_thread::sleep_for(10ms);

  std::atomic<bool> stop{false};
  std::atomic<long> silent_opened{0}, reconnects{0}, mute_tls{0}, refusals{0};
  std::vector<std::thread> pressing;
  switch (sc.kind) {
    case Kind::kMixed:
      // Four holders share the silent sockets, as separate apps would.
      for (int h = 0; h < 4; h++)
        pressing.emplace_back(HoldSilent, port, sc.count / 4, std::cref(stop),
                              std::ref(silent_opened));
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
      break;
    case Kind::kMuteTLS:
      for (int t = 0; t < sc.count; t++) {
        pressing.emplace_back([&] {
          while (!stop) {
            if (auto c = TLSClient::Connect(port)) {
              mute_tls++;
              while (!stop && !c->ClosedWithin(100ms)) {
              }
            }
          }
        });
      }
      break;
    case Kind::kRefused:
      for (int t = 0; t < sc.count; t++) {
        pressing.emplace_back([&] {
          while (!stop) {
            if (auto c = TLSClient::Connect(port); c && c->Send(refused)) {
              if (auto a = c->Read(2s); a && a->status == 401) refusals++;
              std::this_thread::sleep_for(600ms);
            }
          }
        });
      }
      break;
  }
  // Let the pressure fill every place first.
  std::this_thread::sleep_for(3s);

  std::vector<double> waits;
  int answered = 0, within = 0, no_handshake = 0;
  for (int i = 0; i < probes; i++) {
    Clock::time_point t0 = Clock::now();
    bool ok = false;
    auto c = TLSClient::Connect(port);
    if (c == nullptr) no_handshake++;
    if (c && c->Send(request)) {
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
  std::printf("%s %d: ", sc.name.c_str(), sc.count);
  switch (sc.kind) {
    case Kind::kMixed:
      std::printf("%ld silent sockets opened, %ld reconnects, %ld mute TLS\n", silent_opened.load(),
                  reconnects.load(), mute_tls.load());
      break;
    case Kind::kMuteTLS:
      std::printf("%ld mute TLS handshakes\n", mute_tls.load());
      break;
    case Kind::kRefused:
      std::printf("%ld requests refused with 401\n", refusals.load());
      break;
  }
  std::printf(
      "  single-attempt probes: %d of %d answered, %d within 1 s (%d closed in the handshake)\n",
      answered, probes, within, no_handshake);
  std::printf("  wait: median %.3f s, 90%% %.3f s, max %.3f s\n", at(0.5), at(0.9),
              waits.empty() ? -1.0 : waits.back());
  std::fflush(stdout);
  return answered == probes && within == probes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Scenario> all = {{"mixed", Kind::kMixed, 1000},
                               {"mute-tls", Kind::kMuteTLS, 150},
                               {"mute-tls", Kind::kMuteTLS, 1000},
                               {"refused", Kind::kRefused, 300},
                               {"refused", Kind::kRefused, 1000}};
  int probes = 30;
  std::vector<Scenario> chosen;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--probes" && i + 1 < argc) {
      probes = std::atoi(argv[++i]);
      continue;
    }
    auto known =
        std::find_if(all.begin(), all.end(), [&](const Scenario& s) { return s.name == arg; });
    if (known == all.end()) {
      std::fprintf(stderr, "unknown scenario %s\n", arg.c_str());
      return 2;
    }
    Scenario sc = *known;
    if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
      sc.count = std::atoi(argv[++i]);
    chosen.push_back(sc);
  }
  if (chosen.empty()) chosen = all;
  RaiseDescriptorLimit(16384);
  // A server that closes a client mid-write must not end the measurement.
  ::signal(SIGPIPE, SIG_IGN);
  bool all_within = true;
  for (const Scenario& sc : chosen) all_within = RunScenario(sc, probes) && all_within;
  return all_within ? 0 : 1;
}
