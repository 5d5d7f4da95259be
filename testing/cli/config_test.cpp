// The "config" group as a user sees it: the listing of configuration targets
// as files come and go, reads of whole documents and sections with their
// revisions, and the group's refusals in the order the program tests them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

using base::json::Value;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

class ConfigTest : public CliTest {
 protected:
  // The envelope's data after checking that the command succeeded with `code`.
  Value Data(const std::vector<std::string>& args, const std::string& code) const {
    testutil::RunResult r = Run(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto v = base::json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    if (!v.ok()) return Value();
    EXPECT_EQ(Value(code), *v->Find("code"));
    EXPECT_EQ('\n', r.out.back());
    return *v->Find("data");
  }
  std::vector<std::string> ListedIDs() const {
    Value data = Data({"config", "list"}, "config.list");
    std::vector<std::string> ids;
    if (!data.is_array()) return ids;
    for (const Value& d : data.array()) ids.push_back(d.Find("id")->as_string());
    return ids;
  }
};

TEST_F(ConfigTest, ListFollowsTheModuleFiles) {
  const std::vector<std::string> inbound = {"inbound",     "inbound/backend", "inbound/root_policy",
                                            "inbound/app", "inbound/ebpf",    "inbound/tun"};
  EXPECT_EQ(inbound, ListedIDs());

  WriteModuleFile("config/singbox/config.json", "{}");
  for (const char* name : {"b.json", "a.json", "notes.txt", "x.JSON"}) {
    WriteModuleFile(std::string("config/singbox/rules/local/") + name, "{}");
  }
  ASSERT_EQ(0, ::mkdir(ModulePath("config/singbox/rules/local/c.json").c_str(), 0700));
  // A directory where the runtime configuration belongs is not listed.
  ASSERT_EQ(0, ::mkdir(ModulePath("runtime").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(ModulePath("runtime/config.json").c_str(), 0700));

  std::vector<std::string> ids = ListedIDs();
  ASSERT_EQ(6u + 15u + 2u, ids.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6), inbound);
  EXPECT_EQ("singbox/config.json", ids[6]);
  EXPECT_EQ("singbox/log", ids[7]);
  EXPECT_EQ("singbox/experimental", ids[20]);
  EXPECT_EQ("singbox/rules/local/a.json", ids[21]);
  EXPECT_EQ("singbox/rules/local/b.json", ids[22]);

  ASSERT_EQ(0, ::rmdir(ModulePath("runtime/config.json").c_str()));
  WriteModuleFile("runtime/config.json", "{}");
  Value data = Data({"config", "list"}, "config.list");
  ASSERT_EQ(24u, data.array().size());
  EXPECT_EQ(
      R"({"id":"runtime/config.json","filename":"config.json","category":"runtime","editable":false})",
      base::json::Write(data.array().back()));
  EXPECT_EQ(
      R"({"id":"singbox/route","filename":"route","category":"config","editable":true,"section":"route"})",
      base::json::Write(data.array()[18]));
}

TEST_F(ConfigTest, ReadGivesDocumentsAndSectionsWithRevisions) {
  const std::string main =
      "{\"route\":{\"rules\":[],\"final\":\"proxy\",\"n\":1.0},   \"log\": {\"level\": "
      "\"warn\"}}\n";
  WriteModuleFile("config/singbox/config.json", main);

  testutil::RunResult whole = Run({"config", "read", "singbox/config.json", "ignored"});
  EXPECT_EQ(0, whole.status);
  Value expected = Value::SortedObject(
      {{"content", main}, {"revision", Sha256Hex(main)}, {"target", "singbox/config.json"}});
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"config.read","message":"配置内容","data":)" +
                base::json::Write(expected) + "}\n",
            whole.out);

  Value route = Data({"config", "read", "singbox/route"}, "config.read");
  const std::string section =
      "{\n  \"route\": {\n    \"rules\": [],\n    \"final\": \"proxy\",\n    \"n\": 1.0\n  }\n}";
  EXPECT_EQ(Value(section), *route.Find("content"));
  EXPECT_EQ(Value(Sha256Hex(section)), *route.Find("revision"));

  Value dns = Data({"config", "read", "singbox/dns"}, "config.read");
  EXPECT_EQ(Value("{}"), *dns.Find("content"));
  EXPECT_EQ(Value(Sha256Hex("{}")), *dns.Find("revision"));

  // The revision option stands before the target.
  Value log = Data({"config", "read", "--revision", "x", "singbox/log"}, "config.read");
  EXPECT_EQ(Value("singbox/log"), *log.Find("target"));
}

