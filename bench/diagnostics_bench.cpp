// The cost of "logs export" on a module at its limits: both logs full with
// both rotated copies (6 x 4 MiB of log lines holding links and secrets to
// redact), the three configurations, and a catalog of 10,000 nodes in ten
// groups. Measures the whole export into a file (walk, reads, redaction,
// compression, flush, rename) and the peak resident memory it adds; the
// archive is streamed, so that peak should stay near one source's size and
// not grow with the module.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "internal/module/diagnostics/log_export.h"
#include "testing/testutil/testutil.h"

namespace {

constexpr int kGroups = 10;
constexpr int kNodesPerGroup = 1000;
constexpr size_t kLogBytes = 4 << 20;

std::string LogText(const std::string& component) {
  std::string out;
  for (int i = 0; out.size() < kLogBytes; ++i) {
    std::string line = "[2024-05-01 10:00:" + std::to_string(10 + i % 50) + "] [INFO] [" +
                       component + "] [subscription.update] [success] [-] fetched " +
                       "https://sub.example.com/api/v1/client?token=tok" + std::to_string(i) +
                       " uuid=1b6c0d3e-4f5a-4b7c-8d9e-" + std::to_string(100000000000 + i) +
                       " nodes=" + std::to_string(i % 300) + "\n";
    if (out.size() + line.size() > kLogBytes) break;
    out += line;
  }
  return out;
}

std::string Provider(int group) {
  std::string out = R"({"outbounds":[)";
  for (int i = 0; i < kNodesPerGroup; ++i) {
    if (i) out += ",";
    std::string tag = "g" + std::to_string(group) + "-n" + std::to_string(i);
    if (i % 2 == 0) {
      out +=
          R"({"type":"shadowsocks","tag":")" + tag +
          R"(","server":"198.51.100.7","server_port":8388,"method":"aes-128-gcm","password":"pw-)" +
          tag + R"("})";
    } else {
      out +=
          R"({"type":"vless","tag":")" + tag +
          R"(","server":"node.example.net","server_port":443,"uuid":"1b6c0d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e",)"
          R"("tls":{"enabled":true,"server_name":"node.example.net"}})";
    }
  }
  return out + "]}";
}

void WriteModule(const std::string& dir) {
  for (const char* log : {"service.log", "sing-box.log"}) {
    const std::string text = LogText(log);
    for (const char* suffix : {"", ".1", ".2"}) {
      testutil::WriteFile(dir + "/logs/" + log + suffix, text);
    }
  }
  testutil::WriteFile(dir + "/module.prop", "version=1.0.0\nversionCode=100\n");
  testutil::WriteFile(dir + "/config/module.json",
                      R"({"auto_start":true,"wifi":{"enabled":false}})");
  testutil::WriteFile(dir + "/config/inbound/inbound.json",
                      R"({"backend":"tproxy","app_policy":{"mode":"all"}})");
  testutil::WriteFile(dir + "/config/singbox/config.json",
                      R"({"log":{"level":"info"},"route":{"final":"proxy"}})");
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = dir + "/data/catalog/sub" + std::to_string(g);
    testutil::WriteFile(
        group + "/meta.json",
        R"({"id":"sub)" + std::to_string(g) +
            R"(","type":"subscription","url":"https://sub.example.com/s?token=t"})");
    testutil::WriteFile(group + "/provider.json", Provider(g));
    testutil::WriteFile(group + "/history.jsonl",
                        "{\"at\":\"2024-05-01T00:00:00Z\",\"ok\":true}\n");
  }
}

// Peak resident set size (VmHWM) and current size (VmRSS) in KiB.
int64_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Writing "5" resets the process's peak resident size to its current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_ExportFullModule(benchmark::State& state) {
  testutil::TempDir dir;
  WriteModule(dir.Join("module"));
  module::Options opts = module::NewOptions(dir.Join("module"));
  opts.StateFile = "";
  opts.Telemetry = nullptr;
  const std::string target = dir.Join("out/diag.tar.gz");
  int64_t added_peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    state.ResumeTiming();
    base::Error e = module::ExportLogs(base::Context::Background(), target, opts);
    state.PauseTiming();
    if (!e.ok()) state.SkipWithError(e.ToString().c_str());
    if (reset) added_peak_kib = std::max(added_peak_kib, StatusKiB("VmHWM") - before);
    state.ResumeTiming();
  }
  std::ifstream archive(target, std::ios::binary | std::ios::ate);
  state.counters["archive_KiB"] = static_cast<double>(archive.tellg()) / 1024;
  state.counters["added_peak_KiB"] = static_cast<double>(added_peak_kib);
}
BENCHMARK(BM_ExportFullModule)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
