/*
 * Checks how a Clash YAML document becomes core nodes: ReadClash takes the text and returns a read
 * error, a conversion error, a list with one entry per proxy, and the nodes made from them. The
 * tests tell three outcomes apart: a document that cannot be read, a fault that fails the whole
 * conversion, and a proxy that is merely refused and left out. Nodes are compared as compact JSON
 * text, so member order and absent members count too. The certificate tests make their keys and
 * certificates with OpenSSL and keep the files in a temporary folder.
 */
#include "internal/convert/clash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/convert/convert.h"
#include "internal/corefmt/record.h"
#include "internal/sharelink/export.h"
#include "internal/sharelink/parse.h"

namespace convert {
namespace {

// A subscription as providers serve it: general settings, every supported
// proxy type with its transports and TLS options, shared options merged in
// through an anchor, and the groups and rules that the reader ignores.
constexpr char kDocument[] = R"(mixed-port: 7890
allow-lan: false
mode: rule
common: &common
  udp: true
  skip-cert-verify: true
proxies:
  - name: "SS obfs"
    type: ss
    server: ss.example.com
    port: 8388
    cipher: chacha20-ietf-poly1305
    password: "pa;ss"
    udp-over-tcp: true
    plugin: obfs
    plugin-opts:
      mode: tls
      host: bing.com
  - {name: "SS v2ray", type: ss, server: ss2.example.com, port: 443, cipher: aes-128-gcm, password: p,
     plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: cdn.example.com, path: "/v2"}}
  - name: VMess WS
    type: vmess
    server: vmess.example.com
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    alterId: 0
    cipher: auto
    tls: true
    servername: cdn.example.com
    client-fingerprint: chrome
    alpn: [h2, http/1.1]
    network: ws
    ws-opts:
      path: /ws
      headers:
        Host: cdn.example.com
      max-early-data: 2048
      early-data-header-name: Sec-WebSocket-Protocol
    <<: *common
  - name: VMess gRPC
    type: vmess
    server: 2001:db8::2
    port: "8443"
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    alterId: 64
    cipher: aes-128-gcm
    global-padding: true
    authenticated-length: true
    tls: true
    network: grpc
    grpc-opts:
      grpc-service-name: svc
  - name: VMess legacy WS
    type: vmess
    server: old.example.com
    port: 80
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    network: ws
    ws-path: /old
    ws-headers: {Host: old.example.com}
  - name: VMess HTTP
    type: vmess
    server: h1.example.com
    port: 80
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    network: http
    http-opts:
      method: GET
      path: [/a, /b]
      headers:
        Host: [h1.example.com, h2.example.com]
        Connection: [keep-alive]
  - name: VLESS Reality
    type: vless
    server: reality.example.com
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    flow: xtls-rprx-vision
    tls: true
    servername: www.microsoft.com
    reality-opts:
      public-key: jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0
      short-id: 0123abcd
    packet-encoding: xudp
  - name: VLESS H2
    type: vless
    server: h2.example.com
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    tls: true
    network: h2
    h2-opts:
      host: [h2.example.com]
      path: /h2
  - name: VLESS upgrade
    type: vless
    server: up.example.com
    port: 80
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    xudp: true
    network: ws
    ws-opts: {path: /up, v2ray-http-upgrade: true, headers: {Host: up.example.com, User-Agent: x}}
  - name: Trojan WS
    type: trojan
    server: trojan.example.com
    port: 443
    password: secret
    sni: trojan.example.com
    skip-cert-verify: false
    network: ws
    ws-opts: {path: /tr}
  - {name: Trojan plain, type: trojan, server: t2.example.com, port: 443, password: secret, udp: true}
  - {name: SOCKS, type: socks5, server: 192.0.2.1, port: 1080, username: u, password: p}
  - {name: HTTP, type: http, server: 192.0.2.2, port: 3128}
  - {name: HTTPS, type: http, server: proxy.example.com, port: 443, username: u, password: p, tls: true,
     sni: proxy.example.com, headers: {X-Token: t}}
  - name: Hysteria
    type: hysteria
    server: hy.example.com
    port: 443
    auth-str: pw
    up: "30 Mbps"
    down: 200
    obfs: xplus
    protocol: udp
    sni: hy.example.com
    alpn: [h3]
    recv-window-conn: 12582912
  - name: Hysteria2
    type: hysteria2
    server: hy2.example.com
    port: 443
    ports: 20000-30000, 443
    hop-interval: 30
    password: pw
    up: "1 Gbps"
    down: 500
    obfs: salamander
    obfs-password: ob
    sni: hy2.example.com
    skip-cert-verify: true
  - name: TUIC
    type: tuic
    server: tuic.example.com
    port: 443
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    password: pw
    congestion-controller: bbr
    udp-relay-mode: native
    reduce-rtt: true
    heartbeat-interval: 10000
    disable-sni: true
    alpn: [h3]
  - {name: AnyTLS, type: anytls, server: any.example.com, port: 443, password: pw, client-fingerprint: firefox,
     idle-session-check-interval: 30, idle-session-timeout: 30, min-idle-session: 2}
  - name: SSH
    type: ssh
    server: ssh.example.com
    port: 22
    username: root
    private-key: /data/key
    host-key: ["ssh-ed25519 AAAA"]
  - name: WG
    type: wireguard
    server: wg.example.com
    port: 51820
    ip: 172.16.0.2
    ipv6: fd01::2
    private-key: cHJpdmF0ZQ==
    public-key: cHVibGlj
    reserved: [1, 2, 3]
    mtu: 1280
  - name: WG peers
    type: wireguard
    ip: 10.0.0.2/24
    private-key: cHJpdmF0ZQ==
    peers:
      - {server: p1.example.com, port: 51820, public-key: cHVi, allowed-ips: [0.0.0.0/0], reserved: AQID}
  - {name: Hysteria auth_str, type: hysteria, server: hy1.example.com, port: 443, auth_str: pw, up: 10, down: 20}
  - {name: Hysteria2 bytes, type: hysteria2, server: hy3.example.com, port: 443, password: pw, up: "10 MBps",
     down: "100 Mbps"}
  - {name: Snell, type: snell, server: snell.example.com, port: 8000, psk: key, version: 4,
     obfs-opts: {mode: http, host: bing.com}}
  - {name: Snell v5, type: snell, server: snell.example.com, port: 8001, psk: key, version: 5}
  - {name: Snell v6, type: snell, server: snell.example.com, port: 8002, psk: a-key-of-16-bytes, version: "6"}
proxy-groups:
  - {name: Proxy, type: select, proxies: [SS obfs, VMess WS]}
rules:
  - MATCH,Proxy
)";

