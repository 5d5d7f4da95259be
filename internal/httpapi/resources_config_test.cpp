#include <gtest/gtest.h>

#include "internal/httpapi/resources.h"
#include "internal/httpapi/resources_test.h"
#include "internal/httpapi/result.h"
#include "testing/androidtools/fake_android.h"
#include "testing/fakecore/fakecore.h"

namespace httpapi {
namespace {

using testing::Answer;
using testing::Refusal;
using testing::ResourceServer;

const std::string kQueryKeys = std::string(kQueryKeysMessage);

TEST(ResourceConfigTest, ListAndReadDocuments) {
  ResourceServer srv;
  Answer list = srv.Call("GET", "/api/v1/configs");
  ASSERT_EQ(200, list.status) << list.body;
  EXPECT_EQ("config.list", list.code);
  EXPECT_EQ("sing-box 配置列表", list.message);
  ASSERT_TRUE(list.data->is_array());
  EXPECT_EQ("inbound", list.data->array()[0].Find("id")->as_string());
  EXPECT_NE(std::string::npos, list.body.find(R"("id":"singbox/config.json")"));

  Answer read = srv.Call("GET", "/api/v1/config?target=singbox/config.json");
  ASSERT_EQ(200, read.status) << read.body;
  EXPECT_EQ("config.read", read.code);
  EXPECT_EQ("配置内容", read.message);
  EXPECT_EQ(ResourceServer::kCoreConfig, read.Str("content"));
  EXPECT_EQ("singbox/config.json", read.Str("target"));
  EXPECT_EQ(64u, read.Str("revision").size());

  // A known target whose file is missing is the file system's 404.
  std::filesystem::remove(paths::SingBoxConfig(srv.options().SingBoxDir));
  Answer gone = srv.Call("GET", "/api/v1/config?target=singbox/config.json");
  EXPECT_EQ(404, gone.status) << gone.body;

  srv.ExpectRefused({
      {"no target", "GET", "/api/v1/config", "", 400, "usage.invalid", "配置目标不能为空"},
      {"empty target", "GET", "/api/v1/config?target=", "", 400, "usage.invalid",
       "配置目标不能为空"},
      {"unknown target", "GET", "/api/v1/config?target=nginx", "", 400, "usage.invalid",
       "配置目标无效"},
      {"escaping target", "GET", "/api/v1/config?target=singbox/../../etc/passwd", "", 400,
       "usage.invalid", "配置目标无效"},
      {"another key", "GET", "/api/v1/config?target=inbound&x=1", "", 400, "usage.invalid",
       kQueryKeys},
      {"list with a query", "GET", "/api/v1/configs?all=1", "", 400, "usage.invalid", kQueryKeys},
  });
}

TEST(ResourceConfigTest, WiFiListAndAppPolicy) {
  ResourceServer srv;
  androidtools::FakeAndroid android;
  android.SetOut({"wifi", "list-networks"},
                 "Network Id      SSID                         Security type\n"
                 "0            home   psk\n"
                 "1            cafe   open\n");
  Answer wifi = srv.Call("GET", "/api/v1/network/wifi-list");
  ASSERT_EQ(200, wifi.status) << wifi.body;
  EXPECT_EQ("network.wifi_list", wifi.code);
  EXPECT_EQ("已保存 Wi-Fi", wifi.message);
  EXPECT_EQ(R"({"ssids":["cafe","home"]})", wifi.Data());

  android.SetStatus({"wifi", "list-networks"}, 3);
  Answer failed = srv.Call("GET", "/api/v1/network/wifi-list");
  EXPECT_EQ(500, failed.status);
  EXPECT_EQ("读取已保存 Wi-Fi 失败: exit status 3", failed.message);

  Answer policy = srv.Call("GET", "/api/v1/app-policy");
  ASSERT_EQ(200, policy.status) << policy.body;
  EXPECT_EQ("app.list", policy.code);
  EXPECT_EQ("分应用代理配置", policy.message);
  EXPECT_EQ("blacklist", policy.Str("mode"));
  EXPECT_FALSE(policy.data->Find("enabled")->as_bool());

  srv.ExpectRefused({
      {"wifi with a query", "GET", "/api/v1/network/wifi-list?all=1", "", 400, "usage.invalid",
       kQueryKeys},
      {"policy with a query", "GET", "/api/v1/app-policy?x=1", "", 400, "usage.invalid",
       kQueryKeys},
  });
}

constexpr char kPassed[] =
    R"({"platform":"android","kernel_release":"5.10.1","architecture":"arm64","mode":"all",)"
    R"("local_data_plane":"cgroup","shared_data_plane":"packet_rewrite","network":["tcp","udp"],"ipv6":true,)"
    R"("findings":[],"preflight":true,"exact_object_load":false,"summary":{"pass":1,"warn":0,"fail":0,)"
    R"("unknown":0,"required_failures":0,"required_unknowns":0,"required_issues":0},"result":"preflight_passed"})";

TEST(ResourceConfigTest, EBPFProbe) {
  ResourceServer srv;
  const std::string core = srv.options().SingBoxPath;
  ASSERT_TRUE(fakecore::Install(core).ok());
  ASSERT_TRUE(
      fakecore::WriteScenario(core, std::string(R"({"ebpf":{"report":)") + kPassed + "}}").ok());

  struct Case {
    std::string name, body, mode;
    bool raw;
  } cases[] = {
      {"no body", "", "configured", false},
      {"an empty object", "{}", "configured", false},
      {"only raw", R"({"raw":true})", "configured", true},
      {"a mode", R"({"mode":"local"})", "local", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = srv.Call("POST", "/api/v1/diagnostics/ebpf", c.body);
    ASSERT_EQ(200, a.status) << a.body;
    EXPECT_EQ("ebpf.status", a.code);
    EXPECT_EQ("eBPF 能力检查完成", a.message);
    EXPECT_EQ(c.mode, a.Str("mode"));
    EXPECT_EQ(c.raw, a.data->Find("raw")->as_bool());
    EXPECT_EQ("preflight_passed", a.data->Find("report")->Find("result")->as_string());
  }
  size_t runs = fakecore::RecordEvents(core, "start").size();
  EXPECT_EQ(4u, runs);

  srv.ExpectRefused({
      {"a mode in capitals", "POST", "/api/v1/diagnostics/ebpf", R"({"mode":"ALL"})", 400,
       "usage.invalid", "eBPF 检查模式应为 configured、all、local 或 shared"},
      {"an empty mode", "POST", "/api/v1/diagnostics/ebpf", R"({"mode":""})", 400, "usage.invalid",
       "eBPF 检查模式应为 configured、all、local 或 shared"},
      {"an unknown member", "POST", "/api/v1/diagnostics/ebpf", R"({"scope":"all"})", 400,
       "usage.invalid", std::string(kStrictMessage)},
      {"a query", "POST", "/api/v1/diagnostics/ebpf?mode=all", "", 400, "usage.invalid",
       kQueryKeys},
  });
  EXPECT_EQ(runs, fakecore::RecordEvents(core, "start").size());

  // A report without a clean pass, and output that is no report.
  std::string failed = kPassed;
  failed.replace(failed.find("preflight_passed"), 16, "unsupported");
  ASSERT_TRUE(fakecore::WriteScenario(core, R"({"ebpf":{"report":)" + failed + "}}").ok());
  Answer unsupported = srv.Call("POST", "/api/v1/diagnostics/ebpf");
  EXPECT_EQ(422, unsupported.status) << unsupported.body;
  EXPECT_EQ("ebpf.unsupported", unsupported.code);
  ASSERT_TRUE(unsupported.data.has_value());
  EXPECT_EQ("unsupported", unsupported.data->Find("report")->Find("result")->as_string());
  ASSERT_TRUE(fakecore::WriteScenario(core, R"({"ebpf":{"stdout":"not a report"}})").ok());
  Answer unreadable = srv.Call("POST", "/api/v1/diagnostics/ebpf");
  EXPECT_EQ(422, unreadable.status) << unreadable.body;
  EXPECT_EQ("ebpf.status_invalid", unreadable.code);
}

TEST(ResourceConfigTest, ReadAndClearLogs) {
  ResourceServer srv;
  const std::string log_dir = srv.options().LogDir;
  std::string service_lines;
  for (int i = 0; i < 5; i++) service_lines += "service line " + std::to_string(i) + "\n";
  testutil::WriteFile(log_dir + "/service.log", service_lines);
  testutil::WriteFile(log_dir + "/sing-box.log", "core line\n");

  Answer service = srv.Call("GET", "/api/v1/logs");
  ASSERT_EQ(200, service.status) << service.body;
  EXPECT_EQ("logs.show", service.code);
  EXPECT_EQ("日志内容", service.message);
  EXPECT_EQ("service", service.Str("kind"));
  EXPECT_EQ(service_lines, service.Str("content"));

  struct Case {
    std::string query, kind, content;
  } cases[] = {
      {"?lines=2", "service", "service line 3\nservice line 4\n"},
      {"?lines=%2B002", "service", "service line 3\nservice line 4\n"},
      {"?kind=core", "core", "core line\n"},
      {"?kind=service&lines=2000", "service", service_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = srv.Call("GET", "/api/v1/logs" + c.query);
    ASSERT_EQ(200, a.status) << a.body;
    EXPECT_EQ(c.kind, a.Str("kind"));
    EXPECT_EQ(c.content, a.Str("content"));
  }

  const std::string lines_message = "日志行数必须在 1 到 2000 之间";
  const std::string kind_message = "日志类型应为 service 或 core";
  srv.ExpectRefused({
      {"zero lines", "GET", "/api/v1/logs?lines=0", "", 400, "usage.invalid", lines_message},
      {"too many lines", "GET", "/api/v1/logs?lines=2001", "", 400, "usage.invalid", lines_message},
      {"no number", "GET", "/api/v1/logs?lines=ten", "", 400, "usage.invalid", lines_message},
      {"a hex prefix", "GET", "/api/v1/logs?lines=0x10", "", 400, "usage.invalid", lines_message},
      {"an underscore", "GET", "/api/v1/logs?lines=1_0", "", 400, "usage.invalid", lines_message},
      {"empty lines", "GET", "/api/v1/logs?lines=", "", 400, "usage.invalid", lines_message},
      {"empty kind", "GET", "/api/v1/logs?kind=", "", 400, "usage.invalid", kind_message},
      {"kind in capitals", "GET", "/api/v1/logs?kind=Core", "", 400, "usage.invalid", kind_message},
      {"another key", "GET", "/api/v1/logs?level=info", "", 400, "usage.invalid", kQueryKeys},
      {"clear with a body", "DELETE", "/api/v1/logs", R"({"kind":"core"})", 400, "usage.invalid",
       std::string(kStrictMessage)},
      {"clear of another kind", "DELETE", "/api/v1/logs?kind=all", "", 400, "usage.invalid",
       kind_message},
      {"clear with lines", "DELETE", "/api/v1/logs?lines=1", "", 400, "usage.invalid", kQueryKeys},
  });

  Answer cleared = srv.Call("DELETE", "/api/v1/logs");
  ASSERT_EQ(200, cleared.status) << cleared.body;
  EXPECT_EQ("logs.cleared", cleared.code);
  EXPECT_EQ("日志已清空", cleared.message);
  EXPECT_EQ(R"({"kind":"service"})", cleared.Data());
  EXPECT_EQ("", testutil::ReadFile(log_dir + "/service.log"));
  EXPECT_EQ("core line\n", testutil::ReadFile(log_dir + "/sing-box.log"));
  Answer core = srv.Call("DELETE", "/api/v1/logs?kind=core", "{}");
  ASSERT_EQ(200, core.status) << core.body;
  EXPECT_EQ(R"({"kind":"core"})", core.Data());
  EXPECT_EQ("", testutil::ReadFile(log_dir + "/sing-box.log"));
}

const std::string kTarget = "singbox/config.json";
const std::string kBodyMessage = "必须提供读取时的 revision 与 content 字符串";

std::string Body(const std::string& revision, const std::string& content) {
  return R"({"revision":)" + base::json::Write(base::json::Value(revision)) + R"(,"content":)" +
         base::json::Write(base::json::Value(content)) + "}";
}

class ResourceConfigApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The candidate check works in $TMPDIR (each test runs in a process of
    // its own).
    std::filesystem::create_directories(srv_.dir() + "/tmp");
    ::setenv("TMPDIR", (srv_.dir() + "/tmp").c_str(), 1);
    ASSERT_TRUE(fakecore::Install(srv_.options().SingBoxPath).ok());
    Answer read = srv_.Call("GET", "/api/v1/config?target=" + kTarget);
    ASSERT_EQ(200, read.status) << read.body;
    revision_ = read.Str("revision");
  }
  std::string Stored() {
    return testutil::ReadFile(paths::SingBoxConfig(srv_.options().SingBoxDir));
  }

  ResourceServer srv_;
  std::string revision_;
};

TEST_F(ResourceConfigApplyTest, RefusedRequestsChangeNothing) {
  const std::string changed = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  for (std::string route : {"PUT /api/v1/config", "POST /api/v1/config/validate"}) {
    std::string method = route.substr(0, route.find(' '));
    std::string path = route.substr(route.find(' ') + 1);
    SCOPED_TRACE(route);
    srv_.ExpectRefused({
        {"no target", method, path, Body(revision_, changed), 400, "usage.invalid",
         "配置目标不能为空"},
        {"unknown target", method, path + "?target=nginx", Body(revision_, changed), 400,
         "usage.invalid", "配置目标无效"},
        {"another key", method, path + "?target=" + kTarget + "&force=1", Body(revision_, changed),
         400, "usage.invalid", std::string(kQueryKeysMessage)},
        {"blank revision", method, path + "?target=" + kTarget, Body(" \t", changed), 400,
         "usage.invalid", kBodyMessage},
        {"no content", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"("})", 400, "usage.invalid", kBodyMessage},
        {"no revision", method, path + "?target=" + kTarget, R"({"content":"{}"})", 400,
         "usage.invalid", kBodyMessage},
        {"a null content", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"(","content":null})", 400, "usage.invalid",
         std::string(kNullMessage)},
        {"an unknown member", method, path + "?target=" + kTarget,
         R"({"revision":")" + revision_ + R"(","content":"{}","force":true})", 400, "usage.invalid",
         std::string(kStrictMessage)},
    });
  }
}

