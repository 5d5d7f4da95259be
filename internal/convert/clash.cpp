#include "internal/convert/clash.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <unordered_set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/corefmt/record.h"
#include "internal/provider/registry.h"
#include "internal/sharelink/base64.h"
#include "internal/sharelink/parse.h"

namespace convert {
namespace {

using base::Error;
using base::json::Value;
using corefmt::Kind;

// What one reading may still take. YAML aliases let a small document name one
// large value many times; every key and text the reader takes is paid for, so
// the work and the records stay within a few times the document's size.
struct State {
  size_t budget = 0;
  bool exhausted = false;
  std::string fault;  // the first fault of the proxy being converted

  bool Take(size_t n) {
    if (exhausted || n > budget) {
      exhausted = true;
      return false;
    }
    budget -= n;
    return true;
  }
  void Fault(std::string what) {
    if (fault.empty()) fault = std::move(what);
  }
};

constexpr size_t kKeyCost = 16;  // a key or value taken, beyond its bytes
// Merge keys ("<<") may chain; a chain longer than this is not followed.
constexpr int kMaxMergeDepth = 8;

// The document as a tree of plain records, built from the parser's events.
// yaml-cpp's own node graph takes some fifty bytes of memory per byte of
// YAML, several times what this one takes; an alias shares the node it names
// instead of copying it.
constexpr uint32_t kNone = UINT32_MAX;

class Tree {
 public:
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMap };
  struct Node {
    Kind kind = Kind::kNull;
    std::string scalar;
    std::vector<uint32_t> items;  // a sequence's elements; a map's keys and values, alternating
  };
  std::vector<Node> nodes;
  uint32_t root = kNone;
};

// A node of a Tree, or no node (IsDefined false), with the few questions the
// reader asks of it.
class Y {
 public:
  Y() = default;
  Y(const Tree* tree, uint32_t id) : tree_(tree), id_(id) {}

  bool IsDefined() const { return tree_ != nullptr && id_ != kNone; }
  bool IsNull() const { return Is(Tree::Kind::kNull); }
  bool IsScalar() const { return Is(Tree::Kind::kScalar); }
  bool IsSequence() const { return Is(Tree::Kind::kSequence); }
  bool IsMap() const { return Is(Tree::Kind::kMap); }
  // REQUIRES: IsScalar().
  const std::string& Scalar() const { return node().scalar; }
  // Elements of a sequence, pairs of a map, 0 otherwise.
  size_t size() const {
    if (IsSequence()) return node().items.size();
    if (IsMap()) return node().items.size() / 2;
    return 0;
  }
  // REQUIRES: IsSequence() and i < size().
  Y Item(size_t i) const { return Y(tree_, node().items[i]); }
  // REQUIRES: IsMap() and i < size().
  Y Key(size_t i) const { return Y(tree_, node().items[2 * i]); }
  Y Value(size_t i) const { return Y(tree_, node().items[2 * i + 1]); }

 private:
  bool Is(Tree::Kind k) const { return IsDefined() && node().kind == k; }
  const Tree::Node& node() const { return tree_->nodes[id_]; }

  const Tree* tree_ = nullptr;
  uint32_t id_ = kNone;
};

// Builds a Tree from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(Tree& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(Tree::Kind::kNull, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    uint32_t id = anchor < anchors_.size() ? anchors_[anchor] : kNone;
    if (id == kNone) {
      Add(Tree::Kind::kNull, YAML::NullAnchor);
    } else {
      Attach(id);
    }
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    tree_.nodes[Add(Tree::Kind::kScalar, anchor)].scalar = value;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Add(Tree::Kind::kSequence, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(Add(Tree::Kind::kMap, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  uint32_t Add(Tree::Kind kind, YAML::anchor_t anchor) {
    if (tree_.nodes.size() >= kNone) throw std::length_error("yaml: document too large");
    const uint32_t id = static_cast<uint32_t>(tree_.nodes.size());
    tree_.nodes.push_back(Tree::Node{.kind = kind, .scalar = {}, .items = {}});
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kNone);
      anchors_[anchor] = id;
    }
    Attach(id);
    return id;
  }
  void Attach(uint32_t id) {
    if (!open_.empty()) {
      tree_.nodes[open_.back()].items.push_back(id);
    } else if (tree_.root == kNone) {
      tree_.root = id;
    }
  }

  Tree& tree_;
  std::vector<uint32_t> open_;     // the collections being filled, innermost last
  std::vector<uint32_t> anchors_;  // node of each anchor number
};

// A read-only stream over text that is not copied.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// YAML's boolean spellings, as yaml-cpp reads them.
bool DecodeBool(const Y& n, bool& out) {
  if (!n.IsScalar()) return false;
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view t : kTrue) {
    if (n.Scalar() == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (n.Scalar() == f) {
      out = false;
      return true;
    }
  }
  return false;
}

std::string_view ScalarOf(const Y& n) {
  if (!n.IsScalar()) return {};
  return n.Scalar();
}

// The value of `key` among `map`'s own members, or no node.
Y DirectMember(const Y& map, std::string_view key) {
  for (size_t i = 0; i < map.size() && map.IsMap(); ++i) {
    if (map.Key(i).IsScalar() && map.Key(i).Scalar() == key) return map.Value(i);
  }
  return Y();
}

bool PeekFlag(const Y& n) {
  bool b = false;
  return DecodeBool(n, b) && b;
}

// One mapping of the document (a proxy or one of its option blocks) with its
// members flattened once, merge keys included: Clash documents share common
// options through "<<: *anchor", and a member written in the mapping itself
// wins over a merged one. The getters record the first fault in the State
// and return zero values after it.
class Fields {
 public:
  Fields(const Y& map, State& st, std::string prefix) : st_(&st), prefix_(std::move(prefix)) {
    Flatten(map, 0);
  }

