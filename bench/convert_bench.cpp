// Converting the two largest forms a subscription arrives in: a Clash
// document and a base64 list of share links, at 1,000, 5,000 and 10,000
// nodes, so that the fitted complexity shows whether the work stays linear in
// the number of nodes. A core JSON document half of whose nodes are refused
// shows the same for the refusals, each of which names its place in the text. Reports the peak
// resident set of the process so far as peak_rss_mib (run one benchmark per process, with
// --benchmark_filter, to read the peak of that conversion alone) and the resident set of the
// process before its first conversion, its input already built, as start_rss_mib.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "internal/base/context.h"
#include "internal/convert/convert.h"
#include "internal/sharelink/base64.h"

namespace {

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The current resident set, from /proc.
double CurrentRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A provider's document: six protocols with their transports and TLS.
std::string MakeClash(int nodes) {
  std::string out = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string head = "  - name: \"Node " + n + "\"\n    server: n" + n +
                             ".example.org\n    port: " + std::to_string(1000 + i % 60000) + "\n";
    switch (i % 6) {
      case 0:
        out += head +
               "    type: ss\n    cipher: 2022-blake3-aes-128-gcm\n    password: c2VjcmV0c2VjcmV0\n"
               "    plugin: obfs\n    plugin-opts: {mode: tls, host: bing.com}\n";
        break;
      case 1:
        out += head + "    type: vmess\n    uuid: " + kUUID +
               "\n    alterId: 0\n    cipher: auto\n    tls: true\n"
               "    servername: cdn.example.org\n    network: ws\n    ws-opts:\n      path: /ws\n"
               "      headers: {Host: cdn.example.org}\n";
        break;
      case 2:
        out +=
            head + "    type: vless\n    uuid: " + kUUID +
            "\n    flow: xtls-rprx-vision\n    tls: true\n"
            "    servername: www.example.com\n    client-fingerprint: chrome\n    reality-opts:\n"
            "      public-key: jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0\n      short-id: "
            "0123abcd\n";
        break;
      case 3:
        out += head +
               "    type: trojan\n    password: secret\n    sni: t.example.org\n    network: grpc\n"
               "    grpc-opts: {grpc-service-name: svc}\n";
        break;
      case 4:
        out +=
            head +
            "    type: hysteria2\n    password: pw\n    ports: 20000-30000\n    up: \"50 Mbps\"\n"
            "    down: 200\n    obfs: salamander\n    obfs-password: ob\n    sni: h.example.org\n";
        break;
      default:
        out += head + "    type: tuic\n    uuid: " + kUUID +
               "\n    password: pw\n    congestion-controller: bbr\n"
               "    alpn: [h3]\n";
        break;
    }
  }
  out +=
      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"Node 0\"]}\nrules:\n  - "
      "MATCH,Proxy\n";
  return out;
}

// A subscription body: the standard base64 of a list of links.
std::string MakeBase64List(int nodes) {
  std::string list;
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "n" + n + ".example.org:" + std::to_string(1000 + i % 60000);
    switch (i % 5) {
      case 0:
        list += std::string("vless://") + kUUID + "@" + host +
                "?security=reality&sni=www.example.com&fp=chrome&pbk="
                "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"
                "&sid=0123abcd&flow=xtls-rprx-vision#Node%20" +
                n;
        break;
      case 1:
        list += "trojan://secret@" + host + "?sni=t.example.org&type=ws&path=%2Fws#Node%20" + n;
        break;
      case 2:
        list +=
            "ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206YzJWamNtVjBjMlZqY21WMA@" + host + "#Node%20" + n;
        break;
      case 3:
        list += "hysteria2://pw@" + host +
                "?sni=h.example.org&obfs=salamander&obfs-password=ob#Node%20" + n;
        break;
      default:
        list += "vmess://" +
                sharelink::EncodeBase64Std(
                    std::string(R"({"v":"2","ps":"Node )") + n + R"(","add":"n)" + n +
                    R"(.example.org","port":"443","id":")" + kUUID +
                    R"(","aid":"0","net":"ws","path":"/ws","host":"cdn.example.org","tls":"tls"})");
        break;
    }
    list += "\n";
  }
  return sharelink::EncodeBase64Std(list);
}

// The core's JSON with `nodes` nodes, every second one with its port written
// as a text, which the reader refuses.
std::string MakeHalfRefusedCoreJSON(int nodes) {
  std::string out = "{\"outbounds\": [\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string port = std::to_string(1000 + i % 60000);
    if (i > 0) out += ",\n";
    out += R"(  {"type": "vless", "tag": "Node )" + n + R"(", "server": "n)" + n +
           R"(.example.org", "server_port": )" + (i % 2 == 1 ? "\"" + port + "\"" : port) +
           R"(, "uuid": ")" + kUUID +
           R"(", "tls": {"enabled": true, "server_name": "www.example.com"}})";
  }
  out += "\n]}\n";
  return out;
}

void Run(benchmark::State& state, const std::string& content, int64_t kept) {
  const base::Context ctx = base::Context::Background();
  static const double start_rss = CurrentRSSMiB();
  for (auto _ : state) {
    convert::Conversion c = convert::Content(ctx, content, false);
    if (!c.ok() || static_cast<int64_t>(c.nodes.outbounds.size()) != kept) {
      state.SkipWithError(c.ok() ? "wrong node count" : c.error.ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(c.nodes.outbounds.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
  state.SetComplexityN(state.range(0));
  state.counters["input_kib"] = static_cast<double>(content.size()) / 1024.0;
  state.counters["start_rss_mib"] = start_rss;
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}

void BM_ClashDocument(benchmark::State& state) {
  Run(state, MakeClash(static_cast<int>(state.range(0))), state.range(0));
}
void BM_Base64LinkList(benchmark::State& state) {
  Run(state, MakeBase64List(static_cast<int>(state.range(0))), state.range(0));
}
void BM_CoreJSONHalfRefused(benchmark::State& state) {
  Run(state, MakeHalfRefusedCoreJSON(static_cast<int>(state.range(0))), (state.range(0) + 1) / 2);
}

BENCHMARK(BM_ClashDocument)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_Base64LinkList)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_CoreJSONHalfRefused)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