// Converts the whole sample document and compares each node with its expected JSON. WireGuard
// proxies are expected among the endpoints and the others among the outbounds, both in document
// order. A proxy added to the sample therefore needs its expected line at the matching place in
// one of the two lists, and the fixed index 19 further down may have to move.
TEST(ReadClashTest, EverySupportedType) {
  ClashResult got = ReadClash(kDocument);
  ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
  ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
  // Several values change form on the way: "ports: 20000-30000, 443" becomes "20000:30000" and
  // "443:443", a single port being a range of one; a hop-interval of 30 becomes "30s"; a
  // heartbeat-interval of 10000 milliseconds becomes "10s"; "1 Gbps" becomes 1000 Mbps; and "10
  // MBps" counts bytes, so 10 times 8 gives 80. Snell version 5 is expected as version 4. Members
  // that are false, zero or missing do not appear: alterId 0 leaves no alter_id, while 64 is
  // written.
  const std::
      vector<std::string>
          want_outbounds =
              {
                  R"({"type":"shadowsocks","tag":"SS obfs","server":"ss.example.com","server_port":8388,"method":"chacha20-ietf-poly1305","password":"pa;ss","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=bing.com","udp_over_tcp":true})",
                  R"({"type":"shadowsocks","tag":"SS v2ray","server":"ss2.example.com","server_port":443,"method":"aes-128-gcm","password":"p","plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;host=cdn.example.com;path=/v2"})",
                  R"({"type":"vmess","tag":"VMess WS","server":"vmess.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","tls":{"enabled":true,"server_name":"cdn.example.com","insecure":true,"alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"},"max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
                  R"({"type":"vmess","tag":"VMess gRPC","server":"2001:db8::2","server_port":8443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"aes-128-gcm","alter_id":64,"global_padding":true,"authenticated_length":true,"tls":{"enabled":true},"transport":{"type":"grpc","service_name":"svc"}})",
                  R"({"type":"vmess","tag":"VMess legacy WS","server":"old.example.com","server_port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","transport":{"type":"ws","path":"/old","headers":{"Host":"old.example.com"}}})",
                  R"({"type":"vmess","tag":"VMess HTTP","server":"h1.example.com","server_port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","transport":{"type":"http","host":["h1.example.com","h2.example.com"],"path":"/a","method":"GET","headers":{"Connection":"keep-alive"}}})",
                  R"({"type":"vless","tag":"VLESS Reality","server":"reality.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,"server_name":"www.microsoft.com","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123abcd"}}})",
                  R"({"type":"vless","tag":"VLESS H2","server":"h2.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true},"transport":{"type":"http","host":["h2.example.com"],"path":"/h2"}})",
                  R"({"type":"vless","tag":"VLESS upgrade","server":"up.example.com","server_port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","packet_encoding":"xudp","transport":{"type":"httpupgrade","host":"up.example.com","path":"/up","headers":{"User-Agent":"x"}}})",
                  R"({"type":"trojan","tag":"Trojan WS","server":"trojan.example.com","server_port":443,"password":"secret","tls":{"enabled":true,"server_name":"trojan.example.com"},"transport":{"type":"ws","path":"/tr"}})",
                  R"({"type":"trojan","tag":"Trojan plain","server":"t2.example.com","server_port":443,"password":"secret","tls":{"enabled":true}})",
                  R"({"type":"socks","tag":"SOCKS","server":"192.0.2.1","server_port":1080,"version":"5","username":"u","password":"p"})",
                  R"({"type":"http","tag":"HTTP","server":"192.0.2.2","server_port":3128})",
                  R"({"type":"http","tag":"HTTPS","server":"proxy.example.com","server_port":443,"username":"u","password":"p","headers":{"X-Token":"t"},"tls":{"enabled":true,"server_name":"proxy.example.com"}})",
                  R"({"type":"hysteria","tag":"Hysteria","server":"hy.example.com","server_port":443,"up":"30 Mbps","down_mbps":200,"obfs":"xplus","auth_str":"pw","recv_window_conn":12582912,"tls":{"enabled":true,"server_name":"hy.example.com","alpn":["h3"]}})",
                  R"({"type":"hysteria2","tag":"Hysteria2","server":"hy2.example.com","server_port":443,"server_ports":["20000:30000","443:443"],"hop_interval":"30s","up_mbps":1000,"down_mbps":500,"obfs":{"type":"salamander","password":"ob"},"password":"pw","tls":{"enabled":true,"server_name":"hy2.example.com","insecure":true}})",
                  R"({"type":"tuic","tag":"TUIC","server":"tuic.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"pw","congestion_control":"bbr","udp_relay_mode":"native","zero_rtt_handshake":true,"heartbeat":"10s","tls":{"enabled":true,"disable_sni":true,"alpn":["h3"]}})",
                  R"({"type":"anytls","tag":"AnyTLS","server":"any.example.com","server_port":443,"password":"pw","idle_session_check_interval":"30s","idle_session_timeout":"30s","min_idle_session":2,"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"}}})",
                  R"({"type":"ssh","tag":"SSH","server":"ssh.example.com","server_port":22,"user":"root","private_key_path":"/data/key","host_key":["ssh-ed25519 AAAA"]})",
                  R"({"type":"hysteria","tag":"Hysteria auth_str","server":"hy1.example.com","server_port":443,"up_mbps":10,"down_mbps":20,"auth_str":"pw","tls":{"enabled":true}})",
                  R"({"type":"hysteria2","tag":"Hysteria2 bytes","server":"hy3.example.com","server_port":443,"up_mbps":80,"down_mbps":100,"password":"pw","tls":{"enabled":true}})",
                  R"({"type":"snell","tag":"Snell","server":"snell.example.com","server_port":8000,"version":4,"psk":"key","obfs_mode":"http","obfs_host":"bing.com"})",
                  R"({"type":"snell","tag":"Snell v5","server":"snell.example.com","server_port":8001,"version":4,"psk":"key"})",
                  R"({"type":"snell","tag":"Snell v6","server":"snell.example.com","server_port":8002,"version":6,"psk":"a-key-of-16-bytes"})",
              };
  const std::vector<std::string> want_endpoints = {
      R"({"type":"wireguard","tag":"WG","address":["172.16.0.2/32","fd01::2/128"],"private_key":"cHJpdmF0ZQ==","mtu":1280,"peers":[{"address":"wg.example.com","port":51820,"public_key":"cHVibGlj","allowed_ips":["0.0.0.0/0","::/0"],"reserved":[1,2,3]}]})",
      R"({"type":"wireguard","tag":"WG peers","address":["10.0.0.2/24"],"private_key":"cHJpdmF0ZQ==","peers":[{"address":"p1.example.com","port":51820,"public_key":"cHVi","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]})",
  };
  // Encoding and writing each node gives one line of text, so a member too many, missing or out of
  // order fails the comparison.
  std::vector<std::string> outbounds, endpoints;
  for (const auto& n : got.nodes.outbounds)
    outbounds.push_back(base::json::Write(corefmt::Encode(n)));
  for (const auto& n : got.nodes.endpoints)
    endpoints.push_back(base::json::Write(corefmt::Encode(n)));
  // Has to stop the test on a mismatch, since the loop below uses the index of one vector in the
  // other. Comparing item by item then names the outbound that differs instead of printing both
  // lists.
  ASSERT_EQ(want_outbounds.size(), outbounds.size());
  for (size_t i = 0; i < outbounds.size(); ++i)
    EXPECT_EQ(want_outbounds[i], outbounds[i]) << "outbound " << i;
  EXPECT_EQ(want_endpoints, endpoints);

  // The list of proxies covers outbounds and endpoints together, here 24 and 2, so it must hold 26
  // entries; nothing in the sample may be skipped or listed twice.
  ASSERT_EQ(want_outbounds.size() + want_endpoints.size(), got.proxies.size());
  // Index 19 counts all proxies of the sample from zero, so inserting one before WG shifts it. The
  // entry must have no refusal, because the expected value leaves that member at its default.
  EXPECT_EQ((ClashProxy{.name = "WG", .type = "wireguard", .core_type = "wireguard"}),
            got.proxies[19]);
  // An empty core_type marks a proxy that the core cannot take, so this loop says that nothing in
  // the sample is refused.
  for (const ClashProxy& p : got.proxies) EXPECT_FALSE(p.core_type.empty()) << p.name;
}

