#include "internal/provider/summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "internal/base/text.h"

namespace provider {
namespace {

TEST(ProviderDisplayServerTest, MasksAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.1.*.*"},
      {" 192.0.2.7 ", "192.0.*.*"},
      {"2001:db8::1", "2001:db8:*"},
      {"::ffff:198.51.100.4", "198.51.*.*"},
      {"example.org", "example.org"},
      {"a.b.example.org", "*.example.org"},
      {"node1.eu.example.org", "*.example.org"},
      {"localhost", "localhost"},
      {"010.1.2.3", "*.2.3"},  // not an address: leading zeros are refused
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, displayServer(c.in));
  }
}

TEST(ProviderInspectTest, SummarisesSortedByTag) {
  base::Result<Document> doc = ParseDocument(base::Context::Background(), R"({
    "outbounds": [
      {"type": "vless", "tag": "b", "server": "a.b.example.org", "server_port": 443},
      {"type": "tor", "tag": "a"},
      {"type": "shadowsocks", "tag": "B", "server": "10.0.0.1", "server_port": 8388}
    ],
    "endpoints": [{"type": "wireguard", "tag": "a", "server": "ignored"}]
  })");
  // Tags must be unique for the document to load; rename the endpoint's.
  ASSERT_FALSE(doc.ok());
  doc = ParseDocument(base::Context::Background(), R"({
    "outbounds": [
      {"type": "vless", "tag": "b", "server": "a.b.example.org", "server_port": 443},
      {"type": "tor", "tag": "a"},
      {"type": "shadowsocks", "tag": "B", "server": "10.0.0.1", "server_port": 8388}
    ],
    "endpoints": [{"type": "wireguard", "tag": "a0", "server": "ignored"}]
  })");
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  std::vector<NodeSummary> want = {
      {"B", "shadowsocks", "10.0.*.*", 8388},
      {"a", "tor", "", 0},
      {"a0", "wireguard", "", 0},
      {"b", "vless", "*.example.org", 443},
  };
  EXPECT_EQ(want, Inspect(*doc));
  EXPECT_EQ(R"({"tag":"B","protocol":"shadowsocks","server":"10.0.*.*","port":8388})",
            base::json::Write(ToJSON(want[0])));
  EXPECT_EQ(R"({"tag":"a","protocol":"tor"})", base::json::Write(ToJSON(want[1])));
}

class ProviderInspectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "inspect-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& content) {
    std::string p = dir_ + "/provider.json";
    std::ofstream(p, std::ios::trunc) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(ProviderInspectFileTest, ListsWhatInspectLists) {
  const char* text = R"({
    "outbounds": [
      {"type": "vmess", "tag": "z\u00e9", "server": "1.2.3.4", "server_port": 80,
       "transport": {"type": "ws", "headers": {"Host": ["a", "b"]}}, "extra": [1, {"n": null}]},
      {"type": "tor", "tag": "m", "server": null, "server_port": null},
      {"type": "http", "tag": "a", "server": "h.example", "server_port": 8080, "tls": {"enabled": true}}
    ],
    "endpoints": [{"type": "wireguard", "tag": "w", "peers": [{"server": "x", "server_port": 1}]}]
  })";
  base::Result<std::vector<NodeSummary>> got =
      InspectFile(base::Context::Background(), Write(text));
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  base::Result<Document> doc = ParseDocument(base::Context::Background(), text);
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  EXPECT_EQ(Inspect(*doc), *got);
  EXPECT_EQ("z\u00e9", got->back().tag);

  for (const char* empty :
       {"{}", R"({"outbounds": [], "endpoints": []})", " {\"outbounds\":[]}\n\n"}) {
    base::Result<std::vector<NodeSummary>> none =
        InspectFile(base::Context::Background(), Write(empty));
    ASSERT_TRUE(none.ok()) << none.error().ToString();
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(ProviderInspectFileTest, Failures) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      {"not an object", "[]", "provider document must be a JSON object"},
      {"unsupported member", R"({"outbounds": [], "extra": 1})",
       R"(unsupported provider field "extra")"},
      {"repeated member", R"({"outbounds": [], "outbounds": []})",
       R"(duplicate provider field "outbounds")"},
      {"member not a list", R"({"endpoints": null})",
       R"(provider field "endpoints" must be an array)"},
      {"second value", R"({"outbounds": []} {})",
       "provider document contains multiple JSON values"},
      {"node without type", R"({"outbounds": [{"tag": "a", "type": " "}]})",
       "outbounds node is missing type"},
      {"tag rule", R"({"endpoints": [{"type": "wireguard", "tag": ""}]})",
       "endpoints node: missing tag"},
      {"tags unique across lists",
       R"({"outbounds": [{"type": "tor", "tag": "a"}], "endpoints": [{"type": "wireguard", "tag": " a"}]})",
       R"(endpoints node: duplicate tag "a")"},
      {"port out of range", R"({"outbounds": [{"type": "tor", "tag": "a", "server_port": 65536}]})",
       "server_port: 应为 0 到 65535 之间的整数，实际为数字 65536"},
      {"server of the wrong kind", R"({"outbounds": [{"type": "tor", "tag": "a", "server": 1}]})",
       "server: 应为字符串，实际为数字"},
      {"node not an object", R"({"outbounds": [[]]})", "应为对象，实际为数组"},
      {"syntax fault in a skipped member",
       R"({"outbounds": [{"type": "tor", "tag": "a", "x": [1,]}]})",
       "第 1 行第 52 列: 数组最后一个元素后多了逗号"},
      {"syntax fault wins over an earlier kind fault",
       R"({"outbounds": [{"type": 1, "tag": "a", "x": tru}]})",
       "第 1 行第 48 列: 字面量应为 true，实际出现 '}'"},
      {"truncated", R"({"outbounds": [{"type": "tor")",
       "第 1 行第 30 列: JSON 内容不完整，意外结束"},
      {"empty file", "", "第 1 行第 1 列: JSON 内容不完整，意外结束"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<NodeSummary>> got =
        InspectFile(base::Context::Background(), Write(c.json));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.error, got.error().ToString());
  }

  base::Result<std::vector<NodeSummary>> missing =
      InspectFile(base::Context::Background(), dir_ + "/absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::kCodeNotFound));

  base::WithCancelResult canceled = base::WithCancel(base::Context::Background());
  canceled.cancel();
  base::Result<std::vector<NodeSummary>> stopped =
      InspectFile(canceled.ctx, Write(R"({"outbounds": [{"type": "tor", "tag": "a"}]})"));
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::kCodeCanceled));
}

}  // namespace
}  // namespace provider
