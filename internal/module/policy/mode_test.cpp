#include "internal/module/policy/mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/inbound/testdoc.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/lifecycle/service_manager.h"
#include "internal/service/errors.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

TEST(ReplaceDefaultModeTest, RewritesOnlyTheDefaultMode) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  } cases[] = {
      {"values keep their text and inner order",
       R"({"route":{"z":1.0,"a":1e3,"big":12345678901234567890},)"
       R"("experimental":{"z":{"b":1,"a":2},"clash_api":{"secret":"s","default_mode":"Rule"}},"dns":{}})",
       "{\n  \"dns\": {},\n  \"experimental\": {\n    \"clash_api\": {\n      \"default_mode\": "
       "\"Global\",\n"
       "      \"secret\": \"s\"\n    },\n    \"z\": {\n      \"b\": 1,\n      \"a\": 2\n    }\n  "
       "},\n"
       "  \"route\": {\n    \"z\": 1.0,\n    \"a\": 1e3,\n    \"big\": 12345678901234567890\n  "
       "}\n}"},
      {"no experimental", R"({"log":{"level":"info"}})",
       "{\n  \"experimental\": {\n    \"clash_api\": {\n      \"default_mode\": \"Global\"\n    "
       "}\n  },\n"
       "  \"log\": {\n    \"level\": \"info\"\n  }\n}"},
      {"null experimental", R"({"experimental":null})",
       "{\n  \"experimental\": {\n    \"clash_api\": {\n      \"default_mode\": \"Global\"\n    "
       "}\n  }\n}"},
      {"null clash_api", R"({"experimental":{"clash_api":null,"cache_file":{"enabled":true}}})",
       "{\n  \"experimental\": {\n    \"cache_file\": {\n      \"enabled\": true\n    },\n"
       "    \"clash_api\": {\n      \"default_mode\": \"Global\"\n    }\n  }\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replaceDefaultMode(c.config, "Global");
    ASSERT_TRUE(out.ok()) << out.error().ToString();
    EXPECT_EQ(c.want, *out);
  }
}

TEST(ReplaceDefaultModeTest, Refusals) {
  struct Case {
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"not JSON", "{", "配置必须是有效 JSON 对象: 第 1 行第 2 列: JSON 内容不完整，意外结束"},
      {"null", "null", "配置必须是 JSON 对象，不能为 null"},
      {"experimental a text", R"({"experimental":"x"})", "应为对象，实际为字符串"},
      {"clash_api a list", R"({"experimental":{"clash_api":[]}})", "应为对象，实际为数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replaceDefaultMode(c.config, "Global");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(c.message, out.error().ToString());
  }
}

// Route rules naming Global and Proxy with the default Rule: the declared
// modes are Rule (in front, as no rule names it), Proxy, Global.
constexpr const char* kConfig =
    R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Rule"}},)"
    R"("route":{"rules":[{"clash_mode":"Global","outbound":"d"},{"clash_mode":"Proxy","outbound":"d"}],)"
    R"("final":"d","n":1.50},"outbounds":[{"type":"direct","tag":"d"}]})";

class ApplyModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.ServiceAddress = "127.0.0.1:9090";
    opts.ServiceSecret = "s3cret";
    testutil::WriteFile(opts.ModuleConfig, "{}");
    // The network step after a change reads the inbound settings.
    testutil::WriteFile(opts.InboundConfig, inbound::testdoc::Doc().Text());
    testutil::WriteFile(ConfigPath(), kConfig);
  }
  void TearDown() override { serviceOperations() = ServiceOperations::Defaults(); }

  std::string ConfigPath() const { return opts.SingBoxDir + "/config.json"; }
  ino_t Inode() const {
    struct stat st {};
    ::stat(ConfigPath().c_str(), &st);
    return st.st_ino;
  }
  std::string Log() const { return testutil::ReadFile(opts.LogDir + "/service.log"); }

  testutil::TempDir dir;
  Options opts;
};

const service::Error* Record(const base::Error& e) { return e.As<service::Error>(); }

