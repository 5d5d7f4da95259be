#include "internal/module/configapply/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/fixture_test.h"
#include "internal/inbound/build.h"
#include "internal/inbound/errors.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/service/errors.h"
#include "testing/androidtools/fake_android.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using base::json::Value;

constexpr char kOldRuntime[] = "old runtime\n";
constexpr char kDirectRoute[] =
    R"("route":{"rules":[{"clash_mode":"Direct","action":"route","outbound":"direct"}],"auto_detect_interface":true})";

// A scratch module: inbound settings, module settings, the main
// configuration and a catalog, written file by file; Prepare's result is
// read back from runtime/config.json.
class PrepareTest : public testing::Test {
 public:
  PrepareTest() : opts_(NewOptions(dir_.path())) {
    testutil::WriteFile(opts_.ModuleConfig, "{}");
    WriteInbound(inbound::testdoc::Doc{});
    opts_.CatalogRoot = catalog_.root;
    std::filesystem::create_directories(catalog_.root);
  }

  void WriteInbound(const inbound::testdoc::Doc& doc) const {
    testutil::WriteFile(opts_.InboundConfig, doc.Text());
  }
  void UseTUN() const {
    testutil::WriteFile(opts_.InboundConfig, inbound::testdoc::ForBackend("tun"));
  }
  void WriteMain(const std::string& text) const {
    testutil::WriteFile(opts_.SingBoxDir + "/config.json", text);
  }
  void WriteOldRuntime() const { testutil::WriteFile(RuntimePath(), kOldRuntime); }
  std::string RuntimePath() const { return opts_.RuntimeDir + "/config.json"; }
  std::string Runtime() const { return testutil::ReadFile(RuntimePath()); }
  // A catalog group with nodes, shown to the core as a provider named `name`.
  void AddGroup(const std::string& id, const std::string& name, const std::string& provider) const {
    catalog::fixture::WriteGroup(catalog_, id, name, "local", provider,
                                 [](catalog::Metadata& m) { m.node_count = 1; });
  }
  Value RuntimeObject() const {
    auto v = base::json::Parse(Runtime());
    EXPECT_TRUE(v.ok()) << Runtime();
    return v.ok() ? *v : Value();
  }
  // The network reader reports `type` and `ssid`.
  void Network(std::string type, std::string ssid = "") {
    opts_.NetworkStateReader = [type, ssid](const base::Context&) {
      return base::Result<worker::NetworkState>(
          worker::NetworkState{.NetworkType = type, .SSID = ssid});
    };
  }

  testutil::TempDir dir_;
  catalog::fixture::Catalog catalog_;
  Options opts_;
};

template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r.ok() ? base::Error() : r.error();
}

std::string DescribeFailure(const base::Error& e) {
  if (e.ok()) return "ok";
  if (const inbound::ValidationError* v = e.As<inbound::ValidationError>()) {
    return v->Diagnostics.front().Code + "|" + v->Diagnostics.front().Field;
  }
  if (const service::Error* s = e.As<service::Error>()) return s->Code + "|" + s->Message;
  return e.ToString();
}

