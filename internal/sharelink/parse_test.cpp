#include "internal/sharelink/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/sharelink/base64.h"
#include "internal/sharelink/errors.h"
#include "internal/sharelink/testnodes_test.h"

namespace sharelink {
namespace {

using testing::JSONOf;

std::string VMessLink(std::string_view json) { return "vmess://" + EncodeBase64Std(json); }

struct ReadCase {
  std::string name;
  std::string link;
  std::string record;  // the core's JSON of the outbound, compact
};

TEST(ParseLinkTest, ReadsEachScheme) {
  const ReadCase cases[] = {
      {"ss with base64 credentials", "ss://YWVzLTI1Ni1nY206cGFzcw@s.example:8388#My%20Node+1",
       R"({"type":"shadowsocks","tag":"My Node+1","server":"s.example","server_port":8388,)"
       R"("method":"aes-256-gcm","password":"pass"})"},
      {"ss with plain credentials", "ss://aes-256-gcm:pass@s.example:8388#My%20Node+1",
       R"({"type":"shadowsocks","tag":"My Node+1","server":"s.example","server_port":8388,)"
       R"("method":"aes-256-gcm","password":"pass"})"},
      {"ss with padded standard base64 and a password holding a colon",
       "SS://" + EncodeBase64Std("chacha20-ietf-poly1305:a:b") + "@[2001:db8::1]:0443",
       R"({"type":"shadowsocks","server":"2001:db8::1","server_port":443,)"
       R"("method":"chacha20-ietf-poly1305","password":"a:b"})"},
      {"ss with plugin and options",
       "ss://m:p@h:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bx%3Dy&plugin=other#t",
       R"({"type":"shadowsocks","tag":"t","server":"h","server_port":1,"method":"m","password":"p",)"
       R"("plugin":"obfs-local","plugin_opts":"obfs=http;x=y"})"},
      {"ss plugin without options", "ss://m:p@h:1?plugin=v2ray-plugin",
       R"({"type":"shadowsocks","server":"h","server_port":1,"method":"m","password":"p","plugin":"v2ray-plugin"})"},
      {"socks5 to an IPv6 literal, tag read as a query value",
       "socks5://[2001:db8::1]:1080#My+Node",
       R"({"type":"socks","tag":"My Node","server":"2001:db8::1","server_port":1080,"version":"5"})"},
      {"socks tag that does not unescape is dropped", "socks://h:1080#50%",
       R"({"type":"socks","server":"h","server_port":1080,"version":"5"})"},
      {"socks with user and password", "socks://a:b%20c@h:1080#%E8%8A%82",
       R"({"type":"socks","tag":"节","server":"h","server_port":1080,"version":"5","username":"a",)"
       R"("password":"b c"})"},
      {"socks with base64 user info", "socks://" + EncodeBase64RawURL("user:pa:ss") + "@h:1080",
       R"({"type":"socks","server":"h","server_port":1080,"version":"5","username":"user","password":"pa:ss"})"},
      {"socks with base64 user info and an explicit empty password", "socks://YTpi:@h:1080",
       R"({"type":"socks","server":"h","server_port":1080,"version":"5","username":"YTpi"})"},
      {"socks with a base64 address part",
       "socks://" + EncodeBase64Std("user:pass@1.2.3.4:1080?x=1#inner") + "#outer",
       R"({"type":"socks","tag":"outer","server":"1.2.3.4","server_port":1080,"version":"5","username":"user",)"
       R"("password":"pass"})"},
      {"http keeps the plus sign of its tag", "http://h.example:80/ignored?x=1#My+Node",
       R"({"type":"http","tag":"My+Node","server":"h.example","server_port":80})"},
      {"https in capitals", "HTTPS://u:p@H.example:443#w",
       R"({"type":"http","tag":"w","server":"H.example","server_port":443,"username":"u","password":"p",)"
       R"("tls":{"enabled":true,"server_name":"H.example"}})"},
      {"http with an empty password part", "http://u:@h:1",
       R"({"type":"http","server":"h","server_port":1,"username":"u"})"},
      {"vless ws, TLS, early data",
       "vless://"
       "b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?alpn=h2%2Chttp%2F1.1&encryption=none"
       "&host=cdn.example.com&path=%2Fws%3Fed%3D2048&security=tls&sni=sni.example.com&type=ws&fp="
       "chrome#v1",
       R"({"type":"vless","tag":"v1","server":"example.com","server_port":443,)"
       R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"server_name":"sni.example.com",)"
       R"("alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"}},)"
       R"("transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"},"max_early_data":2048,)"
       R"("early_data_header_name":"Sec-WebSocket-Protocol"}})"},
      {"vless reality and gRPC by its other member name",
       "vless://u@r.example:443?security=reality&pbk=K&sid=01&flow=xtls-rprx-vision&type=grpc"
       "&grpc-service-name=svc&allowInsecure=true",
       R"({"type":"vless","server":"r.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",)"
       R"("tls":{"enabled":true,"insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"},)"
       R"("reality":{"enabled":true,"public_key":"K","short_id":"01"}},)"
       R"("transport":{"type":"grpc","service_name":"svc"}})"},
      {"vless without security ignores TLS members", "vless://u@h:1?sni=x&type=h2&host=a,b&path=/p",
       R"({"type":"vless","server":"h","server_port":1,"uuid":"u",)"
       R"("transport":{"type":"http","host":["a","b"],"path":"/p"}})"},
      {"trojan without security is TLS", "trojan://p%40ss@t.example:443?disable_sni=1#t",
       R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,"password":"p@ss",)"
       R"("tls":{"enabled":true,"disable_sni":true}})"},
      {"trojan with security none and httpupgrade",
       "trojan://a:b@t:1?security=none&type=httpupgrade&host=u.example&path=%2Fup",
       R"({"type":"trojan","server":"t","server_port":1,"password":"a:b",)"
       R"("transport":{"type":"httpupgrade","host":"u.example","path":"/up"}})"},
      {"tuic",
       "tuic://u:p@q.example:443?congestion_control=bbr&udp_relay_mode=quic&zero_rtt_handshake=1"
       "&heartbeat_interval=10000ms&allow_insecure=1&alpn=h3#q",
       R"({"type":"tuic","tag":"q","server":"q.example","server_port":443,"uuid":"u","password":"p",)"
       R"("congestion_control":"bbr","udp_relay_mode":"quic","zero_rtt_handshake":true,"heartbeat":"10s",)"
       R"("tls":{"enabled":true,"insecure":true,"alpn":["h3"]}})"},
      {"hy2 with other clients' port ranges and hop interval",
       "hy2://"
       "auth:word@h.example:443?mport=20000-30000,443&mportHopInt=30&obfs=salamander&obfs-password="
       "ob"
       "&up=50&down=0#h",
       R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":443,)"
       R"("server_ports":["20000:30000","443:443"],"hop_interval":"30s","up_mbps":50,)"
       R"("obfs":{"type":"salamander","password":"ob"},"password":"auth:word","tls":{"enabled":true}})"},
      {"a certificate pin without insecure leaves the certificate checked",
       "hysteria2://pw@h.example:443?pinSHA256=AB%3ACD&sni=s.example",
       R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"s.example"}})"},
      {"anytls", "anytls://pw@a.example:443?security=tls&sni=a.example&insecure=1",
       R"({"type":"anytls","server":"a.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"a.example","insecure":true}})"},
      {"vmess with numbers as numbers",
       VMessLink(
           R"({"v":2,"ps":"vm","add":"vm.example","port":443,"id":"u","aid":0,"scy":"auto","net":"ws",)"
           R"("host":"cdn.example","path":"/ws","tls":"tls","sni":"s","alpn":"h2","fp":"chrome",)"
           R"("insecure":"1"})"),
       R"({"type":"vmess","tag":"vm","server":"vm.example","server_port":443,"uuid":"u","security":"auto",)"
       R"("tls":{"enabled":true,"server_name":"s","insecure":true,"alpn":["h2"],)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},)"
       R"("transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example"}}})"},
      {"vmess gRPC with its service name in path, unpadded URL-safe base64",
       "vmess://" + EncodeBase64RawURL(
                        R"({"add":"h","port":"1","id":"u","aid":"2","net":"grpc","path":"svc",)"
                        R"("host":"other","tls":""})"),
       R"({"type":"vmess","server":"h","server_port":1,"uuid":"u","alter_id":2,)"
       R"("transport":{"type":"grpc","service_name":"svc"}})"},
      {"reality without a fingerprint gets the one the core's Reality client needs",
       "vless://u@r.example:443?security=reality&pbk=K&sni=www.example.com#r",
       R"({"type":"vless","tag":"r","server":"r.example","server_port":443,"uuid":"u",)"
       R"("tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},)"
       R"("reality":{"enabled":true,"public_key":"K"}}})"},
      {"a Reality public key under security=tls is Reality",
       "vless://u@r.example:443?security=tls&pbk=K&sid=01&fp=firefox",
       R"({"type":"vless","server":"r.example","server_port":443,"uuid":"u",)"
       R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"},)"
       R"("reality":{"enabled":true,"public_key":"K","short_id":"01"}}})"},
      {"hysteria2 without a port is on 443", "hysteria2://pw@h.example/?sni=h.example",
       R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"h.example"}})"},
      {"hysteria2 multi-port address", "hysteria2://pw@h.example:123,5000-6000/?insecure=1#m",
       R"({"type":"hysteria2","tag":"m","server":"h.example","server_port":123,)"
       R"("server_ports":["123:123","5000:6000"],"password":"pw","tls":{"enabled":true,"insecure":true}})"},
      {"hy2 multi-port address of an IPv6 literal, ranges only",
       "hy2://pw@[2001:db8::1]:20000-30000",
       R"({"type":"hysteria2","server":"2001:db8::1","server_port":20000,"server_ports":["20000:30000"],)"
       R"("password":"pw","tls":{"enabled":true}})"},
      {"anytls without a port is on 443; peer names the server",
       "anytls://pw@a.example?peer=sni.example",
       R"({"type":"anytls","server":"a.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"sni.example"}})"},
      {"tuic heartbeat as a bare number counts milliseconds",
       "tuic://u:p@q.example:443?heartbeat_interval=10000",
       R"({"type":"tuic","server":"q.example","server_port":443,"uuid":"u","password":"p","heartbeat":"10s",)"
       R"("tls":{"enabled":true}})"},
      {"vmess with a remark after the base64 and no name of its own",
       VMessLink(R"({"add":"h","port":1,"id":"u"})") + "#My%20VM",
       R"({"type":"vmess","tag":"My VM","server":"h","server_port":1,"uuid":"u"})"},
      {"vmess remark does not replace the record's own name",
       VMessLink(R"({"ps":"own","add":"h","port":1,"id":"u"})") + "#other",
       R"({"type":"vmess","tag":"own","server":"h","server_port":1,"uuid":"u"})"},
      {"vmess remark that is not UTF-8 is left out",
       VMessLink(R"({"add":"h","port":1,"id":"u"})") + "#My%9520VM",
       R"({"type":"vmess","server":"h","server_port":1,"uuid":"u"})"},
      {"vmess cipher in the member security",
       VMessLink(R"({"add":"h","port":1,"id":"u","security":"aes-128-gcm"})"),
       R"({"type":"vmess","server":"h","server_port":1,"uuid":"u","security":"aes-128-gcm"})"},
      {"vmess TCP with an HTTP header disguise",
       VMessLink(
           R"({"add":"h","port":80,"id":"u","net":"tcp","type":"http","host":"a.example,b.example",)"
           R"("path":"/p"})"),
       R"({"type":"vmess","server":"h","server_port":80,"uuid":"u",)"
       R"("transport":{"type":"http","host":["a.example","b.example"],"path":"/p"}})"},
      {"vless TCP with an HTTP header disguise",
       "vless://u@h:80?type=tcp&headerType=http&host=a.example&path=%2Fp",
       R"({"type":"vless","server":"h","server_port":80,"uuid":"u",)"
       R"("transport":{"type":"http","host":["a.example"],"path":"/p"}})"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseLink(c.link);
    ASSERT_TRUE(node.ok()) << node.error().ToString();
    EXPECT_EQ(c.record, JSONOf(*node));
    // Every record read is one the core decodes.
    testing::Decoded(JSONOf(*node));
  }
}

