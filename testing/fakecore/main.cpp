// fakecore: a compiled stand-in for the proxy core executable, for tests.
// Tests copy it to <module>/bin/sing-box so that the service code finds it
// through /proc/<pid>/exe as it would find the real core. It reads the
// scenario "fakecore-scenario.json" beside itself (again on SIGHUP) and
// appends one JSON line per thing it saw to "fakecore-record.jsonl" beside
// itself. The scenario's members are described in fakecore.h.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "testing/fakecore/codec.h"
#include "testing/fakecore/control_api.h"
#include "testing/fakecore/core_state.h"
#include "testing/fakecore/scenario.h"

// The stand-in exits with _exit and never frees its long-lived state; leak
// reports at exit would only change its exit code.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace fakecore {
namespace {

// The signals that the run command handles itself.
sigset_t RunSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void RunCore(const std::vector<std::string>& args) {
  std::string cfg;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") cfg = args[i + 1];
  }
  g_state.config_path = cfg;
  g_state.scenario = LoadScenario();
  const json::object* run = Obj(g_state.scenario, "run");

  sigset_t set = RunSignals();
  ::signal(SIGPIPE, SIG_IGN);

  std::string why;
  if (!LoadConfig(&why)) Fatal(why);
  Noise(Int(run, "noise_kib"));
  // "only_with": the death is meant for one configuration, the one whose
  // text holds this piece; any other starts normally.
  auto text = base::ReadFile(cfg);
  bool meant = !Has(run, "only_with") ||
               (text.ok() && text.value().find(Str(run, "only_with")) != std::string::npos);
  if (HasDeath(run) && !Has(run, "fatal_after_ms") && meant) Die(run);
  std::thread(Listen).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Record({{"event", "signal"},
            {"signal", sig == SIGHUP    ? "SIGHUP"
                       : sig == SIGTERM ? "SIGTERM"
                                        : "SIGINT"}});
    json::object scenario = LoadScenario();
    const json::object* r = Obj(scenario, "run");
    if (sig == SIGHUP) {
      std::string action = Str(r, "sighup", "renew");
      if (action == "fatal") Fatal(Str(r, "sighup_fatal", "start service: reload failed"));
      std::lock_guard<std::mutex> lock(g_state.mu);
      g_state.scenario = scenario;
      std::string why2;
      if (!LoadConfig(&why2)) Fatal(why2);
      int64_t renew_delay_ms = Int(r, "sighup_delay_ms");
      if (action == "renew" && renew_delay_ms > 0) {
        // A slow reload: the old instance keeps answering until the renewal.
        std::thread([renew_delay_ms] {
          SleepMs(renew_delay_ms);
          std::lock_guard<std::mutex> later(g_state.mu);
          g_state.started_at = std::max(NowMillis(), g_state.started_at + 1);
        }).detach();
      } else if (action == "renew") {
        g_state.started_at = std::max(NowMillis(), g_state.started_at + 1);
      }
      if (action == "drop_streams") g_stream_drops.fetch_add(1);
      ++g_state.version;
      LogLine("INFO", "sing-box started (0.001s)");
      continue;
    }
    if (Str(r, "sigterm") == "ignore") continue;
    SleepMs(Int(r, "sigterm_delay_ms"));
    LogLine("INFO", "sing-box exited");
    Exit(0);
  }
}

// ---- check and tools ------------------------------------------------------

[[noreturn]] void Check(const std::vector<std::string>& args) {
  json::object scenario = LoadScenario();
  const json::object* c = Obj(scenario, "check");
  SleepMs(Int(c, "sleep_ms"));
  Noise(Int(c, "noise_kib"));
  if (HasDeath(c)) Die(c);
  if (Has(c, "exit")) Exit(static_cast<int>(Int(c, "exit")));
  std::string cfg;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") cfg = args[i + 1];
  }
  std::string text;
  if (cfg == "stdin") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else if (auto file = base::ReadFile(cfg); file.ok()) {
    text = std::move(*file);
  } else {
    Fatal("read config at " + cfg + ": open " + cfg + ": no such file or directory");
  }
  std::error_code ec;
  json::value v = ParseLoose(text, &ec);
  if (ec || !v.is_object())
    Fatal("decode config at " + cfg + ": " + (ec ? ec.message() : "not an object"));
  Exit(0);
}

[[noreturn]] void Tools(const std::vector<std::string>& args) {
  json::object scenario = LoadScenario();
  const json::object* e = Obj(scenario, "ebpf");
  SleepMs(Int(e, "sleep_ms"));
  if (e) {
    if (auto it = e->find("report"); it != e->end()) Out(1, json::serialize(it->value()) + "\n");
  }
  Out(1, Str(e, "stdout"));
  Out(2, Str(e, "stderr"));
  Exit(static_cast<int>(Int(e, "exit", 0)));
}

int Main(int argc, char** argv) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
  g_dir = self.substr(0, self.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  // Blocked before the start record, so that a signal sent once the record
  // is seen is always handled by the run command's own loop.
  if (!args.empty() && args[0] == "run") {
    sigset_t set = RunSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  RecordStart(argc, argv);

  if (!args.empty() && args[0] == "run") RunCore(args);
  if (!args.empty() && args[0] == "check") Check(args);
  if (args.size() >= 3 && args[0] == "tools" && args[1] == "ebpf" && args[2] == "status")
    Tools(args);
  Out(2, "Error: unknown command\n");
  Exit(1);
}

}  // namespace
}  // namespace fakecore

int main(int argc, char** argv) { return fakecore::Main(argc, argv); }
