#include "internal/sharelink/parse.h"

#include <map>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"
#include "internal/sharelink/base64.h"
#include "internal/sharelink/errors.h"

namespace sharelink {
namespace {

namespace url = base::url;

using base::Error;
using base::json::Value;
using url::Values;

Error Invalid(std::string message) {
  return Error::New(std::string(kCodeInvalidLink), std::move(message));
}

// "<prefix>: <cause>" with the link code, the cause's text only (the URL
// unit's texts never quote their input).
Error Invalid(std::string_view prefix, const Error& cause) {
  return cause.Rewrap(std::string(prefix) + ": " + cause.ToString(), std::string(kCodeInvalidLink));
}

std::vector<std::string> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t at = s.find(sep);
    std::string_view part = s.substr(0, at);
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Builds an options object member by member, in the order the core writes.
class Options {
 public:
  Options& Add(std::string key, Value v) {
    members_.push_back({std::move(key), std::move(v)});
    return *this;
  }
  Options& AddText(std::string key, std::string text) {
    if (!text.empty()) Add(std::move(key), Value(std::move(text)));
    return *this;
  }
  Options& AddTrue(std::string key, bool on) {
    if (on) Add(std::move(key), Value(true));
    return *this;
  }
  Options& AddIf(std::string key, std::optional<Value> v) {
    if (v.has_value()) Add(std::move(key), std::move(*v));
    return *this;
  }
  Value Build() { return Value(std::move(members_)); }