TEST_F(ConfigTest, RefusalsInTheGroupsOrder) {
  WriteModuleFile("config/singbox/config.json", "null");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"config"}, Failed("缺少 config 操作")},
      {{"config", "bogus", "--nope"}, Failed("flag provided but not defined: -nope")},
      {{"config", "read", "--revision"}, Failed("flag needs an argument: -revision")},
      {{"config", "read"}, Failed("config read 需要目标")},
      {{"config", "read", "--revision", "r"}, Failed("config read 需要目标")},
      {{"config", "apply", "singbox/log"}, Failed("config 操作需要目标和内容文件")},
      {{"config", "validate"}, Failed("config 操作需要目标和内容文件")},
      {{"config", "bogus"}, Failed(R"(未知 config 操作 \"bogus\")")},
      {{"config", "read", "runtime/other.json"}, Failed("不支持的运行时文件")},
      {{"config", "read", "singbox/rules/local/a b.json"}, Failed("配置文件名无效")},
      {{"config", "read", "singbox/rules/remote/a.json"}, Failed("配置目标路径无效")},
      {{"config", "read", "inbound/other"}, Failed("不支持的配置目标")},
      {{"config", "read", "singbox/log"}, Failed("配置必须是 JSON 对象，不能为 null")},
      {{"config", "read", "inbound"},
       Failed("open " + ModulePath("config/inbound/inbound.json") + ": no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testutil::RunResult r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

// A fault in a file the user wrote is told in the program's words, at the
// place the user wrote it: the whole member path, an element's index, and the
// line and column of a syntax error.
TEST_F(ConfigTest, FaultsInTheUsersFilesNameTheirPlace) {
  WriteModuleFile("config/module.json", R"({"auto_start":true})");
  WriteModuleFile(
      "config/inbound/inbound.json",
      R"({"backend":"tun","root_policy":"default",)"
      R"("app":{"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]},)"
      R"("ebpf":{"type":"ebpf","tag":"travolen-in"},)"
      R"("tun":{"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,)"
      R"("address":["172.19.0.1/30"]}})");
  WriteModuleFile("config/singbox/config.json", kMain);
  ASSERT_EQ(0, ::mkdir(ModulePath("data").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(ModulePath("data/catalog").c_str(), 0700));
  const std::string tun = R"({"tun":{"type":"tun","tag":"travolen-in",)";
  struct Case {
    const char* name;
    std::string target;
    std::string content;
    std::string message;
  } cases[] = {
      {"unknown member", "module", R"({"auto_strat":true})",
       "模块 JSON 配置无效: 未知字段 auto_strat"},
      {"repeated member", "module", R"({"auto_start":true,"auto_start":false})",
       "模块 JSON 配置无效: 第 1 行第 20 列: 字段 auto_start 重复"},
      {"trailing comma", "module", "{\n  \"auto_start\": true,\n}",
       "模块 JSON 配置无效: 第 3 行第 1 列: 对象最后一个成员后多了逗号"},
      {"list element", "module", R"({"wifi":{"enabled":true,"blacklist":["a",1]}})",
       "模块 JSON 配置无效: wifi.blacklist[1]: 应为字符串，实际为数字"},
      {"address", "inbound/tun", tun + R"("address":["300.1.1.1/30"]}})",
       "TUN 原生配置无效: tun.address[0]: IP 前缀 \"300.1.1.1/30\" 无效: "
       "IP 地址 \"300.1.1.1\" 无效"},
      {"section member", "inbound/tun", tun + R"("mtu":"1500"}})",
       "TUN 原生配置无效: tun.mtu: 应为整数，实际为字符串"},
      {"core section member", "singbox/dns", R"({"dns":{"servers":"1.1.1.1"}})",
       "dns.servers: 应为数组，实际为字符串"},
      {"core log level", "singbox/log", R"({"log":{"level":1}})",
       "日志配置无效: log.level: 应为字符串，实际为数字"},
      {"route rule member", "singbox/route",
       R"({"route":{"auto_detect_interface":true,"rules":[{"clash_mode":"Direct"},)"
       R"({"clash_mode":1}]}})",
       "route.rules[1].clash_mode: 应为字符串或字符串数组，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = ModulePath("candidate.json");
    WriteModuleFile("candidate.json", c.content);
    // The trial checks of the core's sections work in a temporary folder.
    testutil::RunResult r =
        Run({"config", "validate", c.target, file}, {{"TMPDIR", ModulePath("data")}});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    auto v = base::json::Parse(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    const Value* message = v->Find("message");
    ASSERT_NE(nullptr, message) << r.out;
    EXPECT_EQ(c.message, message->as_string());
  }
}

}  // namespace
}  // namespace blackbox