struct FailCase {
  std::string name;
  std::string link;
  std::string text;
};

TEST(ParseLinkTest, RefusesMalformedLinks) {
  const FailCase cases[] = {
      {"empty", "", "empty link"},
      {"no scheme", "just text", "missing URI scheme"},
      {"scheme separator first", "://h:1", "missing URI scheme"},
      {"ss plain form without password", "ss://aes-256-gcm:@h:1",
       "invalid Shadowsocks credentials"},
      {"ss base64 without colon", "ss://" + EncodeBase64RawURL("no-colon") + "@h:1",
       "invalid Shadowsocks credentials"},
      {"ss base64 with empty method", "ss://" + EncodeBase64RawURL(":pw") + "@h:1",
       "invalid Shadowsocks credentials"},
      {"ss credentials before port", "ss://YWVzLTI1Ni1nY206cGFzcw@h",
       "invalid server port: missing"},
      {"ss without user info, port missing too", "ss://h",
       "Shadowsocks link requires credentials and a server"},
      {"ss without host", "ss://m:p@:1", "Shadowsocks link requires credentials and a server"},
      {"ss port out of range", "ss://m:p@h:65536", "invalid server port: out of range"},
      {"ss port zero", "ss://m:p@h:00", "invalid server port: out of range"},
      {"ss bad escape", "ss://m:p%zz@h:1", "invalid Shadowsocks link: invalid URL escape"},
      {"ss bad port text", "ss://m:p@h:1x", "invalid Shadowsocks link: invalid port after host"},
      {"socks without port", "socks://h", "SOCKS link requires a server and port"},
      {"socks bad bracket", "socks://[::1", "invalid SOCKS link: missing ']' in host"},
      {"socks base64 address without port", "socks://" + EncodeBase64Std("u:p@h"),
       "SOCKS link requires a server and port"},
      {"socks base64 address that does not parse", "socks://" + EncodeBase64Std("u:p@h:1x"),
       "invalid SOCKS link: invalid port after host"},
      {"socks port out of range", "socks://h:70000", "invalid server port: out of range"},
      {"http without server", "http://:8080", "HTTP proxy link requires a server"},
      {"http without port", "http://h.example", "invalid server port: missing"},
      {"http bad user info", "http://a b@h:1",
       "invalid HTTP proxy link: net/url: invalid userinfo"},
      {"http control byte", "http://h:1/\x01",
       "invalid HTTP proxy link: net/url: invalid control character in URL"},
      {"unknown scheme", "wireguard://k@h:1", "unsupported link scheme"},
      {"vless without user", "vless://h:443", "invalid VLESS link: missing user id"},
      {"vless without server", "vless://u@:443", "invalid VLESS link: missing server"},
      {"vless without port", "vless://u@h", "invalid VLESS link: invalid server port: missing"},
      {"vless unknown transport", "vless://u@h:1?type=kcp",
       "invalid VLESS link: unsupported transport type"},
      {"vless unknown security", "vless://u@h:1?security=xtls",
       "invalid VLESS link: unsupported security type"},
      {"vless bad switch", "vless://u@h:1?security=tls&insecure=maybe",
       "invalid VLESS link: invalid value of query member \"insecure\""},
      {"trojan without password", "trojan://@h:1", "invalid Trojan link: missing password"},
      {"tuic without user id", "tuic://h:1", "invalid TUIC link: missing user id"},
      {"tuic negative heartbeat", "tuic://u:p@h:1?heartbeat_interval=-1s",
       "invalid TUIC link: invalid heartbeat interval"},
      {"tuic bad switch", "tuic://u:p@h:1?udp_over_stream=x",
       "invalid TUIC link: invalid value of query member \"udp_over_stream\""},
      {"hy2 bad bandwidth", "hy2://p@h:1?up=fast", "invalid Hysteria2 link: invalid up bandwidth"},
      {"hysteria2 bad hop interval", "hysteria2://p@h:1?mportHopInt=soon",
       "invalid Hysteria2 link: invalid port hopping interval"},
      {"anytls without password", "anytls://h:1", "invalid AnyTLS link: missing password"},
      {"hysteria2 certificate pin beside insecure",
       "hysteria2://p@h:443?insecure=1&pinSHA256=AB%3ACD",
       "invalid Hysteria2 link: certificate pin \"pinSHA256\" cannot be kept with insecure set"},
      {"hy2 certificate pin beside allowInsecure", "hy2://p@h:443?pinSHA256=ab&allowInsecure=true",
       "invalid Hysteria2 link: certificate pin \"pinSHA256\" cannot be kept with insecure set"},
      {"anytls certificate pin beside insecure", "anytls://p@h:443?security=tls&insecure=1&hpkp=ab",
       "invalid AnyTLS link: certificate pin \"hpkp\" cannot be kept with insecure set"},
      {"hysteria2 salamander without its password", "hysteria2://p@h:443?obfs=salamander",
       "invalid Hysteria2 link: obfs \"salamander\" requires obfs-password"},
      {"vmess not base64", "vmess://!!!", "invalid VMess link: invalid base64"},
      {"vmess not JSON", VMessLink("{"), "invalid VMess link: invalid JSON"},
      {"vmess not an object", VMessLink("[1]"), "invalid VMess link: not a JSON object"},
      {"vmess without server", VMessLink(R"({"port":1,"id":"u"})"),
       "invalid VMess link: missing server"},
      {"vmess bad port", VMessLink(R"({"add":"h","port":"1.0","id":"u"})"),
       "invalid VMess link: invalid server port: not a decimal number"},
      {"vmess without id", VMessLink(R"({"add":"h","port":1})"),
       "invalid VMess link: missing user id"},
      {"vmess bad alter id", VMessLink(R"({"add":"h","port":1,"id":"u","aid":"x"})"),
       "invalid VMess link: invalid alter id"},
      {"vmess member of the wrong kind", VMessLink(R"({"add":"h","port":true,"id":"u"})"),
       "invalid VMess link: member \"port\" is neither text nor number"},
      {"vmess kcp", VMessLink(R"({"add":"h","port":1,"id":"u","net":"kcp"})"),
       "invalid VMess link: unsupported transport type"},
      {"vmess reality", VMessLink(R"({"add":"h","port":1,"id":"u","tls":"reality"})"),
       "invalid VMess link: unsupported security type"},
      {"host with a colon outside brackets", "trojan://p@host:123:443",
       "invalid Trojan link: server address holds a colon outside brackets"},
      {"ss host with a colon outside brackets", "ss://m:p@host:123:443",
       "invalid Shadowsocks link: server address holds a colon outside brackets"},
      {"socks host with a colon outside brackets", "socks://host:123:1080",
       "invalid SOCKS link: server address holds a colon outside brackets"},
      {"http host with a colon outside brackets", "http://host:123:80",
       "invalid HTTP proxy link: server address holds a colon outside brackets"},
      {"hysteria2 multi-port with a bad range", "hysteria2://p@h:6000-5000",
       "invalid Hysteria2 link: invalid port range"},
      {"hysteria2 multi-port without a port", "hysteria2://p@h:,",
       "invalid Hysteria2 link: invalid port range"},
      {"hysteria2 multi-port with port zero", "hysteria2://p@h:1,0",
       "invalid Hysteria2 link: invalid port range"},
      {"ss with a transport", "ss://m:p@h:1?type=ws&path=%2Fws",
       "invalid Shadowsocks link: unsupported member \"type\""},
      {"ss with TLS", "ss://m:p@h:1?security=tls&sni=s",
       "invalid Shadowsocks link: unsupported member \"security\""},
      {"ss with ShadowTLS", "ss://m:p@h:1?shadow-tls=eyJ2ZXJzaW9uIjoiMyJ9",
       "invalid Shadowsocks link: unsupported member \"shadow-tls\""},
      {"vless HTTP header disguise under TLS",
       "vless://u@h:1?type=tcp&headerType=http&security=tls",
       "invalid VLESS link: HTTP header disguise over TLS is not supported"},
      {"vless unknown header disguise", "vless://u@h:1?headerType=srtp",
       "invalid VLESS link: unsupported header type"},
      {"vmess HTTP header disguise under TLS",
       VMessLink(R"({"add":"h","port":1,"id":"u","net":"tcp","type":"http","tls":"tls"})"),
       "invalid VMess link: HTTP header disguise over TLS is not supported"},
      {"vmess unknown header disguise",
       VMessLink(R"({"add":"h","port":1,"id":"u","type":"wechat-video"})"),
       "invalid VMess link: unsupported header type"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseLink(c.link);
    ASSERT_FALSE(node.ok()) << JSONOf(*node);
    EXPECT_EQ(c.text, node.error().ToString());
    EXPECT_TRUE(node.error().Is(kCodeInvalidLink));
  }
}

// The core knows two Hysteria2 obfuscations, salamander and gecko, and refuses
// any other type, a password without a type and a type without its password; a
// type written in another letter case is stored in the core's spelling.
TEST(ParseLinkTest, Hysteria2ObfuscationIsWhatTheCoreTakes) {
  struct Case {
    std::string name;
    std::string query;
    std::string obfs;   // the record's "obfs", compact; "" when refused
    std::string error;  // the refusal's text; "" when read
  } cases[] = {
      {"salamander with its password", "obfs=salamander&obfs-password=ob",
       R"({"type":"salamander","password":"ob"})", ""},
      {"capital letters with a password", "obfs=Salamander&obfs-password=ob",
       R"({"type":"salamander","password":"ob"})", ""},
      {"gecko with its password", "obfs=Gecko&obfs-password=ob",
       R"({"type":"gecko","password":"ob"})", ""},
      {"gecko without a password", "obfs=gecko", "",
       "invalid Hysteria2 link: obfs \"gecko\" requires obfs-password"},
      {"no obfuscation", "sni=s", "", ""},
      {"capital letters without a password", "obfs=Salamander", "",
       "invalid Hysteria2 link: obfs \"Salamander\" requires obfs-password"},
      {"a password without a type", "obfs-password=ob", "",
       "invalid Hysteria2 link: obfs-password without obfs"},
      {"an unknown type", "obfs=xplus&obfs-password=ob", "",
       "invalid Hysteria2 link: unsupported obfs \"xplus\""},
      {"an unknown type without a password", "obfs=none", "",
       "invalid Hysteria2 link: unsupported obfs \"none\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseLink("hy2://pw@h.example:443?" + c.query + "#h");
    if (!c.error.empty()) {
      ASSERT_FALSE(node.ok()) << JSONOf(*node);
      EXPECT_EQ(c.error, node.error().ToString());
      EXPECT_TRUE(node.error().Is(kCodeInvalidLink));
      continue;
    }
    ASSERT_TRUE(node.ok()) << node.error().ToString();
    const base::json::Value* obfs = corefmt::LastMember(node->options, "obfs");
    EXPECT_EQ(c.obfs, obfs == nullptr ? "" : base::json::Write(*obfs));
  }
}

// Link failures are stored in diagnostics and history: whatever part of a
// link a secret ends up in, no error text may carry it.
TEST(ParseLinkTest, ErrorsCarryNoSecret) {
  const std::string pw = "S3cr3tPW";
  const std::string token = "T0kenXYZ";
  const std::string digits = "987654321";  // a password a URL parse reads as a port
  const std::string links[] = {
      "ss://aes-256-gcm:" + pw + "@h:99999?plugin=" + token + "#" + token,
      "ss://aes:" + pw + "%zz@h:1#" + token,
      "ss://aes:" + pw + "/x@h:1#" + token,
      "ss://aes:" + digits + "/x@h:1",
      "ss://" + EncodeBase64RawURL(pw) + "@h:1#" + token,
      "ss://aes:" + pw + "@[" + token + ":1#" + token,
      "socks://user:" + pw + "@h#" + token,
      "socks://user:" + pw + "@" + token + ":x",
      "socks://" + EncodeBase64Std("user:" + pw + "@" + token) + "#" + token,
      "socks5://u:" + digits + "/" + pw + "@h:1",
      "http://user:" + pw + "@" + token,
      "http://user:" + digits + "/x@h:1#" + token,
      "https://user " + pw + "@h:1#" + token,
      "http://u:" + pw + "@h:1/\x7f#" + token,
      "vless://" + pw + "@h?security=" + token + "#" + token,
      "vless://" + pw + "@h:1?security=" + token + "#" + token,
      "vless://" + pw + "@h:1?type=" + token + "&path=" + token,
      "vless://" + pw + "@h:1?security=tls&insecure=" + token,
      "vless://" + pw + "@" + token + "%:1",
      "trojan://" + pw + "@:443?sni=" + token + "#" + token,
      "trojan://" + pw + "@h:" + digits,
      "tuic://" + token + ":" + pw + "@h:1?heartbeat_interval=" + token,
      "tuic://" + token + ":" + pw + "@h:1?zero_rtt_handshake=" + token,
      "hysteria2://" + pw + "@h:1?up=" + token + "&obfs-password=" + token,
      "hy2://" + pw + "@h:1?mportHopInt=" + token,
      "hy2://" + pw + "@h:1?insecure=1&pinSHA256=" + token,
      "hy2://" + pw + "@h:1?obfs=salamander#" + token,
      "hy2://" + pw + "@h:1?obfs-password=" + token + "#" + token,
      "hy2://" + pw + "@h:1?obfs=Salamander#" + token,
      "anytls://" + pw + "@h:1?insecure=1&hpkp=" + token,
      "anytls://" + pw + "@h:1?security=" + token,
      "vmess://" + pw + token,
      VMessLink(R"({"add":"h","port":")" + pw + R"(","id":")" + token + R"("})"),
      VMessLink(R"({"add":"h","port":1,"id":")" + pw + R"(","aid":")" + token + R"("})"),
      VMessLink(R"({"add":"h","port":1,"id":")" + pw + R"(","net":")" + token + R"("})"),
      VMessLink(R"({"add":"h","port":1,"id":")" + pw + R"(","tls":")" + token + R"("})"),
      VMessLink(R"({"add":"h","port":1,"id":")" + pw + R"(","tls":"tls","insecure":")" + token +
                R"("})"),
      VMessLink(R"({"add":")" + pw + R"(","port":[")" + token + R"("]})"),
      VMessLink(R"({"add":")" + pw + R"(" ")" + token + R"("})"),
      token + "://" + pw + "@h:1",
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    auto node = ParseLink(link);
    ASSERT_FALSE(node.ok()) << JSONOf(*node);
    const std::string& text = node.error().ToString();
    EXPECT_EQ(std::string::npos, text.find(pw)) << text;
    EXPECT_EQ(std::string::npos, text.find(token)) << text;
    EXPECT_EQ(std::string::npos, text.find(digits)) << text;
  }
}

TEST(ParsePortTest, AcceptsOnlyDecimalPortNumbers) {
  struct Case {
    const char* text;
    int port;  // 0: refused
  } cases[] = {
      {"1", 1},     {"65535", 65535}, {"0080", 80}, {"", 0},   {"0", 0},
      {"65536", 0}, {"+1", 0},        {"-1", 0},    {"1 ", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = ParsePort(c.text);
    EXPECT_EQ(c.port != 0, port.ok());
    if (port.ok()) {
      EXPECT_EQ(c.port, *port);
    }
  }
}

TEST(SourceLabelTest, NamesOnlyTheScheme) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {
      {"  VLESS://secret@host:1#tag \n", "vless://..."},
      {"ss://x", "ss://..."},
      {"://x", "input"},
      {"no scheme", "input"},
      {"", "input"},
      {"Hy2+x.y-z://h", "hy2+x.y-z://..."},
      // Text before "://" that is no scheme may hold anything a user pasted.
      {"server: h.example password: hunter2 see https://x", "input"},
      {"2ss://x", "input"},
      {"v\xc3\xa9ss://x", "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.label, SourceLabel(c.text));
  }
}

}  // namespace
}  // namespace sharelink
