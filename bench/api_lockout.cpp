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
// The crowds below run as another user (nobody), as another app on a phone
// would, while the probes stay root's, the management app's:
//   user-mute-tls N: N clients that finish the TLS handshake, say nothing
//     and reconnect after 50-100 ms of their own accord;
//   user-mute-tls-late N: the same, with each probe waiting 20 ms after its
//     TCP connect before its ClientHello;
//   user-pipelined N: N clients that send four requests with a wrong secret
//     at once, and four more after every four answers, for as long as the
//     server keeps the connection open;
//   user-drip N: N clients that send a request header one byte every 200 ms;
//   user-hello-close N: N plain TCP clients that send a ClientHello, close
//     at once and connect again 1-5 ms later;
//   users-hello-close N: the same, N clients under each of two user ids.
// Crowds of more than one user id:
//   own-and-user-mute-tls-late N: user-mute-tls-late with N clients of the
//     probes' own user id (root) beside N of nobody;
//   users-drip N: N user ids (20000 on), each with two clients that drip as
//     user-drip does.
// With --nginx, each scenario runs a second time against nginx (from the
// Debian archive) on the same certificate, answering 401 to a request
// without the secret, so the figures can be read against a common server
// in the same run.
// Usage: api_lockout [scenario [count]] [--probes N] [--nginx]; all scenarios without
// arguments (mixed 1000, mute-tls 150 and 1000, refused 300 and 1000,
// user-mute-tls 500, user-mute-tls-late 500, user-pipelined 1000, user-drip
// 600, user-hello-close 500, users-hello-close 500, own-and-user-mute-tls-late
// 300, users-drip 250).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

enum class Kind {
  kMixed,
  kMuteTLS,
  kRefused,
  kUserMuteTLS,
  kUserPipelined,
  kUserDrip,
  kHelloClose,
  kOwnAndUserMuteTLS,
  kUsersDrip
};

struct Scenario {
  std::string name;
  Kind kind;
  int count;
  // How long each probe stays silent between its connect and its ClientHello.
  std::chrono::milliseconds hello_after{0};
  // How many user ids the hello-then-close crowd runs under, `count` each.
  int users = 1;
};

// The user the crowds of another app run as: the owner a new socket takes
// is the thread's file-system user id, which each crowd thread sets for
// itself alone.
constexpr uid_t kOtherUser = 65534;

void BecomeOtherUser() { ::setfsuid(kOtherUser); }

// The first of the user ids of the crowds of many ids.
constexpr uid_t kFirstApp = 20000;

constexpr char kNginx[] = "/usr/sbin/nginx";

// nginx on `config`'s address and certificate, serving the info answer to
// the secret's bearer and 401 to anyone else; its pid, or -1.
pid_t StartNginx(const apiconfig::Config& config, const testutil::TempDir& dir) {
  if (::access(kNginx, X_OK) != 0) return -1;
  testutil::WriteFile(dir.Join("www/api/v1/info"), "{\"schema\":1,\"ok\":true}\n");
  testutil::WriteFile(dir.Join("cert.pem"), config.Certificate);
  testutil::WriteFile(dir.Join("key.pem"), config.PrivateKey);
  testutil::WriteFile(
      dir.Join("nginx.conf"),
      "daemon off;\nuser root;\nmaster_process on;\nworker_processes auto;\npid " +
          dir.Join("nginx.pid") + ";\nerror_log " + dir.Join("error.log") +
          ";\nevents { worker_connections 1024; }\n"
          "http {\n access_log off;\n client_body_temp_path " +
          dir.Join("tmp") + ";\n server {\n  listen " + config.Listen +
          " ssl;\n  ssl_certificate " + dir.Join("cert.pem") + ";\n  ssl_certificate_key " +
          dir.Join("key.pem") + ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n  root " + dir.Join("www") +
          ";\n  location = /api/v1/info {\n   if ($http_authorization != \"Bearer " +
          config.Secret + "\") { return 401; }\n   default_type application/json;\n  }\n }\n}\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kNginx, kNginx, "-p", dir.path().c_str(), "-c", dir.Join("nginx.conf").c_str(),
            nullptr);
    _exit(127);
  }
  return pid;
}