 private:
  Value::Object members_;
};

Value Strings(const std::vector<std::string>& items) {
  Value::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

corefmt::Outbound MakeNode(std::string type, std::string tag, Value options) {
  return corefmt::Outbound{
      .type = std::move(type), .tag = std::move(tag), .options = std::move(options)};
}

// The whole user info as one text, for protocols whose single secret may
// itself hold a ":".
std::string UserText(const url::URL& u) {
  if (!u.user.has_value()) return "";
  return u.user->password_set ? u.user->username + ":" + u.user->password : u.user->username;
}

// The host of a link. A colon belongs only in a bracketed IPv6 literal: in
// "h:1:443" the URL reader would take "h:1" for the host, a server that
// exists nowhere.
base::Result<std::string> Server(const url::URL& u) {
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos && !u.host.starts_with('[')) {
    return Invalid("server address holds a colon outside brackets");
  }
  return host;
}

// ---- The conversion's own readers: Shadowsocks, SOCKS, HTTP ----

// Parses "socks://" + address; once, a whole address that is base64 is
// decoded and parsed again, with that outcome final.
base::Result<url::URL> ParseSOCKSURL(std::string_view address, bool allow_decode) {
  auto u = url::Parse("socks://" + std::string(address));
  if (u.ok() && !u->Hostname().empty() && !u->Port().empty()) return u;
  if (allow_decode) {
    auto decoded = DecodeBase64(address);
    if (decoded.has_value() && *decoded != address) return ParseSOCKSURL(*decoded, false);
  }
  if (!u.ok()) return Invalid("invalid SOCKS link", u.error());
  return Invalid("SOCKS link requires a server and port");
}

// ---- The readers of the core's link forms ----

// One query member as a switch: absent is off; "1", "true" and the other
// forms Go accepts.
base::Result<bool> Flag(const Values& q, std::string_view key) {
  std::string v = url::Get(q, key);
  if (v.empty()) return false;
  auto b = base::ParseBool(v);
  if (!b.ok()) return Invalid("invalid value of query member \"" + std::string(key) + "\"");
  return *b;
}

// How a protocol treats a link without TLS settings.
enum class TLSPolicy {
  kOptional,   // VLESS: TLS only when "security" asks for it
  kDefaultOn,  // Trojan: TLS unless "security" is "none"
  kRequired,   // TUIC, Hysteria2, AnyTLS: the protocol has no plain form
};

// `pin_key` names the member in which the protocol's links pin the server's
// certificate, empty when they have none.
base::Result<std::optional<Value>> ReadTLS(const Values& q, TLSPolicy policy,
                                           std::string_view pin_key = {}) {
  std::string security = base::ToLowerASCII(url::Get(q, "security"));
  if (security != "" && security != "none" && security != "tls" && security != "reality") {
    return Invalid("unsupported security type");
  }
  // Subscriptions write Reality nodes as "security=tls" with the public key
  // beside it; the same nodes in their Clash documents are Reality, and
  // without the key a Reality server never answers as plain TLS would.
  std::string public_key = url::Get(q, "pbk");
  bool reality = security == "reality" || !public_key.empty();
  bool on = policy == TLSPolicy::kRequired || reality ||
            (!security.empty() && security != "none") ||
            (policy == TLSPolicy::kDefaultOn && security.empty());
  if (!on) return std::optional<Value>();
  bool insecure = false;
  for (std::string_view key : {"insecure", "allowInsecure", "allow_insecure"}) {
    auto f = Flag(q, key);
    if (!f.ok()) return f.error();
    insecure = insecure || *f;
  }
  // The core pins a public key, never a certificate, so a certificate pin is
  // lost on reading; beside "insecure" it was all that checked the server,
  // and the node would take any certificate.
  if (insecure && !pin_key.empty() && !url::Get(q, pin_key).empty()) {
    return Invalid("certificate pin \"" + std::string(pin_key) +
                   "\" cannot be kept with insecure set");
  }
  auto disable_sni = Flag(q, "disable_sni");
  if (!disable_sni.ok()) return disable_sni.error();
  Options tls;
  tls.Add("enabled", Value(true));
  tls.AddTrue("disable_sni", *disable_sni);
  // "peer" is the older name of the server name.
  std::string server_name = url::Get(q, "sni");
  if (server_name.empty()) server_name = url::Get(q, "peer");
  tls.AddText("server_name", std::move(server_name));
  tls.AddTrue("insecure", insecure);
  if (auto alpn = SplitNonEmpty(url::Get(q, "alpn"), ','); !alpn.empty())
    tls.Add("alpn", Strings(alpn));
  std::string fp = url::Get(q, "fp");
  if (reality && fp.empty()) fp = std::string(kRealityFingerprint);
  if (!fp.empty()) {
    tls.Add("utls", Options().Add("enabled", Value(true)).Add("fingerprint", Value(fp)).Build());
  }
  if (reality) {
    tls.Add("reality", Options()
                           .Add("enabled", Value(true))
                           .AddText("public_key", public_key)
                           .AddText("short_id", url::Get(q, "sid"))
                           .Build());
  }
  return std::optional<Value>(tls.Build());
}

// The core's max_early_data, when a WebSocket path carries it as "?ed=N" at
// its end (how links write it); nullopt when the path has no such suffix.
std::optional<uint32_t> EarlyData(std::string_view path) {
  size_t at = path.rfind("?ed=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = path.substr(at + 4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto n = base::ParseUint(digits, 10, 32);
  if (!n.ok() || *n == 0) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

Value WebSocket(std::string_view path, const std::string& host) {
  std::optional<uint32_t> early_data = EarlyData(path);
  if (early_data.has_value()) path = path.substr(0, path.rfind("?ed="));
  Options t;
  t.Add("type", Value("ws")).AddText("path", std::string(path));
  if (!host.empty()) t.Add("headers", Options().Add("Host", Value(host)).Build());
  if (early_data.has_value()) {
    t.Add("max_early_data", Value(*early_data));
    // Clients that write "?ed=" send the early data in this header.
    t.Add("early_data_header_name", Value("Sec-WebSocket-Protocol"));
  }
  return t.Build();
}

Value HTTPTransport(const std::string& hosts, const std::string& path) {
  Options t;
  t.Add("type", Value("http"));
  if (auto list = SplitNonEmpty(hosts, ','); !list.empty()) t.Add("host", Strings(list));
  t.AddText("path", path);
  return t.Build();
}

Value HTTPUpgrade(const std::string& host, const std::string& path) {
  return Options()
      .Add("type", Value("httpupgrade"))
      .AddText("host", host)
      .AddText("path", path)
      .Build();
}

Value GRPC(const std::string& service_name) {
  return Options().Add("type", Value("grpc")).AddText("service_name", service_name).Build();
}

// Plain TCP, or TCP behind an HTTP request header ("http"), which the
// core's HTTP transport sends as plain HTTP/1.1 when TLS is off. Under TLS
// that transport speaks HTTP/2, which such a server does not.
base::Result<std::optional<Value>> TCP(std::string_view header_type, bool tls,
                                       const std::string& hosts, const std::string& path) {
  if (header_type.empty() || header_type == "none") return std::optional<Value>();
  if (header_type != "http") return Invalid("unsupported header type");
  if (tls) return Invalid("HTTP header disguise over TLS is not supported");
  return std::optional<Value>(HTTPTransport(hosts, path));
}

// The transport of a VLESS or Trojan link.
base::Result<std::optional<Value>> ReadTransport(const Values& q, bool tls) {
  std::string type = url::Get(q, "type");
  std::string host = url::Get(q, "host");
  std::string path = url::Get(q, "path");
  if (type.empty() || type == "tcp" || type == "raw")
    return TCP(url::Get(q, "headerType"), tls, host, path);
  if (type == "ws") return std::optional<Value>(WebSocket(path, host));
  if (type == "grpc") {
    std::string name = url::Get(q, "serviceName");
    if (name.empty()) name = url::Get(q, "grpc-service-name");
    return std::optional<Value>(GRPC(name));
  }
  if (type == "http" || type == "h2") return std::optional<Value>(HTTPTransport(host, path));
  if (type == "httpupgrade") return std::optional<Value>(HTTPUpgrade(host, path));
  if (type == "quic") return std::optional<Value>(Options().Add("type", Value("quic")).Build());
  return Invalid("unsupported transport type");
}

// What every URL-form link of the core has: server, port, query, tag.
struct CoreURL {
  url::URL u;
  std::string server;
  uint16_t port = 0;
  Values q;
};

// `default_port` stands in for a port the link leaves out; 0 requires one.
base::Result<CoreURL> ReadCoreURL(std::string_view link, uint16_t default_port = 0) {
  auto u = url::Parse(link);
  if (!u.ok()) return u.error();
  CoreURL c;
  auto server = Server(*u);
  if (!server.ok()) return server.error();
  c.server = std::move(*server);
  if (c.server.empty()) return Invalid("missing server");
  if (u->Port().empty() && default_port != 0) {
    c.port = default_port;
  } else {
    auto port = ParsePort(u->Port());
    if (!port.ok()) return port.error();
    c.port = *port;
  }
  c.q = u->Query();
  c.u = std::move(*u);
  return c;
}

// A duration text of the core, or a bare number of `unit`s (how other
// clients write hop intervals in seconds and heartbeats in milliseconds).
base::Result<Value> Duration(std::string_view text, std::string_view what,
                             std::chrono::nanoseconds unit) {
  std::chrono::nanoseconds d{0};
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    auto n = base::ParseInt(text, 10, 32);
    if (!n.ok()) return Invalid("invalid " + std::string(what));
    d = *n * unit;
  } else {
    auto parsed = base::ParseDuration(text);
    if (!parsed.ok() || parsed->count() < 0) return Invalid("invalid " + std::string(what));
    d = *parsed;
  }
  return Value(base::FormatDuration(d));
}

base::Result<corefmt::Outbound> ParseVLESS(std::string_view link) {
  auto c = ReadCoreURL(link);
  if (!c.ok()) return c.error();
  std::string uuid = UserText(c->u);
  if (uuid.empty()) return Invalid("missing user id");
  auto tls = ReadTLS(c->q, TLSPolicy::kOptional);
  if (!tls.ok()) return tls.error();
  auto transport = ReadTransport(c->q, tls->has_value());
  if (!transport.ok()) return transport.error();
  Options o;
  o.Add("server", Value(c->server)).Add("server_port", Value(c->port));
  o.Add("uuid", Value(uuid)).AddText("flow", url::Get(c->q, "flow"));
  o.AddIf("tls", std::move(*tls)).AddIf("transport", std::move(*transport));
  return MakeNode("vless", c->u.fragment, o.Build());
}

base::Result<corefmt::Outbound> ParseTrojan(std::string_view link) {
  auto c = ReadCoreURL(link);
  if (!c.ok()) return c.error();
  std::string password = UserText(c->u);
  if (password.empty()) return Invalid("missing password");
  auto tls = ReadTLS(c->q, TLSPolicy::kDefaultOn);
  if (!tls.ok()) return tls.error();
  auto transport = ReadTransport(c->q, tls->has_value());
  if (!transport.ok()) return transport.error();
  Options o;
  o.Add("server", Value(c->server))
      .Add("server_port", Value(c->port))
      .Add("password", Value(password));
  o.AddIf("tls", std::move(*tls)).AddIf("transport", std::move(*transport));
  return MakeNode("trojan", c->u.fragment, o.Build());
}

base::Result<corefmt::Outbound> ParseTUIC(std::string_view link) {
  auto c = ReadCoreURL(link);
  if (!c.ok()) return c.error();
  if (!c->u.user.has_value() || c->u.user->username.empty()) return Invalid("missing user id");
  auto tls = ReadTLS(c->q, TLSPolicy::kRequired);
  if (!tls.ok()) return tls.error();
  auto udp_over_stream = Flag(c->q, "udp_over_stream");
  if (!udp_over_stream.ok()) return udp_over_stream.error();
  auto zero_rtt = Flag(c->q, "zero_rtt_handshake");
  if (!zero_rtt.ok()) return zero_rtt.error();
  std::optional<Value> heartbeat;
  if (std::string h = url::Get(c->q, "heartbeat_interval"); !h.empty()) {
    auto d = Duration(h, "heartbeat interval", std::chrono::milliseconds(1));
    if (!d.ok()) return d.error();
    if (d->as_string() != "0s") heartbeat = std::move(*d);
  }
  Options o;
  o.Add("server", Value(c->server)).Add("server_port", Value(c->port));
  o.Add("uuid", Value(c->u.user->username)).AddText("password", c->u.user->password);
  o.AddText("congestion_control", url::Get(c->q, "congestion_control"));
  o.AddText("udp_relay_mode", url::Get(c->q, "udp_relay_mode"));
  o.AddTrue("udp_over_stream", *udp_over_stream).AddTrue("zero_rtt_handshake", *zero_rtt);
  o.AddIf("heartbeat", std::move(heartbeat)).AddIf("tls", std::move(*tls));
  return MakeNode("tuic", c->u.fragment, o.Build());
}

// Protocols that only run over TLS listen on its port unless a link says
// otherwise.
constexpr uint16_t kDefaultTLSPort = 443;

// A Hysteria2 link whose address carries a port list ("h:123,5000-6000",
// ports to hop between), rewritten to the first port so that it parses as a
// URL, with the list in the core's form.
struct MultiPort {
  std::string link;
  std::vector<std::string> ranges;
};

base::Result<MultiPort> SplitMultiPort(std::string_view link) {
  MultiPort out{.link = std::string(link), .ranges = {}};
  size_t start = link.find("://") + 3;
  size_t end = link.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = link.size();
  std::string_view authority = link.substr(start, end - start);
  size_t host = authority.rfind('@');
  host = host == std::string_view::npos ? 0 : host + 1;
  if (host >= authority.size()) return out;
  size_t colon = authority[host] == '[' ? authority.find("]:", host) : authority.find(':', host);
  if (colon == std::string_view::npos) return out;
  colon += authority[colon] == ']' ? 2 : 1;
  std::string_view spec = authority.substr(colon);
  if (spec.find_first_of(",-") == std::string_view::npos) return out;
  if (!AppendPortRanges(spec, out.ranges) || out.ranges.empty())
    return Invalid("invalid port range");
  std::string first = out.ranges.front().substr(0, out.ranges.front().find(':'));
  out.link = std::string(link.substr(0, start + colon)) + first + std::string(link.substr(end));
  return out;
}

base::Result<std::optional<Value>> Bandwidth(const Values& q, std::string_view key) {
  std::string v = url::Get(q, key);
  if (v.empty()) return std::optional<Value>();
  auto n = base::ParseInt(v, 10, 64);
  if (!n.ok() || *n < 0) return Invalid("invalid " + std::string(key) + " bandwidth");
  if (*n == 0) return std::optional<Value>();
  return std::optional<Value>(Value(static_cast<long long>(*n)));
}

base::Result<corefmt::Outbound> ParseHysteria2(std::string_view link) {
  auto multi = SplitMultiPort(link);
  if (!multi.ok()) return multi.error();
  auto c = ReadCoreURL(multi->link, kDefaultTLSPort);
  if (!c.ok()) return c.error();
  auto tls = ReadTLS(c->q, TLSPolicy::kRequired, "pinSHA256");
  if (!tls.ok()) return tls.error();
  auto up = Bandwidth(c->q, "up");
  if (!up.ok()) return up.error();
  auto down = Bandwidth(c->q, "down");
  if (!down.ok()) return down.error();
  std::vector<std::string> ports = std::move(multi->ranges);
  if (!AppendPortRanges(url::Get(c->q, "mport"), ports)) return Invalid("invalid port range");
  std::optional<Value> hop;
  if (std::string h = url::Get(c->q, "mportHopInt"); !h.empty()) {
    auto d = Duration(h, "port hopping interval", std::chrono::seconds(1));
    if (!d.ok()) return d.error();
    if (d->as_string() != "0s") hop = std::move(*d);
  }
  std::optional<Value> obfs;
  std::string obfs_type = url::Get(c->q, "obfs");
  std::string obfs_password = url::Get(c->q, "obfs-password");
  // The core refuses an obfuscation type it does not know, a password
  // without a type and a type without its password, and with them the whole
  // configuration that holds the node. Links write the type in any case; it
  // is stored in the core's spelling.
  const std::string_view core_obfs = Hysteria2ObfsType(obfs_type);
  if (!obfs_type.empty() && core_obfs.empty()) {
    return Invalid("unsupported obfs " + base::Quote(obfs_type));
  }
  if (obfs_type.empty() && !obfs_password.empty()) {
    return Invalid("obfs-password without obfs");
  }
  if (!obfs_type.empty() && obfs_password.empty()) {
    return Invalid("obfs " + base::Quote(obfs_type) + " requires obfs-password");
  }
  if (!obfs_type.empty()) {
    obfs = Options()
               .Add("type", Value(std::string(core_obfs)))
               .Add("password", Value(obfs_password))
               .Build();
  }
  Options o;
  o.Add("server", Value(c->server)).Add("server_port", Value(c->port));
  if (!ports.empty()) o.Add("server_ports", Strings(ports));
  o.AddIf("hop_interval", std::move(hop));
  o.AddIf("up_mbps", std::move(*up)).AddIf("down_mbps", std::move(*down));
  o.AddIf("obfs", std::move(obfs)).AddText("password", UserText(c->u));
  o.AddIf("tls", std::move(*tls));
  return MakeNode("hysteria2", c->u.fragment, o.Build());
}

base::Result<corefmt::Outbound> ParseAnyTLS(std::string_view link) {
  auto c = ReadCoreURL(link, kDefaultTLSPort);
  if (!c.ok()) return c.error();
  std::string password = UserText(c->u);
  if (password.empty()) return Invalid("missing password");
  auto tls = ReadTLS(c->q, TLSPolicy::kRequired, "hpkp");
  if (!tls.ok()) return tls.error();
  Options o;
  o.Add("server", Value(c->server))
      .Add("server_port", Value(c->port))
      .Add("password", Value(password));
  o.AddIf("tls", std::move(*tls));
  return MakeNode("anytls", c->u.fragment, o.Build());
}

// The text of a VMess record's member: clients write numbers both as JSON
// numbers and as texts. The last member of a name wins, as in the core.
base::Result<std::string> VMessText(const Value& record, std::string_view key) {
  const Value* found = corefmt::LastMember(record, key);
  if (found == nullptr || found->is_null()) return std::string();
  if (found->is_string()) return found->as_string();
  if (found->is_number()) return found->number_text();
  return Invalid("member \"" + std::string(key) + "\" is neither text nor number");
}

base::Result<corefmt::Outbound> ParseVMess(std::string_view link) {
  std::string_view payload = link.substr(link.find("://") + 3);
  // Lists often name the node after the base64, as other links do. The
  // record's own texts are JSON, always UTF-8; a remark that is not stays
  // out, as a VMess link could not carry it back.
  std::string remark;
  if (size_t hash = payload.find('#'); hash != std::string_view::npos) {
    auto r = url::Unescape(payload.substr(hash + 1), url::Encoding::kFragment);
    if (r.ok() && base::utf8::Valid(*r)) remark = std::move(*r);
    payload = payload.substr(0, hash);
  }
  auto decoded = DecodeBase64(payload);
  if (!decoded.has_value()) return Invalid("invalid base64");
  auto record = base::json::Parse(*decoded);
  if (!record.ok()) return Invalid("invalid JSON");
  if (!record->is_object()) return Invalid("not a JSON object");
  static constexpr std::string_view kKeys[] = {"ps",       "add",  "port", "id",      "aid",  "scy",
                                               "security", "net",  "type", "host",    "path", "tls",
                                               "sni",      "alpn", "fp",   "insecure"};
  std::map<std::string_view, std::string> f;
  for (std::string_view key : kKeys) {
    auto text = VMessText(*record, key);
    if (!text.ok()) return text.error();
    f[key] = std::move(*text);
  }
  if (f["add"].empty()) return Invalid("missing server");
  auto port = ParsePort(f["port"]);
  if (!port.ok()) return port.error();
  if (f["id"].empty()) return Invalid("missing user id");
  int64_t alter_id = 0;
  if (!f["aid"].empty()) {
    auto n = base::ParseInt(f["aid"], 10, 64);
    if (!n.ok()) return Invalid("invalid alter id");
    alter_id = *n;
  }
  const std::string security = base::ToLowerASCII(f["tls"]);
  std::optional<Value> transport;
  const std::string& net = f["net"];
  if (net.empty() || net == "tcp") {
    auto tcp = TCP(f["type"], security == "tls", f["host"], f["path"]);
    if (!tcp.ok()) return tcp.error();
    transport = std::move(*tcp);
  } else if (net == "ws") {
    transport = WebSocket(f["path"], f["host"]);
  } else if (net == "grpc") {
    transport = GRPC(f["path"].empty() ? f["host"] : f["path"]);
  } else if (net == "h2" || net == "http") {
    transport = HTTPTransport(f["host"], f["path"]);
  } else if (net == "httpupgrade") {
    transport = HTTPUpgrade(f["host"], f["path"]);
  } else {
    return Invalid("unsupported transport type");
  }
  std::optional<Value> tls;
  if (security == "tls") {
    bool insecure = false;
    if (!f["insecure"].empty()) {
      auto b = base::ParseBool(f["insecure"]);
      if (!b.ok()) return Invalid("invalid value of member \"insecure\"");
      insecure = *b;
    }
    Options t;
    t.Add("enabled", Value(true)).AddText("server_name", f["sni"]).AddTrue("insecure", insecure);
    if (auto alpn = SplitNonEmpty(f["alpn"], ','); !alpn.empty()) t.Add("alpn", Strings(alpn));
    if (!f["fp"].empty()) {
      t.Add("utls",
            Options().Add("enabled", Value(true)).Add("fingerprint", Value(f["fp"])).Build());
    }
    tls = t.Build();
  } else if (!security.empty() && security != "none") {
    return Invalid("unsupported security type");
  }
  Options o;
  o.Add("server", Value(f["add"])).Add("server_port", Value(*port)).Add("uuid", Value(f["id"]));
  // Some clients name the cipher "security" instead of "scy".
  o.AddText("security", f["scy"].empty() ? f["security"] : f["scy"]);
  if (alter_id != 0) o.Add("alter_id", Value(static_cast<long long>(alter_id)));
  o.AddIf("tls", std::move(tls)).AddIf("transport", std::move(transport));
  return MakeNode("vmess", f["ps"].empty() ? remark : f["ps"], o.Build());
}

}  // namespace

bool AppendPortRanges(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    size_t sep = item.find_first_of("-:");
    auto low = ParsePort(item.substr(0, sep));
    auto high = sep == std::string_view::npos ? low : ParsePort(item.substr(sep + 1));
    if (!low.ok() || !high.ok() || *low > *high) return false;
    out.push_back(std::to_string(*low) + ":" + std::to_string(*high));
  }
  return true;
}

base::Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return Invalid("invalid server port: missing");
  if (text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Invalid("invalid server port: not a decimal number");
  }
  uint32_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return Invalid("invalid server port: out of range");
  }
  if (v == 0) return Invalid("invalid server port: out of range");
  return static_cast<uint16_t>(v);
}

