// The network watcher as the static program's background worker runs it: in
// a private network namespace with the Wi-Fi policy on and the stand-in core
// running, the worker reads the egress through the policy rules, finds no
// Wi-Fi and switches the core to Direct; the missing nl80211 family of this
// machine is logged as a watch failure and retried.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/inbound/testdoc.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

// Modes Rule (default), Global and Direct, with the Direct route first.
// Proxying only on Wi-Fi networks that no list names.
constexpr const char* kPolicyOn =
    R"({"wifi":{"enabled":true,"mode":"blacklist","whitelist":[],"blacklist":[],"proxy_on_non_wifi":false}})";

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

class WatcherCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
    WriteModuleFile("config/singbox/config.json", kMain);
    std::filesystem::create_directories(ModulePath("data/catalog"));
    core_ = ModulePath("bin/sing-box");
    ASSERT_TRUE(fakecore::Install(core_).ok());
  }
  void TearDown() override {
    (void)Run({"__internal", "worker", "stop"});
    if (started_) (void)Run({"service", "stop"});
  }
  std::string RuntimeMode() {
    auto v = base::json::Parse(Run({"mode"}).out);
    if (!v.ok()) return "<unreadable>";
    const base::json::Value* data = v->Find("data");
    const base::json::Value* mode = data != nullptr ? data->Find("runtime_mode") : nullptr;
    return mode != nullptr && mode->is_string() ? mode->as_string() : "<absent>";
  }

  std::string core_;
  bool started_ = false;
};

TEST_F(WatcherCliTest, OffWiFiTheWorkerSwitchesTheCoreToDirect) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
  // Android's way: the default network's routes in a table above 255,
  // chosen by a firewall-mark rule; here a veth link, which is no Wi-Fi.
  ASSERT_NO_FATAL_FAILURE(testutil::Ip(R"(
    link add rmnet0 type veth peer name peer0
    link set rmnet0 up
    link set peer0 up
    route add default dev rmnet0 table 1021
    rule add fwmark 0/0xffff table 1021 priority 17000
  )"));
  auto start = Run({"service", "start"});
  ASSERT_EQ(0, start.status) << start.out << start.err;
  started_ = true;
  ASSERT_EQ("Rule", RuntimeMode());
  const std::string wifi_state = dev_root_ + "/wifi_state";
  EXPECT_FALSE(testutil::Exists(wifi_state));

  WriteModuleFile("config/module.json", kPolicyOn);
  auto worker = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, worker.status) << worker.out << worker.err;
  ASSERT_TRUE(WaitFor([&] { return testutil::ReadFile(wifi_state) == "bypassed\n"; },
                      std::chrono::seconds(30)))
      << testutil::ReadFile(ModulePath("logs/service.log"));
  EXPECT_EQ("Direct", RuntimeMode());
  bool switched = false;
  for (const std::string& line : fakecore::RecordEvents(core_, "request")) {
    switched = switched || line.find("SetClashMode") != std::string::npos;
  }
  EXPECT_TRUE(switched);

  // The evaluation is in the operation log; the kernel of this machine has
  // no nl80211, so the event source fails before it watches routing and is
  // tried again after its back-off.
  const std::string log = ModulePath("logs/service.log");
  EXPECT_TRUE(
      WaitFor([&] { return Count(testutil::ReadFile(log), "[network.watch] [failed]") >= 2; },
              std::chrono::seconds(15)))
      << testutil::ReadFile(log);
  const std::string text = testutil::ReadFile(log);
  EXPECT_NE(std::string::npos, text.find("[network.policy]")) << text;
  EXPECT_NE(std::string::npos, text.find("监听 Android 网络事件失败: 读取 Wi-Fi 事件族")) << text;
}

// The same evaluation on a runtime directory with room for the worker's own
// files and nothing more: Direct needs a reload, whose new state cannot be
// recorded, and the restore that follows must leave the old core serving on
// its mode, whatever records it cannot write, and no transaction behind.
TEST_F(WatcherCliTest, OnAFullRuntimeDirectoryTheWorkersRefusedSwitchKeepsTheCore) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  ASSERT_TRUE(fakecore::WriteScenario(core_, "{}").ok());
  ASSERT_NO_FATAL_FAILURE(testutil::Ip(R"(
    link add rmnet0 type veth peer name peer0
    link set rmnet0 up
    link set peer0 up
    route add default dev rmnet0 table 1021
    rule add fwmark 0/0xffff table 1021 priority 17000
  )"));
  ScopedTmpfs dev(dev_root_, "64k");
  ASSERT_TRUE(dev.mounted());
  auto start = Run({"service", "start"});
  ASSERT_EQ(0, start.status) << start.out << start.err;
  started_ = true;
  ASSERT_EQ("Rule", RuntimeMode());

  WriteModuleFile("config/module.json", kPolicyOn);
  // The worker's pid file and its lock's pid.
  ASSERT_NO_FATAL_FAILURE(dev.Fill("filler", 2));
  auto worker = Run({"__internal", "worker", "start"});
  ASSERT_EQ(0, worker.status) << worker.out << worker.err;
  const std::string log = ModulePath("logs/service.log");
  ASSERT_TRUE(
      WaitFor([&] { return Count(testutil::ReadFile(log), "[network.policy] [failed]") >= 1; },
              std::chrono::seconds(30)))
      << testutil::ReadFile(log);
  EXPECT_NE(std::string::npos, testutil::ReadFile(log).find("no space left on device"));
  EXPECT_FALSE(std::filesystem::exists(ModulePath("runtime/.config-apply")));
  EXPECT_EQ("Rule", RuntimeMode()) << testutil::ReadFile(log);
  (void)Run({"__internal", "worker", "stop"});
  std::filesystem::remove(dev_root_ + "/filler");
}

}  // namespace
}  // namespace blackbox
