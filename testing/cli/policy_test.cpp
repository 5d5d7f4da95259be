// "policy" and "mode <name>" as a user sees them: with the core stopped (the
// configuration's view, a selection saved in the configuration alone), with
// the stand-in core running and recorded as ready (live snapshot, selection,
// latency test, a mode change carried to the core), and the usage errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/inbound/testdoc.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

class PolicyTest : public CliTest {};

TEST_F(PolicyTest, ConfiguredGroupsWhileStopped) {
  // The selector names a provider, "gone", that this configuration does not define. The group must
  // still list its direct member "a" and report "gone" as unavailable instead of failing.
  WriteModuleFile(
      "config/singbox/config.json",
      R"({"outbounds":[{"type":"direct","tag":"a"},)"
      R"({"type":"selector","tag":"S","outbounds":["a"],"providers":["gone"],"default":"a"}]})");
  // The bare word and the explicit "groups" must give the same bytes. The whole envelope is
  // compared, so a new or reordered field breaks this test.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"policy"}, {"policy", "groups"}}) {
    auto r = Run(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(
        R"({"schema":1,"ok":true,"code":"policy.groups","message":"策略组快照","data":{"groups":[)"
        R"({"tag":"S","type":"selector","selectable":false,"expanded":false,"items":[{"tag":"a","type":"direct"}],)"
        R"("configured_default":"a","unavailable_providers":["gone"]}],"live":false,"core_started_at_millis":0}})"
        "\n",
        r.out);
  }
  // "(" is a regular expression with an unclosed group, so the member filter cannot be compiled.
  // The command must fail with its own code rather than show a group without members.
  WriteModuleFile("config/singbox/config.json",
                  R"({"outbounds":[{"type":"selector","tag":"S","include":"("}]})");
  auto bad = Run({"policy"});
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos,
            bad.out.find(R"("code":"policy.config_invalid","message":"策略组成员过滤规则无效")"))
      << bad.out;
}

TEST_F(PolicyTest, UsageErrors) {
  const std::string usage = "policy groups | select <group> <member> | delay <group>";
  // A wrong number of words or an unknown verb gives the usage line. The right number of words
  // with a blank label, be it a space or a tab, gives the label message instead.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"policy", "groups", "x"}, usage},
      {{"policy", "select", "S"}, usage},
      {{"policy", "delay"}, usage},
      {{"policy", "delay", "a", "b"}, usage},
      {{"policy", "other"}, usage},
      {{"policy", "select", "S", " "}, "策略组或成员标签不能为空"},
      {{"policy", "delay", "\t"}, "策略组或成员标签不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    // Status 2 is kept for usage errors; a well-formed command that is refused exits with 1, as
    // the other tests here check.
    EXPECT_EQ(2, r.status);
    // The closing quote is part of the searched text, so a message with anything after the
    // expected words does not match.
    EXPECT_NE(std::string::npos,
              r.out.find(R"("code":"usage.invalid","message":")" + c.message + "\""))
        << r.out;
  }
}

// Written without spaces on purpose of comparison: a file the program has rewritten has a space
// after each colon and so can be told from this text. "Rule" appears only as the default mode and
// "Global" only in a route rule, which decides the list of available modes below.
constexpr const char* kLiveConfig =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},)"
    R"("route":{"rules":[{"clash_mode":"Global","outbound":"a"}],"n":1.0},)"
    R"("outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"b"},)"
    R"({"type":"selector","tag":"S","outbounds":["a","b"],"default":"a"},)"
    R"({"type":"urltest","tag":"U","outbounds":["a","b"]}]})";