std::string_view Hysteria2ObfsType(std::string_view type) {
  const std::string lower = base::ToLowerASCII(type);
  for (std::string_view known : {kSalamander, kGecko}) {
    if (lower == known) return known;
  }
  return {};
}

std::string SourceLabel(std::string_view text) {
  text = base::TrimSpace(text);
  size_t at = text.find("://");
  if (at == std::string_view::npos || at == 0) return "input";
  std::string_view scheme = text.substr(0, at);
  // Only a real scheme is named: a pasted line such as "server: h password:
  // x see https://..." would otherwise put its host and password into the
  // stored diagnostics.
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool ok = alpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "input";
  }
  return base::ToLowerASCII(scheme) + "://...";
}

base::Result<corefmt::Outbound> ParseLink(std::string_view link) {
  if (link.empty()) return Invalid("empty link");
  size_t at = link.find("://");
  if (at == std::string_view::npos || at == 0) return Invalid("missing URI scheme");
  std::string scheme = base::ToLowerASCII(link.substr(0, at));
  if (scheme == "ss") return ParseShadowsocks(link);
  if (scheme == "http" || scheme == "https") return ParseHTTP(link);
  if (scheme == "socks" || scheme == "socks5") return ParseSOCKS(link);
  return ParseCoreLink(link);
}

