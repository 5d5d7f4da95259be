#include "internal/sharelink/export.h"

#include <algorithm>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"
#include "internal/sharelink/base64.h"
#include "internal/sharelink/errors.h"

namespace sharelink {
namespace {

namespace url = base::url;

using corefmt::OutboundOptions;
using corefmt::TLSOptions;
using corefmt::TransportOptions;
using url::Encoding;
using url::Values;

void Set(Values& q, std::string key, std::string value) { q[std::move(key)] = {std::move(value)}; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

struct LinkParts {
  std::string_view scheme;
  std::string_view user;
  std::string_view password;
  std::string_view host;
  uint16_t port = 0;
  std::string_view tag;
  const Values* query = nullptr;
  // SOCKS readers decode the fragment like a query value, where "+" is a
  // space; writing it as %2B keeps a tag's plus sign through a re-import.
  bool escape_plus_in_tag = false;
  // Writes "user:@" for an empty password.
  bool empty_password_separator = false;
};

std::string BuildURL(const LinkParts& p) {
  std::string out(p.scheme);
  out += "://";
  if (!p.user.empty() || !p.password.empty()) {
    out += url::Escape(p.user, Encoding::kUserPassword);
    if (!p.password.empty() || p.empty_password_separator) {
      out += ':';
      out += url::Escape(p.password, Encoding::kUserPassword);
    }
    out += '@';
  }
  // An IPv6 literal goes in brackets. So does any host with a zone ("%"),
  // whose bytes only a bracketed host may hold, and a host that itself begins
  // with "[", which a reader would otherwise take for an unclosed literal.
  if (p.host.find_first_of(":%") != std::string_view::npos || p.host.starts_with('[')) {
    out += '[';
    out += url::Escape(p.host, Encoding::kHost);
    out += ']';
  } else {
    out += url::Escape(p.host, Encoding::kHost);
  }
  out += ':';
  out += std::to_string(p.port);
  if (p.query != nullptr && !p.query->empty()) {
    out += '?';
    out += url::EncodeQuery(*p.query);
  }
  if (!p.tag.empty()) {
    out += '#';
    std::string fragment = url::Escape(p.tag, Encoding::kFragment);
    if (p.escape_plus_in_tag) {
      std::string replaced;
      for (char c : fragment) {
        if (c == '+') {
          replaced += "%2B";
        } else {
          replaced += c;
        }
      }
      fragment = std::move(replaced);
    }
    out += fragment;
  }
  return out;
}

bool TLSOn(const std::optional<TLSOptions>& tls) { return tls.has_value() && tls->enabled; }

void AddTLS(Values& q, const std::optional<TLSOptions>& tls) {
  if (!TLSOn(tls)) return;
  if (tls->reality_enabled) {
    Set(q, "security", "reality");
    if (!tls->reality_public_key.empty()) Set(q, "pbk", tls->reality_public_key);
    if (!tls->reality_short_id.empty()) Set(q, "sid", tls->reality_short_id);
  } else {
    Set(q, "security", "tls");
  }
  if (!tls->server_name.empty()) Set(q, "sni", tls->server_name);
  if (!tls->alpn.empty()) Set(q, "alpn", Join(tls->alpn, ","));
  if (tls->utls_enabled && !tls->utls_fingerprint.empty()) Set(q, "fp", tls->utls_fingerprint);
  if (tls->insecure) Set(q, "insecure", "1");
  if (tls->disable_sni) Set(q, "disable_sni", "1");
}

// The first value of the header named `name`, in any letter case.
std::string FirstHeader(const TransportOptions& t, std::string_view name) {
  for (const corefmt::Header& h : t.headers) {
    if (!h.values.empty() && base::ToLowerASCII(h.name) == base::ToLowerASCII(name)) {
      return h.values.front();
    }
  }
  return "";
}

std::string WithEarlyData(std::string path, uint32_t max_early_data) {
  if (max_early_data == 0) return path;
  if (path.empty()) path = "/";
  return path + "?ed=" + std::to_string(max_early_data);
}

void AddCommon(Values& q, const OutboundOptions& o) {
  AddTLS(q, o.tls);
  if (!o.transport.has_value()) {
    Set(q, "type", "tcp");
    return;
  }
  const TransportOptions& t = *o.transport;
  Set(q, "type", t.type);
  std::string host;
  std::string path;
  if (t.type == "ws") {
    host = FirstHeader(t, "Host");
    path = WithEarlyData(t.path, t.max_early_data);
  } else if (t.type == "grpc") {
    if (!t.service_name.empty()) {
      Set(q, "serviceName", t.service_name);
      Set(q, "grpc-service-name", t.service_name);
    }
  } else if (t.type == "http") {
    host = Join(t.hosts, ",");
    path = t.path;
  } else if (t.type == "httpupgrade") {
    host = t.host;
    path = t.path;
  }
  if (!host.empty()) Set(q, "host", host);
  if (!path.empty()) Set(q, "path", path);
}

void SetIfPositive(Values& q, std::string key, int64_t n) {
  if (n >= 1) Set(q, std::move(key), std::to_string(n));
}

base::Error Unsupported(std::string_view type) {
  return base::Error::New(std::string(kCodeUnsupported),
                          "协议 " + base::Quote(type) + " 暂不支持导出为分享链接");
}

base::Result<std::string> ExportVMess(std::string_view tag, const OutboundOptions& o) {
  std::string net = "tcp";
  std::string host;
  std::string path;
  if (o.transport.has_value()) {
    const TransportOptions& t = *o.transport;
    if (t.type == "ws") {
      net = "ws";
      path = WithEarlyData(t.path, t.max_early_data);
      host = FirstHeader(t, "Host");
    } else if (t.type == "grpc") {
      net = "grpc";
      host = t.service_name;
    } else if (t.type == "http") {
      net = "h2";
      path = t.path;
      host = Join(t.hosts, ",");
    } else if (t.type == "httpupgrade") {
      net = "httpupgrade";
      path = t.path;
      host = t.host;
    } else {
      return base::Error::New(std::string(kCodeUnsupported),
                              "VMess 传输类型 " + base::Quote(t.type) + " 暂不支持导出");
    }
  }
  std::string tls, sni, alpn, fp, insecure;
  if (TLSOn(o.tls)) {
    tls = "tls";
    sni = o.tls->server_name;
    alpn = Join(o.tls->alpn, ",");
    if (o.tls->utls_enabled) fp = o.tls->utls_fingerprint;
    if (o.tls->insecure) insecure = "1";
  }
  const std::pair<std::string_view, std::string> members[] = {
      {"v", "2"},          {"ps", std::string(tag)},
      {"add", o.server},   {"port", std::to_string(o.server_port)},
      {"id", o.uuid},      {"aid", std::to_string(o.alter_id)},
      {"scy", o.security}, {"net", net},
      {"type", ""},        {"host", host},
      {"path", path},      {"tls", tls},
      {"sni", sni},        {"alpn", alpn},
      {"fp", fp},          {"insecure", insecure},
  };
  base::json::Value::Object object;
  for (const auto& [key, value] : members) {
    // The writer would replace bad bytes with U+FFFD; a changed password is
    // worse than a refused export.
    if (!base::utf8::Valid(value)) {
      return base::Error::New(std::string(base::json::kCodeInvalidUTF8),
                              "VMess 字段 " + std::string(key) + " 不是有效的 UTF-8 文本");
    }
    if (key == "insecure" && value.empty()) continue;
    object.push_back({std::string(key), base::json::Value(value)});
  }
  std::string json = base::json::Write(base::json::Value(std::move(object)));
  return "vmess://" + EncodeBase64Std(json);
}

}  // namespace

base::json::Value ToJSON(const Result& r) {
  return base::json::Value(base::json::Value::Object{
      {"tag", base::json::Value(r.tag)},
      {"protocol", base::json::Value(r.protocol)},
      {"link", base::json::Value(r.link)},
  });
}

base::Result<Result> Export(std::span<const corefmt::Outbound> outbounds,
                            std::span<const corefmt::Endpoint> endpoints, std::string_view tag) {
  for (const corefmt::Outbound& o : outbounds) {
    if (o.tag != tag) continue;
    auto link = ExportOutbound(o);
    if (!link.ok()) return link.error();
    return Result{.tag = o.tag, .protocol = o.type, .link = std::move(*link)};
  }
  bool endpoint = std::any_of(endpoints.begin(), endpoints.end(),
                              [&](const corefmt::Endpoint& e) { return e.tag == tag; });
  if (endpoint)
    return base::Error::New(std::string(kCodeUnsupported), "该节点类型暂不支持导出为分享链接");
  return base::Error::New(std::string(kCodeNotFound), "未找到节点标签 " + base::Quote(tag));
}

base::Result<std::string> ExportOutbound(const corefmt::Outbound& node) {
  static constexpr std::string_view kExported[] = {
      "http", "socks", "shadowsocks", "vless", "trojan", "tuic", "anytls", "hysteria2", "vmess"};
  bool exported =
      std::find(std::begin(kExported), std::end(kExported), node.type) != std::end(kExported);
  if (!exported || node.options.is_null()) return Unsupported(node.type);
  auto read = corefmt::ReadOutbound(node);
  if (!read.ok()) return read.error();
  const OutboundOptions& o = *read;
  if (node.type == "vmess") return ExportVMess(node.tag, o);

  Values q;
  LinkParts p;
  p.scheme = node.type;
  p.host = o.server;
  p.port = o.server_port;
  p.tag = node.tag;
  p.query = &q;
  std::string ss_user;
  if (node.type == "http") {
    p.scheme = TLSOn(o.tls) ? "https" : "http";
    p.user = o.username;
    p.password = o.password;
  } else if (node.type == "socks") {
    p.user = o.username;
    p.password = o.password;
    p.escape_plus_in_tag = true;
    // SOCKS readers split a lone user name that is base64 of "x:y"; an
    // explicit empty password keeps such a name whole.
    p.empty_password_separator =
        o.password.empty() && !o.username.empty() && DecodeUserInfo(o.username).has_value();
  } else if (node.type == "shadowsocks") {
    p.scheme = "ss";
    ss_user = EncodeBase64RawURL(o.method + ":" + o.password);
    p.user = ss_user;
    if (!o.plugin.empty())
      Set(q, "plugin", o.plugin_opts.empty() ? o.plugin : o.plugin + ";" + o.plugin_opts);
  } else if (node.type == "vless") {
    p.user = o.uuid;
    AddCommon(q, o);
    Set(q, "encryption", "none");
    if (!o.flow.empty()) Set(q, "flow", o.flow);
  } else if (node.type == "trojan") {
    p.user = o.password;
    AddCommon(q, o);
    if (url::Get(q, "security").empty()) Set(q, "security", "tls");
  } else if (node.type == "tuic") {
    p.user = o.uuid;
    p.password = o.password;
    AddTLS(q, o.tls);
    if (!o.congestion_control.empty()) Set(q, "congestion_control", o.congestion_control);
    if (!o.udp_relay_mode.empty()) Set(q, "udp_relay_mode", o.udp_relay_mode);
    if (o.udp_over_stream) Set(q, "udp_over_stream", "1");
    if (o.zero_rtt_handshake) Set(q, "zero_rtt_handshake", "1");
    if (o.heartbeat.count() > 0) Set(q, "heartbeat_interval", base::FormatDuration(o.heartbeat));
  } else if (node.type == "anytls") {
    p.user = o.password;
    AddTLS(q, o.tls);
  } else if (node.type == "hysteria2") {
    p.user = o.password;
    AddTLS(q, o.tls);
    SetIfPositive(q, "up", o.up_mbps);
    SetIfPositive(q, "down", o.down_mbps);
    if (o.obfs.has_value()) {
      if (!o.obfs->type.empty()) Set(q, "obfs", o.obfs->type);
      if (!o.obfs->password.empty()) Set(q, "obfs-password", o.obfs->password);
    }
    if (!o.server_ports.empty()) Set(q, "mport", Join(o.server_ports, ","));
    if (o.hop_interval.count() > 0) Set(q, "mportHopInt", base::FormatDuration(o.hop_interval));
  }
  return BuildURL(p);
}

}  // namespace sharelink
