// "__internal google-firewall" as the root framework runs it: nothing on
// standard output whatever the repair finds, failures of the entry itself on
// standard error, and on a ZTE device the vendor's block gone with one line
// in service.log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/androidtools/fake_android.h"
#include "testing/cli/blackbox.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

std::string EntryFailed(const std::string& message) {
  return R"({"schema":1,"ok":false,"code":"command.failed","message":")" + message + "\"}\n";
}

class GoogleFirewallEntryTest : public CliTest {};

TEST_F(GoogleFirewallEntryTest, EntryFailuresGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"__internal", "google-firewall", "now"}, EntryFailed("google-firewall 不接受位置参数")},
      {{"__internal", "google-firewall", "--module-dir", module_, "extra"},
       EntryFailed("google-firewall 不接受位置参数")},
      {{"__internal", "google-firewall", "--bogus"},
       EntryFailed("flag provided but not defined: -bogus")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST_F(GoogleFirewallEntryTest, AnUnaffectedMachineIsASilentSuccess) {
  // This machine has no /system/bin/getprop: the repair ends at once.
  WriteModuleFile("bin/travolenctl", "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"__internal", "google-firewall"},
        std::vector<std::string>{"__internal", "google-firewall", "--module-dir", module_}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_FALSE(testutil::Exists(ModulePath("logs/service.log")));
}

TEST_F(GoogleFirewallEntryTest, AZTEDeviceLosesTheVendorsBlock) {
  const std::string iptables = "/usr/sbin/iptables";
  if (!testutil::Exists(iptables))
    GTEST_SKIP() << "iptables is not installed (scripts/setup installs it)";
  if (!testutil::InPrivateNetwork()) return;
  androidtools::FakeAndroid android;
  android.SetOut("getprop", {"ro.product.brand"}, "ZTE\n");
  android.SetStatus("getprop", {"ro.build.version.oplusrom"}, 1);
  android.SetOut(
      androidtools::FakeAndroid::PackageList(0),
      "package:com.google.android.gms uid:10123\npackage:com.android.vending uid:10124\n");
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{"-N", "zte_fw_gms"},
        std::vector<std::string>{"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10123", "-j",
                                 "DROP"},
        std::vector<std::string>{"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10200", "-j",
                                 "DROP"}}) {
    std::vector<std::string> argv{iptables, "-t", "filter"};
    argv.insert(argv.end(), rule.begin(), rule.end());
    ASSERT_EQ(0, testutil::Run(argv).status);
  }
  // The program runs from the module it repairs, as the root framework
  // starts it; the private root sees /tmp but not the build tree.
  const std::string program = ModulePath("bin/travolenctl");
  std::filesystem::create_directories(ModulePath("bin"));
  std::filesystem::copy_file(bin_, program);
  const std::string sysbin = androidtools::FakeAndroid::SystemBin(
      dir_.Join("sysbin"), {{"iptables", iptables}, {"ip6tables", "/usr/sbin/ip6tables"}});
  ASSERT_FALSE(sysbin.empty());
  std::filesystem::create_directories(dir_.Join("root"));

  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    std::string entered = testutil::EnterPrivateRoot(
        dir_.Join("root"),
        {{sysbin, "/system/bin"},
         {androidtools::FakeAndroid::ToolsDir(), androidtools::FakeAndroid::ToolsDir()}});
    if (!entered.empty()) return entered;
    bin_ = program;
    auto r = Run({"__internal", "google-firewall", "--module-dir", module_});
    return std::to_string(r.status) + "|" + r.out + "|" + r.err;
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: ")) GTEST_SKIP() << "no mount namespaces: " << child.report;
  EXPECT_EQ("0||", child.report);

  auto listed = testutil::Run({iptables, "-t", "filter", "-S", "zte_fw_gms"});
  EXPECT_EQ("-N zte_fw_gms\n-A zte_fw_gms -m owner --uid-owner 10200 -j DROP\n", listed.out);
  std::string log = testutil::ReadFile(ModulePath("logs/service.log"));
  const std::string line =
      "] [INFO] [service] [module.google_firewall] [success] [-] 已移除 1 项厂商 Google 联网拦截\n";
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_EQ(log.find('\n') + 1, log.size()) << log;  // one line
}

}  // namespace
}  // namespace blackbox