base::Result<corefmt::Outbound> ParseShadowsocks(std::string_view link) {
  auto u = url::Parse(link);
  if (!u.ok()) return Invalid("invalid Shadowsocks link", u.error());
  auto host = Server(*u);
  if (!host.ok()) return Invalid("invalid Shadowsocks link", host.error());
  std::string server = std::move(*host);
  if (server.empty() || !u->user.has_value())
    return Invalid("Shadowsocks link requires credentials and a server");
  std::string method;
  std::string password;
  if (u->user->password_set) {
    method = u->user->username;
    password = u->user->password;
  } else if (auto decoded = DecodeBase64(u->user->username); decoded.has_value()) {
    size_t colon = decoded->find(':');
    if (colon != std::string::npos) {
      method = decoded->substr(0, colon);
      password = decoded->substr(colon + 1);
    }
  }
  if (method.empty() || password.empty()) return Invalid("invalid Shadowsocks credentials");
  auto port = ParsePort(u->Port());
  if (!port.ok()) return port.error();
  Options o;
  o.Add("server", Value(server)).Add("server_port", Value(*port));
  o.Add("method", Value(method)).Add("password", Value(password));
  const Values query = u->Query();
  // The core's Shadowsocks client has neither a transport nor TLS of its
  // own; read without them, such a node would talk to its server in a form
  // the server does not expect.
  for (auto [key, plain] : {std::pair<std::string_view, std::string_view>{"type", "tcp"},
                            {"security", "none"},
                            {"shadow-tls", ""}}) {
    std::string v = url::Get(query, key);
    if (!v.empty() && v != plain) {
      return Invalid("invalid Shadowsocks link: unsupported member \"" + std::string(key) + "\"");
    }
  }
  std::string plugin = url::Get(query, "plugin");
  if (!plugin.empty()) {
    size_t semi = plugin.find(';');
    o.AddText("plugin", plugin.substr(0, semi));
    if (semi != std::string::npos) o.AddText("plugin_opts", plugin.substr(semi + 1));
  }
  return MakeNode("shadowsocks", u->fragment, o.Build());
}

