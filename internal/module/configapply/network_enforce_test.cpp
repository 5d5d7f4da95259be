#include "internal/module/configapply/network_enforce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

const base::Context kNoDeadline = base::Context::Background();

// Without a core only the Wi-Fi state file follows the decision; the reason
// tells what happened.
TEST(NetworkEnforceTest, StateFileAndReasonWithoutACore) {
  testutil::TempDir dir;
  Options opts;
  opts.WiFiStateFile = dir.Join("dev/wifi_state");
  const config::Modes modes{.Mode = "Rule", .Available = {"Rule", "Global", "Direct"}};
  auto eval = [](bool enabled, const std::string& target, const std::string& mode) {
    return NetworkEvaluation{.Enabled = enabled,
                             .NetworkType = "wifi",
                             .SSID = "Home",
                             .Target = target,
                             .DesiredMode = mode};
  };
  struct Step {
    std::string name;
    std::string before;  // the file's content; "<absent>" for none
    NetworkEvaluation in;
    std::string after;
    bool changed;
    std::string reason;
  };
  const std::vector<Step> steps = {
      {"first bypass writes the file", "<absent>", eval(true, "bypassed", "Direct"), "bypassed\n",
       true, "已切换为绕过代理"},
      {"same target again", " bypassed ", eval(true, "bypassed", "Direct"), " bypassed ", false,
       "网络策略未变化"},
      {"the other target", "bypassed", eval(true, "proxying", "Rule"), "proxying\n", true,
       "已切换为代理模式"},
      {"unknown content is rewritten", "junk", eval(true, "proxying", "Rule"), "proxying\n", true,
       "已切换为代理模式"},
      {"waiting leaves the file", "bypassed\n", eval(true, "", "Rule"), "bypassed\n", false, ""},
      {"policy off removes it", "bypassed\n", eval(false, "proxying", "Rule"), "<absent>", false,
       "WiFi 自动切换未启用"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before == "<absent>") {
      std::remove(opts.WiFiStateFile.c_str());
    } else {
      testutil::WriteFile(opts.WiFiStateFile, s.before);
    }
    NetworkOutcome out = applyNetworkMode(kNoDeadline, modes, false, opts, s.in);
    ASSERT_TRUE(out.error.ok()) << out.error.ToString();
    EXPECT_EQ(
        testutil::Exists(opts.WiFiStateFile) ? testutil::ReadFile(opts.WiFiStateFile) : "<absent>",
        s.after);
    EXPECT_EQ(out.evaluation.Changed, s.changed);
    EXPECT_EQ(out.evaluation.Reason, s.reason);
    EXPECT_EQ(out.evaluation.RuntimeMode, "");
  }
}

TEST(NetworkEnforceTest, ModeMustExistAndDirectMustRouteDirectly) {
  testutil::TempDir dir;
  Options opts;
  opts.SingBoxDir = dir.Join("singbox");
  opts.WiFiStateFile = dir.Join("wifi_state");
  const config::Modes modes{.Mode = "Rule", .Available = {"Rule", "Direct"}};
  NetworkOutcome missing =
      applyNetworkPolicy(kNoDeadline, modes, false, {}, opts,
                         {.Enabled = true, .Target = "proxying", .DesiredMode = "Global"});
  ASSERT_FALSE(missing.error.ok());
  const service::Error* record = missing.error.As<service::Error>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, "mode.unavailable");
  EXPECT_EQ(record->Message, "当前网络策略所需模式不在主配置中: Global");
  ASSERT_TRUE(record->Data.has_value());
  EXPECT_EQ(base::json::Write(*record->Data), R"({"mode":"Rule","available":["Rule","Direct"]})");

  // Four members in the first rule are not the Direct route.
  testutil::WriteFile(
      dir.Join("singbox/config.json"),
      R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rules":[)"
      R"({"clash_mode":"Direct","action":"route","outbound":"direct","invert":false}]}})");
  NetworkOutcome direct =
      applyNetworkPolicy(kNoDeadline, modes, false, {}, opts,
                         {.Enabled = true, .Target = "bypassed", .DesiredMode = "Direct"});
  ASSERT_FALSE(direct.error.ok());
  EXPECT_EQ(direct.error.code(), "network.direct_route_required");
  EXPECT_FALSE(testutil::Exists(opts.WiFiStateFile));
}

}  // namespace
}  // namespace module