  Y Get(std::string_view key) const {
    for (const auto& [k, v] : members_) {
      if (k == key) return v;
    }
    return Y();
  }
  bool Has(std::string_view key) const {
    Y n = Get(key);
    return n.IsDefined() && !n.IsNull();
  }

  // A text member; "" when absent or null.
  std::string Text(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return {};
    if (!n.IsScalar()) {
      Fault(key, "is not a text");
      return {};
    }
    if (!st_->Take(n.Scalar().size() + kKeyCost)) return {};
    return n.Scalar();
  }

  std::optional<bool> Flag(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    bool b = false;
    if (!DecodeBool(n, b)) {
      Fault(key, "is not a boolean");
      return std::nullopt;
    }
    return b;
  }
  bool On(std::string_view key) { return Flag(key).value_or(false); }

  std::optional<int64_t> Integer(std::string_view key) {
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    if (n.IsScalar()) {
      base::Result<int64_t> v = base::ParseInt(n.Scalar(), 10, 64);
      if (v.ok()) return *v;
    }
    Fault(key, "is not an integer");
    return std::nullopt;
  }

  // A list of texts; one text counts as a list of one.
  std::vector<std::string> Texts(std::string_view key) {
    std::vector<std::string> out;
    Y n = Get(key);
    if (!n.IsDefined() || n.IsNull()) return out;
    if (n.IsScalar()) {
      if (st_->Take(n.Scalar().size() + kKeyCost)) out.push_back(n.Scalar());
      return out;
    }
    if (!n.IsSequence()) {
      Fault(key, "is not a list");
      return out;
    }
    for (size_t i = 0; i < n.size(); ++i) {
      const Y item = n.Item(i);
      if (!item.IsScalar()) {
        Fault(key, "is not a list of texts");
        return {};
      }
      if (!st_->Take(item.Scalar().size() + kKeyCost)) return {};
      out.push_back(item.Scalar());
    }
    return out;
  }

  // A mapping of header names to one text or a list of texts, in written order.
  std::vector<std::pair<std::string, std::vector<std::string>>> Headers(std::string_view key) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    Fields headers = Sub(key);
    for (const auto& [name, value] : headers.members_) {
      std::vector<std::string> values = headers.Texts(name);
      if (!st_->Take(name.size() + kKeyCost)) return {};
      out.emplace_back(std::string(name), std::move(values));
    }
    return out;
  }

  // A nested mapping; an absent or null one reads as empty.
  Fields Sub(std::string_view key) {
    Y n = Get(key);
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) Fault(key, "is not a mapping");
    return Fields(n.IsMap() ? n : Y(), *st_, prefix_ + std::string(key) + ".");
  }

  void Fault(std::string_view key, std::string_view what) {
    st_->Fault("\"" + prefix_ + std::string(key) + "\" " + std::string(what));
  }
  State& state() { return *st_; }

 private:
  void Flatten(const Y& map, int depth) {
    if (!map.IsMap() || depth > kMaxMergeDepth) return;
    std::vector<Y> merges;
    for (size_t i = 0; i < map.size(); ++i) {
      if (!st_->Take(kKeyCost)) return;
      if (!map.Key(i).IsScalar()) continue;
      std::string_view key = map.Key(i).Scalar();
      if (key == "<<") {
        merges.push_back(map.Value(i));
        continue;
      }
      // Own members come first, and a merged member never hides one already
      // taken; the first of two equal keys wins.
      if (seen_.insert(key).second) members_.emplace_back(key, map.Value(i));
    }
    for (const Y& m : merges) {
      if (m.IsMap()) {
        Flatten(m, depth + 1);
      } else if (m.IsSequence()) {
        for (size_t i = 0; i < m.size(); ++i) Flatten(m.Item(i), depth + 1);
      }
    }
  }

  State* st_;
  std::string prefix_;
  std::vector<std::pair<std::string_view, Y>> members_;
  std::unordered_set<std::string_view> seen_;
};