TEST_F(ApplyModeTest, TheCurrentDefaultWritesNothing) {
  const ino_t before = Inode();
  auto out = ApplyMode(base::Context::Background(), "Rule", opts);
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  EXPECT_EQ((service::ModeState{
                .Mode = "Rule", .RuntimeMode = "", .Available = {"Rule", "Proxy", "Global"}}),
            *out);
  EXPECT_EQ(kConfig, testutil::ReadFile(ConfigPath()));
  EXPECT_EQ(before, Inode());
  EXPECT_NE(std::string::npos, Log().find("[INFO] [mode] [mode.apply] [success] [-] 出站模式切换"))
      << Log();
}

TEST_F(ApplyModeTest, ANewDefaultIsSavedAndTheListReadAgain) {
  auto out = ApplyMode(base::Context::Background(), "Global", opts);
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  // Rule is no longer the default and no rule names it: it leaves the list.
  EXPECT_EQ(
      (service::ModeState{.Mode = "Global", .RuntimeMode = "", .Available = {"Proxy", "Global"}}),
      *out);
  EXPECT_EQ(
      "{\n  \"experimental\": {\n    \"clash_api\": {\n      \"default_mode\": \"Global\",\n"
      "      \"external_controller\": \"127.0.0.1:9090\"\n    }\n  },\n"
      "  \"outbounds\": [\n    {\n      \"type\": \"direct\",\n      \"tag\": \"d\"\n    }\n  ],\n"
      "  \"route\": {\n    \"rules\": [\n      {\n        \"clash_mode\": \"Global\",\n        "
      "\"outbound\": \"d\"\n"
      "      },\n      {\n        \"clash_mode\": \"Proxy\",\n        \"outbound\": \"d\"\n      "
      "}\n    ],\n"
      "    \"final\": \"d\",\n    \"n\": 1.50\n  }\n}",
      testutil::ReadFile(ConfigPath()));
  struct stat st {};
  ASSERT_EQ(0, ::stat(ConfigPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ApplyModeTest, AnUndeclaredModeIsRefusedWithTheModeList) {
  for (const char* mode : {"global", "Global ", ""}) {
    SCOPED_TRACE(mode);
    auto out = ApplyMode(base::Context::Background(), mode, opts);
    ASSERT_FALSE(out.ok());
    const service::Error* rec = Record(out.error());
    ASSERT_NE(nullptr, rec) << out.error().ToString();
    EXPECT_EQ("mode.invalid", rec->Code);
    EXPECT_EQ(std::string("配置中不存在出站模式: ") + mode, rec->Message);
    ASSERT_TRUE(rec->Data.has_value());
    EXPECT_EQ(R"({"mode":"Rule","available":["Rule","Proxy","Global"]})", json::Write(*rec->Data));
    EXPECT_EQ(kConfig, testutil::ReadFile(ConfigPath()));
  }
  EXPECT_NE(std::string::npos,
            Log().find("[ERROR] [mode] [mode.apply] [failed] [mode.invalid] 出站模式切换失败："))
      << Log();
}

TEST_F(ApplyModeTest, AnUnreadableConfigurationChangesNothing) {
  testutil::WriteFile(ConfigPath(), R"({"route":{"rules":[{"type":"foo"}]}})");
  auto out = ApplyMode(base::Context::Background(), "Rule", opts);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(std::string::npos, out.error().ToString().find("未知规则类型: foo"))
      << out.error().ToString();
  std::filesystem::remove(ConfigPath());
  out = ApplyMode(base::Context::Background(), "Rule", opts);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(base::kCodeNotFound)) << out.error().ToString();
}

TEST_F(ApplyModeTest, AModeChangeWaitsForAServiceActionAndAStartDuringItFailsAtOnce) {
  // A service start holds the lifecycle lock: the mode change waits for it.
  auto start = acquireLifecycleLock(opts.StateFile);
  ASSERT_TRUE(start.ok());
  auto change = std::async(std::launch::async,
                           [&] { return ApplyMode(base::Context::Background(), "Global", opts); });
  EXPECT_EQ(std::future_status::timeout, change.wait_for(200ms));
  EXPECT_EQ(kConfig, testutil::ReadFile(ConfigPath()));
  (*start)->release();
  auto changed = change.get();
  ASSERT_TRUE(changed.ok()) << changed.error().ToString();
  EXPECT_EQ("Global", changed->Mode);

  // A start while the mode change holds its locks is refused at once.
  base::Error start_during;
  serviceOperations().find_process = [&](const std::string&, int64_t) -> pid_t {
    // Another thread, as another command would be: the holder's own thread
    // never takes the lifecycle lock again.
    auto r = std::async(std::launch::async, [&] {
               return ManageService(base::Context::Background(), "start", opts);
             }).get();
    start_during = r.ok() ? base::Error() : r.error();
    return 0;
  };
  auto again = ApplyMode(base::Context::Background(), "Proxy", opts);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ(kLifecycleBusyMessage, start_during.ToString());
}

// The stand-in core in a private network, running on the main configuration.
class LiveModeTest : public ApplyModeTest {
 protected:
  bool StartCore(const std::string& api) {
    EXPECT_EQ("", fakecore::IsolateControlGroups());
    EXPECT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    // The enforcement compares the DNS handling the inbound settings ask for
    // with the one the running configuration was built with.
    testutil::WriteFile(opts.InboundConfig, inbound::testdoc::ForBackend("tun"));
    testutil::WriteFile(opts.RuntimeDir + "/config.json",
                        R"({"inbounds":[)" + inbound::testdoc::kTUN + "]}");
    EXPECT_TRUE(
        fakecore::WriteScenario(opts.SingBoxPath, R"({"secret":"s3cret","api":)" + api + "}").ok());
    core = std::make_unique<fakecore::RunningCore>(opts.SingBoxPath, ConfigPath(),
                                                   dir.Join("core.log"));
    return core->error().ok() && core->WaitListening();
  }
  size_t Calls(std::string_view procedure) const {
    size_t n = 0;
    for (const std::string& line : fakecore::RecordEvents(opts.SingBoxPath, "request")) {
      n += line.find("\"procedure\":\"" + std::string(procedure) + "\"") != std::string::npos;
    }
    return n;
  }
  std::unique_ptr<fakecore::RunningCore> core;
};

TEST_F(LiveModeTest, TheRunningCoreFollowsTheNewDefault) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore("{}"));
  auto out = ApplyMode(base::Context::Background(), "Proxy", opts);
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  EXPECT_EQ("Proxy", out->Mode);
  EXPECT_EQ("Proxy", out->RuntimeMode);
  EXPECT_EQ(1u, Calls("SetClashMode"));
  auto running = ReadMode(base::Context::Background(), opts);
  ASSERT_TRUE(running.ok()) << running.error().ToString();
  EXPECT_EQ("Proxy", running->RuntimeMode);
}