TEST_F(PrepareTest, WritesTheSortedMergeWithTheManagedInbound) {
  WriteMain(
      R"({"route":{"z":1,"a":1.0},"inbounds":[{"type":"mixed","tag":"m","listen_port":12345678901234567890}],
               "log":{"level":"info"},"dns":{"servers":[{"n":1e3}]}})");
  auto p = Prepare(base::Context::Background(), opts_);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_EQ(RuntimePath(), p->ConfigPath);
  EXPECT_EQ("ebpf", p->Backend);
  ASSERT_NE(nullptr, p->Network);
  EXPECT_EQ("Rule", p->Network->DesiredMode);
  EXPECT_EQ(0, p->Runtime.group_count);

  std::string text = Runtime();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ("}\n", text.substr(text.size() - 2));
  struct stat st {};
  ASSERT_EQ(0, ::stat(RuntimePath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Members sorted, inner order and number texts kept, user inbound first.
  EXPECT_LT(text.find("\"dns\""), text.find("\"inbounds\""));
  EXPECT_LT(text.find("\"inbounds\""), text.find("\"log\""));
  EXPECT_LT(text.find("\"log\""), text.find("\"route\""));
  EXPECT_NE(std::string::npos, text.find("\"z\": 1,\n    \"a\": 1.0"));
  EXPECT_NE(std::string::npos, text.find("12345678901234567890"));
  EXPECT_NE(std::string::npos, text.find("1e3"));
  Value v = RuntimeObject();
  ASSERT_EQ(2u, v.Find("inbounds")->array().size());
  EXPECT_EQ(Value("m"), *v.Find("inbounds")->array()[0].Find("tag"));
  EXPECT_EQ(Value("travolen-in"), *v.Find("inbounds")->array()[1].Find("tag"));
  EXPECT_EQ(Value("ebpf"), *v.Find("inbounds")->array()[1].Find("type"));
  EXPECT_EQ(nullptr, v.Find("providers"));
}

TEST_F(PrepareTest, InboundsAbsentNullOrNoList) {
  for (const char* main : {R"({"log":{}})", R"({"inbounds":null})"}) {
    SCOPED_TRACE(main);
    WriteMain(main);
    auto p = Prepare(base::Context::Background(), opts_);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    Value runtime = RuntimeObject();
    const Value* inbounds = runtime.Find("inbounds");
    ASSERT_NE(nullptr, inbounds);
    ASSERT_EQ(1u, inbounds->array().size());
    EXPECT_EQ(Value("travolen-in"), *inbounds->array()[0].Find("tag"));
  }
  WriteOldRuntime();
  WriteMain(R"({"inbounds":{}})");
  auto p = Prepare(base::Context::Background(), opts_);
  ASSERT_FALSE(p.ok());
  // The managed-inbound check reads the list first and reports its reader's
  // error as it is, which names the member.
  EXPECT_EQ("inbounds: 应为数组，实际为对象", p.error().ToString());
  EXPECT_EQ(kOldRuntime, Runtime());
}

TEST(AppendConfigEntriesTest, AppendsToListsOnly) {
  auto object = configObject(R"({"inbounds":[{"a":1.0}],"providers":{},"x":null})");
  ASSERT_TRUE(object.ok());
  std::vector<Value> entries = {Value::Raw(R"({"tag":"new"})")};
  EXPECT_EQ("invalid providers: 应为数组，实际为对象",
            appendConfigEntries(*object, "providers", entries).ToString());
  EXPECT_TRUE(appendConfigEntries(*object, "providers", {}).ok());
  ASSERT_TRUE(appendConfigEntries(*object, "inbounds", entries).ok());
  ASSERT_TRUE(appendConfigEntries(*object, "x", entries).ok());
  ASSERT_TRUE(appendConfigEntries(*object, "endpoints", entries).ok());
  EXPECT_EQ(R"({"inbounds":[{"a":1.0},{"tag":"new"}],"providers":{},"x":[{"tag":"new"}],)"
            R"("endpoints":[{"tag":"new"}]})",
            base::json::Write(*object));
}

TEST_F(PrepareTest, ProvidersStayAsWrittenWithoutCatalogGroups) {
  WriteMain(R"({"providers":[{"type":"remote","tag":"mine","n":1.50}]})");
  ASSERT_TRUE(Prepare(base::Context::Background(), opts_).ok());
  EXPECT_EQ(R"([{"type":"remote","tag":"mine","n":1.50}])",
            base::json::Write(*RuntimeObject().Find("providers")));

  // A group without nodes is no provider; groups with nodes follow the
  // user's providers in catalog order.
  catalog::fixture::WriteGroup(catalog_, "empty", "Empty", "local", catalog::fixture::Doc({}));
  AddGroup("b-group", "HK", catalog::fixture::Doc({"hk"}));
  AddGroup("a-group", "JP", catalog::fixture::Doc({"jp"}));
  auto p = Prepare(base::Context::Background(), opts_);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_EQ(2, p->Runtime.group_count);
  Value runtime = RuntimeObject();
  const Value* providers = runtime.Find("providers");
  ASSERT_EQ(3u, providers->array().size());
  EXPECT_EQ(Value("mine"), *providers->array()[0].Find("tag"));
  EXPECT_EQ(Value("JP"), *providers->array()[1].Find("tag"));
  EXPECT_EQ(Value("HK"), *providers->array()[2].Find("tag"));
  EXPECT_EQ(Value(catalog_.root + "/a-group/provider.json"), *providers->array()[1].Find("path"));
}

TEST_F(PrepareTest, RefusalsLeaveTheOldRuntimeFile) {
  const std::string tun_route = R"("route":{"auto_detect_interface":true})";
  struct Case {
    std::string name;
    bool tun;
    std::string main;
    std::function<void(PrepareTest&)> setup;
    std::string want;
  } cases[] = {
      {"managed tag",
       false,
       R"({"inbounds":[{"type":"mixed","tag":"travolen-in"}]})",
       {},
       "inbound.static_conflict|inbounds"},
      {"managed type",
       false,
       R"({"inbounds":[{"type":"ebpf","tag":"x"}]})",
       {},
       "inbound.static_conflict|inbounds"},
      {"log output",
       false,
       R"({"log":{"output":"/sdcard/box.log"}})",
       {},
       "log.output 必须为 \"stderr\"；核心日志由模块统一写入 logs/sing-box.log"},
      {"tun interface", true, R"({"route":{}})", {}, "tun.interface_required|route"},
      {"tun mark in config",
       true,
       "{" + tun_route + R"(,"outbounds":[{"type":"direct","routing_mark":1}]})",
       {},
       "tun.routing_mark_conflict|outbounds.routing_mark"},
      {"tun mark in catalog endpoint", true, "{" + tun_route + "}",
       [](PrepareTest& t) {
         t.AddGroup(
             "g", "G",
             R"({"outbounds":[)" + catalog::fixture::Node("s") +
                 R"(],"endpoints":[{"type":"wireguard","tag":"w","address":["10.0.0.2/32"],"private_key":"k","routing_mark":"0x20","peers":[{"address":"192.0.2.1","port":51820,"public_key":"p","allowed_ips":["0.0.0.0/0"]}]}]})");
       },
       "tun.routing_mark_conflict|catalog.routing_mark"},
      {"provider clash", false, R"({"outbounds":[{"type":"direct","tag":"HK/direct"}]})",
       [](PrepareTest& t) { t.AddGroup("g", "HK", catalog::fixture::Doc({"a"})); },
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: HK/direct"},
      {"provider missing",
       false,
       R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["direct"],"providers":["Gone"]}]})",
       {},
       "catalog.provider_missing|引用的 Provider 不存在或没有节点: Gone"},
      {"direct route", false,
       R"({"route":{"rules":[{"clash_mode":"Direct","outbound":"direct"}]}})",
       [](PrepareTest& t) {
         testutil::WriteFile(t.opts_.ModuleConfig,
                             R"({"wifi":{"enabled":true,"proxy_on_non_wifi":false}})");
         t.Network("not_wifi");
       },
       "network.direct_route_required|直连模式要求 route.rules 首条为 Direct 路由，并指向 direct "
       "类型出站"},
      {"main not an object", false, "[]", {}, "配置必须是有效 JSON 对象: 应为对象，实际为数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareTest& t = *this;
    std::filesystem::remove_all(catalog_.root);
    std::filesystem::create_directories(catalog_.root);
    testutil::WriteFile(opts_.ModuleConfig, "{}");
    opts_.NetworkStateReader = nullptr;
    if (c.tun) {
      UseTUN();
    } else {
      WriteInbound(inbound::testdoc::Doc{});
    }
    WriteMain(c.main);
    if (c.setup) c.setup(t);
    WriteOldRuntime();
    auto p = Prepare(base::Context::Background(), opts_);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(c.want, DescribeFailure(p.error()));
    EXPECT_EQ(kOldRuntime, Runtime());
  }
}

