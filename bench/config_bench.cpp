// The cost of the operations that rewrite a whole main configuration: the
// start preparation (read, object reading with raw members, provider checks,
// merge, sorted re-indented write, atomic replace with flushes), a section
// edit (read as an object, merge, rewrite) and the apply of a whole new
// config.json with the service stopped (validation, trial preparation and
// core check in a scratch directory, journaled switch). The main
// configuration grows by its "outbounds" list to the size in MiB given as
// the argument, so time and memory can be read against the size. Reports the
// peak resident set of the process so far as peak_rss_mib: run one size per
// process (--benchmark_filter) to read the peak of that size alone.
//
// The apply also reports `x_parse_serialise`, its CPU time per call divided
// by that of one Boost.JSON parse and serialise of the same text measured in
// the same run, and the peak memory of one apply in a fresh process of its
// own (this program started again) as `peak_x_file`: the growth of that
// process's peak resident set over the apply, divided by the file's size,
// next to the same figure of the Boost.JSON round trip.
//
// `config_bench --parse-serialise FILE` is the baseline that bench/apply_memory
// sets the whole program's apply against: it reads FILE, parses and
// serialises it with Boost.JSON, and prints the growth of its peak resident
// set over the job in KiB and the job's CPU seconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/module/configapply/config_apply.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/prepare.h"
#include "internal/module/options/options.h"
#include "testing/testutil/testutil.h"

namespace {

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A main configuration of about `mib` MiB: a route, a log section and many
// outbounds with numbers written in forms a rewrite must keep.
std::string MainConfig(int mib) {
  std::string out =
      R"({"route":{"rules":[{"clash_mode":"Direct","outbound":"direct"}],"final":"proxy"},)"
      R"("log":{"level":"info"},"outbounds":[)";
  const size_t target = static_cast<size_t>(mib) << 20;
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ",";
    out += R"({"type":"shadowsocks","tag":"node-)" + std::to_string(i) +
           R"(","server":"192.0.2.7","server_port":8388,"method":"aes-128-gcm",)"
           R"("password":"secret-password","weight":1.0,"budget":1e3,"id":12345678901234567890})";
  }
  return out + "]}";
}

struct Module {
  testutil::TempDir dir;
  module::Options opts = module::NewOptions(dir.path());
  explicit Module(int mib) {
    opts.StateFile = dir.Join("dev/service.json");
    opts.LogDir = "";  // the operation log is not what is measured
    // A core that accepts every configuration stands in for the real one:
    // its own work is not ours.
    testutil::WriteFile(opts.SingBoxPath, "#!/bin/sh\nexit 0\n");
    ::chmod(opts.SingBoxPath.c_str(), 0755);
    testutil::WriteFile(opts.ModuleConfig, "{}");
    testutil::WriteFile(
        opts.InboundConfig,
        R"({"backend":"ebpf","root_policy":"default",)"
        R"("app":{"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]},)"
        R"("ebpf":{"type":"ebpf","tag":"travolen-in"},)"
        R"("tun":{"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,"address":["172.19.0.1/30"]}})");
    testutil::WriteFile(opts.SingBoxDir + "/config.json", MainConfig(mib));
    std::filesystem::create_directories(opts.CatalogRoot);
  }
};