TEST_F(ResourceConfigApplyTest, ValidateThenApply) {
  const std::string before = Stored();
  const std::string changed =
      R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["direct"],"default":"direct"},)"
      R"({"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true},"log":{"level":"warn"}})";

  // The inbound settings' checks of the candidate: a TUN backend needs the
  // interface detection.
  std::string looping = changed;
  looping.replace(looping.find("true"), 4, "false");
  Answer refused =
      srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget, Body(revision_, looping));
  EXPECT_EQ(422, refused.status) << refused.body;
  EXPECT_EQ("tun.interface_required", refused.code);
  ASSERT_TRUE(refused.data.has_value());
  EXPECT_NE(nullptr, refused.data->Find("diagnostics"));
  EXPECT_EQ(before, Stored());

  Answer validated =
      srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget, Body(revision_, changed));
  ASSERT_EQ(200, validated.status) << validated.body;
  EXPECT_EQ("config.validate", validated.code);
  EXPECT_EQ("配置检查通过", validated.message);
  EXPECT_EQ(kTarget, validated.Str("target"));
  EXPECT_EQ(64u, validated.Str("revision").size());
  EXPECT_EQ(before, Stored());

  Answer applied = srv_.Call("PUT", "/api/v1/config?target=" + kTarget, Body(revision_, changed));
  ASSERT_EQ(200, applied.status) << applied.body;
  EXPECT_EQ("config.apply", applied.code);
  EXPECT_EQ("配置检查通过", applied.message);
  EXPECT_EQ(kTarget, applied.Str("target"));
  EXPECT_NE(before, Stored());
  Answer reread = srv_.Call("GET", "/api/v1/config?target=" + kTarget);
  EXPECT_EQ(reread.Str("revision"), applied.Str("revision"));
  EXPECT_NE(revision_, applied.Str("revision"));

  // The revision read before the change no longer matches.
  Answer stale = srv_.Call("PUT", "/api/v1/config?target=" + kTarget, Body(revision_, before));
  EXPECT_EQ(409, stale.status) << stale.body;
  EXPECT_EQ("config.conflict", stale.code);

  // An empty content is the operation's to judge, not the route's.
  Answer empty = srv_.Call("POST", "/api/v1/config/validate?target=" + kTarget,
                           Body(applied.Str("revision"), ""));
  EXPECT_NE(kBodyMessage, empty.message) << empty.body;
  EXPECT_NE(200, empty.status);
}

}  // namespace
}  // namespace httpapi
