#include "internal/module/configapply/config_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/inbound/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

// A scratch module directory and its options.
class ConfigDocumentsTest : public testing::Test {
 protected:
  ConfigDocumentsTest() : opts_(NewOptions(dir_.path())) {}

  void WriteMain(const std::string& text) const {
    testutil::WriteFile(opts_.SingBoxDir + "/config.json", text);
  }
  std::vector<std::string> ListedIDs() const {
    auto docs = ListConfigs(opts_);
    EXPECT_TRUE(docs.ok()) << docs.error().ToString();
    std::vector<std::string> ids;
    if (docs.ok()) {
      for (const ConfigDocument& d : *docs) ids.push_back(d.ID);
    }
    return ids;
  }

  testutil::TempDir dir_;
  Options opts_;
};

std::string Describe(const base::Error& e) {
  if (e.ok()) return "ok";
  if (const inbound::ValidationError* v = e.As<inbound::ValidationError>()) {
    return v->Diagnostics.front().Code + "|" + v->Diagnostics.front().Field;
  }
  return e.ToString();
}

TEST(ConfigSectionTest, OnlyKnownSectionsOfEachFamily) {
  struct Case {
    std::string target, section;
  } cases[] = {
      {"singbox/route", "route"},
      {"singbox/experimental", "experimental"},
      {"singbox/config.json", ""},
      {"singbox/Route", ""},
      {"module", ""},
      {"module/wifi", "wifi"},
      {"module/auto_start", "auto_start"},
      {"module/other", ""},
      {"inbound/app", "app"},
      {"inbound/root_policy", "root_policy"},
      {"inbound", ""},
      {"inbound/", ""},
      {"runtime/config.json", ""},
      {"singbox/rules/local/a.json", ""},
      {"wifi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.section, configSection(c.target));
  }
}

TEST_F(ConfigDocumentsTest, ResolveMapsEveryFamilyAndRefusesBadShapes) {
  struct Case {
    std::string target;
    std::string want;  // a path, or "!" followed by the failure's text
  } cases[] = {
      {"module", opts_.ModuleConfig},
      {"module/wifi", opts_.ModuleConfig},
      {"inbound", opts_.InboundConfig},
      {"inbound/tun", opts_.InboundConfig},
      {"singbox/config.json", opts_.SingBoxDir + "/config.json"},
      {"singbox/dns", opts_.SingBoxDir + "/config.json"},
      {"singbox/rules/local/geo-cn.json", opts_.SingBoxDir + "/rules/local/geo-cn.json"},
      {"runtime/config.json", opts_.RuntimeDir + "/config.json"},
      {"singbox/rules/local/.json", "!配置目标路径无效"},
      {"singbox/rules/remote/a.json", "!配置目标路径无效"},
      {"singbox/rules/local/a.txt", "!配置目标路径无效"},
      {"singbox/rules/local/x/a.json", "!配置目标路径无效"},
      {"singbox/rules/local/../a.json", "!配置目标路径无效"},
      {"singbox/Route", "!配置目标路径无效"},
      {"singbox/rules/local/a b.json", "!配置文件名无效"},
      {"singbox/rules/local/规则.json", "!配置文件名无效"},
      {"runtime/other.json", "!不支持的运行时文件"},
      {"runtime/a/config.json", "!配置目标路径无效"},
      {"runtime/config", "!配置目标路径无效"},
      {"inbound/other", "!不支持的配置目标"},
      {"module/other", "!不支持的配置目标"},
      {"inbound/", "!不支持的配置目标"},
      {"", "!不支持的配置目标"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ResolveConfig(c.target, opts_);
    EXPECT_EQ(c.want, got.ok() ? *got : "!" + got.error().ToString());
  }
}

TEST_F(ConfigDocumentsTest, ListingFollowsWhatIsOnDisk) {
  std::vector<std::string> inbound = {"inbound",     "inbound/backend", "inbound/root_policy",
                                      "inbound/app", "inbound/ebpf",    "inbound/tun"};
  EXPECT_EQ(inbound, ListedIDs());

  WriteMain("{}");
  std::vector<std::string> want = inbound;
  want.push_back("singbox/config.json");
  for (std::string_view s : kCoreSections) want.push_back("singbox/" + std::string(s));
  ASSERT_EQ(21u, want.size());

  std::string rules = opts_.SingBoxDir + "/rules/local/";
  for (const char* name : {"b.json", "a.json", "notes.txt", "x.JSON"}) {
    testutil::WriteFile(rules + name, "{}");
  }
  ASSERT_EQ(0, ::mkdir((rules + "c.json").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("b.json", (rules + "d.json").c_str()));
  want.push_back("singbox/rules/local/a.json");
  want.push_back("singbox/rules/local/b.json");
  want.push_back("singbox/rules/local/d.json");

  // A directory in the runtime configuration's place is no runtime entry.
  ASSERT_EQ(0, ::mkdir(opts_.RuntimeDir.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((opts_.RuntimeDir + "/config.json").c_str(), 0700));
  EXPECT_EQ(want, ListedIDs());

  ASSERT_EQ(0, ::rmdir((opts_.RuntimeDir + "/config.json").c_str()));
  testutil::WriteFile(opts_.RuntimeDir + "/config.json", "{}");
  want.push_back("runtime/config.json");
  EXPECT_EQ(want, ListedIDs());

  auto docs = ListConfigs(opts_);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(R"({"id":"inbound","filename":"inbound.json","category":"inbound","editable":true})",
            base::json::Write(ToJSON(docs->front())));
  EXPECT_EQ(
      R"({"id":"inbound/app","filename":"app","category":"inbound","editable":true,"section":"app"})",
      base::json::Write(ToJSON((*docs)[3])));
  EXPECT_EQ(
      R"({"id":"runtime/config.json","filename":"config.json","category":"runtime","editable":false})",
      base::json::Write(ToJSON(docs->back())));
}

TEST_F(ConfigDocumentsTest, ListingFailsOnUnreadableRuleDirectoryAndBlankOptions) {
  testutil::WriteFile(opts_.SingBoxDir + "/rules/local", "not a directory");
  auto docs = ListConfigs(opts_);
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ("open " + opts_.SingBoxDir + "/rules/local: not a directory", docs.error().ToString());

  Options blank = opts_;
  blank.CatalogRoot = " ";
  EXPECT_EQ("Catalog路径不能为空", ListConfigs(blank).error().ToString());
}

TEST_F(ConfigDocumentsTest, ReadGivesFileOrSectionWithItsRevision) {
  const std::string main =
      "{\"route\": {\"rules\": [], \"final\": \"proxy\", \"b\": 1.0},\n"
      "  \"log\":{\"level\":\"info\"}}\n";
  WriteMain(main);

  auto whole = ReadConfig("singbox/config.json", opts_);
  ASSERT_TRUE(whole.ok()) << whole.error().ToString();
  EXPECT_EQ(main, whole->at("content"));
  EXPECT_EQ(configRevision(main), whole->at("revision"));
  EXPECT_EQ("singbox/config.json", whole->at("target"));

  auto route = ReadConfig("singbox/route", opts_);
  ASSERT_TRUE(route.ok());
  const std::string section =
      "{\n  \"route\": {\n    \"rules\": [],\n    \"final\": \"proxy\",\n    \"b\": 1.0\n  }\n}";
  EXPECT_EQ(section, route->at("content"));
  EXPECT_EQ(configRevision(section), route->at("revision"));

  auto dns = ReadConfig("singbox/dns", opts_);
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ("{}", dns->at("content"));
  EXPECT_EQ("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
            dns->at("revision"));

  EXPECT_EQ("open " + opts_.InboundConfig + ": no such file or directory",
            ReadConfig("inbound", opts_).error().ToString());
  EXPECT_EQ("不支持的配置目标", ReadConfig("nothing", opts_).error().ToString());
  WriteMain("[1]");
  EXPECT_EQ("[1]", ReadConfig("singbox/config.json", opts_)->at("content"));
  EXPECT_EQ("配置必须是有效 JSON 对象: 应为对象，实际为数组",
            ReadConfig("singbox/log", opts_).error().ToString());
}

TEST(ConfigObjectTest, ExactlyOneObjectWithoutRepeatedNames) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"null", "null", "配置必须是 JSON 对象，不能为 null"},
      {"empty", "", "配置必须是有效 JSON 对象: 第 1 行第 1 列: JSON 内容不完整，意外结束"},
      {"trailing", "{} x",
       "配置必须是有效 JSON 对象: 第 1 行第 4 列: JSON 值结束后还有多余的内容 'x'"},
      {"deep duplicate", R"({"a":{"b":1,"b":2}})",
       "配置必须是有效 JSON 对象: 第 1 行第 13 列: 字段 a.b 重复"},
      {"bad utf8", "{\"a\":\"\xff\"}",
       "配置必须是有效 JSON 对象: 第 1 行第 6 列: 字符串不是有效的 UTF-8 文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = configObject(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.want, got.error().ToString());
  }
  auto ok = configObject(R"( {"z": [1e3, 1.0], "a": {"y": 1, "x": 2}} )");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(2u, ok->object().size());
  EXPECT_EQ("z", ok->object()[0].key);
  EXPECT_EQ("[1e3, 1.0]", ok->object()[0].value.raw_text());
}

// The effective configuration is written in pieces: joined, they are the
// document text the whole-text writer gives, for small documents and for one
// large enough to be cut many times.
TEST(DocumentTextTest, PiecesJoinToTheWholeText) {
  std::string outbounds = "[";
  for (int i = 0; i < 3000; ++i) {
    outbounds += std::string(i ? ",\n  " : "") + R"({"type":"shadowsocks","tag":"node-)" +
                 std::to_string(i) + R"(","weight":1.0,"budget":1e3,"id":12345678901234567890})";
  }
  outbounds += "]";
  const std::string documents[] = {
      "{}",
      R"({"route":{"z":1,"a":[]},"log":{"level":"info"},"dns":{"n":1e3,"m":1.0}})",
      R"({"b":null,"a":"x\u2028<&>","a0":[{},[[ ]]],"B":"\"quoted, : {\""})",
      R"({"route":{"final":"proxy"},"outbounds":)" + outbounds + R"(,"log":{"level":"info"}})",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 40));
    auto object = configObject(text);
    ASSERT_TRUE(object.ok()) << object.error().ToString();
    const std::string whole = documentText(*object);
    std::string joined;
    size_t pieces = 0;
    base::Error e = writeDocumentText(std::move(*object), [&](std::string_view piece) {
      joined += piece;
      ++pieces;
      return base::Error();
    });
    ASSERT_TRUE(e.ok()) << e.ToString();
    EXPECT_EQ(whole, joined);
    if (text.size() > (128 << 10)) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