// Builds a JSON object member by member, in the order the core writes.
class Obj {
 public:
  Obj& Add(std::string key, Value v) {
    m_.push_back({std::move(key), std::move(v)});
    return *this;
  }
  Obj& Text(std::string key, std::string v) {
    if (!v.empty()) Add(std::move(key), Value(std::move(v)));
    return *this;
  }
  Obj& True(std::string key, bool on) {
    if (on) Add(std::move(key), Value(true));
    return *this;
  }
  Obj& Int(std::string key, std::optional<int64_t> v) {
    if (v.has_value() && *v != 0) Add(std::move(key), Value(static_cast<long long>(*v)));
    return *this;
  }
  Obj& List(std::string key, const std::vector<std::string>& items) {
    if (items.empty()) return *this;
    Value::Array a;
    a.reserve(items.size());
    for (const std::string& s : items) a.emplace_back(s);
    return Add(std::move(key), Value(std::move(a)));
  }
  Obj& Maybe(std::string key, std::optional<Value> v) {
    if (v.has_value()) Add(std::move(key), std::move(*v));
    return *this;
  }
  bool empty() const { return m_.empty(); }
  Value Done() { return Value(std::move(m_)); }

 private:
  Value::Object m_;
};

// A header value as the core reads it: one text, or a list for several.
Value HeaderValue(const std::vector<std::string>& values) {
  if (values.size() == 1) return Value(values[0]);
  Value::Array a;
  for (const std::string& v : values) a.emplace_back(v);
  return Value(std::move(a));
}

// Headers as the core's "headers" object, in written order.
Value HeadersObject(const std::vector<std::pair<std::string, std::vector<std::string>>>& headers) {
  Obj h;
  for (const auto& [name, values] : headers) h.Add(name, HeaderValue(values));
  return h.Done();
}

// Clash's "server" and "port" under the core's names for them: "server" and
// "server_port" for every outbound, "address" and "port" for a WireGuard peer.
Obj Server(Fields& p, std::string server_key = "server", std::string port_key = "server_port") {
  Obj o;
  std::string server = p.Text("server");
  if (base::TrimSpace(server).empty()) p.state().Fault("missing server");
  o.Add(std::move(server_key), Value(server));
  base::Result<uint16_t> port = sharelink::ParsePort(p.Text("port"));
  if (!port.ok()) {
    p.state().Fault(port.error().ToString());
    return o;
  }
  o.Add(std::move(port_key), Value(static_cast<unsigned>(*port)));
  return o;
}

std::string Required(Fields& p, std::string_view key) {
  std::string v = p.Text(key);
  if (v.empty()) p.Fault(key, "is missing");
  return v;
}

enum class TLSMode {
  kOptional,  // on when "tls" is true (or Reality options are given)
  kAlways,    // the protocol always runs over TLS
  kQUIC,      // always on, over QUIC: no uTLS
};

// Clash's TLS members: tls, servername or sni, skip-cert-verify, alpn,
// client-fingerprint and reality-opts.
std::optional<Value> TLS(Fields& p, TLSMode mode) {
  bool reality = p.Has("reality-opts");
  bool on = mode != TLSMode::kOptional || p.On("tls") || reality;
  if (!on) return std::nullopt;
  std::string server_name = p.Text("servername");
  if (server_name.empty()) server_name = p.Text("sni");
  Obj t;
  t.Add("enabled", Value(true));
  if (mode == TLSMode::kQUIC) t.True("disable_sni", p.On("disable-sni"));
  t.Text("server_name", std::move(server_name));
  t.True("insecure", p.On("skip-cert-verify"));
  t.List("alpn", p.Texts("alpn"));
  std::string fingerprint = mode == TLSMode::kQUIC ? "" : p.Text("client-fingerprint");
  // The core's Reality client runs over uTLS; the link reader fills in the
  // same fingerprint.
  if (reality && fingerprint.empty()) fingerprint = sharelink::kRealityFingerprint;
  if (!fingerprint.empty()) {
    t.Add("utls", Obj().Add("enabled", Value(true)).Add("fingerprint", Value(fingerprint)).Done());
  }
  if (reality) {
    Fields r = p.Sub("reality-opts");
    t.Add("reality", Obj()
                         .Add("enabled", Value(true))
                         .Text("public_key", r.Text("public-key"))
                         .Text("short_id", r.Text("short-id"))
                         .Done());
  }
  return t.Done();
}

bool TransportExpressible(const Y& network) {
  std::string_view n = ScalarOf(network);
  return n.empty() || n == "tcp" || n == "ws" || n == "h2" || n == "http" || n == "grpc";
}

