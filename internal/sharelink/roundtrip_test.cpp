// Export and ParseLink are inverse on their own output: a link exported,
// read back and exported again is the same link, and a record read, exported
// and read again is the same record.
#include <gtest/gtest.h>

#include <string>

#include "internal/sharelink/export.h"
#include "internal/sharelink/parse.h"
#include "internal/sharelink/testnodes_test.h"

namespace sharelink {
namespace {

using testing::Decoded;
using testing::JSONOf;

// Exports `node`, reads the link back and exports again; both links must be
// equal and the record read must keep the node's type and tag.
void ExpectExportFixedPoint(const corefmt::Node& node) {
  auto first = ExportOutbound(node);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  auto read = ParseLink(*first);
  ASSERT_TRUE(read.ok()) << *first << ": " << read.error().ToString();
  EXPECT_EQ(node.type, read->type);
  EXPECT_EQ(node.tag, read->tag);
  Decoded(JSONOf(*read));
  auto second = ExportOutbound(*read);
  ASSERT_TRUE(second.ok()) << second.error().ToString();
  EXPECT_EQ(*first, *second);
}

TEST(RoundTripTest, ExportReadExportGivesTheSameLink) {
  for (const testing::LinkCase& c : testing::kExportCases) {
    SCOPED_TRACE(c.name);
    ExpectExportFixedPoint(Decoded(c.node));
  }
}

TEST(RoundTripTest, ReadExportReadGivesTheSameRecord) {
  std::vector<std::string> links = {
      "ss://aes-256-gcm:pass@s.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp#a+b",
      "ss://YWVzLTI1Ni1nY206cGFzcw==@[fe80::1%25eth0]:8388",
      "socks5://dXNlcjpwYXNz@h:1080#My+Node",
      "socks://" + std::string("dTpwQGg6MTA4MA==") + "#x",
      "http://u:p@h:3128/path?q=1#web%20proxy",
      "HTTPS://h.example:443",
      "vless://u@h:443?type=ws&path=%2F%3Fed%3D8&host=cdn&security=tls&fp=ios&alpn=h2,,h3",
      "vless://u@h:443?type=h2&host=a,b&security=reality&pbk=K&sid=01&sni=s&flow=xtls-rprx-vision",
      "vless://u@h:443?type=grpc&serviceName=s&security=none",
      "vless://u@[fe80::1%25eth\xff%C3%A9]:1?encryption=none&type=tcp#z",
      "socks5://[[\xff\xf5]:1080#host-begins-with-bracket",
      "vless://u@[fe79t<1%25'et<he%20eth5]:1?type=tcp",
      "http://h%25x:1",
      "vless://u@h:443?type=quic&security=tls&insecure=1&disable_sni=true",
      "trojan://pw@h:443#t",
      // Not "security=none": a Trojan link always says tls, so a plain Trojan
      // record has no link of its own.
      "trojan://pw@h:443?type=httpupgrade&path=%2Fu&host=x",
      "tuic://u:p@h:443?heartbeat_interval=1500ms&udp_over_stream=true&allow_insecure=1",
      "hy2://"
      "a:b@h:443?mport=1000-2000&mportHopInt=90&up=10&down=20&obfs=salamander&obfs-password=x",
      "hysteria2://h:443?sni=s",
      "anytls://pw@h:443?security=reality&pbk=K",
      "vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6InUiLCJhaWQiOjEsIm5ldCI6IndzIiwicGF0aCI6Ii8/"
      "ZWQ9MjA0OCJ9",
      "vless://u@r.example:443?security=reality&pbk=K&sni=www.example.com#r",
      "vless://u@r.example:443?security=tls&pbk=K&sid=01&fp=firefox",
      "hysteria2://pw@h.example/?sni=h.example",
      "hysteria2://pw@h.example:123,5000-6000/?insecure=1#m",
      "hy2://pw@[2001:db8::1]:20000-30000",
      "anytls://pw@a.example?peer=sni.example",
      "tuic://u:p@q.example:443?heartbeat_interval=10000",
      "vless://u@h:80?type=tcp&headerType=http&host=a.example&path=%2Fp",
      // {"add":"h","port":1,"id":"u"} with a remark
      "vmess://eyJhZGQiOiJoIiwicG9ydCI6MSwiaWQiOiJ1In0=#My%20VM",
      // {"add":"h","port":1,"id":"u","security":"aes-128-gcm"}
      "vmess://eyJhZGQiOiJoIiwicG9ydCI6MSwiaWQiOiJ1Iiwic2VjdXJpdHkiOiJhZXMtMTI4LWdjbSJ9",
      // {"add":"h","port":80,"id":"u","net":"tcp","type":"http","host":"a.example","path":"/p"}
      "vmess://"
      "eyJhZGQiOiJoIiwicG9ydCI6ODAsImlkIjoidSIsIm5ldCI6InRjcCIsInR5cGUiOiJodHRwIiwiaG9zdCI6ImEuZXhh"
      "bXBsZSIsInBhdGgiOiIvcCJ9",
  };
  for (const testing::LinkCase& c : testing::kExportCases) links.emplace_back(c.link);
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    auto first = ParseLink(link);
    ASSERT_TRUE(first.ok()) << first.error().ToString();
    auto exported = ExportOutbound(*first);
    ASSERT_TRUE(exported.ok()) << exported.error().ToString();
    auto second = ParseLink(*exported);
    ASSERT_TRUE(second.ok()) << *exported << ": " << second.error().ToString();
    EXPECT_EQ(JSONOf(*first), JSONOf(*second)) << *exported;
  }
}

// Every byte a tag or a secret may hold survives its link, in every scheme.
TEST(RoundTripTest, AwkwardTagsAndSecretsSurvive) {
  struct Template {
    const char* node;
    const char* secret_members[2];  // members set to the secret
  } templates[] = {
      {R"({"type":"http","server":"h","server_port":1})", {"username", "password"}},
      {R"({"type":"socks","server":"h","server_port":1,"version":"5"})", {"username", "password"}},
      {R"({"type":"shadowsocks","server":"h","server_port":1,"method":"aes-256-gcm"})",
       {"password", nullptr}},
      {R"({"type":"vless","server":"h","server_port":1})", {"uuid", nullptr}},
      {R"({"type":"trojan","server":"h","server_port":1,"tls":{"enabled":true}})",
       {"password", nullptr}},
      {R"({"type":"tuic","server":"h","server_port":1,"tls":{"enabled":true}})",
       {"uuid", "password"}},
      {R"({"type":"anytls","server":"h","server_port":1,"tls":{"enabled":true}})",
       {"password", nullptr}},
      {R"({"type":"hysteria2","server":"h","server_port":1,"tls":{"enabled":true}})",
       {"password", nullptr}},
      {R"({"type":"vmess","server":"h","server_port":1})", {"uuid", nullptr}},
  };
  const std::string tags[] = {"",       "a+b",    "100%",    "#x?y&z=1;a/b@c",
                              "sp ace", "节点 ✈", "a%2Bb c", "(!*'\"<>)",
                              "tab\tx", "\x7f",   "=+=+"};
  const std::string secrets[] = {"p@ss:w/o?r#d%+ &=;", "%41", "+", "密码", "a b", "u:1"};
  for (const Template& t : templates) {
    for (const std::string& tag : tags) {
      for (const std::string& secret : secrets) {
        SCOPED_TRACE(std::string(t.node) + " tag=" + tag + " secret=" + secret);
        corefmt::Node node = Decoded(t.node);
        node.tag = tag;
        for (const char* member : t.secret_members) {
          if (member != nullptr) node.options.Set(member, base::json::Value(secret));
        }
        ExpectExportFixedPoint(node);
        auto read = ParseLink(ExportOutbound(node).value());
        ASSERT_TRUE(read.ok());
        for (const char* member : t.secret_members) {
          if (member == nullptr) continue;
          const base::json::Value* v = read->options.Find(member);
          ASSERT_NE(nullptr, v) << member;
          EXPECT_EQ(secret, v->as_string()) << member;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sharelink