void BM_Prepare(benchmark::State& state) {
  Module m(static_cast<int>(state.range(0)));
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = module::Prepare(ctx, m.opts);
    if (!p.ok()) {
      state.SkipWithError(p.error().ToString().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Prepare)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_SectionEdit(benchmark::State& state) {
  Module m(static_cast<int>(state.range(0)));
  auto current = base::ReadFile(m.opts.SingBoxDir + "/config.json");
  if (!current.ok()) {
    state.SkipWithError(current.error().ToString().c_str());
    return;
  }
  const std::string candidate = R"({"log":{"level":"debug","timestamp":true}})";
  for (auto _ : state) {
    auto edit = module::prepareConfigEdit(*current, candidate, "log", "");
    if (!edit.ok()) {
      state.SkipWithError(edit.error().ToString().c_str());
      return;
    }
    benchmark::DoNotOptimize(edit->content.data());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_SectionEdit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

double CPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void ParseSerialise(const std::string& text) {
  boost::json::value v = boost::json::parse(text);
  std::string out = boost::json::serialize(v);
  benchmark::DoNotOptimize(out);
}

// One Boost.JSON parse and serialise of `text`, CPU seconds, median of runs.
double ParseSerialiseSeconds(const std::string& text) {
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    const double start = CPUSeconds();
    ParseSerialise(text);
    runs.push_back(CPUSeconds() - start);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kib;
}

// The child's side of a peak measurement: `argv` is "--peak", the job
// ("apply" or "baseline"), the module directory and the content file. Prints
// the growth of the peak resident set over the job, in KiB.
int RunPeakChild(char** argv) {
  const std::string job = argv[2];
  module::Options opts = module::NewOptions(argv[3]);
  opts.StateFile = std::string(argv[3]) + "/dev/service.json";
  opts.LogDir = "";
  std::string content;
  {
    FILE* f = std::fopen(argv[4], "rb");
    if (f == nullptr) return 1;
    char buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, got);
    std::fclose(f);
  }
  const long before = StatusKiB("VmRSS");
  if (job == "apply") {
    auto r = module::ApplyConfig(base::Context::Background(), "singbox/config.json", argv[4], false,
                                 "", opts);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().ToString().c_str());
      return 1;
    }
  } else {
    ParseSerialise(content);
  }
  std::printf("%ld\n", StatusKiB("VmHWM") - before);
  return 0;
}

// The peak growth of one job in a fresh process, in MiB; -1 on failure.
double PeakGrowthMiB(const std::string& job, const std::string& module_dir,
                     const std::string& content_file) {
  const std::string cmd = "'/proc/" + std::to_string(::getpid()) + "/exe' --peak " + job + " '" +
                          module_dir + "' '" + content_file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  if (::pclose(p) != 0 || kib < 0) return -1;
  return static_cast<double>(kib) / 1024.0;
}

// The baseline of bench/apply_memory, one job in a process of its own as the
// program's apply is: the file read, parsed and serialised.
int RunParseSerialiseBaseline(const char* path) {
  const long before = StatusKiB("VmRSS");
  const double start = CPUSeconds();
  std::string content;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  char buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, got);
  std::fclose(f);
  ParseSerialise(content);
  const double cpu = CPUSeconds() - start;
  std::printf("%ld %.6f\n", StatusKiB("VmHWM") - before, cpu);
  return 0;
}

void BM_ApplyMainConfig(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  Module m(mib);
  // The trial checks run in here, for as long as this benchmark runs.
  std::filesystem::create_directories(m.dir.Join("tmp"));
  testutil::ScopedEnv tmpdir("TMPDIR", m.dir.Join("tmp"));
  const std::string content = MainConfig(mib);
  const std::string content_file = m.dir.Join("new-config.json");
  testutil::WriteFile(content_file, content);
  const double baseline = ParseSerialiseSeconds(content);
  const base::Context ctx = base::Context::Background();
  double cpu = 0;
  for (auto _ : state) {
    const double start = CPUSeconds();
    auto r = module::ApplyConfigContent(ctx, "singbox/config.json", content, false, "", m.opts);
    cpu += CPUSeconds() - start;
    if (!r.ok()) return state.SkipWithError(r.error().ToString().c_str());
  }
  const double file_mib = static_cast<double>(content.size()) / (1 << 20);
  state.counters["x_parse_serialise"] = cpu / static_cast<double>(state.iterations()) / baseline;
  state.counters["parse_serialise_ms"] = baseline * 1000;
  state.counters["peak_x_file"] = PeakGrowthMiB("apply", m.dir.path(), content_file) / file_mib;
  state.counters["baseline_peak_x_file"] =
      PeakGrowthMiB("baseline", m.dir.path(), content_file) / file_mib;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_ApplyMainConfig)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return RunPeakChild(argv);
  if (argc == 3 && std::strcmp(argv[1], "--parse-serialise") == 0) {
    return RunParseSerialiseBaseline(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