// The module with the stand-in core installed; Start() runs it and records it
// as the ready instance started at kStarted.
class LivePolicyCliTest : public CliTest {
 protected:
  // Goes into both the core's scenario and the service record, so the two agree on which instance
  // is running. LiveGroupsSelectAndDelay repeats the number as a literal in its expected output.
  static constexpr int64_t kStarted = 1700000000123;
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/module.json", "{}");
    WriteModuleFile("config/singbox/config.json", kLiveConfig);
  }
  // Returns false if the core does not start or never listens, so callers must assert the result.
  // The scenario is written before the core is launched, and the service record only after it
  // listens, because the record needs the pid and must not say "ready" too early.
  bool Start() {
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    std::string exe = ModulePath("bin/sing-box");
    EXPECT_TRUE(fakecore::Install(exe).ok());
    // The mode enforcement compares the DNS handling the inbound settings ask
    // for with the one the running configuration was built with.
    WriteModuleFile("config/inbound/inbound.json", inbound::testdoc::ForBackend("tun"));
    WriteModuleFile("runtime/config.json", R"({"inbounds":[)" + inbound::testdoc::kTUN + "]}");
    EXPECT_TRUE(fakecore::WriteScenario(exe, R"({"secret":"s3cret","run":{"started_at":)" +
                                                 std::to_string(kStarted) + "}}")
                    .ok());
    core = std::make_unique<fakecore::RunningCore>(exe, ModulePath("config/singbox/config.json"),
                                                   dir_.Join("core.log"));
    if (!core->error().ok() || !core->WaitListening()) return false;
    testutil::WriteFile(dev_root_ + "/service.json",
                        R"({"schema":1,"state":"ready","pid":)" + std::to_string(core->pid()) +
                            R"(,"active_backend":"tun","core_started_at_millis":)" +
                            std::to_string(kStarted) + "}");
    return true;
  }
  // The secret must equal the one Start() writes into the scenario.
  testutil::RunResult Ctl(const std::vector<std::string>& args) const {
    return Run(args, {{"TRAVOLEN_SERVICE_SECRET", "s3cret"}});
  }
  // Counts recorded requests, at most one per line. The quotes around the name make it match
  // whole, so a longer procedure name is not counted.
  size_t Calls(std::string_view procedure) const {
    size_t n = 0;
    for (const std::string& line : fakecore::RecordEvents(ModulePath("bin/sing-box"), "request")) {
      n += line.find("\"procedure\":\"" + std::string(procedure) + "\"") != std::string::npos;
    }
    return n;
  }
  std::string Config() const {
    return testutil::ReadFile(ModulePath("config/singbox/config.json"));
  }
  // Held by the fixture so that the running core outlives Start().
  std::unique_ptr<fakecore::RunningCore> core;
};

// Start() is not called, so the first commands find no service record and work on the
// configuration alone.
TEST_F(LivePolicyCliTest, SelectAndDelayWhileStopped) {
  auto selected = Ctl({"policy", "select", "S", "b"});
  ASSERT_EQ(0, selected.status) << selected.out << selected.err;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"policy.selected","message":"默认节点已保存","data":{"groups":[)"
      R"({"tag":"S","type":"selector","selectable":false,"expanded":false,"items":[{"tag":"a","type":"direct"},)"
      R"({"tag":"b","type":"direct"}],"configured_default":"b"},)"
      R"({"tag":"U","type":"urltest","selectable":false,"expanded":false,"items":[{"tag":"a","type":"direct"},)"
      R"({"tag":"b","type":"direct"}]}],"live":false,"core_started_at_millis":0}})"
      "\n",
      selected.out);
  // The space after the colon shows that the file was rewritten; the initial text has
  // "default":"a" without one.
  EXPECT_NE(std::string::npos, Config().find("\"default\": \"b\"")) << Config();

  auto urltest = Ctl({"policy", "select", "U", "a"});
  EXPECT_EQ(1, urltest.status);
  EXPECT_NE(std::string::npos, urltest.out.find(R"("code":"policy.not_selectable")"))
      << urltest.out;

  auto delay = Ctl({"policy", "delay", "U"});
  EXPECT_EQ(1, delay.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"policy.core_changed","message":"核心尚未就绪，请启动后再试"})"
      "\n",
      delay.out);
  // Replaces the missing record with a service that is starting. Having a start time is not
  // enough: the delay test is still refused until the state is ready.
  testutil::WriteFile(dev_root_ + "/service.json",
                      R"({"state":"starting","core_started_at_millis":5})");
  delay = Ctl({"policy", "delay", "U"});
  EXPECT_EQ(1, delay.status);
  EXPECT_NE(std::string::npos, delay.out.find("policy.core_changed")) << delay.out;
  // A selection while the service starts is neither live nor stopped.
  auto starting = Ctl({"policy", "select", "S", "a"});
  EXPECT_EQ(1, starting.status);
  EXPECT_NE(
      std::string::npos,
      starting.out.find(R"("code":"policy.core_changed","message":"服务状态已变化，请刷新后再试")"))
      << starting.out;
}