TEST_F(LiveModeTest, ACoreKeepingItsModeLeavesTheDefaultSaved) {
  if (!testutil::InPrivateNetwork()) return;
  // The core accepts the switch but stays on Rule.
  ASSERT_TRUE(StartCore(R"({"SetClashMode":{"grpc_status":0}})"));
  auto out = ApplyMode(base::Context::Background(), "Global", opts);
  ASSERT_FALSE(out.ok());
  const service::Error* rec = Record(out.error());
  ASSERT_NE(nullptr, rec) << out.error().ToString();
  EXPECT_EQ("mode.runtime_sync_failed", rec->Code);
  const std::string cause = "核心模式未生效: 期望 Global，实际 Rule";
  EXPECT_NE(std::string::npos, rec->Message.find("默认模式已保存，但运行时同步失败: "))
      << rec->Message;
  ASSERT_TRUE(rec->Data.has_value());
  const json::Value& data = *rec->Data;
  std::vector<std::string> keys;
  for (const json::Member& m : data.object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"cause", "desired_mode", "mode", "persisted", "runtime_mode",
                                      "runtime_synced"}),
            keys);
  EXPECT_EQ("Global", data.Find("mode")->as_string());
  EXPECT_TRUE(data.Find("persisted")->as_bool());
  EXPECT_FALSE(data.Find("runtime_synced")->as_bool());
  EXPECT_EQ("Global", data.Find("desired_mode")->as_string());
  EXPECT_EQ("Rule", data.Find("runtime_mode")->as_string());
  EXPECT_NE(std::string::npos, data.Find("cause")->as_string().find(cause))
      << data.Find("cause")->as_string();

  auto saved = ReadMode(base::Context::Background(), opts);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ("Global", saved->Mode);
  EXPECT_EQ("Rule", saved->RuntimeMode);
  EXPECT_NE(std::string::npos,
            Log().find("[WARN] [mode] [mode.apply] [persisted] [mode.runtime_sync_failed] "
                       "出站模式切换，但后续操作失败："))
      << Log();
}

}  // namespace
}  // namespace module
