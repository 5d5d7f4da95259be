#include "internal/module/configapply/network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

config::ModuleConfig Policy(bool enabled, std::string mode, std::vector<std::string> black,
                            std::vector<std::string> white, bool proxy_on_non_wifi) {
  config::ModuleConfig c = config::DefaultModule();
  c.WiFi.Enabled = enabled;
  c.WiFi.Mode = std::move(mode);
  c.WiFi.Blacklist = std::move(black);
  c.WiFi.Whitelist = std::move(white);
  c.WiFi.ProxyOnNonWiFi = proxy_on_non_wifi;
  return c;
}

TEST(NetworkPolicyTest, DecisionTable) {
  struct Case {
    std::string name;
    config::ModuleConfig settings;
    std::string default_mode, type, ssid;
    std::string target, desired, reason;
  } cases[] = {
      {"disabled", Policy(false, "blacklist", {"x"}, {}, false), "Rule", "wifi", "x", "proxying",
       "Rule", ""},
      {"disabled, default Direct", Policy(false, "blacklist", {}, {}, true), "Direct", "not_wifi",
       "", "bypassed", "Direct", ""},
      {"wifi without ssid", Policy(true, "whitelist", {}, {}, true), "Rule", "wifi", "", "", "Rule",
       "WiFi 已连接但 SSID 尚不可读"},
      {"whitelisted", Policy(true, "whitelist", {}, {"home"}, true), "Rule", "wifi", "home",
       "proxying", "Rule", ""},
      {"not whitelisted", Policy(true, "whitelist", {}, {"home"}, true), "Rule", "wifi", "cafe",
       "bypassed", "Direct", ""},
      {"empty whitelist bypasses all", Policy(true, "whitelist", {}, {}, true), "Global", "wifi",
       "home", "bypassed", "Direct", ""},
      {"blacklisted", Policy(true, "blacklist", {"cafe"}, {}, true), "Rule", "wifi", "cafe",
       "bypassed", "Direct", ""},
      {"not blacklisted", Policy(true, "blacklist", {"cafe"}, {}, true), "Rule", "wifi", "home",
       "proxying", "Rule", ""},
      {"case differs", Policy(true, "blacklist", {"Cafe"}, {}, true), "Rule", "wifi", "cafe",
       "proxying", "Rule", ""},
      {"blank differs", Policy(true, "whitelist", {}, {"home"}, true), "Rule", "wifi", "home ",
       "bypassed", "Direct", ""},
      {"mobile proxied", Policy(true, "blacklist", {}, {}, true), "Rule", "not_wifi", "",
       "proxying", "Rule", ""},
      {"mobile bypassed", Policy(true, "blacklist", {}, {}, false), "Rule", "not_wifi", "",
       "bypassed", "Direct", ""},
      {"default Direct on a whitelisted network", Policy(true, "whitelist", {}, {"home"}, true),
       "Direct", "wifi", "home", "bypassed", "Direct", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkEvaluation e = networkPolicy(c.settings, c.default_mode, c.type, c.ssid);
    EXPECT_EQ(c.settings.WiFi.Enabled, e.Enabled);
    EXPECT_EQ(c.type, e.NetworkType);
    EXPECT_EQ(c.ssid, e.SSID);
    EXPECT_EQ(c.target, e.Target);
    EXPECT_EQ(c.desired, e.DesiredMode);
    EXPECT_EQ(c.reason, e.Reason);
    EXPECT_FALSE(e.Changed);
    EXPECT_EQ("", e.RuntimeMode);
  }
  NetworkEvaluation e = networkPolicy(Policy(true, "whitelist", {}, {}, true), "Rule", "wifi", "");
  EXPECT_EQ(
      R"({"enabled":true,"network_type":"wifi","desired_mode":"Rule","changed":false,"reason":"WiFi 已连接但 SSID 尚不可读"})",
      base::json::Write(ToJSON(e)));
}

// A scratch module with module settings, a main configuration whose default
// mode is "Global", and a reader the test sets.
class ConfiguredNetworkTest : public testing::Test {
 protected:
  ConfiguredNetworkTest() : opts_(NewOptions(dir_.path())) {
    testutil::WriteFile(opts_.SingBoxDir + "/config.json",
                        R"({"experimental":{"clash_api":{"default_mode":"Global"}}})");
    Enable(true);
  }
  void Enable(bool on) const {
    testutil::WriteFile(opts_.ModuleConfig, std::string(R"({"wifi":{"enabled":)") +
                                                (on ? "true" : "false") +
                                                R"(,"mode":"blacklist","blacklist":["cafe"]}})");
  }
  void Reader(base::Result<worker::NetworkState> state) {
    opts_.NetworkStateReader = [state, this](const base::Context& ctx) {
      ++reads_;
      deadline_ = ctx.Deadline();
      return state;
    };
  }
  std::string Log() const { return testutil::ReadFile(opts_.LogDir + "/service.log"); }

  testutil::TempDir dir_;
  Options opts_;
  int reads_ = 0;
  std::optional<base::Context::Clock::time_point> deadline_;
};

TEST_F(ConfiguredNetworkTest, ReaderOutcomes) {
  const std::string waiting =
      "[INFO] [service] [network.read] [waiting] [-] 网络尚未就绪：等待 Android 网络默认路由\n";
  struct Case {
    std::string name;
    base::Result<worker::NetworkState> state;
    std::string want;  // the evaluation as JSON, or "!" and the failure
    bool logs_waiting;
  } cases[] = {
      {"blacklisted wifi", worker::NetworkState{.NetworkType = "wifi", .SSID = "cafe"},
       R"({"enabled":true,"network_type":"wifi","ssid":"cafe","target":"bypassed","desired_mode":"Direct","changed":false})",
       false},
      {"mobile", worker::NetworkState{.NetworkType = "not_wifi"},
       R"({"enabled":true,"network_type":"not_wifi","target":"proxying","desired_mode":"Global","changed":false})",
       false},
      {"not ready", worker::NetworkNotReady("没有默认路由"),
       R"({"enabled":true,"network_type":"","desired_mode":"Global","changed":false})", true},
      {"wifi without ssid", worker::NetworkState{.NetworkType = "wifi"},
       R"({"enabled":true,"network_type":"","desired_mode":"Global","changed":false})", true},
      {"unknown type", worker::NetworkState{.NetworkType = "ethernet"},
       "!网络采集返回了未知网络类型", false},
      {"upper-case type", worker::NetworkState{.NetworkType = "WIFI", .SSID = "x"},
       "!网络采集返回了未知网络类型", false},
      {"other failure", base::Error::New("netlink: permission denied"),
       "!netlink: permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((opts_.LogDir + "/service.log").c_str());
    Reader(c.state);
    auto e = configuredNetwork(base::Context::Background(), opts_);
    EXPECT_EQ(c.want, e.ok() ? base::json::Write(ToJSON(*e)) : "!" + e.error().ToString());
    std::string log = Log();
    EXPECT_EQ(c.logs_waiting, log.find(waiting) != std::string::npos) << log;
    // The reader gets its own bound of 8 s out of an unbounded context.
    ASSERT_TRUE(deadline_.has_value());
    auto left = *deadline_ - base::Context::Clock::now();
    EXPECT_GT(left, std::chrono::seconds(6));
    EXPECT_LE(left, kNetworkReadBudget);
  }
}

TEST_F(ConfiguredNetworkTest, DisabledPolicyAndCarriedEvaluationReadNoNetwork) {
  Reader(worker::NetworkState{.NetworkType = "wifi", .SSID = "cafe"});
  Enable(false);
  auto e = configuredNetwork(base::Context::Background(), opts_);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(
      R"({"enabled":false,"network_type":"not_wifi","target":"proxying","desired_mode":"Global","changed":false})",
      base::json::Write(ToJSON(*e)));

  opts_.networkEvaluation =
      std::make_shared<const NetworkEvaluation>(NetworkEvaluation{.DesiredMode = "Direct"});
  ::unlink(opts_.ModuleConfig.c_str());
  auto carried = configuredNetwork(base::Context::Background(), opts_);
  ASSERT_TRUE(carried.ok());
  EXPECT_EQ("Direct", carried->DesiredMode);
  EXPECT_EQ(0, reads_);

  opts_.networkEvaluation = nullptr;
  EXPECT_EQ("open " + opts_.ModuleConfig + ": no such file or directory",
            configuredNetwork(base::Context::Background(), opts_).error().ToString());
}

TEST_F(ConfiguredNetworkTest, WithoutAReaderTheNetworkWaits) {
  auto e = configuredNetwork(base::Context::Background(), opts_);
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  EXPECT_EQ("", e->Target);
  EXPECT_EQ("Global", e->DesiredMode);
  EXPECT_NE(std::string::npos, Log().find("[network.read] [waiting]"));
}

TEST_F(ConfiguredNetworkTest, TheCallersContextCutsTheReadShort) {
  opts_.NetworkStateReader = [](const base::Context& ctx) -> base::Result<worker::NetworkState> {
    if (base::Error e = ctx.SleepFor(std::chrono::seconds(30)); !e.ok()) return e;
    return worker::NetworkState{.NetworkType = "not_wifi"};
  };
  base::WithCancelResult c =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto e = configuredNetwork(c.ctx, opts_);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ("context deadline exceeded", e.error().ToString());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ("", Log());
}

TEST(ValidateDirectRoutingTest, FirstRuleMustBeExactlyTheDirectRoute) {
  testutil::TempDir dir;
  Options opts = NewOptions(dir.path());
  const std::string outbounds =
      R"("outbounds":[{"type":"selector","tag":"proxy"},{"type":"direct","tag":"direct"}])";
  auto main = [&](const std::string& first_rule) {
    return "{" + outbounds + R"(,"route":{"rules":[)" + first_rule +
           R"(,{"clash_mode":"Global"}]}})";
  };
  const std::string required =
      "network.direct_route_required|直连模式要求 route.rules 首条为 Direct 路由，并指向 direct "
      "类型出站";
  struct Case {
    std::string name, config, want;
  } cases[] = {
      {"exact", main(R"({"clash_mode":"Direct","action":"route","outbound":"direct"})"), "ok"},
      {"other order", main(R"({"outbound":"direct","clash_mode":"Direct","action":"route"})"),
       "ok"},
      {"four members",
       main(R"({"clash_mode":"Direct","action":"route","outbound":"direct","invert":false})"),
       required},
      {"not a direct outbound",
       main(R"({"clash_mode":"Direct","action":"route","outbound":"proxy"})"), required},
      {"unknown outbound", main(R"({"clash_mode":"Direct","action":"route","outbound":"gone"})"),
       required},
      {"mode case", main(R"({"clash_mode":"direct","action":"route","outbound":"direct"})"),
       required},
      {"not a string", main(R"({"clash_mode":"Direct","action":["route"],"outbound":"direct"})"),
       required},
      {"no rules", "{" + outbounds + R"(,"route":{}})", required},
      {"no route", "{" + outbounds + "}", required},
      {"rules not a list", R"({"route":{"rules":{}}})", "route.rules: 应为数组，实际为对象"},
      {"broken", "{", "第 1 行第 2 列: JSON 内容不完整，意外结束"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(opts.SingBoxDir + "/config.json", c.config);
    base::Error e = validateDirectRouting(opts);
    std::string got = "ok";
    if (const service::Error* s = e.As<service::Error>()) {
      got = s->Code + "|" + s->Message;
      EXPECT_FALSE(s->Data.has_value());
    } else if (!e.ok()) {
      got = e.ToString();
    }
    EXPECT_EQ(c.want, got);
  }
}

TEST(WiFiStateTest, FileRules) {
  testutil::TempDir dir;
  const std::string path = dir.Join("dev/wifi_state");
  EXPECT_EQ("", readWiFiState(path));
  ASSERT_TRUE(writeWiFiState(path, "bypassed").ok());
  EXPECT_EQ("bypassed\n", testutil::ReadFile(path));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.Join("dev").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ("bypassed", readWiFiState(path));

  EXPECT_EQ("无效的 WiFi 代理状态", writeWiFiState(path, "Bypassed").ToString());
  EXPECT_EQ("bypassed", readWiFiState(path));
  EXPECT_TRUE(writeWiFiState("", "nonsense").ok());

  for (auto [content, want] :
       std::vector<std::pair<std::string, std::string>>{{"proxying", "proxying"},
                                                        {"  proxying \n\n", "proxying"},
                                                        {"proxy", ""},
                                                        {"bypassed proxying", ""}}) {
    SCOPED_TRACE(content);
    testutil::WriteFile(path, content);
    EXPECT_EQ(want, readWiFiState(path));
  }
  ASSERT_TRUE(clearWiFiState(path).ok());
  EXPECT_FALSE(testutil::Exists(path));
  EXPECT_TRUE(clearWiFiState(path).ok());
  EXPECT_TRUE(clearWiFiState("").ok());
  EXPECT_EQ("", readWiFiState(""));
  // No temporary file is left beside the state.
  ASSERT_TRUE(writeWiFiState(path, "proxying").ok());
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("dev"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(1, entries);
}

}  // namespace
}  // namespace module