// Runs one scenario on a fresh server (ours, or nginx); true when every
// probe was answered within one second.
bool RunScenario(const Scenario& sc, int probes, bool nginx) {
  double load_before[1] = {-1};
  ::getloadavg(load_before, 1);
  testutil::TempDir dir;
  auto config = *apiconfig::Generate("127.0.0.1:" + std::to_string(testutil::FreePort()));
  std::unique_ptr<httpapi::Server> server;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving;
  pid_t nginx_pid = -1;
  if (nginx) {
    nginx_pid = StartNginx(config, dir);
    if (nginx_pid < 0) {
      std::printf("%s %d [nginx]: nginx is not installed\n", sc.name.c_str(), sc.count);
      return true;
    }
  } else {
    server =
        std::move(httpapi::Server::New(config, module::NewOptions(dir.Join("module"))).value());
    serving = std::thread([&server, ctx = ctx] { (void)server->Serve(ctx); });
  }
  int port = std::stoi(config.Listen.substr(config.Listen.rfind(':') + 1));
  std::string request = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen +
                        "\r\nAuthorization: Bearer " + config.Secret + "\r\n\r\n";
  std::string refused = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen + "\r\n\r\n";
  for (int i = 0; i < 200 && !TLSClient::Connect(port); i++) std::this_thread::sleep_for(10ms);

  // The crowd is a process of its own, as another app is: its threads do
  // not share the server's address space, and the counts come back through
  // shared memory.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> silent_opened{0}, reconnects{0}, mute_tls{0}, refusals{0}, dripped{0};
  };
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Shared& shared = *new (mem) Shared();
  auto& stop = shared.stop;
  auto& silent_opened = shared.silent_opened;
  auto& reconnects = shared.reconnects;
  auto& mute_tls = shared.mute_tls;
  auto& refusals = shared.refusals;
  auto& dripped = shared.dripped;
  pid_t crowd = ::fork();
  if (crowd == 0) {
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
      case Kind::kUserMuteTLS:
        for (int t = 0; t < sc.count; t++) {
          pressing.emplace_back([&, t] {
            BecomeOtherUser();
            const auto hold = std::chrono::milliseconds(50 + (t * 37) % 51);
            while (!stop) {
              if (auto c = TLSClient::Connect(port)) {
                mute_tls++;
                c->ClosedWithin(hold);
              }
            }
          });
        }
        break;
      case Kind::kUserPipelined: {
        std::string wrong = "GET /api/v1/info HTTP/1.1\r\nHost: " + config.Listen +
                            "\r\nAuthorization: Bearer wrong\r\n\r\n";
        wrong = wrong + wrong + wrong + wrong;
        for (int t = 0; t < sc.count; t++) {
          pressing.emplace_back([&, wrong] {
            BecomeOtherUser();
            while (!stop) {
              auto c = TLSClient::Connect(port);
              // Four more as soon as the last four are answered, for as long
              // as the server keeps the connection.
              while (c && !stop && c->Send(wrong)) {
                int answers = 0;
                for (; answers < 4; answers++) {
                  auto a = c->Read(2s);
                  if (!a) break;
                  if (a->status == 401) refusals++;
                }
                if (answers < 4) break;
              }
            }
          });
        }
        break;
      }
      case Kind::kUserDrip:
      case Kind::kUsersDrip:
        for (int t = 0; t < (sc.kind == Kind::kUsersDrip ? 2 * sc.count : sc.count); t++) {
          pressing.emplace_back([&, t] {
            if (sc.kind == Kind::kUsersDrip) {
              ::setfsuid(kFirstApp + static_cast<uid_t>(t / 2));
            } else {
              BecomeOtherUser();
            }
            while (!stop) {
              auto c = TLSClient::Connect(port);
              if (c == nullptr) continue;
              for (char byte : request) {
                if (stop || !c->Send(std::string(1, byte))) break;
                dripped++;
                if (c->ClosedWithin(200ms)) break;
              }
            }
          });
        }
        break;
      case Kind::kHelloClose: {
        const std::string hello = httpapi::testing::ClientHello();
        constexpr int kThreadsPerUser = 4;
        for (int u = 0; u < sc.users; u++) {
          for (int t = 0; t < kThreadsPerUser; t++) {
            pressing.emplace_back([&, u, hello] {
              ::setfsuid(kOtherUser - static_cast<uid_t>(u));
              httpapi::testing::HelloThenClose(port, sc.count / kThreadsPerUser, hello, stop,
                                               reconnects);
            });
          }
        }
        break;
      }
      case Kind::kOwnAndUserMuteTLS:
        for (int t = 0; t < 2 * sc.count; t++) {
          pressing.emplace_back([&, t] {
            // Even threads stay root's, as the probes are.
            if (t % 2 == 1) BecomeOtherUser();
            const auto hold = std::chrono::milliseconds(50 + (t / 2 * 37) % 51);
            while (!stop) {
              if (auto c = TLSClient::Connect(port)) {
                mute_tls++;
                c->ClosedWithin(hold);
              }
            }
          });
        }
        break;
    }
    for (auto& t : pressing) t.join();
    _exit(0);
  }
  // Let the pressure fill every place first.
  std::this_thread::sleep_for(3s);

  std::vector<double> waits;
  std::vector<double> handshakes;  // from the connect to the handshake's end
  int answered = 0, within = 0, no_handshake = 0;
  for (int i = 0; i < probes; i++) {
    Clock::time_point t0 = Clock::now();
    bool ok = false;
    auto c = TLSClient::Connect(port, 0, sc.hello_after);
    if (c == nullptr) no_handshake++;
    if (c) handshakes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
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
  ::waitpid(crowd, nullptr, 0);
  cancel();
  if (serving.joinable()) serving.join();
  if (nginx_pid > 0) {
    ::kill(nginx_pid, SIGQUIT);
    ::waitpid(nginx_pid, nullptr, 0);
  }

  std::sort(waits.begin(), waits.end());
  std::sort(handshakes.begin(), handshakes.end());
  auto at = [&](double q) {
    return waits.empty() ? -1.0 : waits[std::min(waits.size() - 1, size_t(q * waits.size()))];
  };
  std::printf("%s %d%s: ", sc.name.c_str(), sc.count, nginx ? " [nginx]" : "");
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
    case Kind::kUserMuteTLS:
      std::printf("%ld mute TLS handshakes as uid %u, probes greet %lld ms after connecting\n",
                  mute_tls.load(), kOtherUser, static_cast<long long>(sc.hello_after.count()));
      break;
    case Kind::kUserPipelined:
      std::printf("%ld pipelined requests refused with 401, as uid %u\n", refusals.load(),
                  kOtherUser);
      break;
    case Kind::kUserDrip:
      std::printf("%ld header bytes dripped, as uid %u\n", dripped.load(), kOtherUser);
      break;
    case Kind::kHelloClose:
      std::printf("%ld ClientHellos sent and closed, as %d user id(s) from %u down\n",
                  reconnects.load(), sc.users, kOtherUser);
      break;
    case Kind::kOwnAndUserMuteTLS:
      std::printf(
          "%ld mute TLS handshakes as uid 0 and %u, probes greet %lld ms after connecting\n",
          mute_tls.load(), kOtherUser, static_cast<long long>(sc.hello_after.count()));
      break;
    case Kind::kUsersDrip:
      std::printf("%ld header bytes dripped, two clients of each uid %u-%u\n", dripped.load(),
                  kFirstApp, kFirstApp + static_cast<uid_t>(sc.count) - 1);
      break;
  }
  std::printf(
      "  single-attempt probes: %d of %d answered, %d within 1 s (%d closed in the handshake)\n",
      answered, probes, within, no_handshake);
  std::printf(
      "  wait: median %.3f s, 90%% %.3f s, max %.3f s; of it the handshake: median %.3f s\n",
      at(0.5), at(0.9), waits.empty() ? -1.0 : waits.back(),
      handshakes.empty() ? -1.0 : handshakes[handshakes.size() / 2]);
  // The machine's load before the crowd and at its end (the crowd's own
  // threads count in it).
  double load[1] = {-1};
  ::getloadavg(load, 1);
  std::printf("  load average (1 min): %.1f before, %.1f at the end\n", load_before[0], load[0]);
  std::fflush(stdout);
  shared.~Shared();
  ::munmap(mem, sizeof(Shared));
  return answered == probes && within == probes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Scenario> all = {{"mixed", Kind::kMixed, 1000},
                               {"mute-tls", Kind::kMuteTLS, 150},
                               {"mute-tls", Kind::kMuteTLS, 1000},
                               {"refused", Kind::kRefused, 300},
                               {"refused", Kind::kRefused, 1000},
                               {"user-mute-tls", Kind::kUserMuteTLS, 500},
                               {"user-mute-tls-late", Kind::kUserMuteTLS, 500, 20ms},
                               {"user-pipelined", Kind::kUserPipelined, 1000},
                               {"user-drip", Kind::kUserDrip, 600},
                               {"user-hello-close", Kind::kHelloClose, 500},
                               {"users-hello-close", Kind::kHelloClose, 500, 0ms, 2},
                               {"own-and-user-mute-tls-late", Kind::kOwnAndUserMuteTLS, 300, 20ms},
                               {"users-drip", Kind::kUsersDrip, 250}};
  int probes = 30;
  bool nginx = false;
  std::vector<Scenario> chosen;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--nginx") {
      nginx = true;
      continue;
    }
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
  for (const Scenario& sc : chosen) {
    all_within = RunScenario(sc, probes, false) && all_within;
    if (nginx) (void)RunScenario(sc, probes, true);
  }
  return all_within ? 0 : 1;
}