TEST(PrepareConfigEditTest, SectionEditMergesAndReportsTheNextReadsRevision) {
  const std::string current =
      R"({"route":{"z":1,"a":12345678901234567890},"log":{"level":"info"},"dns":{"n":1e3,"m":1.0}})";
  auto edit = prepareConfigEdit(current, R"({"log": {"level": "debug", "timestamp": true}})", "log",
                                configRevision(sectionContent(*configObject(current), "log")));
  ASSERT_TRUE(edit.ok()) << edit.error().ToString();
  EXPECT_EQ(
      "{\n  \"dns\": {\n    \"n\": 1e3,\n    \"m\": 1.0\n  },\n"
      "  \"log\": {\n    \"level\": \"debug\",\n    \"timestamp\": true\n  },\n"
      "  \"route\": {\n    \"z\": 1,\n    \"a\": 12345678901234567890\n  }\n}",
      edit->content);
  // What a later read of the section gives once the result is stored.
  EXPECT_EQ(configRevision(sectionContent(*configObject(edit->content), "log")), edit->revision);

  auto removed = prepareConfigEdit(edit->content, "{}", "log", "");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(nullptr, configObject(removed->content)->Find("log"));
  EXPECT_NE(nullptr, configObject(removed->content)->Find("dns"));
  EXPECT_EQ(configRevision("{}"), removed->revision);

  auto nulled = prepareConfigEdit(current, R"({"dns":null})", "dns", "");
  ASSERT_TRUE(nulled.ok());
  EXPECT_EQ("null", configObject(nulled->content)->Find("dns")->raw_text());
}

