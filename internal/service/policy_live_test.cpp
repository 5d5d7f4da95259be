/*
 * Runs live reading, selection and latency tests against a fake core process and checks both the
 * results and the calls that the core received. StartCore installs and starts the core with a
 * scenario, waits until it listens, then writes the state file that names it as the ready
 * instance; later Record calls change that file so that the two disagree. The last test uses
 * scenario overrides to upset a request that has already been sent. The tests need a private
 * network because the core's address is fixed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "internal/base/json.h"
#include "internal/service/errors.h"
#include "internal/service/operations.h"
#include "internal/service/policy.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

namespace json = base::json;

constexpr int64_t kStarted = 1700000000123;
// S can be selected and U cannot, which gives the tests one group for each answer. The fallback to
// the configured view reads the same text.
constexpr const char* kPolicyConfig =
    R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"b"},)"
    R"({"type":"selector","tag":"S","outbounds":["a","b"],"default":"a"},)"
    R"({"type":"urltest","tag":"U","outbounds":["a","b"]}]})";

// The stand-in core on 127.0.0.1:9090 in a private network, recorded as the
// ready instance.
class LivePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(dir.Join("config/singbox/config.json"), kPolicyConfig);
    opts.ConfigPath = dir.Join("config/singbox/config.json");
    opts.StateFile = dir.Join("dev/service.json");
    opts.SingBoxPath = dir.Join("bin/sing-box");
    opts.ProgressDir = dir.Join("dev/subscriptions");
    opts.WorkerPIDFile = dir.Join("dev/worker.pid");
    opts.ServiceAddress = "127.0.0.1:9090";
    opts.ServiceSecret = "s3cret";
  }
  // operations() outlives the test, so its defaults are put back for the next one.
  void TearDown() override { operations() = Operations::Defaults(); }

  // Uses EXPECT and a bool result because ASSERT needs a function that returns void; callers wrap
  // the call in ASSERT_TRUE. api is pasted into the scenario and overrides how single procedures
  // answer.
  bool StartCore(const std::string& api = "{}") {
    std::string isolated = fakecore::IsolateControlGroups();
    EXPECT_EQ("", isolated);
    std::filesystem::remove(
        fakecore::RecordPath(opts.SingBoxPath));  // a new core's listen record only
    base::Error e = fakecore::Install(opts.SingBoxPath);
    EXPECT_TRUE(e.ok()) << e.ToString();
    e = fakecore::WriteScenario(opts.SingBoxPath, R"({"secret":"s3cret","run":{"started_at":)" +
                                                      std::to_string(kStarted) + R"(},"api":)" +
                                                      api + "}");
    EXPECT_TRUE(e.ok()) << e.ToString();
    core = std::make_unique<fakecore::RunningCore>(opts.SingBoxPath, opts.ConfigPath,
                                                   dir.Join("core.log"));
    EXPECT_TRUE(core->error().ok()) << core->error().ToString();
    if (!isolated.empty() || !core->WaitListening()) return false;
    // The state file is written last: the pid is known only after the start, and a ready record
    // must not name a core that is not listening yet.
    Record("ready", core->pid(), kStarted);
    return true;
  }
  void Record(const std::string& state, int64_t pid, int64_t started) {
    testutil::WriteFile(opts.StateFile, R"({"schema":1,"state":")" + state + R"(","pid":)" +
                                            std::to_string(pid) + R"(,"core_started_at_millis":)" +
                                            std::to_string(started) + "}");
  }
  // Counts the request events that the core logged. The name is matched with its quotes, so
  // "URLTest" does not count a procedure that merely contains it.
  size_t Calls(std::string_view procedure) {
    size_t n = 0;
    for (const std::string& line : fakecore::RecordEvents(opts.SingBoxPath, "request")) {
      if (line.find("\"procedure\":\"" + std::string(procedure) + "\"") != std::string::npos) ++n;
    }
    return n;
  }

  testutil::TempDir dir;
  ControlOptions opts;
  std::unique_ptr<fakecore::RunningCore> core;
};

void ExpectCode(const base::Error& e, std::string_view code, std::string_view message) {
  const Error* rec = e.As<Error>();
  ASSERT_NE(nullptr, rec) << e.ToString();
  EXPECT_EQ(code, rec->Code);
  EXPECT_EQ(message, rec->Message);
}

const serviceapi::Group* Find(const PolicySnapshot& s, std::string_view tag) {
  for (const auto& g : s.Groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

TEST_F(LivePolicyTest, SnapshotAndSelection) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore());
  const auto ctx = base::Context::Background();

  auto snap = ReadPolicyGroups(ctx, opts);
  ASSERT_TRUE(snap.ok()) << snap.error().ToString();
  EXPECT_TRUE(snap->Live);
  EXPECT_EQ(kStarted, snap->CoreStartedAtMillis);
  ASSERT_NE(nullptr, Find(*snap, "S"));
  EXPECT_EQ("a", Find(*snap, "S")->selected);
  EXPECT_EQ(2u, Find(*snap, "S")->items.size());
  std::string text = json::Write(ToJSON(*snap));
  EXPECT_NE(std::string::npos, text.find(R"("live":true,"core_started_at_millis":1700000000123})"))
      << text;

  auto chosen = SelectPolicyGroup(ctx, kStarted, "S", "b", opts);
  ASSERT_TRUE(chosen.ok()) << chosen.error().ToString();
  EXPECT_EQ("b", Find(*chosen, "S")->selected);
  EXPECT_EQ(1u, Calls("SelectOutbound"));

  // Already selected: no further select call.
  auto again = SelectPolicyGroup(ctx, kStarted, "S", "b", opts);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ("b", Find(*again, "S")->selected);
  EXPECT_EQ(1u, Calls("SelectOutbound"));

  EXPECT_TRUE(RequestPolicyDelay(ctx, kStarted, "U", opts).ok());
  EXPECT_EQ(1u, Calls("URLTest"));
}

TEST_F(LivePolicyTest, Refusals) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore());
  const auto ctx = base::Context::Background();
  // The first three cases fail on the arguments and the fourth on the recorded start time, so no
  // core is contacted. The rest are refused after the live snapshot has been read, and the call
  // counts below show that none of them sent a select or a test.
  struct Case {
    const char* name;
    int64_t started;
    std::string group, member;
    std::string code, message;
  } cases[] = {
      {"blank member", kStarted, "S", " ", "policy.invalid", "必须提供成员标签"},
      {"blank group", kStarted, " ", "b", "policy.invalid", "必须提供策略组标签及核心实例标识"},
      {"no start time", 0, "S", "b", "policy.invalid", "必须提供策略组标签及核心实例标识"},
      {"another instance", kStarted + 1, "S", "b", "policy.core_changed",
       "核心尚未就绪或已变化，请刷新后再试"},
      {"unknown group", kStarted, "X", "b", "policy.group_not_found", "核心中没有这个策略组"},
      {"urltest", kStarted, "U", "b", "policy.not_selectable", "该策略组不支持手动选择"},
      {"unknown member", kStarted, "S", "z", "policy.member_not_found", "策略组中没有这个成员"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SelectPolicyGroup(ctx, c.started, c.group, c.member, opts);
    ASSERT_FALSE(r.ok());
    ExpectCode(r.error(), c.code, c.message);
  }
  ExpectCode(RequestPolicyDelay(ctx, 0, "U", opts), "policy.invalid",
             "必须提供策略组标签及核心实例标识");
  EXPECT_EQ(0u, Calls("SelectOutbound"));
  EXPECT_EQ(0u, Calls("URLTest"));

  // A record of another pid, then of another start time than the core reports.
  Record("ready", core->pid() + 1, kStarted);
  // The record's start time matches the request, so the refusal comes from the process lookup,
  // which does not find the core under that pid.
  ExpectCode(SelectPolicyGroup(ctx, kStarted, "S", "b", opts).error(), "policy.core_changed",
             "核心尚未就绪或已变化，请刷新后再试");
  Record("ready", core->pid(), kStarted + 5);
  // Here the record, the request and the pid agree and the core alone reports another start time,
  // hence the other message. Plain reading is refused in the same way instead of falling back to
  // the configuration.
  ExpectCode(SelectPolicyGroup(ctx, kStarted + 5, "S", "b", opts).error(), "policy.core_changed",
             "核心已变化，请刷新后再试");
  ExpectCode(ReadPolicyGroups(ctx, opts).error(), "policy.core_changed",
             "核心已变化，请刷新后再试");

  // Not ready: the configuration's view.
  Record("stopped", 0, 0);
  // The core is still running; the recorded state alone decides which view is read.
  auto configured = ReadPolicyGroups(ctx, opts);
  ASSERT_TRUE(configured.ok()) << configured.error().ToString();
  EXPECT_FALSE(configured->Live);
  EXPECT_EQ(0, configured->CoreStartedAtMillis);
  ASSERT_EQ(2u, configured->Groups.size());
  EXPECT_EQ("a", configured->Groups[0].configured_default);
}

TEST_F(LivePolicyTest, OutcomeUnknown) {
  if (!testutil::InPrivateNetwork()) return;
  // Each case fails after the request was sent, so they share one code and differ in message. With
  // status 0 the core answers success but S stays on "a", so the fresh snapshot contradicts the
  // request. A renewed start time makes the confirmation after the call fail, though the call
  // itself went through.
  struct Case {
    const char* name;
    std::string api;
    bool delay;  // a latency test instead of a selection
    std::string message;
  } cases[] = {
      {"select accepted, not applied", R"({"SelectOutbound":{"grpc_status":0}})", false,
       "核心已接受选择，但快照未能确认，请刷新后核对"},
      {"select failed", R"({"SelectOutbound":{"grpc_status":14}})", false,
       "无法确认节点选择结果，请刷新后核对"},
      {"core replaced during the select", R"({"SelectOutbound":{"renew_started_at":true}})", false,
       "核心已接受选择，但快照未能确认，请刷新后核对"},
      {"latency test failed", R"({"URLTest":{"grpc_status":14}})", true,
       "无法确认测速请求是否已接受，请刷新后核对"},
      {"core replaced during the latency test", R"({"URLTest":{"renew_started_at":true}})", true,
       "核心已接受测速请求，但实例状态未能确认"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartCore(c.api));
    base::Error e =
        c.delay ? RequestPolicyDelay(base::Context::Background(), kStarted, "U", opts)
                : SelectPolicyGroup(base::Context::Background(), kStarted, "S", "b", opts).error();
    ExpectCode(e, "policy.outcome_unknown", c.message);
    // The next case starts its core on the same address, so this one has to go first.
    core.reset();
  }
}

}  // namespace
}  // namespace service
