// The "service" group and the mode listing on the static program: with no
// state, with a ready stand-in core answering its control API, and with the
// core gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

namespace json = base::json;

constexpr const char* kConfig =
    R"({"experimental":{"clash_api":{"default_mode":"Rule"}},"route":{"rules":[{"clash_mode":"Global","outbound":"x"}]}})";

// The envelope's members, with the data parsed.
struct Envelope {
  json::Value all;
  std::string code;
  const json::Value* data = nullptr;
};

Envelope Parse(const std::string& line) {
  Envelope e;
  auto v = json::Parse(line);
  EXPECT_TRUE(v.ok()) << line;
  if (!v.ok()) return e;
  e.all = *v;
  if (const json::Value* c = e.all.Find("code")) e.code = c->as_string();
  e.data = e.all.Find("data");
  return e;
}

std::string Text(const json::Value* data, std::string_view key) {
  const json::Value* v = data ? data->Find(key) : nullptr;
  if (v == nullptr) return "<absent>";
  if (v->is_null()) return "null";
  if (v->is_string()) return v->as_string();
  return json::Write(*v);
}

class ServiceCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteModuleFile("config/singbox/config.json", kConfig);
  }
  std::string DevRoot() const { return dev_root_; }
  void Record(const std::string& body) const { testutil::WriteFile(dev_root_ + "/service.json", body); }
};

TEST_F(ServiceCliTest, StatusWithoutAState) {
  auto bare = Run({"service"});
  ASSERT_EQ(0, bare.status) << bare.out;
  EXPECT_EQ("", bare.err);
  Envelope e = Parse(bare.out);
  EXPECT_EQ("service.status", e.code);
  EXPECT_EQ("服务状态", Text(&e.all, "message"));
  ASSERT_NE(nullptr, e.data);
  // Every member, in order.
  std::vector<std::string> keys;
  for (const json::Member& m : e.data->object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"state", "configured_backend", "active_backend", "pid", "started_at",
                                      "core_started_at_millis", "ready_at", "uptime_seconds", "error",
                                      "outbound_mode", "configured_outbound_mode", "available_outbound_modes",
                                      "memory_bytes", "process_cpu_ticks", "system_cpu_ticks", "cpu_count",
                                      "connections_in", "connections_out", "upload_total", "download_total",
                                      "worker_state", "worker_pid"}),
            keys);
  EXPECT_EQ("stopped", Text(e.data, "state"));
  EXPECT_EQ("null", Text(e.data, "pid"));
  EXPECT_EQ("null", Text(e.data, "active_backend"));
  EXPECT_EQ("Rule", Text(e.data, "outbound_mode"));
  EXPECT_EQ(R"(["Rule","Global"])", Text(e.data, "available_outbound_modes"));
  EXPECT_EQ("stopped", Text(e.data, "worker_state"));
  EXPECT_EQ("null", Text(e.data, "worker_pid"));

  // "status" and further words read the same; no lock or state is written.
  auto status = Run({"service", "status", "now", "please"});
  ASSERT_EQ(0, status.status);
  EXPECT_EQ("stopped", Text(Parse(status.out).data, "state"));
  EXPECT_FALSE(testutil::Exists(dev_root_ + "/service.json"));
  EXPECT_FALSE(testutil::Exists(dev_root_ + "/service.lock.flock"));
}

TEST_F(ServiceCliTest, RecordedCoreGone) {
  Record(R"({"schema":1,"state":"ready","pid":4242,"started_at":1700000000,"ready_at":1700000003})");
  auto r = Run({"service", "status"});
  ASSERT_EQ(0, r.status) << r.out;
  Envelope e = Parse(r.out);
  EXPECT_EQ("failed", Text(e.data, "state"));
  EXPECT_EQ("sing-box 进程已退出", Text(e.data, "error"));
  EXPECT_EQ("null", Text(e.data, "pid"));
  EXPECT_EQ("unknown", Text(e.data, "outbound_mode"));
  EXPECT_EQ("0", Text(e.data, "uptime_seconds"));

  Record(R"({"state":"bogus"})");
  r = Run({"service"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"command.failed","message":"服务状态记录无效","data":{}})"
            "\n",
            r.out);
}

TEST_F(ServiceCliTest, VerbsAndUsage) {
  auto bad = Run({"service", "Start"});
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"usage.invalid","message":"用法: travolenctl service status|start|stop|restart|reload|check|toggle"})"
      "\n",
      bad.out);
  auto start = Run({"service", "start"});
  EXPECT_EQ(1, start.status);
  // The module has no core executable: the path checks refuse before anything is recorded.
  EXPECT_NE(std::string::npos, start.out.find(R"("message":"sing-box 二进制不可用: stat )")) << start.out;
  EXPECT_FALSE(std::filesystem::exists(DevRoot() + "/service.json")) << "a refused start records nothing";
}

TEST_F(ServiceCliTest, ReadyStandInCore) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ("", fakecore::IsolateControlGroups());
  std::string core_path = ModulePath("bin/sing-box");
  ASSERT_TRUE(fakecore::Install(core_path).ok());
  ASSERT_TRUE(fakecore::WriteScenario(core_path, R"({"secret":"s3cret","mode":"Global",)"
                                                 R"("run":{"started_at":1700000000123},)"
                                                 R"("status":{"memory":2048,"connections_in":1}})")
                  .ok());
  fakecore::RunningCore core(core_path, ModulePath("config/singbox/config.json"), dir_.Join("core.log"));
  ASSERT_TRUE(core.error().ok());
  ASSERT_TRUE(core.WaitListening());
  Record(R"({"schema":1,"state":"ready","pid":)" + std::to_string(core.pid()) +
         R"(,"started_at":1700000000,"ready_at":1700000003,"error":"","updated_at":1700000003,)"
         R"("active_backend":"tun","core_started_at_millis":1700000000123})");
  std::map<std::string, std::optional<std::string>> env{{"TRAVOLEN_SERVICE_SECRET", "s3cret"}};

  auto r = Run({"service"}, env);
  ASSERT_EQ(0, r.status) << r.out;
  Envelope e = Parse(r.out);
  EXPECT_EQ("ready", Text(e.data, "state"));
  EXPECT_EQ(std::to_string(core.pid()), Text(e.data, "pid"));
  EXPECT_EQ("tun", Text(e.data, "active_backend"));
  EXPECT_EQ("1700000000123", Text(e.data, "core_started_at_millis"));
  EXPECT_EQ("Global", Text(e.data, "outbound_mode"));
  EXPECT_EQ("2048", Text(e.data, "memory_bytes"));
  EXPECT_EQ("1", Text(e.data, "connections_in"));

  auto mode = Run({"mode"}, env);
  ASSERT_EQ(0, mode.status) << mode.out;
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","runtime_mode":"Global","available":["Rule","Global"]}})"
      "\n",
      mode.out);

  // With the wrong secret the core's figures stay out, but the status stands.
  r = Run({"service", "status"});
  ASSERT_EQ(0, r.status) << r.out;
  e = Parse(r.out);
  EXPECT_EQ("ready", Text(e.data, "state"));
  EXPECT_EQ("unknown", Text(e.data, "outbound_mode"));
  EXPECT_EQ("null", Text(e.data, "active_backend"));

  // The core gone: the recorded "ready" reads as failed, and the listing
  // has no running mode.
  core.Stop();
  r = Run({"service"}, env);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("failed", Text(Parse(r.out).data, "state"));
  mode = Run({"mode"}, env);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","available":["Rule","Global"]}})"
      "\n",
      mode.out);
}

}  // namespace
}  // namespace blackbox
