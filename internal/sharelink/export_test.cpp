#include "internal/sharelink/export.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/sharelink/errors.h"
#include "internal/sharelink/testnodes_test.h"

namespace sharelink {
namespace {

using testing::Decoded;
using testing::kExportCases;
using testing::LinkCase;

TEST(ExportOutboundTest, WritesEachRule) {
  for (const LinkCase& c : kExportCases) {
    SCOPED_TRACE(c.name);
    auto link = ExportOutbound(Decoded(c.node));
    ASSERT_TRUE(link.ok()) << link.error().ToString();
    EXPECT_EQ(c.link, *link);
  }
}

TEST(ExportOutboundTest, Refusals) {
  struct Case {
    const char* name;
    corefmt::Node node;
    const char* text;
    std::string_view code;
  } cases[] = {
      {"ssh", Decoded(R"({"type":"ssh","tag":"s","server":"h","server_port":22})"),
       "协议 \"ssh\" 暂不支持导出为分享链接", kCodeUnsupported},
      {"hysteria v1", Decoded(R"({"type":"hysteria","tag":"h","server":"h","server_port":1})"),
       "协议 \"hysteria\" 暂不支持导出为分享链接", kCodeUnsupported},
      {"record without options", corefmt::Node{.type = "vless", .tag = "v", .options = {}},
       "协议 \"vless\" 暂不支持导出为分享链接", kCodeUnsupported},
      {"vmess over QUIC",
       Decoded(
           R"({"type":"vmess","tag":"q","server":"h","server_port":1,"uuid":"u","transport":{"type":"quic"}})"),
       "VMess 传输类型 \"quic\" 暂不支持导出", kCodeUnsupported},
      {"vmess text that is not UTF-8",
       corefmt::Node{
           .type = "vmess",
           .tag = "bad\xff",
           .options =
               Decoded(R"({"type":"vmess","server":"h","server_port":1,"uuid":"u"})").options},
       "VMess 字段 ps 不是有效的 UTF-8 文本", base::json::kCodeInvalidUTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = ExportOutbound(c.node);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(c.text, link.error().ToString());
    EXPECT_TRUE(link.error().Is(c.code));
  }
}

TEST(ExportOutboundTest, MemberOfTheWrongKindFailsWithTheReadersText) {
  corefmt::Node node{
      .type = "trojan", .tag = "t", .options = base::json::Parse(R"({"server_port":"x"})").value()};
  auto link = ExportOutbound(node);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(corefmt::ReadOutbound(node).error().ToString(), link.error().ToString());
}

TEST(ExportTest, SelectsByExactTag) {
  std::vector<corefmt::Outbound> outbounds = {
      Decoded(R"({"type":"vless","tag":"A","server":"a","server_port":1,"uuid":"u"})"),
      Decoded(R"({"type":"ssh","tag":"ssh","server":"s","server_port":22})"),
      Decoded(R"({"type":"socks","tag":"shared","server":"first","server_port":1080})"),
      Decoded(R"({"type":"socks","tag":"shared","server":"second","server_port":1080})"),
  };
  std::vector<corefmt::Endpoint> endpoints = {
      Decoded(R"({"type":"wireguard","tag":"wg"})", corefmt::Kind::kEndpoint),
      Decoded(R"({"type":"wireguard","tag":"shared"})", corefmt::Kind::kEndpoint),
  };

  auto shared = Export(outbounds, endpoints, "shared");
  ASSERT_TRUE(shared.ok()) << shared.error().ToString();
  EXPECT_EQ((Result{.tag = "shared", .protocol = "socks", .link = "socks://first:1080#shared"}),
            *shared);
  EXPECT_EQ(R"({"tag":"shared","protocol":"socks","link":"socks://first:1080#shared"})",
            base::json::Write(ToJSON(*shared)));

  struct Case {
    const char* tag;
    const char* text;
    std::string_view code;
  } failures[] = {
      {"a", "未找到节点标签 \"a\"", kCodeNotFound},
      {"", "未找到节点标签 \"\"", kCodeNotFound},
      {"wg", "该节点类型暂不支持导出为分享链接", kCodeUnsupported},
      {"ssh", "协议 \"ssh\" 暂不支持导出为分享链接", kCodeUnsupported},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.tag);
    auto r = Export(outbounds, endpoints, c.tag);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.text, r.error().ToString());
    EXPECT_TRUE(r.error().Is(c.code));
  }
}

}  // namespace
}  // namespace sharelink