// Clash's "network" with its option block, as the core's V2Ray transport.
std::optional<Value> Transport(Fields& p) {
  std::string network = p.Text("network");
  if (network.empty() || network == "tcp") return std::nullopt;
  if (network == "ws") {
    Fields ws = p.Sub("ws-opts");
    // Older Clash documents write the WebSocket options flat.
    std::string path = ws.Has("path") ? ws.Text("path") : p.Text("ws-path");
    auto headers = ws.Has("headers") ? ws.Headers("headers") : p.Headers("ws-headers");
    if (ws.On("v2ray-http-upgrade")) {
      Obj t;
      t.Add("type", Value("httpupgrade"));
      Obj rest;
      for (auto& [name, values] : headers) {
        if (name == "Host" && !values.empty()) {
          t.Text("host", values[0]);
        } else {
          rest.Add(name, HeaderValue(values));
        }
      }
      t.Text("path", std::move(path));
      if (!rest.empty()) t.Add("headers", rest.Done());
      return t.Done();
    }
    Obj t;
    t.Add("type", Value("ws")).Text("path", std::move(path));
    if (!headers.empty()) t.Add("headers", HeadersObject(headers));
    t.Int("max_early_data", ws.Integer("max-early-data"));
    t.Text("early_data_header_name", ws.Text("early-data-header-name"));
    return t.Done();
  }
  if (network == "h2") {
    Fields h2 = p.Sub("h2-opts");
    return Obj()
        .Add("type", Value("http"))
        .List("host", h2.Texts("host"))
        .Text("path", h2.Text("path"))
        .Done();
  }
  if (network == "http") {
    Fields opts = p.Sub("http-opts");
    std::vector<std::string> paths = opts.Texts("path");
    Obj t;
    t.Add("type", Value("http"));
    Obj rest;
    for (auto& [name, values] : opts.Headers("headers")) {
      if (name == "Host") {
        t.List("host", values);
      } else {
        rest.Add(name, HeaderValue(values));
      }
    }
    t.Text("path", paths.empty() ? std::string() : paths[0]);
    t.Text("method", opts.Text("method"));
    if (!rest.empty()) t.Add("headers", rest.Done());
    return t.Done();
  }
  if (network == "grpc") {
    Fields grpc = p.Sub("grpc-opts");
    return Obj()
        .Add("type", Value("grpc"))
        .Text("service_name", grpc.Text("grpc-service-name"))
        .Done();
  }
  p.Fault("network", "names an unsupported transport");
  return std::nullopt;
}

// SIP003 plugin options escape their separators with a backslash.
std::string PluginValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ';' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Value Shadowsocks(Fields& p) {
  Obj o = Server(p);
  o.Add("method", Value(Required(p, "cipher"))).Add("password", Value(Required(p, "password")));
  std::string plugin = p.Text("plugin");
  Fields opts = p.Sub("plugin-opts");
  if (plugin == "obfs") {
    std::string plugin_opts = "obfs=" + PluginValue(opts.Text("mode"));
    if (std::string host = opts.Text("host"); !host.empty())
      plugin_opts += ";obfs-host=" + PluginValue(host);
    o.Add("plugin", Value("obfs-local")).Add("plugin_opts", Value(plugin_opts));
  } else if (plugin == "v2ray-plugin") {
    std::string mode = opts.Text("mode");
    std::string plugin_opts = "mode=" + PluginValue(mode.empty() ? "websocket" : mode);
    if (opts.On("tls")) plugin_opts += ";tls";
    if (std::string host = opts.Text("host"); !host.empty())
      plugin_opts += ";host=" + PluginValue(host);
    if (std::string path = opts.Text("path"); !path.empty())
      plugin_opts += ";path=" + PluginValue(path);
    o.Add("plugin", Value("v2ray-plugin")).Add("plugin_opts", Value(plugin_opts));
  }
  o.True("udp_over_tcp", p.On("udp-over-tcp"));
  return o.Done();
}

bool ShadowsocksExpressible(const Y& p) {
  std::string_view plugin = ScalarOf(DirectMember(p, "plugin"));
  if (plugin.empty() || plugin == "obfs") return true;
  if (plugin != "v2ray-plugin") return false;
  std::string_view mode = ScalarOf(DirectMember(DirectMember(p, "plugin-opts"), "mode"));
  return mode.empty() || mode == "websocket";
}

Value VMess(Fields& p) {
  Obj o = Server(p);
  o.Add("uuid", Value(Required(p, "uuid")));
  std::string cipher = p.Text("cipher");
  o.Add("security", Value(cipher.empty() ? "auto" : cipher));
  o.Int("alter_id", p.Integer("alterId"));
  o.True("global_padding", p.On("global-padding"));
  o.True("authenticated_length", p.On("authenticated-length"));
  o.Text("packet_encoding", p.Text("packet-encoding"));
  o.Maybe("tls", TLS(p, TLSMode::kOptional));
  o.Maybe("transport", Transport(p));
  return o.Done();
}

Value VLESS(Fields& p) {
  Obj o = Server(p);
  o.Add("uuid", Value(Required(p, "uuid")));
  o.Text("flow", p.Text("flow"));
  std::string encoding = p.Text("packet-encoding");
  if (encoding.empty() && p.On("xudp")) encoding = "xudp";
  o.Text("packet_encoding", std::move(encoding));
  o.Maybe("tls", TLS(p, TLSMode::kOptional));
  o.Maybe("transport", Transport(p));
  return o.Done();
}

bool VLESSExpressible(const Y& p) {
  std::string_view flow = ScalarOf(DirectMember(p, "flow"));
  return TransportExpressible(DirectMember(p, "network")) &&
         (flow.empty() || flow == "xtls-rprx-vision");
}

bool V2RayExpressible(const Y& p) { return TransportExpressible(DirectMember(p, "network")); }

Value Trojan(Fields& p) {
  Obj o = Server(p);
  o.Add("password", Value(Required(p, "password")));
  o.Maybe("tls", TLS(p, TLSMode::kAlways));
  o.Maybe("transport", Transport(p));
  return o.Done();
}

