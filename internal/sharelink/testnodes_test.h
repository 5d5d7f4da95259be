// Test helpers of package sharelink: node records written as the core's JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/corefmt/record.h"
#include "internal/corefmt/types.h"

namespace sharelink::testing {

// The outbound and endpoint types a node document may hold.
inline const corefmt::DecodeContext& NodeContext() {
  static const corefmt::Registry outbounds = corefmt::MakeRegistry(
      corefmt::Kind::kOutbound,
      {"ssh", "tor", "http", "tuic", "vless", "vmess", "naive", "snell", "socks", "anytls",
       "trojan", "hysteria", "hysteria2", "shadowtls", "shadowsocks"});
  static const corefmt::Registry endpoints =
      corefmt::MakeRegistry(corefmt::Kind::kEndpoint, {"tailscale", "wireguard"});
  static const corefmt::DecodeContext ctx{
      .outbound = &outbounds, .endpoint = &endpoints, .provider = nullptr};
  return ctx;
}

// Decodes one record of `kind` from JSON text; a failure fails the test.
inline corefmt::Node Decoded(std::string_view json, corefmt::Kind kind = corefmt::Kind::kOutbound) {
  auto v = base::json::Parse(json);
  if (!v.ok()) {
    ADD_FAILURE() << "bad test JSON: " << v.error().ToString() << "\n" << json;
    return {};
  }
  auto node = corefmt::Decode(NodeContext(), kind, *v);
  if (!node.ok()) {
    ADD_FAILURE() << "undecodable test node: " << node.error().ToString() << "\n" << json;
    return {};
  }
  return *node;
}

// The record as the core writes it, compact.
inline std::string JSONOf(const corefmt::Node& node) {
  return base::json::Write(corefmt::Encode(node));
}

// Every export rule: node record in, link out. Expected links were written
// out by hand (VMess payloads: the JSON text above each case, base64).
struct LinkCase {
  const char* name;
  const char* node;  // the core's JSON of one outbound
  const char* link;
};

inline const LinkCase kExportCases[] = {
    {"vless ws with early data, host header and TLS",
     R"({"type":"vless","tag":"v1","server":"example.com","server_port":443,
         "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
         "tls":{"enabled":true,"server_name":"sni.example.com","alpn":["h2","http/1.1"]},
         "transport":{"type":"ws","path":"/ws","max_early_data":2048,"headers":{"host":"cdn.example.com"}}})",
     "vless://"
     "b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?alpn=h2%2Chttp%2F1.1&encryption=none"
     "&host=cdn.example.com&path=%2Fws%3Fed%3D2048&security=tls&sni=sni.example.com&type=ws#v1"},
    {"vless without TLS and transport",
     R"({"type":"vless","tag":"plain","server":"1.2.3.4","server_port":80,"uuid":"u"})",
     "vless://u@1.2.3.4:80?encryption=none&type=tcp#plain"},
    {"vless ws early data on an empty path",
     R"({"type":"vless","tag":"ed","server":"e.example","server_port":80,"uuid":"u",
         "transport":{"type":"ws","max_early_data":8}})",
     "vless://u@e.example:80?encryption=none&path=%2F%3Fed%3D8&type=ws#ed"},
    {"vless reality, uTLS, flow and gRPC",
     R"({"type":"vless","tag":"r","server":"r.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
         "tls":{"enabled":true,"server_name":"www.apple.com","utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"PBK","short_id":"0123"}},
         "transport":{"type":"grpc","service_name":"svc"}})",
     "vless://"
     "u@r.example:443?encryption=none&flow=xtls-rprx-vision&fp=chrome&grpc-service-name=svc&pbk=PBK"
     "&security=reality&serviceName=svc&sid=0123&sni=www.apple.com&type=grpc#r"},
    {"vless uTLS disabled writes no fingerprint; QUIC writes only its type",
     R"({"type":"vless","tag":"x","server":"x.example","server_port":443,"uuid":"u",
         "tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome"}},
         "transport":{"type":"quic"}})",
     "vless://u@x.example:443?encryption=none&security=tls&type=quic#x"},
    {"vless with TLS present but disabled",
     R"({"type":"vless","tag":"off","server":"x.example","server_port":443,"uuid":"u",
         "tls":{"enabled":false,"server_name":"s"}})",
     "vless://u@x.example:443?encryption=none&type=tcp#off"},
    {"vless IPv6 literal",
     R"({"type":"vless","tag":"v6","server":"2001:db8::1","server_port":8443,"uuid":"u"})",
     "vless://u@[2001:db8::1]:8443?encryption=none&type=tcp#v6"},
    {"vless IPv6 literal with a zone",
     R"({"type":"vless","tag":"z","server":"fe80::1%eth0","server_port":1,"uuid":"u"})",
     "vless://u@[fe80::1%25eth0]:1?encryption=none&type=tcp#z"},
    {"trojan without TLS options still says tls; user info escaped",
     R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,"password":"p@ss:word/?#"})",
     "trojan://p%40ss%3Aword%2F%3F%23@t.example:443?security=tls&type=tcp#t"},
    {"trojan HTTP transport with a host list, insecure and disable_sni",
     R"({"type":"trojan","tag":"th","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"insecure":true,"disable_sni":true},
         "transport":{"type":"http","host":["a.com","b.com"],"path":"/h"}})",
     "trojan://"
     "pw@t.example:443?disable_sni=1&host=a.com%2Cb.com&insecure=1&path=%2Fh&security=tls&type="
     "http#th"},
    {"trojan httpupgrade",
     R"({"type":"trojan","tag":"tu","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true},"transport":{"type":"httpupgrade","host":"up.example","path":"/up"}})",
     "trojan://pw@t.example:443?host=up.example&path=%2Fup&security=tls&type=httpupgrade#tu"},
    {"shadowsocks without plugin",
     R"({"type":"shadowsocks","tag":"ss","server":"s.example","server_port":8388,"method":"aes-256-gcm",
         "password":"pass"})",
     "ss://YWVzLTI1Ni1nY206cGFzcw@s.example:8388#ss"},
    {"shadowsocks with plugin and options",
     R"({"type":"shadowsocks","tag":"ss obfs","server":"s.example","server_port":8388,
         "method":"2022-blake3-aes-128-gcm","password":"k/+?x==","plugin":"obfs-local",
         "plugin_opts":"obfs=http;obfs-host=www.bing.com"})",
     "ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206ay8rP3g9PQ@s.example:8388"
     "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com#ss%20obfs"},
    {"shadowsocks plugin without options",
     R"({"type":"shadowsocks","tag":"p","server":"s.example","server_port":1,"method":"aes-256-gcm",
         "password":"pass","plugin":"v2ray-plugin"})",
     "ss://YWVzLTI1Ni1nY206cGFzcw@s.example:1?plugin=v2ray-plugin#p"},
    {"http with TLS enabled is https without query",
     R"({"type":"http","tag":"web","server":"h.example","server_port":443,"username":"user","password":"pass",
         "tls":{"enabled":true,"server_name":"other.example","insecure":true}})",
     "https://user:pass@h.example:443#web"},
    {"http with TLS present but disabled",
     R"({"type":"http","tag":"a b+c","server":"h.example","server_port":8080,"tls":{"enabled":false}})",
     "http://h.example:8080#a%20b+c"},
    {"http with a password and no user name",
     R"({"type":"http","tag":"","server":"h.example","server_port":8080,"password":"pw"})",
     "http://:pw@h.example:8080"},
    {"socks with a user name only; tag plus sign as %2B",
     R"({"type":"socks","tag":"My Node + 1","server":"10.0.0.1","server_port":1080,"username":"alice",
         "version":"4a"})",
     "socks://alice@10.0.0.1:1080#My%20Node%20%2B%201"},
    {"socks user name that is base64 of a user and password",
     R"({"type":"socks","tag":"b","server":"10.0.0.1","server_port":1080,"username":"YTpi"})",
     "socks://YTpi:@10.0.0.1:1080#b"},
    {"socks with user and password",
     R"({"type":"socks","tag":"s","server":"10.0.0.1","server_port":1080,"username":"a","password":"b c"})",
     "socks://a:b%20c@10.0.0.1:1080#s"},
    {"tuic with every member",
     R"({"type":"tuic","tag":"tu","server":"q.example","server_port":443,"uuid":"u","password":"p",
         "congestion_control":"bbr","udp_relay_mode":"native","udp_over_stream":true,
         "zero_rtt_handshake":true,"heartbeat":"90s",
         "tls":{"enabled":true,"server_name":"q.example","alpn":"h3"}})",
     "tuic://u:p@q.example:443?alpn=h3&congestion_control=bbr&heartbeat_interval=1m30s&security=tls"
     "&sni=q.example&udp_over_stream=1&udp_relay_mode=native&zero_rtt_handshake=1#tu"},
    {"tuic heartbeat under a second",
     R"({"type":"tuic","tag":"hb","server":"q.example","server_port":443,"uuid":"u","heartbeat":"500ms",
         "tls":{"enabled":true}})",
     "tuic://u@q.example:443?heartbeat_interval=500ms&security=tls#hb"},
    {"anytls",
     R"({"type":"anytls","tag":"any","server":"a.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"a.example","insecure":true}})",
     "anytls://pw@a.example:443?insecure=1&security=tls&sni=a.example#any"},
    {"hysteria2 with bandwidth, obfs and port hopping",
     R"({"type":"hysteria2","tag":"hy","server":"h.example","server_port":443,"password":"pw",
         "up_mbps":100,"down_mbps":0,"obfs":{"type":"salamander","password":"ob"},
         "server_ports":["20000:30000","40000:50000"],"hop_interval":"30s",
         "tls":{"enabled":true,"server_name":"h.example"}})",
     "hysteria2://"
     "pw@h.example:443?mport=20000%3A30000%2C40000%3A50000&mportHopInt=30s&obfs=salamander"
     "&obfs-password=ob&security=tls&sni=h.example&up=100#hy"},
    {"hysteria2 hop interval of an hour",
     R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":443,"hop_interval":"1h",
         "down_mbps":5,"obfs":{"type":"","password":""},"tls":{"enabled":true}})",
     "hysteria2://h.example:443?down=5&mportHopInt=1h0m0s&security=tls#h"},
    // {"v":"2","ps":"vm
    // ws","add":"vm.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",
    //  "aid":"0","scy":"auto","net":"ws","type":"","host":"cdn.example","path":"/ws?ed=2048","tls":"tls",
    //  "sni":"sni.example","alpn":"h2,http/1.1","fp":"chrome","insecure":"1"}
    {"vmess ws with TLS",
     R"({"type":"vmess","tag":"vm ws","server":"vm.example","server_port":443,
         "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto",
         "tls":{"enabled":true,"server_name":"sni.example","alpn":["h2","http/1.1"],"insecure":true,
                "utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"K"}},
         "transport":{"type":"ws","path":"/ws","max_early_data":2048,"headers":{"Host":["cdn.example"]}}})",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoidm0gd3MiLCJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoiYjgzMTM4MWQtN"
     "jMy"
     "NC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsInNjeSI6ImF1dG8iLCJuZXQiOiJ3cyIsInR5cGUiOiIiL"
     "CJob3N0Ijoi"
     "Y2RuLmV4YW1wbGUiLCJwYXRoIjoiL3dzP2VkPTIwNDgiLCJ0bHMiOiJ0bHMiLCJzbmkiOiJzbmkuZXhhbXBsZSIsImFsc"
     "G4iOiJoMixo"
     "dHRwLzEuMSIsImZwIjoiY2hyb21lIiwiaW5zZWN1cmUiOiIxIn0="},
    // {"v":"2","ps":"vm<grpc>&","add":"10.0.0.2","port":"8443","id":"u","aid":"4","scy":"","net":"grpc",
    //  "type":"","host":"svc","path":"","tls":"","sni":"","alpn":"","fp":""}
    {"vmess gRPC puts the service name into host; no TLS leaves its members empty",
     R"({"type":"vmess","tag":"vm<grpc>&","server":"10.0.0.2","server_port":8443,"uuid":"u","alter_id":4,
         "tls":{"enabled":false,"server_name":"x"},"transport":{"type":"grpc","service_name":"svc"}})",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoidm08Z3JwYz4mIiwiYWRkIjoiMTAuMC4wLjIiLCJwb3J0IjoiODQ0MyIsImlkIjoidSIsImFpZ"
     "CI6"
     "IjQiLCJzY3kiOiIiLCJuZXQiOiJncnBjIiwidHlwZSI6IiIsImhvc3QiOiJzdmMiLCJwYXRoIjoiIiwidGxzIjoiIiwic"
     "25pIjoiIiwi"
     "YWxwbiI6IiIsImZwIjoiIn0="},
    // {"v":"2","ps":"节点","add":"2001:db8::2","port":"80","id":"u","aid":"0","scy":"none","net":"tcp",
    //  "type":"","host":"","path":"","tls":"","sni":"","alpn":"","fp":""}
    {"vmess without transport, IPv6 and a non-ASCII tag",
     R"({"type":"vmess","tag":"节点","server":"2001:db8::2","server_port":80,"uuid":"u","security":"none"})",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoi6IqC54K5IiwiYWRkIjoiMjAwMTpkYjg6OjIiLCJwb3J0IjoiODAiLCJpZCI6InUiLCJhaWQiO"
     "iIw"
     "Iiwic2N5Ijoibm9uZSIsIm5ldCI6InRjcCIsInR5cGUiOiIiLCJob3N0IjoiIiwicGF0aCI6IiIsInRscyI6IiIsInNua"
     "SI6IiIsImFs"
     "cG4iOiIiLCJmcCI6IiJ9"},
    // {"v":"2","ps":"h2","add":"h.example","port":"443","id":"u","aid":"0","scy":"aes-128-gcm","net":"h2",
    //  "type":"","host":"a.example,b.example","path":"/p","tls":"tls","sni":"","alpn":"","fp":""}
    {"vmess HTTP transport is h2",
     R"({"type":"vmess","tag":"h2","server":"h.example","server_port":443,"uuid":"u","security":"aes-128-gcm",
         "tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome"}},
         "transport":{"type":"http","host":["a.example","b.example"],"path":"/p"}})",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoiaDIiLCJhZGQiOiJoLmV4YW1wbGUiLCJwb3J0IjoiNDQzIiwiaWQiOiJ1IiwiYWlkIjoiMCIsI"
     "nNj"
     "eSI6ImFlcy0xMjgtZ2NtIiwibmV0IjoiaDIiLCJ0eXBlIjoiIiwiaG9zdCI6ImEuZXhhbXBsZSxiLmV4YW1wbGUiLCJwY"
     "XRoIjoiL3Ai"
     "LCJ0bHMiOiJ0bHMiLCJzbmkiOiIiLCJhbHBuIjoiIiwiZnAiOiIifQ=="},
    // {"v":"2","ps":"hu","add":"h.example","port":"80","id":"u","aid":"0","scy":"auto","net":"httpupgrade",
    //  "type":"","host":"up.example","path":"/up","tls":"","sni":"","alpn":"","fp":""}
    {"vmess httpupgrade",
     R"({"type":"vmess","tag":"hu","server":"h.example","server_port":80,"uuid":"u","security":"auto",
         "transport":{"type":"httpupgrade","host":"up.example","path":"/up"}})",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoiaHUiLCJhZGQiOiJoLmV4YW1wbGUiLCJwb3J0IjoiODAiLCJpZCI6InUiLCJhaWQiOiIwIiwic"
     "2N5"
     "IjoiYXV0byIsIm5ldCI6Imh0dHB1cGdyYWRlIiwidHlwZSI6IiIsImhvc3QiOiJ1cC5leGFtcGxlIiwicGF0aCI6Ii91c"
     "CIsInRscyI6"
     "IiIsInNuaSI6IiIsImFscG4iOiIiLCJmcCI6IiJ9"},
};

}  // namespace sharelink::testing