base::Result<corefmt::Outbound> ParseSOCKS(std::string_view link) {
  size_t scheme_end = link.find("://");
  if (scheme_end == std::string_view::npos) return Invalid("missing URI scheme");
  std::string_view address = link.substr(scheme_end + 3);
  std::string tag;
  if (size_t hash = address.find('#'); hash != std::string_view::npos) {
    auto t = url::QueryUnescape(address.substr(hash + 1));
    if (t.ok()) tag = std::move(*t);
    address = address.substr(0, hash);
  }
  auto u = ParseSOCKSURL(address, true);
  if (!u.ok()) return u.error();
  auto server = Server(*u);
  if (!server.ok()) return Invalid("invalid SOCKS link", server.error());
  auto port = ParsePort(u->Port());
  if (!port.ok()) return port.error();
  std::string username;
  std::string password;
  if (u->user.has_value()) {
    username = u->user->username;
    password = u->user->password;
    // "user:@" says the password is empty, so a user name that happens to be
    // base64 of "x:y" can be written without being split on reading.
    if (password.empty() && !u->user->password_set) {
      if (auto decoded = DecodeUserInfo(username)) {
        size_t colon = decoded->find(':');
        username = decoded->substr(0, colon);
        password = decoded->substr(colon + 1);
      }
    }
  }
  Options o;
  o.Add("server", Value(*server)).Add("server_port", Value(*port)).Add("version", Value("5"));
  o.AddText("username", username).AddText("password", password);
  return MakeNode("socks", std::move(tag), o.Build());
}

