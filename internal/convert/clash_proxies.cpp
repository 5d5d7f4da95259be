/*
 * Turns one Clash proxy of the V2Ray-era protocols into the core's outbound object, with the TLS
 * and transport objects that go inside it. A mapping starts from Server, adds its own members in a
 * fixed order, then attaches what TLS and Transport return, if they return something. A fault does
 * not stop a mapping: it is recorded in the proxy's State and the object still comes back, so the
 * object counts only when no fault was recorded. The Expressible predicates must agree with the
 * mappings, because some of these drop what they do not know without recording a fault.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "internal/base/file.h"
#include "internal/convert/clash_outbounds.h"
#include "internal/paths/paths.h"
#include "internal/sharelink/parse.h"

namespace convert::clash {
namespace {

// A certificate authority's file is small; anything larger is not one.
constexpr size_t kMaxCertificateBytes = 1u << 20;

// The certificates of `pem`: every "CERTIFICATE" block without headers that
// holds one, as the core takes them, each as written. Any other block is left
// out, so that a file holding the authority's private key beside its
// certificate never puts the key into a node. Reading stops at a block that
// is not PEM. Empty when there is no certificate.
std::string Certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN " PEM_STRING_X509 "-----";
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return out;
  for (;;) {
    // BIO_ctrl_pending gives the bytes not read yet, so size minus pending is the read position:
    // with 1000 bytes and 400 pending, the next block is looked for from offset 600.
    const size_t from = pem.size() - BIO_ctrl_pending(in);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // PEM_read_bio skips text before an opening line. It fails at the end of the input as well as
    // on a malformed block, so both end the loop with what was collected so far.
    if (PEM_read_bio(in, &name, &header, &data, &length) != 1) break;
    // The reader takes whole lines: what it took ends with the block's last
    // line, and the block begins at its last opening line.
    const std::string_view taken = pem.substr(from, pem.size() - BIO_ctrl_pending(in) - from);
    const size_t begin = taken.rfind(kBegin);
    if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0' &&
        begin != std::string_view::npos) {
      // d2i_X509 moves the pointer it is given, so a copy is passed and data can still be freed
      // below. The block counts only if parsing ended exactly at data + length, which leaves out a
      // certificate followed by extra bytes.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, length);
      if (cert != nullptr && p == data + length) out.append(taken.substr(begin));
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  // The end of the text is reported as a failure; nothing else may see it.
  ERR_clear_error();
  return out;
}

}  // namespace

// Takes the same decision as TLS, but on a const Fields through PeekFlag. The two must change
// together: for kOptional, reality-opts turns TLS on even when "tls" is false.
bool TLSOn(const Fields& p, TLSMode mode) {
  return mode != TLSMode::kOptional || PeekFlag(p.Get("tls")) || p.Has("reality-opts");
}

// Returns its error instead of recording it; TLS puts it into the State. A successful nullopt
// means that no authority was given, which is different from a given text without a certificate,
// an error.
base::Result<std::optional<std::string>> TrustedCertificate(const Fields& p) {
  std::string_view path = ScalarOf(p.Get("ca"));
  std::string_view key = "ca";
  std::string pem;
  if (!path.empty()) {
    // Checked before "ca-str" is looked at: a proxy that gives both in a document without a folder
    // is refused, not converted with the text.
    const std::optional<std::string>& dir = p.state().file_dir;
    if (!dir.has_value()) {
      return base::Error::New(
          "certificate authority \"ca\" names a file, which is read only from a local file "
          "given to node add or import; give the certificate in \"ca-str\"");
    }
    const std::string file = path.starts_with("/") ? std::string(path) : paths::Join(*dir, path);
    base::Result<std::string> read = base::ReadRegularFile(file, kMaxCertificateBytes);
    if (!read.ok()) return read.error().Wrap("certificate authority \"ca\" cannot be read");
    pem = std::move(*read);
  } else {
    key = "ca-str";
    pem = std::string(ScalarOf(p.Get("ca-str")));
    if (pem.empty()) return std::optional<std::string>();
  }
  std::string certificates = Certificates(pem);
  if (certificates.empty()) {
    return base::Error::New("certificate authority \"" + std::string(key) +
                            "\" holds no PEM certificate");
  }
  return std::optional<std::string>(std::move(certificates));
}

// One value gives a text, several give an array and an empty vector gives an empty array:
// ["keep-alive"] becomes "keep-alive".
Value HeaderValue(const std::vector<std::string>& values) {
  if (values.size() == 1) return Value(values[0]);
  Value::Array a;
  for (const std::string& v : values) a.emplace_back(v);
  return Value(std::move(a));
}

Value HeadersObject(const std::vector<std::pair<std::string, std::vector<std::string>>>& headers) {
  Obj h;
  for (const auto& [name, values] : headers) h.Add(name, HeaderValue(values));
  return h.Done();
}

// The port is parsed from its text, so a quoted "8443" becomes the number 8443 and "0x10" is a
// fault. On a bad port the object comes back without the port member, and only the recorded fault
// tells the caller not to use it.
Obj Server(Fields& p, std::string server_key, std::string port_key) {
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

// Returns the empty text after recording the fault, so a mapping can use it inline and go on
// without a check.
std::string Required(Fields& p, std::string_view key) {
  std::string v = p.Text(key);
  if (v.empty()) p.Fault(key, "is missing");
  return v;
}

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
  // The certificate may come from a file outside the document, so its size is put to Take before
  // it is added; if Take says no, the member is left out.
  if (base::Result<std::optional<std::string>> ca = TrustedCertificate(p); !ca.ok()) {
    p.state().Fault(ca.error().ToString());
  } else if (ca->has_value() && p.state().Take((*ca)->size() + kKeyCost)) {
    t.Add("certificate", Value(std::move(**ca)));
  }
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

// Lists the networks that Transport handles, an empty one counting as tcp. A name added here but
// not there would reach Transport's fault, which the tests show emptying the whole result instead
// of leaving out one proxy.
bool TransportExpressible(const Y& network) {
  std::string_view n = ScalarOf(network);
  return n.empty() || n == "tcp" || n == "ws" || n == "h2" || n == "http" || n == "grpc";
}

std::optional<Value> Transport(Fields& p) {
  std::string network = p.Text("network");
  if (network.empty() || network == "tcp") return std::nullopt;
  if (network == "ws") {
    Fields ws = p.Sub("ws-opts");
    // Older Clash documents write the WebSocket options flat.
    std::string path = ws.Has("path") ? ws.Text("path") : p.Text("ws-path");
    auto headers = ws.Has("headers") ? ws.Headers("headers") : p.Headers("ws-headers");
    // With this flag the proxy gets another core type, which has the host as a member of its own.
    // Host therefore leaves the headers: {Host: up.example.com, User-Agent: x} gives "host" plus
    // headers holding User-Agent alone.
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
  // Shares the core type "http" with h2, but here the hosts come from the Host header, which moves
  // with all its values into the "host" list.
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
    // The core's path is one text, so only the first is kept: [/a, /b] gives "/a".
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
    // So "a=b;c" becomes "a\=b\;c" and is read as one value rather than as two options.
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
  // A plugin other than these two adds nothing here and records no fault, so
  // ShadowsocksExpressible has to turn it away first; otherwise the node would speak plain
  // Shadowsocks to a server that expects the plugin.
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

// An empty mode passes because Shadowsocks fills in websocket for it, while a mode such as quic is
// refused.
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
  // An explicit packet-encoding wins; the flag is looked at only when that is empty.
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

// Socks never calls TLS, so a proxy that asks for it would silently become a plain one; it is
// refused instead.
bool SocksExpressible(const Y& p) { return !PeekFlag(DirectMember(p, "tls")); }

Value HTTP(Fields& p) {
  Obj o = Server(p);
  o.Text("username", p.Text("username")).Text("password", p.Text("password"));
  auto headers = p.Headers("headers");
  if (!headers.empty()) o.Add("headers", HeadersObject(headers));
  o.Maybe("tls", TLS(p, TLSMode::kOptional));
  return o.Done();
}

}  // namespace convert::clash