bool TrojanExpressible(const Y& p) {
  // Trojan-Go's inner Shadowsocks layer has no counterpart in the core.
  return V2RayExpressible(p) && !PeekFlag(DirectMember(DirectMember(p, "ss-opts"), "enabled"));
}

Value Socks(Fields& p) {
  Obj o = Server(p);
  o.Add("version", Value("5"));
  o.Text("username", p.Text("username")).Text("password", p.Text("password"));
  return o.Done();
}

bool SocksExpressible(const Y& p) { return !PeekFlag(DirectMember(p, "tls")); }

Value HTTP(Fields& p) {
  Obj o = Server(p);
  o.Text("username", p.Text("username")).Text("password", p.Text("password"));
  auto headers = p.Headers("headers");
  if (!headers.empty()) o.Add("headers", HeadersObject(headers));
  o.Maybe("tls", TLS(p, TLSMode::kOptional));
  return o.Done();
}

// A bandwidth in Mbps from Clash's "100", "100 Mbps", "1 Gbps", "500 Kbps"
// or "10 MBps": the case of the "b" tells bits from bytes, so "MBps" is
// eight times "Mbps".
std::optional<int64_t> Mbps(Fields& p, std::string_view key) {
  std::string text = p.Text(key);
  if (text.empty()) return std::nullopt;
  std::string_view s = base::TrimSpace(text);
  size_t digits = 0;
  while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.'))
    ++digits;
  std::string number(s.substr(0, digits));
  std::string_view written = base::TrimSpace(s.substr(digits));
  double per_bit = 1;
  if (written.size() >= 3 && base::ToLowerASCII(written.substr(written.size() - 3)) == "bps") {
    if (written[written.size() - 3] == 'B') per_bit = 8;
    written.remove_suffix(3);
    // "bps" alone is bits per second.
    if (written.empty()) written = "b";
  }
  std::string unit = base::ToLowerASCII(written);
  double scale = 0;
  if (unit.empty() || unit == "m") scale = 1;
  if (unit == "g") scale = 1000;
  if (unit == "k") scale = 0.001;
  if (unit == "t") scale = 1000000;
  if (unit == "b") scale = 0.000001;
  scale *= per_bit;
  char* end = nullptr;
  double value = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  if (scale == 0 || value < 0 || end != number.c_str() + number.size() || value * scale > 1e12) {
    p.Fault(key, "is not a bandwidth");
    return std::nullopt;
  }
  return static_cast<int64_t>(value * scale);
}