TEST_F(LivePolicyCliTest, LiveGroupsSelectAndDelay) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(Start());
  auto groups = Ctl({"policy"});
  ASSERT_EQ(0, groups.status) << groups.out;
  EXPECT_NE(std::string::npos,
            groups.out.find(R"("live":true,"core_started_at_millis":1700000000123})"))
      << groups.out;
  EXPECT_NE(std::string::npos,
            groups.out.find(R"({"tag":"S","type":"selector","selectable":true,"selected":"a")"))
      << groups.out;

  auto selected = Ctl({"policy", "select", "S", "b"});
  ASSERT_EQ(0, selected.status) << selected.out;
  EXPECT_NE(std::string::npos,
            selected.out.find(R"("code":"policy.selected","message":"默认节点已保存")"));
  // A live selection has to reach two places: the running group's "selected" and the saved
  // "configured_default".
  EXPECT_NE(std::string::npos, selected.out.find(R"("selected":"b")")) << selected.out;
  EXPECT_NE(std::string::npos, selected.out.find(R"("configured_default":"b")")) << selected.out;
  EXPECT_NE(std::string::npos, selected.out.find(R"("live":true)")) << selected.out;
  EXPECT_EQ(1u, Calls("SelectOutbound"));
  EXPECT_NE(std::string::npos, Config().find("\"default\": \"b\"")) << Config();
  // The rewrite must keep numbers as they were spelled: 1.0 must not become 1.
  EXPECT_NE(std::string::npos, Config().find("\"n\": 1.0")) << Config();

  auto missing = Ctl({"policy", "select", "S", "zz"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(
      std::string::npos,
      missing.out.find(R"("code":"policy.member_not_found","message":"策略组中没有这个成员")"))
      << missing.out;

  auto delay = Ctl({"policy", "delay", "U"});
  ASSERT_EQ(0, delay.status) << delay.out;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"policy.delay_requested","message":"测速已请求，请重新查看策略组获取结果"})"
      "\n",
      delay.out);
  // The command only requests the test and returns no delays, so the core's record is what proves
  // that the request arrived.
  EXPECT_EQ(1u, Calls("URLTest"));
}

TEST_F(LivePolicyCliTest, ModeChangeStoppedAndLive) {
  // Mode names are case-sensitive: "global" is refused although "Global" exists. The refusal still
  // carries the current mode and the valid names.
  auto bad = Ctl({"mode", "global"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"mode.invalid","message":"配置中不存在出站模式: global",)"
      R"("data":{"mode":"Rule","available":["Rule","Global"]}})"
      "\n",
      bad.out);
  // An empty argument counts as a mode name that does not exist, not as the bare "mode" that shows
  // the current one.
  auto empty = Ctl({"mode", ""});
  EXPECT_EQ(1, empty.status);
  EXPECT_NE(std::string::npos, empty.out.find(R"("message":"配置中不存在出站模式: ")"))
      << empty.out;
  auto usage = Ctl({"mode", "Rule", "Global"});
  EXPECT_EQ(2, usage.status);
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"usage.invalid","message":"mode 只接受一个模式名称"})"
            "\n",
            usage.out);
  EXPECT_EQ(kLiveConfig, Config());

  auto same = Ctl({"mode", "Rule"});
  ASSERT_EQ(0, same.status) << same.out;
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"mode.changed","message":"默认出站模式已保存",)"
            R"("data":{"mode":"Rule","available":["Rule","Global"]}})"
            "\n",
            same.out);
  // Saving the mode that is already the default leaves the file byte for byte as it was, without
  // even reformatting it.
  EXPECT_EQ(kLiveConfig, Config());

  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(Start());
  auto live = Ctl({"mode", "Global"});
  ASSERT_EQ(0, live.status) << live.out;
  // "Rule" drops out of the available modes because only the old default named it. With the
  // default now "Global", which the route rule also names, one entry is left.
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"mode.changed","message":"默认出站模式已保存",)"
            R"("data":{"mode":"Global","runtime_mode":"Global","available":["Global"]}})"
            "\n",
            live.out);
  EXPECT_EQ(1u, Calls("SetClashMode"));
  EXPECT_NE(std::string::npos, Config().find("\"default_mode\": \"Global\"")) << Config();
  auto current = Ctl({"mode"});
  EXPECT_NE(std::string::npos,
            current.out.find(R"("data":{"mode":"Global","runtime_mode":"Global")"))
      << current.out;
}

}  // namespace
}  // namespace blackbox