TEST(PrepareConfigEditTest, WholeDocumentIsStoredByteForByte) {
  const std::string candidate = "{ \"b\":1.0,\n \"a\": 1e3 }\n";
  auto edit = prepareConfigEdit("{}", candidate, "", configRevision("{}"));
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(candidate, edit->content);
  EXPECT_EQ(configRevision(candidate), edit->revision);
  // A whole document is not checked for shape here.
  EXPECT_TRUE(prepareConfigEdit("not json", "[]", "", "").ok());
}

TEST(PrepareConfigEditTest, RefusalsInOrder) {
  const std::string current = R"({"log":{}})";
  const std::string section_rev = configRevision(sectionContent(*configObject(current), "log"));
  std::string upper = section_rev;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string name, current, candidate, section, expected, want;
  } cases[] = {
      {"stale section", current, R"({"log":{}})", "log", configRevision(current), "conflict"},
      {"upper-case revision", current, R"({"log":{}})", "log", upper, "conflict"},
      {"stale whole", current, "{}", "", section_rev, "conflict"},
      {"current not an object", "[]", R"({"log":{}})", "log", "",
       "配置必须是有效 JSON 对象: 应为对象，实际为数组"},
      {"conflict before the candidate", current, "nope", "log", upper, "conflict"},
      {"candidate not an object", current, "null", "log", "", "配置必须是 JSON 对象，不能为 null"},
      {"foreign member", current, R"({"log":{},"dns":{},"ntp":{}})", "log", section_rev,
       "当前编辑器只允许修改 log，不能包含 dns"},
      {"first foreign member in text order", current, R"({"route":{},"log":{},"dns":{}})", "log",
       "", "当前编辑器只允许修改 log，不能包含 route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepareConfigEdit(c.current, c.candidate, c.section, c.expected);
    ASSERT_FALSE(got.ok());
    if (c.want == "conflict") {
      EXPECT_TRUE(got.error().Wrap("apply").Is(ErrConfigConflict()));
      EXPECT_EQ("配置已被修改，请重新加载后再保存", got.error().ToString());
    } else {
      EXPECT_EQ(c.want, got.error().ToString());
      EXPECT_FALSE(got.error().Is(ErrConfigConflict()));
    }
  }
}