base::Result<corefmt::Outbound> ParseHTTP(std::string_view link) {
  auto u = url::Parse(link);
  if (!u.ok()) return Invalid("invalid HTTP proxy link", u.error());
  auto host = Server(*u);
  if (!host.ok()) return Invalid("invalid HTTP proxy link", host.error());
  std::string server = std::move(*host);
  if (server.empty()) return Invalid("HTTP proxy link requires a server");
  auto port = ParsePort(u->Port());
  if (!port.ok()) return port.error();
  Options o;
  o.Add("server", Value(server)).Add("server_port", Value(*port));
  if (u->user.has_value())
    o.AddText("username", u->user->username).AddText("password", u->user->password);
  if (u->scheme == "https") {
    o.Add("tls", Options().Add("enabled", Value(true)).Add("server_name", Value(server)).Build());
  }
  return MakeNode("http", u->fragment, o.Build());
}

base::Result<corefmt::Outbound> ParseCoreLink(std::string_view link) {
  size_t at = link.find("://");
  if (at == std::string_view::npos || at == 0) return Invalid("missing URI scheme");
  std::string scheme = base::ToLowerASCII(link.substr(0, at));
  struct Reader {
    std::string_view scheme;
    std::string_view name;
    base::Result<corefmt::Outbound> (*read)(std::string_view);
  };
  static constexpr Reader kReaders[] = {
      {"vless", "VLESS", ParseVLESS},
      {"vmess", "VMess", ParseVMess},
      {"trojan", "Trojan", ParseTrojan},
      {"tuic", "TUIC", ParseTUIC},
      {"hysteria2", "Hysteria2", ParseHysteria2},
      {"hy2", "Hysteria2", ParseHysteria2},
      {"anytls", "AnyTLS", ParseAnyTLS},
  };
  for (const Reader& r : kReaders) {
    if (r.scheme != scheme) continue;
    auto node = r.read(link);
    if (!node.ok()) return Invalid("invalid " + std::string(r.name) + " link", node.error());
    return node;
  }
  return Invalid("unsupported link scheme");
}

}  // namespace sharelink