// The Clash nodes of a type that has links keep what they say through
// export and a second reading.
TEST(ReadClashTest, ExportableNodesReadBackThroughTheirLinks) {
  ClashResult got = ReadClash(kDocument);
  ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
  std::vector<std::string> checked;
  for (const corefmt::Outbound& node : got.nodes.outbounds) {
    if (node.type != "hysteria2") continue;
    base::Result<std::string> link = sharelink::ExportOutbound(node);
    ASSERT_TRUE(link.ok()) << link.error().ToString();
    base::Result<corefmt::Outbound> read = sharelink::ParseLink(*link);
    ASSERT_TRUE(read.ok()) << *link << ": " << read.error().ToString();
    // The encoded text includes the tag, so the name has to survive the link as well as the
    // options.
    EXPECT_EQ(base::json::Write(corefmt::Encode(node)), base::json::Write(corefmt::Encode(*read)))
        << *link;
    checked.push_back(node.tag);
  }
  // Without this check the test would pass if the filter above matched nothing. The order is that
  // of the sample.
  EXPECT_EQ((std::vector<std::string>{"Hysteria2", "Hysteria2 bytes"}), checked);
}

// Refusing a proxy is not an error: both error fields stay clear, the proxy is listed with an
// empty core_type, and no node is made from it. Proxy n is the counterpart of g, with the same
// ss-opts but enabled set to false, and is the one that must be converted. Proxy l shows that type
// names are matched in their exact letter case, and r that an 11-byte key is too short for Snell
// version 6.
TEST(ReadClashTest, ProxiesTheCoreCannotExpress) {
  ClashResult got = ReadClash(R"(proxies:
  - {name: a, type: ssr, server: h, port: 1}
  - {name: b, type: snell, server: h, port: 1, psk: x}
  - {name: c, type: ss, server: h, port: 1, cipher: m, password: p, plugin: restls}
  - {name: d, type: ss, server: h, port: 1, cipher: m, password: p, plugin: v2ray-plugin, plugin-opts: {mode: quic}}
  - {name: e, type: vmess, server: h, port: 1, uuid: u, network: kcp}
  - {name: f, type: vless, server: h, port: 1, uuid: u, flow: xtls-rprx-direct}
  - {name: g, type: trojan, server: h, port: 1, password: p, ss-opts: {enabled: true}}
  - {name: h, type: socks5, server: h, port: 1, tls: true}
  - {name: i, type: hysteria, server: h, port: 1, protocol: faketcp}
  - {name: j, type: tuic, server: h, port: 1, token: t}
  - {name: k, type: wireguard, server: h, port: 1, amnezia-wg-option: {jc: 4}}
  - {name: l, type: VMESS, server: h, port: 1, uuid: u}
  - {name: m, type: direct}
  - {name: n, type: trojan, server: h, port: 1, password: p, ss-opts: {enabled: false}}
  - {name: o, type: snell, server: h, port: 1, psk: x, version: 3}
  - {name: p, type: snell, server: h, port: 1, psk: x, version: 4, obfs-opts: {mode: tls}}
  - {name: q, type: snell, server: h, port: 1, psk: a-key-of-16-bytes, version: 6, obfs-opts: {mode: http}}
  - {name: r, type: snell, server: h, port: 1, psk: eleven-byte, version: 6}
)");
  ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
  // This also shows that the refusal comes before the members are read. Proxy j has a token and no
  // uuid, so TUIC would record "uuid" as missing and the whole conversion would fail;
  // TUICExpressible turns it away first.
  ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
  // Collects name and type together, so a proxy listed with a changed type fails the comparison as
  // well. The type is expected as the document writes it, hence "l:VMESS".
  std::vector<std::string> unsupported;
  for (const ClashProxy& p : got.proxies) {
    if (p.core_type.empty()) unsupported.push_back(p.name + ":" + p.type);
  }
  EXPECT_EQ(
      (std::vector<std::string>{"a:ssr", "b:snell", "c:ss", "d:ss", "e:vmess", "f:vless",
                                "g:trojan", "h:socks5", "i:hysteria", "j:tuic", "k:wireguard",
                                "l:VMESS", "m:direct", "o:snell", "p:snell", "q:snell", "r:snell"}),
      unsupported);
  // Of the 18 proxies 17 are refused, which leaves one. The size is asserted first because the
  // next line reads element 0.
  ASSERT_EQ(1u, got.nodes.outbounds.size());
  EXPECT_EQ("n", got.nodes.outbounds[0].tag);
}