Value Hysteria(Fields& p) {
  Obj o = Server(p);
  // The core reads "up"/"down" texts such as "100 Mbps" itself; bare numbers
  // and the older "up-speed"/"down-speed" are Mbps.
  for (std::string_view dir : {"up", "down"}) {
    std::string text = p.Text(dir);
    std::string key(dir);
    if (!text.empty() && text.find_first_not_of("0123456789") != std::string::npos) {
      o.Add(key, Value(text));
    } else if (!text.empty()) {
      o.Int(key + "_mbps", p.Integer(dir));
    } else {
      o.Int(key + "_mbps", p.Integer(key + "-speed"));
    }
  }
  o.Text("obfs", p.Text("obfs"));
  o.Text("auth", p.Text("auth"));
  // "auth_str" is the older spelling, still written by subscriptions.
  std::string auth_str = p.Text("auth-str");
  if (auth_str.empty()) auth_str = p.Text("auth_str");
  o.Text("auth_str", std::move(auth_str));
  o.Int("recv_window_conn", p.Integer("recv-window-conn"));
  o.Int("recv_window", p.Integer("recv-window"));
  o.True("disable_mtu_discovery", p.On("disable_mtu_discovery"));
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

bool HysteriaExpressible(const Y& p) {
  std::string_view protocol = ScalarOf(DirectMember(p, "protocol"));
  return protocol.empty() || protocol == "udp";
}

Value Hysteria2(Fields& p) {
  Obj o = Server(p);
  std::vector<std::string> ports;
  if (!sharelink::AppendPortRanges(p.Text("ports"), ports)) p.Fault("ports", "is not a port list");
  o.List("server_ports", ports);
  if (std::optional<int64_t> hop = p.Integer("hop-interval"); hop.has_value() && *hop > 0) {
    o.Add("hop_interval", Value(base::FormatDuration(std::chrono::seconds(*hop))));
  }
  o.Int("up_mbps", Mbps(p, "up"));
  o.Int("down_mbps", Mbps(p, "down"));
  if (std::string obfs = p.Text("obfs"); !obfs.empty()) {
    // The core refuses salamander without its password, and with it the
    // whole configuration that holds the node.
    std::string password =
        obfs == "salamander" ? Required(p, "obfs-password") : p.Text("obfs-password");
    o.Add("obfs", Obj().Add("type", Value(obfs)).Text("password", std::move(password)).Done());
  }
  std::string password = p.Text("password");
  if (password.empty()) password = p.Text("auth");
  o.Text("password", std::move(password));
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

Value TUIC(Fields& p) {
  Obj o = Server(p);
  o.Add("uuid", Value(Required(p, "uuid")));
  o.Text("password", p.Text("password"));
  o.Text("congestion_control", p.Text("congestion-controller"));
  o.Text("udp_relay_mode", p.Text("udp-relay-mode"));
  o.True("udp_over_stream", p.On("udp-over-stream"));
  o.True("zero_rtt_handshake", p.On("reduce-rtt"));
  if (std::optional<int64_t> ms = p.Integer("heartbeat-interval"); ms.has_value() && *ms > 0) {
    o.Add("heartbeat", Value(base::FormatDuration(std::chrono::milliseconds(*ms))));
  }
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

bool TUICExpressible(const Y& p) {
  // Version 4 authenticates with a token alone; the core speaks version 5.
  return !ScalarOf(DirectMember(p, "uuid")).empty() || ScalarOf(DirectMember(p, "token")).empty();
}

Value AnyTLS(Fields& p) {
  Obj o = Server(p);
  o.Add("password", Value(Required(p, "password")));
  for (auto [from, to] : {std::pair<std::string_view, std::string>{"idle-session-check-interval",
                                                                   "idle_session_check_interval"},
                          {"idle-session-timeout", "idle_session_timeout"}}) {
    if (std::optional<int64_t> s = p.Integer(from); s.has_value() && *s > 0) {
      o.Add(to, Value(base::FormatDuration(std::chrono::seconds(*s))));
    }
  }
  o.Int("min_idle_session", p.Integer("min-idle-session"));
  o.Maybe("tls", TLS(p, TLSMode::kAlways));
  return o.Done();
}

// The core speaks Snell versions 4 and 6; version 5 without its QUIC mode is
// version 4 on the wire. Version 4 has the HTTP disguise only, version 6
// none.
std::optional<int64_t> SnellVersion(const Y& p) {
  base::Result<int64_t> v = base::ParseInt(ScalarOf(DirectMember(p, "version")), 10, 64);
  if (!v.ok()) return std::nullopt;
  if (*v == 4 || *v == 5) return 4;
  if (*v == 6) return 6;
  return std::nullopt;
}

// Why the core cannot take a Snell proxy, naming the version or the disguise
// that it lacks: a user who reads only "snell" cannot tell which it was.
std::optional<std::string> SnellRefusal(const Y& p) {
  const Y written = DirectMember(p, "version");
  if (!written.IsDefined() || written.IsNull()) return "no version";
  base::Result<int64_t> number = base::ParseInt(ScalarOf(written), 10, 64);
  if (!number.ok()) return "version is not a number";
  std::optional<int64_t> version = SnellVersion(p);
  if (!version.has_value()) return "version " + std::to_string(*number);
  // Version 6 derives its keys from a pre-shared key of 12 to 255 bytes; the
  // core refuses to start with a shorter or longer one.
  size_t psk = ScalarOf(DirectMember(p, "psk")).size();
  if (*version == 6 && (psk < 12 || psk > 255)) return "";
  std::string_view obfs = ScalarOf(DirectMember(DirectMember(p, "obfs-opts"), "mode"));
  if (obfs.empty() || obfs == "none" || (obfs == "http" && *version == 4)) return std::nullopt;
  // Only Clash's own mode names are quoted: the member is free text.
  std::string mode =
      obfs == "http" || obfs == "tls" ? "obfs mode " + base::Quote(obfs) : "an unknown obfs mode";
  return mode + " in version " + std::to_string(*number);
}

Value Snell(Fields& p) {
  Obj o = Server(p);
  // Only expressible proxies come here: the version is 4, 5 or 6.
  std::optional<int64_t> version = p.Integer("version");
  o.Int("version", version == 5 ? 4 : version);
  o.Add("psk", Value(Required(p, "psk")));
  Fields obfs = p.Sub("obfs-opts");
  if (std::string mode = obfs.Text("mode"); mode == "http") {
    o.Add("obfs_mode", Value(mode)).Text("obfs_host", obfs.Text("host"));
  }
  return o.Done();
}

Value SSH(Fields& p) {
  Obj o = Server(p);
  o.Text("user", p.Text("username")).Text("password", p.Text("password"));
  // Clash takes the key itself or the path of a key file in one member.
  std::string key = p.Text("private-key");
  o.Text(key.find("-----BEGIN") != std::string::npos ? "private_key" : "private_key_path",
         std::move(key));
  o.Text("private_key_passphrase", p.Text("private-key-passphrase"));
  o.List("host_key", p.Texts("host-key"));
  o.List("host_key_algorithms", p.Texts("host-key-algorithms"));
  return o.Done();
}

// Clash's "reserved": three numbers, or their base64.
std::optional<Value> Reserved(Fields& p) {
  Y n = p.Get("reserved");
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  Value::Array bytes;
  if (n.IsScalar()) {
    std::optional<std::string> raw = sharelink::DecodeBase64(n.Scalar());
    if (!raw.has_value() || raw->size() != 3) {
      p.Fault("reserved", "is not three bytes");
      return std::nullopt;
    }
    for (char c : *raw) bytes.emplace_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
    return Value(std::move(bytes));
  }
  if (n.IsSequence() && n.size() == 3) {
    for (size_t i = 0; i < n.size(); ++i) {
      base::Result<uint64_t> b = base::ParseUint(ScalarOf(n.Item(i)), 10, 8);
      if (!b.ok()) break;
      bytes.emplace_back(static_cast<unsigned>(*b));
    }
    if (bytes.size() == 3) return Value(std::move(bytes));
  }
  p.Fault("reserved", "is not three bytes");
  return std::nullopt;
}

Value WireGuardPeer(Fields& peer) {
  Obj o = Server(peer, "address", "port");
  o.Add("public_key", Value(Required(peer, "public-key")));
  o.Text("pre_shared_key", peer.Text("pre-shared-key"));
  std::vector<std::string> allowed = peer.Texts("allowed-ips");
  if (allowed.empty()) allowed = {"0.0.0.0/0", "::/0"};
  o.List("allowed_ips", allowed);
  o.Int("persistent_keepalive_interval", peer.Integer("persistent-keepalive"));
  o.Maybe("reserved", Reserved(peer));
  return o.Done();
}

// An endpoint: the interface addresses and key, then one peer (the proxy's
// own server members) or Clash's list "peers".
Value WireGuard(Fields& p) {
  Obj o;
  std::vector<std::string> addresses;
  if (std::string ip = p.Text("ip"); !ip.empty())
    addresses.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
  if (std::string ip6 = p.Text("ipv6"); !ip6.empty()) {
    addresses.push_back(ip6.find('/') == std::string::npos ? ip6 + "/128" : ip6);
  }
  if (addresses.empty()) p.state().Fault("missing interface address");
  o.List("address", addresses);
  o.Add("private_key", Value(Required(p, "private-key")));
  o.Int("mtu", p.Integer("mtu"));
  Value::Array peers;
  Y list = p.Get("peers");
  if (list.IsDefined() && list.IsSequence() && list.size() > 0) {
    for (size_t j = 0; j < list.size(); ++j) {
      const Y item = list.Item(j);
      Fields peer(item, p.state(), "peers[" + std::to_string(j) + "].");
      if (!item.IsMap()) p.state().Fault("a peer is not a mapping");
      peers.push_back(WireGuardPeer(peer));
    }
  } else {
    peers.push_back(WireGuardPeer(p));
  }
  o.Add("peers", Value(std::move(peers)));
  return o.Done();
}

bool WireGuardExpressible(const Y& p) {
  // AmneziaWG's junk packets have no counterpart in the core.
  return !DirectMember(p, "amnezia-wg-option").IsDefined();
}

// A refusal without a reason of its own: the type and the variant it names
// say enough.
template <bool (*expressible)(const Y&)>
std::optional<std::string> Unless(const Y& p) {
  if (expressible(p)) return std::nullopt;
  return std::string();
}

// Clash's "fingerprint" pins the server's certificate. The core pins a public
// key, never a certificate, so the pin is lost on reading; beside
// skip-cert-verify it was all that checked the server, and the node would
// take any certificate. Read from the merged members, as TLS reads them.
std::optional<std::string> PinRefusal(const Fields& p, TLSMode mode) {
  bool on = mode != TLSMode::kOptional || PeekFlag(p.Get("tls")) || p.Has("reality-opts");
  if (!on || ScalarOf(p.Get("fingerprint")).empty() || !PeekFlag(p.Get("skip-cert-verify"))) {
    return std::nullopt;
  }
  return "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set";
}

struct Mapping {
  std::string_view clash_type;
  std::string_view core_type;
  Kind kind;
  Value (*convert)(Fields&);
  // Why the core cannot take a proxy of this type: nullopt when it can,
  // else the reason its finding names ("" for none). nullptr: it always can.
  std::optional<std::string> (*refusal)(const Y&);
  std::optional<TLSMode> tls;  // how convert reads TLS; nullopt: never
};

constexpr Mapping kMappings[] = {
    {"ss", "shadowsocks", Kind::kOutbound, Shadowsocks, Unless<ShadowsocksExpressible>,
     std::nullopt},
    {"vmess", "vmess", Kind::kOutbound, VMess, Unless<V2RayExpressible>, TLSMode::kOptional},
    {"vless", "vless", Kind::kOutbound, VLESS, Unless<VLESSExpressible>, TLSMode::kOptional},
    {"trojan", "trojan", Kind::kOutbound, Trojan, Unless<TrojanExpressible>, TLSMode::kAlways},
    {"socks5", "socks", Kind::kOutbound, Socks, Unless<SocksExpressible>, std::nullopt},
    {"http", "http", Kind::kOutbound, HTTP, nullptr, TLSMode::kOptional},
    {"hysteria", "hysteria", Kind::kOutbound, Hysteria, Unless<HysteriaExpressible>,
     TLSMode::kQUIC},
    {"hysteria2", "hysteria2", Kind::kOutbound, Hysteria2, nullptr, TLSMode::kQUIC},
    {"tuic", "tuic", Kind::kOutbound, TUIC, Unless<TUICExpressible>, TLSMode::kQUIC},
    {"anytls", "anytls", Kind::kOutbound, AnyTLS, nullptr, TLSMode::kAlways},
    {"ssh", "ssh", Kind::kOutbound, SSH, nullptr, std::nullopt},
    {"snell", "snell", Kind::kOutbound, Snell, SnellRefusal, std::nullopt},
    {"wireguard", "wireguard", Kind::kEndpoint, WireGuard, Unless<WireGuardExpressible>,
     std::nullopt},
};

const Mapping* FindMapping(std::string_view clash_type) {
  for (const Mapping& m : kMappings) {
    if (m.clash_type == clash_type) return &m;
  }
  return nullptr;
}

std::string Where(size_t position, const std::string& name) {
  return "proxy " + std::to_string(position) + " " + base::Quote(name);
}

Error ParseError(const YAML::Exception& e) {
  // yaml-cpp's messages are fixed texts that never quote the document.
  if (e.mark.is_null()) return Error::New("yaml: " + e.msg);
  return Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                    std::to_string(e.mark.column + 1) + ": " + e.msg);
}

ClashResult Read(const Y& root, size_t text_size) {
  ClashResult out;
  State st;
  st.budget = 8 * text_size + (1u << 20);
  if (!root.IsMap()) {
    out.read_error = Error::New("yaml: document is not a mapping");
    return out;
  }
  Y proxies = DirectMember(root, "proxies");
  if (proxies.IsDefined() && !proxies.IsNull() && !proxies.IsSequence()) {
    out.read_error = Error::New("yaml: \"proxies\" is not a list");
    return out;
  }
  std::vector<Fields> fields;
  std::vector<const Mapping*> mappings;
  if (proxies.IsDefined() && proxies.IsSequence()) {
    fields.reserve(proxies.size());
    out.proxies.reserve(proxies.size());
    for (size_t k = 0; k < proxies.size(); ++k) {
      const Y p = proxies.Item(k);
      const size_t position = k + 1;
      if (!p.IsMap()) {
        out.read_error =
            Error::New("yaml: proxy " + std::to_string(position) + " is not a mapping");
        out.proxies.clear();
        return out;
      }
      Fields& f = fields.emplace_back(p, st, "");
      ClashProxy proxy{
          .name = f.Text("name"), .type = f.Text("type"), .core_type = {}, .refusal = {}};
      const Mapping* m = FindMapping(proxy.type);
      if (m != nullptr) {
        std::optional<std::string> refusal = m->refusal == nullptr ? std::nullopt : m->refusal(p);
        if (!refusal.has_value() && m->tls.has_value()) refusal = PinRefusal(f, *m->tls);
        if (refusal.has_value()) {
          proxy.refusal = std::move(*refusal);
        } else {
          proxy.core_type = m->core_type;
        }
      }
      mappings.push_back(proxy.core_type.empty() ? nullptr : m);
      out.proxies.push_back(std::move(proxy));
      // A name or type of the wrong kind is a fault of the record itself.
      if (!st.fault.empty() || st.exhausted) {
        out.read_error = Error::New("yaml: " + Where(position, out.proxies.back().name) + ": " +
                                    (st.exhausted ? "document expands beyond its size" : st.fault));
        out.proxies.clear();
        return out;
      }
    }
  }

  const corefmt::DecodeContext registries = provider::Context();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Mapping* m = mappings[i];
    if (m == nullptr) continue;
    const ClashProxy& proxy = out.proxies[i];
    st.fault.clear();
    Value options = m->convert(fields[i]);
    // Once the budget is spent every getter reads empty; say why.
    if (st.exhausted) st.fault = "document expands beyond its size";
    if (!st.fault.empty()) {
      out.convert_error = Error::New(Where(i + 1, proxy.name) + ": " + st.fault);
      out.nodes = {};
      return out;
    }
    Value::Object record;
    record.reserve(options.object().size() + 2);
    record.push_back({"type", Value(m->core_type)});
    record.push_back({"tag", Value(proxy.name)});
    for (base::json::Member& member : options.object()) record.push_back(std::move(member));
    base::Result<corefmt::Node> node =
        corefmt::Decode(registries, m->kind, Value(std::move(record)));
    if (!node.ok()) {
      out.convert_error = node.error().Wrap(Where(i + 1, proxy.name));
      out.nodes = {};
      return out;
    }
    (m->kind == Kind::kEndpoint ? out.nodes.endpoints : out.nodes.outbounds)
        .push_back(std::move(*node));
  }
  return out;
}

}  // namespace

ClashResult ReadClash(std::string_view text) {
  ClashResult out;
  try {
    Tree tree;
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    Builder builder(tree);
    parser.HandleNextDocument(builder);
    return Read(Y(&tree, tree.root), text.size());
  } catch (const YAML::Exception& e) {
    out.read_error = ParseError(e);
  } catch (const std::exception&) {
    out.read_error = Error::New("yaml: document cannot be read");
  }
  return out;
}

}  // namespace convert
