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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include "internal/base/file.h"
#include "testing/fakecore/codec.h"

// The stand-in exits with _exit and never frees its long-lived state; leak
// reports at exit would only change its exit code.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace json = boost::json;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace serviceapi;
namespace codec = fakecore::codec;

std::string g_dir;  // directory of the executable
std::mutex g_record_mu;
auto g_start = std::chrono::steady_clock::now();

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Record(json::object entry) {
  std::string line = json::serialize(entry) + "\n";
  std::lock_guard<std::mutex> lock(g_record_mu);
  int fd = ::open((g_dir + "/fakecore-record.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void Out(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The counter of the core's plain log form: seconds since start.
std::string Stamp() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%04lld]", static_cast<long long>(secs));
  return buf;
}

void LogLine(const std::string& level, const std::string& message) { Out(1, level + Stamp() + " " + message + "\n"); }

[[noreturn]] void Exit(int code) {
  Record({{"event", "exit"}, {"code", code}});
  ::_exit(code);
}

[[noreturn]] void Fatal(const std::string& message) {
  LogLine("FATAL", message);
  Exit(1);
}

[[noreturn]] void Panic(const std::string& message) {
  Out(2, "panic: " + message + "\n\ngoroutine 1 [running]:\nmain.main()\n\t/src/main.go:10 +0x1d\n");
  Exit(2);
}

// The ways the core ends with a message of its own, as the scenario members
// of that name ask (the first present wins): "fatal" (the plain log form),
// "fatal_zone" (the log form with zone, date and time), "fatal_error" (the
// runtime's own abort) and "panic".
bool HasDeath(const boost::json::object* o) {
  for (const char* key : {"fatal", "fatal_zone", "fatal_error", "panic"}) {
    if (o && o->find(key) != o->end()) return true;
  }
  return false;
}

json::value ParseLoose(const std::string& text, std::error_code* ec) {
  json::parse_options opts;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  boost::system::error_code bec;
  json::value v = json::parse(text, bec, {}, opts);
  *ec = bec;
  return v;
}

json::object LoadScenario() {
  auto text = base::ReadFile(g_dir + "/fakecore-scenario.json");
  if (!text.ok()) return {};
  std::error_code ec;
  json::value v = ParseLoose(*text, &ec);
  if (ec || !v.is_object()) {
    Out(2, "fakecore: bad scenario: " + ec.message() + "\n");
    ::_exit(97);
  }
  return v.as_object();
}

// Scenario accessors with defaults.
const json::object* Obj(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}
std::string Str(const json::object* o, const char* key, const std::string& def = "") {
  if (!o) return def;
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().as_string()) : def;
}
int64_t Int(const json::object* o, const char* key, int64_t def = 0) {
  if (!o) return def;
  auto it = o->find(key);
  if (it == o->end()) return def;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  return def;
}
bool Has(const json::object* o, const char* key) { return o && o->find(key) != o->end(); }
bool Bool(const json::object* o, const char* key) {
  if (!o) return false;
  auto it = o->find(key);
  return it != o->end() && it->value().is_bool() && it->value().as_bool();
}

[[noreturn]] void Die(const json::object* o) {
  if (Has(o, "fatal")) Fatal(Str(o, "fatal"));
  if (Has(o, "fatal_zone")) {
    Out(1, "+0800 2024-05-01 10:00:00 FATAL " + Str(o, "fatal_zone") + "\n");
    Exit(1);
  }
  if (Has(o, "fatal_error")) {
    Out(2, "fatal error: " + Str(o, "fatal_error") + "\n\ngoroutine 1 [running]:\nruntime.throw()\n");
    Exit(2);
  }
  Panic(Str(o, "panic"));
}