TEST_F(ConfigDocumentsTest, ManagedConfigChecks) {
  inbound::Config ebpf{.Backend = "ebpf"};
  inbound::Config tun{.Backend = "tun"};
  const std::string route_ok = R"("route":{"auto_detect_interface":true})";
  struct Case {
    std::string name;
    const inbound::Config* settings;
    std::string main, want;
  } cases[] = {
      {"empty", &tun, R"({"route":{"default_interface":"wlan0"}})", "ok"},
      {"log to stderr", &ebpf, R"({"log":{"output":"stderr","level":"warn"}})", "ok"},
      {"log to a file", &ebpf, R"({"log":{"output":"box.log"}})",
       "log.output 必须为 \"stderr\"；核心日志由模块统一写入 logs/sing-box.log"},
      {"log unknown member", &ebpf, R"({"log":{"colour":true}})",
       "日志配置无效: 未知字段 log.colour"},
      {"log wrong kind", &ebpf, R"({"log":{"output":1}})",
       "日志配置无效: log.output: 应为字符串，实际为数字"},
      {"managed tag of any type", &ebpf,
       R"({"inbounds":[{"type":"mixed","tag":"a"},{"type":"socks","tag":"travolen-in"}]})",
       "inbound.static_conflict|inbounds"},
      {"managed type", &ebpf, R"({"inbounds":[{"type":"tun","tag":"t"}]})",
       "inbound.static_conflict|inbounds"},
      {"other inbounds", &ebpf, R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":1}]})",
       "ok"},
      {"ebpf needs no interface", &ebpf, R"({"route":{}})", "ok"},
      {"tun without interface", &tun, R"({"route":{"final":"x"}})", "tun.interface_required|route"},
      {"tun without route", &tun, R"({})", "tun.interface_required|route"},
      {"tun default mark", &tun,
       R"({"route":{"auto_detect_interface":true,"default_mark":"0x10"}})",
       "tun.routing_mark_conflict|route.default_mark"},
      {"tun outbound mark 0", &tun,
       "{" + route_ok + R"(,"outbounds":[{"type":"direct","routing_mark":0}]})", "ok"},
      {"tun outbound mark", &tun,
       "{" + route_ok + R"(,"outbounds":[{"type":"direct"},{"type":"direct","routing_mark":255}]})",
       "tun.routing_mark_conflict|outbounds.routing_mark"},
      {"tun endpoint mark", &tun, "{" + route_ok + R"(,"endpoints":[{"routing_mark":"7"}]})",
       "tun.routing_mark_conflict|endpoints.routing_mark"},
      {"tun http client mark", &tun, "{" + route_ok + R"(,"http_clients":[{"routing_mark":1}]})",
       "tun.routing_mark_conflict|http_clients.routing_mark"},
      {"tun dns server mark", &tun,
       "{" + route_ok + R"(,"dns":{"servers":[{"type":"udp"},{"routing_mark":2}]}})",
       "tun.routing_mark_conflict|dns.servers.routing_mark"},
      {"tun ntp mark", &tun, "{" + route_ok + R"(,"ntp":{"enabled":true,"routing_mark":3}})",
       "tun.routing_mark_conflict|ntp.routing_mark"},
      {"ebpf ignores marks", &ebpf,
       R"({"outbounds":[{"routing_mark":255}],"ntp":{"routing_mark":3}})", "ok"},
      {"tun bad mark text", &tun, "{" + route_ok + R"(,"outbounds":[{"routing_mark":"x"}]})",
       "outbounds[0].routing_mark: 防火墙标记 \"x\" 无效"},
      {"tun outbounds not a list", &tun, "{" + route_ok + R"(,"outbounds":{}})",
       "outbounds: 应为数组，实际为对象"},
      // The lists are read from their texts: a mark behind an escaped name,
      // a mark nested deeper than the dialer, elements that are no objects
      // and marks inside long records must be found as the decoded reading
      // finds them.
      {"tun escaped mark name", &tun,
       "{" + route_ok + R"(,"outbounds":[{"type":"direct"},{"routing\u005fmark":9}]})",
       "tun.routing_mark_conflict|outbounds.routing_mark"},
      {"tun mark only nested deeper", &tun,
       "{" + route_ok +
           R"(,"outbounds":[{"type":"x","tls":{"routing_mark":5},"note":"routing_mark"}]})",
       "ok"},
      {"tun null dialer", &tun, "{" + route_ok + R"(,"endpoints":[null,{"routing_mark":0}]})",
       "ok"},
      {"tun dialer of another kind", &tun, "{" + route_ok + R"(,"outbounds":[{},"direct"]})",
       "outbounds[1]: 应为对象，实际为字符串"},
      {"tun mark after a long record", &tun,
       "{" + route_ok + R"(,"outbounds":[{"type":"direct","tag":")" + std::string(5000, 'a') +
           R"(","rules":[[{"a":1}]]},{"type":"direct","routing_mark":"0x1"}]})",
       "tun.routing_mark_conflict|outbounds.routing_mark"},
      {"tun lists null", &tun,
       "{" + route_ok + R"(,"outbounds":null,"endpoints":null,"http_clients":null})", "ok"},
      {"tun route of another kind", &tun, R"({"route":[1]})", "route: 应为对象，实际为数组"},
      {"tun route read in text order", &tun,
       R"({"route":{"rules":[{"outbound":"x"}],"default_mark":"x","auto_detect_interface":"y"}})",
       "route.default_mark: 防火墙标记 \"x\" 无效"},
      {"tun interface behind an escaped name", &tun,
       R"({"route":{"rules":[],"default\u005finterface":"wlan0"}})", "ok"},
      {"tun dns servers of another kind", &tun, "{" + route_ok + R"(,"dns":{"servers":{}}})",
       "dns.servers: 应为数组，实际为对象"},
      {"tun dns server mark after other members", &tun,
       "{" + route_ok +
           R"(,"dns":{"rules":[{"server":"a"}],"servers":[{"routing_mark":0},{"routing_mark":4}]}})",
       "tun.routing_mark_conflict|dns.servers.routing_mark"},
      {"managed tag behind an escaped name", &ebpf,
       R"({"inbounds":[{"type":"mixed","t\u0061g":"travolen-in"}]})",
       "inbound.static_conflict|inbounds"},
      {"inbound of another kind", &ebpf, R"({"inbounds":[{"type":"mixed"},1]})",
       "inbounds[1]: 应为对象，实际为数字"},
      // A dialer passed over unread still counts in the place a failure names.
      {"tun bad mark after dialers passed over", &tun,
       "{" + route_ok + R"(,"endpoints":[{"type":"a"},{"type":"b"},{"routing_mark":"y"}]})",
       "endpoints[2].routing_mark: 防火墙标记 \"y\" 无效"},
      {"tun bad dns server mark", &tun,
       "{" + route_ok + R"(,"dns":{"servers":[{"routing_mark":0},{"routing_mark":"z"}]}})",
       "dns.servers[1].routing_mark: 防火墙标记 \"z\" 无效"},
      {"tun ntp of another kind", &tun, "{" + route_ok + R"(,"ntp":[]})",
       "ntp: 应为对象，实际为数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMain(c.main);
    EXPECT_EQ(c.want, Describe(validateManagedConfig(opts_, *c.settings)));
  }
  ::unlink((opts_.SingBoxDir + "/config.json").c_str());
  EXPECT_EQ("open " + opts_.SingBoxDir + "/config.json: no such file or directory",
            Describe(validateManagedConfig(opts_, ebpf)));
}

}  // namespace
}  // namespace module