TEST_F(PrepareTest, CatalogMarksOnlyMatterUnderTUN) {
  WriteMain(std::string("{") + R"("route":{"auto_detect_interface":true})" + "}");
  AddGroup(
      "g", "G",
      R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"192.0.2.1","server_port":1,"method":"aes-128-gcm","password":"p","routing_mark":255}]})");
  EXPECT_EQ("ok", DescribeFailure(ErrorOf(Prepare(base::Context::Background(), opts_))));
  UseTUN();
  EXPECT_EQ("tun.routing_mark_conflict|catalog.routing_mark",
            DescribeFailure(ErrorOf(Prepare(base::Context::Background(), opts_))));
}

TEST_F(PrepareTest, BypassSwitchesTheManagedInboundsDNSOff) {
  testutil::WriteFile(opts_.ModuleConfig,
                      R"({"wifi":{"enabled":true,"mode":"whitelist","whitelist":["home"]}})");
  WriteMain(std::string("{") + kDirectRoute +
            R"(,"outbounds":[{"type":"direct","tag":"direct"}]})");
  inbound::testdoc::Doc ebpf;
  ebpf.ebpf = R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":true,"dns_mode":"hijack"}})";
  inbound::testdoc::Doc tun;
  tun.backend = R"("tun")";
  struct Case {
    std::string name;
    const inbound::testdoc::Doc* doc;
    std::string ssid, mode, bypassed_dns;
  } cases[] = {
      {"tun, bypassed", &tun, "cafe", "Direct", "tun:disabled"},
      {"tun, proxied", &tun, "home", "Rule", ""},
      {"ebpf, bypassed", &ebpf, "cafe", "Direct", "ebpf:true:off:false:"},
      {"ebpf, proxied", &ebpf, "home", "Rule", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteInbound(*c.doc);
    Network("wifi", c.ssid);
    auto p = Prepare(base::Context::Background(), opts_);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    EXPECT_EQ(c.mode, p->Network->DesiredMode);
    auto written = inbound::RuntimeDNSState(Runtime());
    ASSERT_TRUE(written.ok()) << written.error().ToString();
    if (!c.bypassed_dns.empty()) {
      EXPECT_EQ(c.bypassed_dns, *written);
    } else {
      // Proxied, the settings' own DNS handling reaches the core.
      auto settings = inbound::Load(opts_.InboundConfig);
      ASSERT_TRUE(settings.ok());
      EXPECT_EQ(*inbound::DNSState(*settings), *written);
    }
  }
}

TEST_F(PrepareTest, SkippedAppsAreLoggedOnce) {
  androidtools::FakeAndroid android;
  android.SetOut(androidtools::FakeAndroid::PackageList(0), "package:com.here uid:10050\n");
  inbound::testdoc::Doc doc;
  doc.app =
      R"({"enabled":true,"mode":"whitelist","proxy_apps":["0:com.here","0:com.gone"],"bypass_apps":[]})";
  WriteInbound(doc);
  WriteMain("{}");
  auto p = Prepare(base::Context::Background(), opts_);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  std::string log = testutil::ReadFile(opts_.LogDir + "/service.log");
  EXPECT_NE(std::string::npos,
            log.find("[WARN] [service] [inbound.package] [skipped] [-] 分应用代理跳过未安装应用: "
                     "0:com.gone\n"));
  EXPECT_EQ(std::string::npos, log.find("com.here"));
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n'));
}

TEST_F(PrepareTest, CancelledWhilePackagesAreListedWritesNothing) {
  androidtools::FakeAndroid android;
  android.SetHang(androidtools::FakeAndroid::PackageList(0));
  inbound::testdoc::Doc doc;
  doc.app = R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":["0:com.a"]})";
  WriteInbound(doc);
  WriteMain("{}");
  WriteOldRuntime();
  base::WithCancelResult c = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    for (int i = 0; i < 500 && android.HangingPid() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.cancel();
  });
  auto p = Prepare(c.ctx, opts_);
  canceller.join();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::CanceledError()) || p.error().Is("context.canceled"))
      << p.error().ToString();
  EXPECT_NE(0, android.HangingPid());
  EXPECT_EQ(kOldRuntime, Runtime());
}

TEST_F(PrepareTest, BlankOptionsAndMissingFiles) {
  Options blank = opts_;
  blank.InboundConfig = "";
  EXPECT_EQ("入站配置路径不能为空", Prepare(base::Context::Background(), blank).error().ToString());
  EXPECT_EQ("open " + opts_.SingBoxDir + "/config.json: no such file or directory",
            Prepare(base::Context::Background(), opts_).error().ToString());
  ::unlink(opts_.InboundConfig.c_str());
  EXPECT_EQ("open " + opts_.InboundConfig + ": no such file or directory",
            Prepare(base::Context::Background(), opts_).error().ToString());
}

}  // namespace
}  // namespace module