// About `kib` KiB of ordinary log lines on standard output.
void Noise(int64_t kib) {
  if (kib <= 0) return;
  std::string noise;
  int64_t i = 0;
  while (static_cast<int64_t>(noise.size()) < kib * 1024) {
    noise += "DEBUG[0000] noise line " + std::to_string(i++) + " ..........................................\n";
  }
  Out(1, noise);
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// What the stand-in saw when it started.
void RecordStart(int argc, char** argv) {
  json::array fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[4096];
      ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
      fds.push_back(json::object{{"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<size_t>(n)) : ""}});
    }
    ::closedir(d);
  }
  json::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  struct stat in {}, null {};
  bool stdin_null = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                    in.st_rdev == null.st_rdev;
  Record({{"event", "start"},
          {"args", args},
          {"cwd", cwd},
          {"pid", ::getpid()},
          {"ppid", ::getppid()},
          {"sid", ::getsid(0)},
          {"pgid", ::getpgid(0)},
          {"stdin_null", stdin_null},
          {"fds", fds}});
}

// ---- the run command ------------------------------------------------------

struct State {
  std::mutex mu;
  json::object scenario;
  json::object config;
  std::string config_path;
  std::string mode;                             // current mode
  std::map<std::string, std::string> selected;  // selector tag -> member
  std::map<std::string, std::pair<int64_t, int32_t>> tested;  // member -> time, delay
  int64_t started_at = 0;
  uint64_t version = 0;  // bumped on every change of groups or mode
};
State g_state;
// Raised by a SIGHUP whose action is "drop_streams": every stream open at
// that moment ends at once, without a trailer, as a broken connection does.
std::atomic<uint64_t> g_stream_drops{0};

void CollectModes(const json::value& rules, std::vector<std::string>* out) {
  if (!rules.is_array()) return;
  for (const json::value& r : rules.as_array()) {
    if (!r.is_object()) continue;
    const json::object& o = r.as_object();
    if (Str(&o, "type") == "logical") {
      if (auto it = o.find("rules"); it != o.end()) CollectModes(it->value(), out);
      continue;
    }
    auto it = o.find("clash_mode");
    if (it == o.end()) continue;
    std::vector<std::string> names;
    if (it->value().is_string()) names.emplace_back(it->value().as_string());
    if (it->value().is_array()) {
      for (const json::value& n : it->value().as_array()) {
        if (n.is_string()) names.emplace_back(n.as_string());
      }
    }
    for (auto& n : names) {
      if (!n.empty() && std::find(out->begin(), out->end(), n) == out->end()) out->push_back(n);
    }
  }
}

std::string DefaultMode(const json::object& config) {
  const json::object* exp = Obj(config, "experimental");
  const json::object* clash = exp ? Obj(*exp, "clash_api") : nullptr;
  std::string m = Str(clash, "default_mode");
  return m.empty() ? "Rule" : m;
}

// Locked.
Mode ModesLocked() {
  Mode m;
  std::string def = DefaultMode(g_state.config);
  std::vector<std::string> names;
  if (const json::object* route = Obj(g_state.config, "route")) {
    if (auto it = route->find("rules"); it != route->end()) CollectModes(it->value(), &names);
  }
  if (const json::object* dns = Obj(g_state.config, "dns")) {
    if (auto it = dns->find("rules"); it != dns->end()) CollectModes(it->value(), &names);
  }
  if (std::find(names.begin(), names.end(), def) == names.end()) names.insert(names.begin(), def);
  m.available = names;
  m.current = g_state.mode;
  return m;
}

const json::array* Outbounds() {
  auto it = g_state.config.find("outbounds");
  return it != g_state.config.end() && it->value().is_array() ? &it->value().as_array() : nullptr;
}

std::string TypeOf(const std::string& tag) {
  if (const json::array* obs = Outbounds()) {
    for (const json::value& v : *obs) {
      if (v.is_object() && Str(&v.as_object(), "tag") == tag) return Str(&v.as_object(), "type");
    }
  }
  return "unknown";
}

GroupItem ItemLocked(const std::string& tag) {
  GroupItem item{.tag = tag, .type = TypeOf(tag)};
  if (auto it = g_state.tested.find(tag); it != g_state.tested.end()) {
    item.url_test_time = it->second.first;
    item.url_test_delay = it->second.second;
  }
  return item;
}

std::vector<Group> GroupsLocked() {
  std::vector<Group> out;
  const json::array* obs = Outbounds();
  if (!obs) return out;
  for (const json::value& v : *obs) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    std::string type = Str(&o, "type");
    if (type != "selector" && type != "urltest") continue;
    Group g{.tag = Str(&o, "tag"), .type = type, .selectable = type == "selector"};
    if (auto it = o.find("outbounds"); it != o.end() && it->value().is_array()) {
      for (const json::value& m : it->value().as_array()) {
        if (m.is_string()) g.items.push_back(ItemLocked(std::string(m.as_string())));
      }
    }
    if (auto it = g_state.selected.find(g.tag); it != g_state.selected.end()) {
      g.selected = it->second;
    } else if (type == "selector" && !Str(&o, "default").empty()) {
      g.selected = Str(&o, "default");
    } else if (type == "urltest") {
      int32_t best = 0;
      for (const GroupItem& item : g.items) {
        if (item.url_test_delay > 0 && (best == 0 || item.url_test_delay < best)) {
          best = item.url_test_delay;
          g.selected = item.tag;
        }
      }
    }
    if (g.selected.empty() && !g.items.empty()) g.selected = g.items.front().tag;
    out.push_back(std::move(g));
  }
  return out;
}

// A local provider as the core holds it: the file's content when the core
// last took it, and a change it has seen but not yet taken.
struct ProviderView {
  std::string content;
  std::vector<GroupItem> nodes;  // "<provider>/<node>" items
  std::string pending;           // a newer content, not yet taken
  int64_t seen_at = 0;           // when `pending` was first seen (Unix ms)
};
std::map<std::string, ProviderView> g_providers;  // by provider tag; cleared by each (re)load

std::vector<GroupItem> ProviderNodes(const std::string& tag, const std::string& text) {
  std::vector<GroupItem> out;
  std::error_code ec;
  json::value v = ParseLoose(text, &ec);
  if (ec || !v.is_object()) return out;
  for (const char* list : {"outbounds", "endpoints"}) {
    auto it = v.as_object().find(list);
    if (it == v.as_object().end() || !it->value().is_array()) continue;
    for (const json::value& n : it->value().as_array()) {
      if (!n.is_object()) continue;
      out.push_back(GroupItem{.tag = tag + "/" + Str(&n.as_object(), "tag"), .type = Str(&n.as_object(), "type")});
    }
  }
  return out;
}

// The nodes of the configuration's local providers. Like the real core, the
// stand-in reads each provider's file by itself and takes a changed file on
// a later read; the scenario file (read again each time) can delay that by
// "provider_delay_ms" or withhold it for the tags in "provider_withhold".
void AppendProviderNodesLocked(std::vector<GroupItem>* out) {
  auto it = g_state.config.find("providers");
  if (it == g_state.config.end() || !it->value().is_array()) return;
  json::object scenario = LoadScenario();
  const int64_t delay_ms = Int(&scenario, "provider_delay_ms");
  std::set<std::string> withheld;
  if (auto w = scenario.find("provider_withhold"); w != scenario.end() && w->value().is_array()) {
    for (const json::value& t : w->value().as_array()) {
      if (t.is_string()) withheld.insert(std::string(t.as_string()));
    }
  }
  for (const json::value& p : it->value().as_array()) {
    if (!p.is_object() || Str(&p.as_object(), "type") != "local") continue;
    const std::string tag = Str(&p.as_object(), "tag");
    auto text = base::ReadFile(Str(&p.as_object(), "path"));
    const std::string now_text = text.ok() ? *text : "";
    auto [view_it, fresh] = g_providers.try_emplace(tag);
    ProviderView& view = view_it->second;
    if (fresh) {
      view.content = now_text;
      view.nodes = ProviderNodes(tag, now_text);
    } else if (now_text != view.content && !withheld.count(tag)) {
      if (view.pending != now_text || view.seen_at == 0) {
        view.pending = now_text;
        view.seen_at = NowMillis();
      }
      if (NowMillis() - view.seen_at >= delay_ms) {
        view.content = now_text;
        view.nodes = ProviderNodes(tag, now_text);
        view.pending.clear();
        view.seen_at = 0;
      }
    }
    out->insert(out->end(), view.nodes.begin(), view.nodes.end());
  }
}

std::vector<GroupItem> OutboundsLocked() {
  std::vector<GroupItem> out;
  if (const json::array* obs = Outbounds()) {
    for (const json::value& v : *obs) {
      if (v.is_object()) out.push_back(ItemLocked(Str(&v.as_object(), "tag")));
    }
  }
  AppendProviderNodesLocked(&out);
  return out;
}

bool LoadConfig(std::string* why) {
  auto text = base::ReadFile(g_state.config_path);
  if (!text.ok()) {
    *why = "read config at " + g_state.config_path + ": open " + g_state.config_path + ": no such file or directory";
    return false;
  }
  std::error_code ec;
  json::value v = ParseLoose(*text, &ec);
  if (ec || !v.is_object()) {
    *why = "decode config at " + g_state.config_path + ": " + (ec ? ec.message() : "not an object");
    return false;
  }
  g_state.config = v.as_object();
  g_providers.clear();  // a start or reload reads every provider afresh
  return true;
}

// ---- HTTP side ------------------------------------------------------------

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string StatusLine(int status) {
  const char* reason = "Status";
  switch (status) {
    case 200: reason = "OK"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

bool SendPlain(int fd, int status, const std::string& body, bool keep_alive) {
  std::string head = StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  return SendAll(fd, head + body);
}

// Waits up to `ms` for the peer; false once it has closed the connection.
bool PeerAlive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  if (n <= 0) return true;
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r > 0;
}

// A core replaced while it answers: the instance that finishes the answer
// reports a later start time than the one that took the request.
void RenewStartedAt() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  g_state.started_at = std::max(NowMillis(), g_state.started_at + 1);
}

const char* kGrpcHead =
    "Content-Type: application/grpc-web+proto\r\n";

// The frames of one procedure's normal answer, or a gRPC failure.
struct Answer {
  std::vector<std::string> payloads;
  int grpc_status = 0;
  std::string grpc_message;
};

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ' ' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Answer Unary(const std::string& proc, const codec::Request& req) {
  Answer a;
  std::lock_guard<std::mutex> lock(g_state.mu);
  const json::object* run = Obj(g_state.scenario, "run");
  if (proc == "GetVersion") {
    a.payloads.push_back(
        codec::Version(Str(run, "version", "1.12.0"), static_cast<int32_t>(Int(run, "api_version", 1))));
  } else if (proc == "GetStartedAt") {
    a.payloads.push_back(codec::StartedAt(g_state.started_at));
  } else if (proc == "GetClashModeStatus") {
    a.payloads.push_back(codec::ModeStatus(ModesLocked()));
  } else if (proc == "SetClashMode") {
    for (const std::string& m : ModesLocked().available) {
      if (strcasecmp(m.c_str(), req.mode.c_str()) == 0 && g_state.mode != m) {
        g_state.mode = m;
        ++g_state.version;
      }
    }
    a.payloads.push_back("");
  } else if (proc == "SelectOutbound") {
    const Group* found = nullptr;
    std::vector<Group> groups = GroupsLocked();
    for (const Group& g : groups) {
      if (g.tag == req.group) found = &g;
    }
    if (!found) {
      a.grpc_status = 2;
      a.grpc_message = "outbound not found: " + req.group;
    } else if (!found->selectable) {
      a.grpc_status = 2;
      a.grpc_message = "outbound is not a selector: " + req.group;
    } else if (std::none_of(found->items.begin(), found->items.end(),
                            [&](const GroupItem& i) { return i.tag == req.outbound; })) {
      a.grpc_status = 2;
      a.grpc_message = "outbound not found in selector: " + req.outbound;
    } else {
      g_state.selected[req.group] = req.outbound;
      ++g_state.version;
      a.payloads.push_back("");
    }
  } else if (proc == "URLTest") {
    std::vector<Group> groups = GroupsLocked();
    const Group* found = nullptr;
    for (const Group& g : groups) {
      if (g.tag == req.outbound) found = &g;
    }
    if (!found) {
      a.grpc_status = 2;
      a.grpc_message = "outbound group not found: " + req.outbound;
    } else {
      const json::object* delays = Obj(g_state.scenario, "url_test_delays");
      int32_t i = 0;
      for (const GroupItem& item : found->items) {
        int32_t d = static_cast<int32_t>(Int(delays, item.tag.c_str(), 100 + 10 * i++));
        g_state.tested[item.tag] = {NowMillis(), d};
      }
      ++g_state.version;
      a.payloads.push_back("");
    }
  } else if (proc == "CloseAllConnections") {
    a.payloads.push_back("");
  } else {
    a.grpc_status = 12;
    a.grpc_message = "unknown method " + proc;
  }
  return a;
}

bool IsStream(const std::string& proc) {
  return proc == "SubscribeStatus" || proc == "SubscribeGroups" || proc == "SubscribeClashMode" ||
         proc == "SubscribeOutbounds";
}

// One stream message of `proc`, built from the current state; `n` counts the
// messages sent so far.
std::string StreamMessage(const std::string& proc, int64_t n) {
  std::lock_guard<std::mutex> lock(g_state.mu);
  if (proc == "SubscribeStatus") {
    const json::object* s = Obj(g_state.scenario, "status");
    Status st;
    st.memory = static_cast<uint64_t>(Int(s, "memory", 16 << 20));
    st.goroutines = static_cast<int32_t>(Int(s, "goroutines", 42));
    st.connections_in = static_cast<int32_t>(Int(s, "connections_in", 3));
    st.connections_out = static_cast<int32_t>(Int(s, "connections_out", 5));
    st.traffic_available = true;
    st.uplink = Int(s, "uplink", 100);
    st.downlink = Int(s, "downlink", 200);
    st.uplink_total = Int(s, "uplink_total", 1000) + 1000 * n;
    st.downlink_total = Int(s, "downlink_total", 2000) + 2000 * n;
    return codec::Status(st);
  }
  if (proc == "SubscribeGroups") return codec::Groups(GroupsLocked());
  if (proc == "SubscribeClashMode") return codec::ModeStream(g_state.mode);
  return codec::Outbounds(OutboundsLocked());
}

uint64_t Version() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  return g_state.version;
}