// A refused proxy of a supported type says what the core lacks: the Snell
// version or disguise, or a certificate pin that skip-cert-verify would leave
// as the only check of the server.
TEST(ReadClashTest, RefusalsNameWhatTheCoreLacks) {
  // The Snell rows vary version, disguise and key. The pin rows pair "fingerprint" with
  // skip-cert-verify across the ways TLS is switched on: Trojan, Hysteria2 and TUIC run over it by
  // themselves, while VLESS and HTTP need "tls: true". The VMess row leaves TLS off, so there is
  // no certificate to pin and the proxy is accepted; the AnyTLS row keeps the certificate check on
  // and is accepted too.
  struct Case {
    const char* name;
    std::string proxy;  // one entry of "proxies"; "*insecure" merges skip-cert-verify
    // Empty when the proxy is expected to be refused; this also decides below whether an outbound
    // must exist.
    std::string core_type;
    // Empty for an accepted proxy, and also for the Snell version 6 row with a short key, which is
    // refused without a reason. In the row with an unknown disguise the expected text does not
    // repeat the mode that the document gave.
    std::string refusal;
  } cases[] = {
      {"snell without a version", "{name: a, type: snell, server: h, port: 1, psk: x}", "",
       "no version"},
      {"snell version 3", "{name: a, type: snell, server: h, port: 1, psk: x, version: 3}", "",
       "version 3"},
      {"snell version of the wrong kind",
       "{name: a, type: snell, server: h, port: 1, psk: x, version: four}", "",
       "version is not a number"},
      {"snell 4 disguised as TLS",
       "{name: a, type: snell, server: h, port: 1, psk: x, version: 4, obfs-opts: {mode: tls}}", "",
       "obfs mode \"tls\" in version 4"},
      {"snell 5 disguised as TLS",
       "{name: a, type: snell, server: h, port: 1, psk: x, version: 5, obfs-opts: {mode: tls}}", "",
       "obfs mode \"tls\" in version 5"},
      {"snell 6 disguised as HTTP",
       "{name: a, type: snell, server: h, port: 1, psk: a-key-of-16-bytes, version: 6, obfs-opts: "
       "{mode: http}}",
       "", "obfs mode \"http\" in version 6"},
      {"snell disguise of no known mode",
       "{name: a, type: snell, server: h, port: 1, psk: x, version: 4, obfs-opts: {mode: S3cr3t}}",
       "", "an unknown obfs mode in version 4"},
      {"snell 6 with a short key",
       "{name: a, type: snell, server: h, port: 1, psk: eleven-byte, version: 6}", "", ""},
      {"snell 4 disguised as HTTP",
       "{name: a, type: snell, server: h, port: 1, psk: x, version: 4, obfs-opts: {mode: http}}",
       "snell", ""},
      {"trojan pin beside skip-cert-verify",
       "{name: a, type: trojan, server: h, port: 1, password: p, fingerprint: AB, "
       "skip-cert-verify: true}",
       "", "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set"},
      {"hysteria2 pin beside a merged skip-cert-verify",
       "{name: a, type: hysteria2, server: h, port: 1, password: p, fingerprint: AB, <<: "
       "*insecure}",
       "", "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set"},
      {"tuic pin beside skip-cert-verify",
       "{name: a, type: tuic, server: h, port: 1, uuid: u, fingerprint: AB, skip-cert-verify: "
       "true}",
       "", "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set"},
      {"vless pin under TLS beside skip-cert-verify",
       "{name: a, type: vless, server: h, port: 1, uuid: u, tls: true, fingerprint: AB, <<: "
       "*insecure}",
       "", "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set"},
      {"http pin under TLS beside skip-cert-verify",
       "{name: a, type: http, server: h, port: 1, tls: true, fingerprint: AB, skip-cert-verify: "
       "true}",
       "", "certificate pin \"fingerprint\" cannot be kept with skip-cert-verify set"},
      {"vmess pin without TLS checks nothing",
       "{name: a, type: vmess, server: h, port: 1, uuid: u, fingerprint: AB, skip-cert-verify: "
       "true}",
       "vmess", ""},
      {"anytls pin with the certificate checked",
       "{name: a, type: anytls, server: h, port: 1, password: p, fingerprint: AB, "
       "skip-cert-verify: false}",
       "anytls", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The anchor stands in front of "proxies", since a YAML alias can only name what was anchored
    // earlier in the text. Rows that do not use it are unaffected, because the "insecure" key is
    // just another setting at the top level.
    ClashResult got =
        ReadClash("insecure: &insecure {skip-cert-verify: true}\nproxies:\n  - " + c.proxy + "\n");
    ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
    ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
    // A refused proxy is still listed, so there is one entry in every row and element 0 can be
    // read.
    ASSERT_EQ(1u, got.proxies.size());
    EXPECT_EQ(c.core_type, got.proxies[0].core_type);
    EXPECT_EQ(c.refusal, got.proxies[0].refusal);
    // The entry in the proxy list and the node must agree: an empty core_type goes with no
    // outbound, any other with exactly one.
    EXPECT_EQ(c.core_type.empty() ? 0u : 1u, got.nodes.outbounds.size());
  }
}

// A self-signed certificate in PEM form, made afresh.
std::string SelfSignedPEM(const char* common_name) {
  // Each call makes a new key, so two certificates differ even when they are given the same name.
  // Tests must therefore keep the returned text and compare with that, not call this again.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The offsets are seconds from now: valid from this moment for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The first -1 lets OpenSSL measure the text itself, the second appends the entry at the end of
  // the name, and 0 starts a new name component. The name belongs to the certificate and is not
  // freed here.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Issuer and subject being the same is what makes the certificate self-signed. It has to be set
  // before signing, because the signature covers the issuer, the dates and the public key.
  X509_set_issuer_name(x, name);
  // X509_sign returns the size of the signature and 0 on failure, hence the comparison with zero
  // rather than with 1.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and the data has no closing zero, so the text is
  // copied by length before BIO_free releases it.
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(x);
  // The certificate holds its own reference to the key, so both are released, in either order.
  EVP_PKEY_free(key);
  return pem;
}

// A text as one YAML double-quoted scalar.
std::string YAMLQuoted(const std::string& text) {
  // Line ends become escapes so that a PEM text of many lines fits on one line inside a flow
  // mapping: a line feed turns into a backslash and an n, and the YAML reader turns it back.
  // Quotes and backslashes are passed through unchanged, so the text must not contain them; PEM
  // text has neither.
  std::string out = "\"";
  for (char c : text) {
    out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  }
  return out + "\"";
}

// A private key in PEM form, made afresh: what a careless export puts into
// the authority's file beside its certificate.
std::string PrivateKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and its block has no header fields. What
  // tells it from a certificate is the name in its opening line, and Certificates sorts by that
  // name.
  EXPECT_EQ(1, PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

// A folder of certificate authority files for one test, removed with it.
class CAFiles {
 public:
  // The process id keeps test programs that run at the same time out of each other's folders.
  // Within one process the path is the same each time, so one object must be gone before the next
  // is made. Creating "certs" creates the folder above it as well.
  CAFiles() : dir_(::testing::TempDir() + "clash-ca-" + std::to_string(getpid())) {
    std::filesystem::create_directories(dir_ + "/certs");
  }
  ~CAFiles() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned. The name may lead into "certs", the one subfolder that exists. An
  // existing file of the same name is replaced.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name) << content;
    return dir_ + "/" + name;
  }

 private:
  std::string dir_;
};

// Must match the error in TrustedCertificate word for word. It is compared as a whole refusal in
// one test and as the tail of a diagnostic message in another.
constexpr char kNotLocal[] =
    "certificate authority \"ca\" names a file, which is read only from a local file given to "
    "node add or import; give the certificate in \"ca-str\"";

// A certificate authority given as a file ("ca", read while converting; it
// wins, as in Clash) or as text ("ca-str") becomes the core's trusted
// certificate, and only its certificates: a key beside them stays behind.
// The file is read only for a document that is a local file, a relative path
// against that file's folder; one that cannot be carried over leaves the
// proxy out with a refusal that says why, never silently.
TEST(ReadClashTest, CertificateAuthoritiesAreCarriedOrRefused) {
  // Three different certificates, so that the result shows which source was used: when file and
  // text are both given, finding text_pem in the record would mean that the wrong one had won.
  const std::string file_pem = SelfSignedPEM("file CA");
  const std::string text_pem = SelfSignedPEM("text CA");
  const std::string second_pem = SelfSignedPEM("second CA");
  const std::string key_pem = PrivateKeyPEM();
  std::string crlf_pem;
  // Rewrites each line feed as carriage return and line feed. The record must hold this very text,
  // which shows that a certificate is copied from the input and not written anew by OpenSSL.
  for (char c : text_pem) crlf_pem += c == '\n' ? std::string("\r\n") : std::string(1, c);
  CAFiles files;
  const std::string file = files.Write("ca.pem", file_pem);
  // The blank line between the two certificates belongs to neither block, so the expected result
  // is the two texts joined without it.
  files.Write("certs/two.pem", file_pem + "\n" + second_pem);
  // A key on both sides checks both ends of the copy: it must not start with the key before the
  // certificate, nor run on into the one after it.
  files.Write("with-key.pem", key_pem + file_pem + key_pem);
  files.Write("key.pem", key_pem);
  files.Write("not.txt", "not a certificate\n");
  // Makes this folder the one that relative paths are read against, as if the document lay in it.
  const std::optional<std::string> local = files.dir();
  // This folder does not exist, so the row with a full path passes only if the folder is left out
  // of the path. It still has to be given, because without one "ca" is refused outright.
  const std::optional<std::string> elsewhere = "/nonexistent-folder";
  struct Case {
    std::string name;
    std::string members;                  // beside name, type, server, port and password
    std::string type;                     // the proxy's type, trojan when empty
    std::optional<std::string> file_dir;  // the document's folder when it is a local file
    std::string certificate;              // the record's tls.certificate; "" for none
    std::string refusal;
  } cases[] = {
      {"text", "ca-str: " + YAMLQuoted(text_pem), "", std::nullopt, text_pem, ""},
      {"text with a key: only the certificate", "ca-str: " + YAMLQuoted(key_pem + text_pem), "",
       std::nullopt, text_pem, ""},
      {"text with its own line ends and a key after it: as written",
       "ca-str: " + YAMLQuoted(crlf_pem + key_pem), "", std::nullopt, crlf_pem, ""},
      {"file by its full path", "ca: " + file, "", elsewhere, file_pem, ""},
      {"file beside the document", "ca: ca.pem", "", local, file_pem, ""},
      {"file in a folder below it, two certificates", "ca: certs/two.pem", "", local,
       file_pem + second_pem, ""},
      {"file with a key around its certificate: only the certificate", "ca: with-key.pem", "",
       local, file_pem, ""},
      {"file and text: the file wins", "ca: ca.pem, ca-str: " + YAMLQuoted(text_pem), "", local,
       file_pem, ""},
      {"over QUIC", "ca-str: " + YAMLQuoted(text_pem), "hysteria2", std::nullopt, text_pem, ""},
      {"a file named by a document that is no local file", "ca: " + file, "", std::nullopt, "",
       kNotLocal},
      {"the same beside a text", "ca: " + file + ", ca-str: " + YAMLQuoted(text_pem), "",
       std::nullopt, "", kNotLocal},
      {"a file that cannot be read", "ca: missing.pem", "", local, "",
       "certificate authority \"ca\" cannot be read: open " + files.dir() +
           "/missing.pem: no such file or directory"},
      {"a file that is no certificate", "ca: not.txt", "", local, "",
       "certificate authority \"ca\" holds no PEM certificate"},
      {"a file with a key alone", "ca: key.pem", "", local, "",
       "certificate authority \"ca\" holds no PEM certificate"},
      {"a text that is no certificate", "ca-str: not-a-certificate", "", std::nullopt, "",
       "certificate authority \"ca-str\" holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = c.type.empty() ? "trojan" : c.type;
    // The members come last in the mapping, so a row can add one or several separated by commas.
    // The fixed password serves Trojan and Hysteria2 alike, the two types that the rows use.
    ClashResult got = ReadClash("proxies:\n  - {name: a, type: " + type +
                                    ", server: h, port: 1, password: p, " + c.members + "}\n",
                                c.file_dir);
    ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
    // A certificate that cannot be carried over must not fail the conversion. TLS would record the
    // same error as a fault, so the proxy has to be refused before it is mapped.
    ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
    ASSERT_EQ(1u, got.proxies.size());
    EXPECT_EQ(c.refusal, got.proxies[0].refusal);
    // A refused proxy is the only one in its document, so no node of any kind may remain, and
    // there is no tls object left to look at.
    if (!c.refusal.empty()) {
      EXPECT_TRUE(got.nodes.empty());
      continue;
    }
    ASSERT_EQ(1u, got.nodes.outbounds.size());
    const base::json::Value* tls = corefmt::LastMember(got.nodes.outbounds[0].options, "tls");
    // Stops here when the member is missing, since the pointer is used right after.
    ASSERT_NE(nullptr, tls);
    const base::json::Value* certificate = corefmt::LastMember(*tls, "certificate");
    ASSERT_NE(nullptr, certificate);
    EXPECT_EQ(c.certificate, certificate->as_string());
  }
}

// The conversion knows where its content came from: a Clash file that the
// user names has its "ca" read beside it, whatever the working directory;
// the same text pasted (or downloaded, or sent to the API) names a file its
// writer chose and is refused with a finding that points to "ca-str".
TEST(ReadClashTest, OnlyANamedFileHasItsCertificateFilesRead) {
  const base::Context ctx = base::Context::Background();
  const std::string pem = SelfSignedPEM("file CA");
  CAFiles files;
  // The key comes first in the file, so the comparison below also shows that it stays out of the
  // node on the way through Input.
  files.Write("ca.pem", PrivateKeyPEM() + pem);
  const std::string document =
      "proxies:\n  - {name: T, type: trojan, server: h, port: 443, password: p, ca: ca.pem}\n";
  // The document is written into the same folder as ca.pem, which is what its relative "ca" is
  // resolved against.
  const std::string path = files.Write("sub.yaml", document);

  // Input is given a path here and reads the document from it, so the folder is known. The working
  // directory has not been changed at this point, so ca.pem can only be found beside the document.
  Conversion from_file = Input(ctx, path, false);
  ASSERT_TRUE(from_file.ok()) << from_file.error.ToString();
  ASSERT_EQ(1u, from_file.nodes.outbounds.size());
  const base::json::Value* tls = corefmt::LastMember(from_file.nodes.outbounds[0].options, "tls");
  ASSERT_NE(nullptr, tls);
  EXPECT_EQ(pem, corefmt::LastMember(*tls, "certificate")->as_string());

  // One finding is expected for the one refused proxy. The index counts proxies from 1, the source
  // is the proxy's name, and the message puts the refusal after the protocol. Both ways of passing
  // the text must give exactly this.
  const std::vector<provider::Diagnostic> refused = {
      {.index = 1,
       .source = "T",
       .code = "clash.protocol_unsupported",
       .message = "unsupported Clash protocol \"trojan\": " + std::string(kNotLocal)}};
  // Pasted: from the folder of the certificate itself, so that a path the
  // working directory resolved would be read.
  const std::filesystem::path was = std::filesystem::current_path();
  // From here a bare "ca.pem" would open the real file, so a refusal shows that no attempt was
  // made to use it.
  std::filesystem::current_path(files.dir());
  Conversion pasted = Input(ctx, document, false);
  Conversion content = Content(ctx, document, false);
  // Goes back before anything is checked and before CAFiles removes the folder, so that the
  // process is not left in a directory that no longer exists.
  std::filesystem::current_path(was);
  // The only proxy was refused, so the conversion as a whole fails and does not report an empty
  // success.
  EXPECT_FALSE(pasted.ok());
  EXPECT_EQ(refused, pasted.diagnostics);
  EXPECT_EQ(refused, content.diagnostics);
}

// Each row fails in exactly one of two stages. A read error concerns the shape of the document:
// its syntax, the list of proxies, or the kind of an entry or name. A conversion error is a fault
// inside a proxy of a supported type, given with the proxy's number, counted from 1, and its name.
// In both stages no nodes come back, not even those of proxies that were in order.
TEST(ReadClashTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    // The second entry of "entry not a mapping" fails the reading although the first is a mapping.
    // A name of the wrong kind cannot be shown, so that message gives the number and an empty
    // name.
    std::string read_error;
    // Nested members are named by their path, such as "ws-opts.path". The last row has a valid
    // proxy followed by two faulty ones: the uuid missing from proxy 2 is reported, not the server
    // missing from proxy 3. The port 0x10 is refused because the port is read as decimal text, not
    // as a YAML number.
    std::string convert_error;
  } cases[] = {
      {"syntax", "proxies:\n  - {name: a\n", "yaml: line 3, column 1: end of map flow not found",
       ""},
      {"not a mapping", "- proxies", "yaml: document is not a mapping", ""},
      {"proxies not a list", "proxies: {a: 1}", "yaml: \"proxies\" is not a list", ""},
      {"entry not a mapping", "proxies:\n  - {name: a, type: ssr}\n  - just text\n",
       "yaml: proxy 2 is not a mapping", ""},
      {"name of the wrong kind", "proxies:\n  - {name: [a], type: ss}\n",
       "yaml: proxy 1 \"\": \"name\" is not a text", ""},
      {"missing server", "proxies:\n  - {name: a, type: socks5, port: 1}\n", "",
       "proxy 1 \"a\": missing server"},
      {"bad port", "proxies:\n  - {name: a, type: socks5, server: h, port: 0x10}\n", "",
       "proxy 1 \"a\": invalid server port: not a decimal number"},
      {"missing credential", "proxies:\n  - {name: a, type: trojan, server: h, port: 1}\n", "",
       "proxy 1 \"a\": \"password\" is missing"},
      {"option of the wrong kind",
       "proxies:\n  - {name: a, type: vmess, server: h, port: 1, uuid: u, network: ws, ws-opts: "
       "{path: [x]}}\n",
       "", "proxy 1 \"a\": \"ws-opts.path\" is not a text"},
      {"bad flag",
       "proxies:\n  - {name: a, type: vmess, server: h, port: 1, uuid: u, tls: maybe}\n", "",
       "proxy 1 \"a\": \"tls\" is not a boolean"},
      {"bad bandwidth", "proxies:\n  - {name: a, type: hysteria2, server: h, port: 1, up: fast}\n",
       "", "proxy 1 \"a\": \"up\" is not a bandwidth"},
      {"salamander without its password",
       "proxies:\n  - {name: a, type: hysteria2, server: h, port: 1, password: p, obfs: "
       "salamander}\n",
       "", "proxy 1 \"a\": \"obfs-password\" is missing for obfs \"salamander\""},
      {"bad reserved",
       "proxies:\n  - {name: a, type: wireguard, server: h, port: 1, ip: 10.0.0.1, private-key: k,"
       " public-key: p, reserved: [1, 2, 300]}\n",
       "", "proxy 1 \"a\": \"reserved\" is not three bytes"},
      {"first failing proxy wins",
       "proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: m, password: p}\n"
       "  - {name: b, type: vless, server: h, port: 1}\n  - {name: c, type: vless, port: 1}\n",
       "", "proxy 2 \"b\": \"uuid\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClashResult got = ReadClash(c.text);
    // An absent error is expected to print as an empty text, so one comparison covers both the
    // wrong message and the error that should not be there.
    EXPECT_EQ(c.read_error, got.read_error.ToString());
    EXPECT_EQ(c.convert_error, got.convert_error.ToString());
    EXPECT_TRUE(got.nodes.empty());
    // After a read error not even the list of proxies is filled. After a conversion error this
    // test makes no statement about the list.
    if (!c.read_error.empty()) {
      EXPECT_TRUE(got.proxies.empty());
    }
  }
}

// The core knows two Hysteria2 obfuscations, salamander and gecko, and refuses
// any other type, a password without a type and a type without its password; a
// type written in another letter case is stored in the core's spelling.
TEST(ReadClashTest, Hysteria2ObfuscationIsWhatTheCoreTakes) {
  // Rows pair a type with a password in each combination: both, either one alone, or neither. The
  // record gets the core's lower-case spelling, so "GECKO" is stored as "gecko", while a message
  // quotes the type as it was written, so "Salamander" keeps its capital. The type "xplus", which
  // the sample document uses for Hysteria, is unsupported for Hysteria2.
  struct Case {
    std::string name;
    std::string members;  // beside name, type, server, port and password
    std::string obfs;     // the record's "obfs", compact; "" for none
    std::string convert_error;
  } cases[] = {
      {"salamander with its password", "obfs: salamander, obfs-password: ob",
       R"({"type":"salamander","password":"ob"})", ""},
      {"capital letters with a password", "obfs: Salamander, obfs-password: ob",
       R"({"type":"salamander","password":"ob"})", ""},
      {"gecko with its password", "obfs: GECKO, obfs-password: ob",
       R"({"type":"gecko","password":"ob"})", ""},
      {"gecko without a password", "obfs: gecko", "",
       "proxy 1 \"a\": \"obfs-password\" is missing for obfs \"gecko\""},
      {"no obfuscation", "sni: s", "", ""},
      {"lower case without a password", "obfs: salamander", "",
       "proxy 1 \"a\": \"obfs-password\" is missing for obfs \"salamander\""},
      {"capital letters without a password", "obfs: Salamander", "",
       "proxy 1 \"a\": \"obfs-password\" is missing for obfs \"Salamander\""},
      {"a password without a type", "obfs-password: ob", "",
       "proxy 1 \"a\": \"obfs-password\" is given without \"obfs\""},
      {"an unknown type", "obfs: xplus, obfs-password: ob", "",
       "proxy 1 \"a\": \"obfs\" names an unsupported type \"xplus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClashResult got =
        ReadClash("proxies:\n  - {name: a, type: hysteria2, server: h, port: 1, password: p, " +
                  c.members + "}\n");
    ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
    EXPECT_EQ(c.convert_error, got.convert_error.ToString());
    // These faults are found while the proxy is mapped, so unlike a refusal they fail the
    // conversion and leave no nodes.
    if (!c.convert_error.empty()) {
      EXPECT_TRUE(got.nodes.empty());
      continue;
    }
    ASSERT_EQ(1u, got.nodes.outbounds.size());
    const base::json::Value* obfs = corefmt::LastMember(got.nodes.outbounds[0].options, "obfs");
    EXPECT_EQ(c.obfs, obfs == nullptr ? "" : base::json::Write(*obfs));
  }
}

// Members come from the proxy itself first and then from what it merges: "own wins" keeps
// o.example over the server in base, and takes its type, port and password from base and its TLS
// options from the other mapping. The mapping that merges itself must not loop forever; its stray
// member x is ignored. An alias used as a list entry counts as a proxy of its own, so the same
// node is expected twice, under the same tag.
TEST(ReadClashTest, MergeKeysAndAliases) {
  ClashResult got =
      ReadClash(R"(base: &base {type: trojan, server: b.example, port: 443, password: p}
tls: &tls {sni: s.example, skip-cert-verify: true}
loop: &loop {<<: *loop, x: 1}
proxies:
  - {name: own wins, <<: [*base, *tls], server: o.example}
  - {name: cycle, <<: *loop, type: socks5, server: c, port: 1}
  - &again {name: alias, type: socks5, server: a, port: 2}
  - *again
)");
  ASSERT_TRUE(got.read_error.ok()) << got.read_error.ToString();
  ASSERT_TRUE(got.convert_error.ok()) << got.convert_error.ToString();
  std::vector<std::string> nodes;
  for (const auto& n : got.nodes.outbounds) nodes.push_back(base::json::Write(corefmt::Encode(n)));
  EXPECT_EQ(
      (std::vector<std::string>{
          R"({"type":"trojan","tag":"own wins","server":"o.example","server_port":443,"password":"p","tls":{"enabled":true,"server_name":"s.example","insecure":true}})",
          R"({"type":"socks","tag":"cycle","server":"c","server_port":1,"version":"5"})",
          R"({"type":"socks","tag":"alias","server":"a","server_port":2,"version":"5"})",
          R"({"type":"socks","tag":"alias","server":"a","server_port":2,"version":"5"})"}),
      nodes);
}

// Aliases let a few lines name one large value many times; the reader stops
// instead of building records many times the document's size.
TEST(ReadClashTest, AliasExpansionIsBounded) {
  // The value is 64 KiB and stands in the text once, while 2000 proxies refer to it. The document
  // is about 200 KB, but the passwords written out would take 2000 times 64 KiB, which is 125 MiB.
  std::string big(64 * 1024, 'x');
  std::string text = "big: &big " + big + "\nproxies:\n";
  for (int i = 0; i < 2000; ++i) {
    text += "  - {name: n" + std::to_string(i) +
            ", type: trojan, server: h, port: 1, password: *big}\n";
  }
  ClashResult got = ReadClash(text);
  // The text itself is valid YAML and is read without an error; the limit is met while the proxies
  // are converted.
  EXPECT_EQ("", got.read_error.ToString());
  // Searches for part of the message, so the test does not depend on which proxy reaches the
  // limit.
  EXPECT_NE(std::string::npos,
            got.convert_error.ToString().find("document expands beyond its size"))
      << got.convert_error.ToString();
  EXPECT_TRUE(got.nodes.empty());

  // The same document with the value written out once per proxy is fine.
  std::string plain = "proxies:\n";
  // These 20 passwords make 1.25 MiB, several times the size of the document above, and are
  // accepted. What counts is the growth against the document's own size, not the amount of data as
  // such.
  for (int i = 0; i < 20; ++i) {
    plain += "  - {name: n" + std::to_string(i) +
             ", type: trojan, server: h, port: 1, password: " + big + "}\n";
  }
  ClashResult ok = ReadClash(plain);
  EXPECT_TRUE(ok.convert_error.ok()) << ok.convert_error.ToString();
  EXPECT_EQ(20u, ok.nodes.outbounds.size());
}

}  // namespace
}  // namespace convert