std::string CurrentMode() {
  std::lock_guard<std::mutex> lock(g_state.mu);
  return g_state.mode;
}

void SendChunk(int fd, std::string_view data, bool* ok) {
  if (!*ok || data.empty()) return;
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  *ok = SendAll(fd, head) && SendAll(fd, data) && SendAll(fd, "\r\n");
}

// Answers one request; false when the connection must close.
bool Serve(int fd, const http::request<http::string_body>& req) {
  std::string target(req.target());
  json::object headers;
  for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  const std::string& body = req.body();
  std::string payload = body.size() >= 5 ? body.substr(5) : "";
  const std::string prefix = "/daemon.StartedService/";
  std::string proc = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : "";
  Record({{"event", "request"},
          {"method", std::string(req.method_string())},
          {"path", target},
          {"procedure", proc},
          {"headers", headers},
          {"body_hex", Hex(body)},
          {"message_hex", Hex(payload)}});

  json::object scenario;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    scenario = g_state.scenario;
  }
  std::string secret = Str(&scenario, "secret");
  if (!secret.empty()) {
    auto it = req.find(http::field::authorization);
    if (it == req.end() || it->value() != "Bearer " + secret) return SendPlain(fd, 401, "Unauthorized\n", true);
  }
  if (req.method() != http::verb::post || proc.empty()) return SendPlain(fd, 404, "404 page not found\n", true);

  // The core reads the request before anything else happens to the call; one
  // it cannot read fails the call, as a gRPC server fails it.
  codec::Request msg;
  if (std::string why = codec::DecodeRequest(proc, body, &msg); !why.empty()) {
    Record({{"event", "decode_error"}, {"procedure", proc}, {"error", why}, {"body_hex", Hex(body)}});
    bool sent = SendAll(fd, StatusLine(200) + kGrpcHead + "Transfer-Encoding: chunked\r\n\r\n");
    SendChunk(fd, codec::Trailer(13, PercentEncode("grpc: error unmarshalling request: " + why)), &sent);
    if (sent) SendAll(fd, "0\r\n\r\n");
    return false;
  }

  const json::object* api = Obj(scenario, "api");
  const json::object* ov = api ? Obj(*api, proc.c_str()) : nullptr;
  SleepMs(Int(ov, "delay_ms"));
  const json::value* informational = ov ? ov->if_contains("informational") : nullptr;
  if (informational && informational->is_array()) {
    for (const json::value& code : informational->as_array()) {
      if (!code.is_int64()) continue;
      if (!SendAll(fd, StatusLine(static_cast<int>(code.as_int64())) + "Link: </x>\r\n\r\n")) return false;
    }
  }
  if (Has(ov, "http_status")) {
    std::string text = Str(ov, "body");
    if (Has(ov, "body_repeat")) {
      std::string unit = text;
      text.clear();
      for (int64_t i = 0; i < Int(ov, "body_repeat"); ++i) text += unit;
    }
    int status = static_cast<int>(Int(ov, "http_status"));
    if (Bool(ov, "body_stall")) {
      // Promises more than it sends, then keeps the connection silent.
      std::string head = StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(text.size() + 1024) + "\r\n\r\n";
      if (!SendAll(fd, head + text)) return false;
      while (PeerAlive(fd, 1000)) {
      }
      return false;
    }
    return SendPlain(fd, status, text, true);
  }
  std::string hang = Str(ov, "hang");
  if (Bool(ov, "hang")) hang = "after_headers";
  if (hang == "before_headers") {
    while (PeerAlive(fd, 1000)) {
    }
    return false;
  }

  if (Bool(ov, "empty_body")) {
    // The status only in HTTP headers, as some gateways answer.
    return SendAll(fd, StatusLine(200) + kGrpcHead + "Grpc-Status: 0\r\nContent-Length: 0\r\n\r\n");
  }
  bool ok = SendAll(fd, StatusLine(200) + kGrpcHead + "Transfer-Encoding: chunked\r\n\r\n");
  auto finish = [&](int status, const std::string& message) {
    if (Has(ov, "trailer")) {
      SendChunk(fd, codec::Frame(0x80, Str(ov, "trailer")), &ok);
    } else if (!Bool(ov, "no_trailer")) {
      SendChunk(fd, codec::Trailer(status, message), &ok);
    }
    if (ok) ok = SendAll(fd, "0\r\n\r\n");
    return false;  // streams and failures end the connection
  };
  if (hang == "after_headers") {
    while (PeerAlive(fd, 1000)) {
    }
    return false;
  }
  if (Bool(ov, "oversize")) {
    std::string head("\x00\x02\x00\x00\x01", 5);  // 33,554,433 bytes declared
    SendChunk(fd, head + "xx", &ok);
    return false;
  }
  if (Bool(ov, "renew_started_at")) RenewStartedAt();
  if (Has(ov, "grpc_status") || Has(ov, "trailer")) {
    return finish(static_cast<int>(Int(ov, "grpc_status")), Str(ov, "grpc_message"));
  }
  uint8_t flag = static_cast<uint8_t>(Int(ov, "bad_flag", 0));
  auto data_frame = [&](const std::string& p) {
    std::string bytes = Has(ov, "payload_hex") ? Unhex(Str(ov, "payload_hex")) : p;
    SendChunk(fd, codec::Frame(flag, bytes), &ok);
  };

  if (!IsStream(proc)) {
    Answer a = Unary(proc, msg);
    if (a.grpc_status != 0) return finish(a.grpc_status, PercentEncode(a.grpc_message));
    for (const std::string& p : a.payloads) data_frame(p);
    return finish(0, "");
  }

  int64_t limit = Has(ov, "messages") ? Int(ov, "messages") : -1;
  int64_t interval_ms = Int(&scenario, "stream_interval_ms", 1000);
  if (proc == "SubscribeStatus") {
    interval_ms = std::max<int64_t>(5, msg.interval_ns / 1000000);
  }
  int64_t sent = 0;
  uint64_t seen = Version();
  std::string seen_mode = CurrentMode();
  auto last = std::chrono::steady_clock::now();
  bool first = true;
  const bool mode_stream = proc == "SubscribeClashMode";
  const uint64_t drops = g_stream_drops.load();
  while (ok && (limit < 0 || sent < limit)) {
    if (g_stream_drops.load() != drops) return false;
    auto now = std::chrono::steady_clock::now();
    uint64_t v = Version();
    std::string mode = CurrentMode();
    // A stream with a message count sends its messages back to back; the mode
    // stream speaks only when the mode changes, the others also on a timer.
    bool changed = mode_stream ? mode != seen_mode : v != seen;
    bool due = first || changed || limit >= 0 ||
               (!mode_stream && now - last >= std::chrono::milliseconds(interval_ms));
    if (due) {
      data_frame(StreamMessage(proc, sent));
      ++sent;
      seen = v;
      seen_mode = mode;
      last = now;
      first = false;
      continue;
    }
    if (!PeerAlive(fd, 10)) return false;
  }
  return finish(0, "");
}

void ServeConnection(int fd) {
  net::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) break;
    if (!Serve(sock.native_handle(), req)) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Accept(tcp::acceptor* acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = acceptor->accept(ec);
    if (ec) continue;
    int fd = s.release(ec);
    std::thread(ServeConnection, fd).detach();
  }
}

// The signals that the run command handles itself.
sigset_t RunSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Opens the control API (after the scenario's delay) and serves it for good.
// Runs on a thread of its own so that signals are handled from the start, as
// the core handles them while it is still starting.
void Listen() {
  const json::object* run;
  std::string listen;
  int64_t delay_ms;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    run = Obj(g_state.scenario, "run");
    listen = Str(&g_state.scenario, "listen", "127.0.0.1:9090");
    delay_ms = Int(run, "listen_delay_ms");
  }
  SleepMs(delay_ms);

  size_t colon = listen.rfind(':');
  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address(listen.substr(0, colon), ec),
                   static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) Fatal("start service: start daemon server: listen tcp " + listen + ": bind: " + ec.message());
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  json::object die_later;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    run = Obj(g_state.scenario, "run");
    g_state.mode = Str(&g_state.scenario, "mode", DefaultMode(g_state.config));
    g_state.started_at = Has(run, "started_at") ? Int(run, "started_at") : NowMillis();
    if (Has(run, "fatal_after_ms")) die_later = *run;
  }
  Record({{"event", "listen"}, {"address", bound.address().to_string() + ":" + std::to_string(bound.port())}});
  LogLine("INFO", "sing-box started (0.001s)");

  if (!die_later.empty()) {
    std::thread([run = std::move(die_later)] {
      SleepMs(Int(&run, "fatal_after_ms"));
      Die(&run);
    }).detach();
  }
  Accept(&acceptor);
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
  if (HasDeath(run) && !Has(run, "fatal_after_ms")) Die(run);
  std::thread(Listen).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Record({{"event", "signal"}, {"signal", sig == SIGHUP ? "SIGHUP" : sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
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
  if (ec || !v.is_object()) Fatal("decode config at " + cfg + ": " + (ec ? ec.message() : "not an object"));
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

}  // namespace

int main(int argc, char** argv) {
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
  if (args.size() >= 3 && args[0] == "tools" && args[1] == "ebpf" && args[2] == "status") Tools(args);
  Out(2, "Error: unknown command\n");
  Exit(1);
}
