// The module's policy operations: the selection saved as a selector's
// default (live against the stand-in core, or in the configuration alone with
// the core's cache file made by the store checker) and the latency test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>

#include "internal/base/json.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/policy/policy_groups.h"
#include "internal/service/errors.h"
#include "testing/fakecore/fakecore.h"
#include "testing/fakecore/running.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

// The start time that identifies the core instance. The scenario, the recorded state and the
// selection call must agree on it for a live selection to succeed.
constexpr int64_t kStarted = 1700000000123;
// "S" lists "sub/gone", which no outbound here defines, and carries 1.0 to show that number text
// survives a save. "E" has no members, for the empty list in the snapshot.
constexpr const char* kSelectorConfig =
    R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"b"},)"
    R"({"type":"selector","tag":"S","outbounds":["a","b","sub/gone"],"default":"a","n":1.0},)"
    R"({"type":"urltest","tag":"U","outbounds":["a","b"]},{"type":"urltest","tag":"E"}]})";

// The assertion leaves this helper alone, not the calling test; it keeps `rec` from being used
// when the error is of another type.
void ExpectCode(const base::Error& e, std::string_view code, std::string_view message) {
  const service::Error* rec = e.As<service::Error>();
  ASSERT_NE(nullptr, rec) << e.ToString();
  EXPECT_EQ(code, rec->Code);
  EXPECT_EQ(message, rec->Message);
}

// The pointer refers into `s` and is valid only as long as that snapshot lives; nullptr when no
// group has the tag.
const serviceapi::Group* Find(const service::PolicySnapshot& s, std::string_view tag) {
  for (const auto& g : s.Groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

// Keeps configuration, state file and core paths inside one scratch directory. No state is
// recorded until a test calls Record.
class PolicySelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = NewOptions(dir.Join("module"));
    opts.StateFile = dir.Join("dev/service.json");
    opts.ServiceAddress = "127.0.0.1:9090";
    opts.ServiceSecret = "s3cret";
    std::filesystem::create_directories(opts.SingBoxDir);
  }
  // The operations table is shared by the whole process, and a test may put a lambda there that
  // refers to its own locals. It has to go before the next test runs.
  void TearDown() override { serviceOperations() = ServiceOperations::Defaults(); }

  std::string ConfigPath() const { return opts.SingBoxDir + "/config.json"; }
  void WriteConfig(const std::string& text) const { testutil::WriteFile(ConfigPath(), text); }
  std::string Config() const { return testutil::ReadFile(ConfigPath()); }
  // An atomic save puts a new file in place, so an unchanged inode shows that no save happened,
  // even one with identical bytes.
  ino_t Inode() const {
    struct stat st {};
    ::stat(ConfigPath().c_str(), &st);
    return st.st_ino;
  }
  // Writes the state file directly, which lets a test claim a state or start time that the core
  // itself does not have.
  void Record(const std::string& state, int64_t pid, int64_t started) const {
    testutil::WriteFile(opts.StateFile, R"({"schema":1,"state":")" + state + R"(","pid":)" +
                                            std::to_string(pid) + R"(,"core_started_at_millis":)" +
                                            std::to_string(started) + "}");
  }

  testutil::TempDir dir;
  Options opts;
};

TEST_F(PolicySelectTest, ArgumentsAreCheckedFirst) {
  // The configuration is valid, so the arguments alone can be the cause of the refusals.
  WriteConfig(kSelectorConfig);
  // A blank group, a member of one tab and a negative start time: each breaks one condition while
  // the other two hold.
  for (auto [started, group, member] : {std::tuple<int64_t, const char*, const char*>{0, " ", "a"},
                                        {0, "S", "\t"},
                                        {-1, "S", "a"}}) {
    auto out = SelectPolicyGroup(base::Context::Background(), started, group, member, opts);
    ASSERT_FALSE(out.ok());
    ExpectCode(out.error(), "policy.invalid", "必须提供策略组和成员标签");
  }
  EXPECT_FALSE(testutil::Exists(opts.StateFile + ".lock.flock"))
      << "no lock is taken for bad arguments";
}

// ---- configuration only ----

const std::string kStoreCheck = BOLTCHECK_BIN;

// A selector "proxy" whose remembered choice in the checker's cache is hk-01
// (and "auto" remembers jp-01).
constexpr const char* kCachedConfig =
    R"({"experimental":{"cache_file":{"enabled":true}},"outbounds":[)"
    R"({"type":"direct","tag":"hk-01"},{"type":"direct","tag":"sg-01"},)"
    R"({"type":"selector","tag":"proxy","outbounds":["hk-01","sg-01","sub/gone"],"default":"hk-01"},)"
    R"({"type":"urltest","tag":"auto","outbounds":["hk-01","sg-01"]}]})";

// Selections with start time 0, which go through the configuration and the cache file and contact
// no core.
class ConfigSelectTest : public PolicySelectTest {
 protected:
  void SetUp() override {
    PolicySelectTest::SetUp();
    WriteConfig(kCachedConfig);
  }
  // The configuration enables the cache without a path, so the store has to be cache.db in the
  // configuration directory.
  std::string MakeCache() const {
    std::string path = opts.SingBoxDir + "/cache.db";
    auto r = testutil::Run({kStoreCheck, "create", path, "4096", "inline"});
    EXPECT_EQ(0, r.status) << r.err;
    return path;
  }
  std::string Dump(const std::string& path) const {
    return testutil::Run({kStoreCheck, "dump", path}).out;
  }
};

TEST_F(ConfigSelectTest, SavesTheDefaultAndClearsOnlyTheConflictingChoice) {
  std::string cache = MakeCache();
  const std::string before = Dump(cache);
  ASSERT_NE(std::string::npos, before.find("/73656c6563746564/70726f7879 = 686b2d3031"))
      << before;  // proxy = hk-01

  // No state was recorded here, and the selection goes through: a missing state file passes as a
  // service that is not running.
  auto out = SelectPolicyGroup(base::Context::Background(), 0, "proxy", "sg-01", opts);
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  // The snapshot is built from the configuration, so it is not live and names no core instance.
  EXPECT_FALSE(out->Live);
  EXPECT_EQ(0, out->CoreStartedAtMillis);
  ASSERT_NE(nullptr, Find(*out, "proxy"));
  EXPECT_EQ("sg-01", Find(*out, "proxy")->configured_default);
  // The space after the colon comes from the document format. The original text has none, so a
  // match means that the file was rewritten.
  EXPECT_NE(std::string::npos, Config().find(R"("default": "sg-01")")) << Config();

  const std::string after = Dump(cache);
  EXPECT_EQ(std::string::npos, after.find("/73656c6563746564/70726f7879 ")) << after;
  EXPECT_NE(std::string::npos, after.find("/73656c6563746564/6175746f = 6a702d3031"))
      << after;  // auto = jp-01
  // An entry outside the bucket of remembered choices must survive as well.
  EXPECT_NE(std::string::npos, after.find("/636c6173685f6d6f6465/6d6f6465 = 52756c65")) << after;
  EXPECT_EQ(0, testutil::Run({kStoreCheck, "check", cache}).status);
}

TEST_F(ConfigSelectTest, RefusalsLeaveTheConfigurationAsItWas) {
  // Each case breaks one condition. "urltest" records the state "failed", so it also shows that
  // this state gets past the state check.
  struct Case {
    const char* name;
    std::string state;
    pid_t running;  // what the process lookup finds
    bool cache_is_directory;
    std::string group, member;
    std::string code, message;
  } cases[] = {
      {"ready state", "ready", 0, false, "proxy", "sg-01", "policy.core_changed",
       "服务状态已变化，请刷新后再试"},
      {"starting state", "starting", 0, false, "proxy", "sg-01", "policy.core_changed",
       "服务状态已变化，请刷新后再试"},
      {"a core runs", "stopped", 4242, false, "proxy", "sg-01", "policy.core_changed",
       "服务状态已变化，请刷新后再试"},
      {"urltest", "failed", 0, false, "auto", "sg-01", "policy.not_selectable",
       "只有 Selector 支持手动选择"},
      {"unknown group", "stopped", 0, false, "other", "sg-01", "policy.group_not_found",
       "配置中没有这个策略组"},
      {"unresolved member", "stopped", 0, false, "proxy", "sub/gone", "policy.member_not_found",
       "配置中没有这个可用成员"},
      {"absent member", "stopped", 0, false, "proxy", "jp-01", "policy.member_not_found",
       "配置中没有这个可用成员"},
      {"cache unreadable", "stopped", 0, true, "proxy", "sg-01", "policy.cache_failed",
       "无法读取 sing-box 选择缓存，默认节点未修改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.state, 0, 0);
    // The lambda holds `c` by reference, so it is valid for this turn of the loop; the next turn
    // replaces it and TearDown restores the default.
    serviceOperations().find_process = [&](const std::string&, int64_t) { return c.running; };
    // Clears what an earlier case left, so that a directory stands in the cache's place only in
    // the case that asks for it.
    std::filesystem::remove_all(opts.SingBoxDir + "/cache.db");
    if (c.cache_is_directory) std::filesystem::create_directories(opts.SingBoxDir + "/cache.db");
    const ino_t before = Inode();
    auto out = SelectPolicyGroup(base::Context::Background(), 0, c.group, c.member, opts);
    ASSERT_FALSE(out.ok());
    ExpectCode(out.error(), c.code, c.message);
    EXPECT_EQ(kCachedConfig, Config());
    // Equal bytes could also come from a rewrite; the same inode rules that out.
    EXPECT_EQ(before, Inode());
  }
}

TEST_F(ConfigSelectTest, TheCurrentDefaultWritesNothing) {
  // The cache remembers hk-01 and the default is hk-01, so this selection conflicts with neither.
  MakeCache();
  const ino_t before = Inode();
  auto out = SelectPolicyGroup(base::Context::Background(), 0, "proxy", "hk-01", opts);
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  EXPECT_EQ("hk-01", Find(*out, "proxy")->configured_default);
  EXPECT_EQ(before, Inode());
  EXPECT_EQ(kCachedConfig, Config());
}

// ---- live, against the stand-in core ----

class LiveSelectTest : public PolicySelectTest {
 protected:
  // Starts the stand-in on the main configuration and records it as ready.
  // `small_disk` puts the configuration directory on a file system with room
  // for the configuration alone, so that saving a new copy fails.
  bool StartCore(const std::string& api, bool small_disk = false) {
    // A test may start several cores in a loop, but the isolation is done once per fixture.
    if (!isolated) {
      std::string failed = fakecore::IsolateControlGroups();
      EXPECT_EQ("", failed);
      if (!failed.empty()) return false;
      isolated = true;
    }
    // The old core has to stop before its record is removed. With the record gone, Calls counts
    // the requests of the new core alone.
    core.reset();
    std::filesystem::remove(fakecore::RecordPath(opts.SingBoxPath));
    if (small_disk) {
      // The mount has to come before WriteConfig, as it would hide a configuration written
      // earlier. 4 KiB is used up by the one configuration file, leaving no room for the second
      // copy that a save writes.
      if (::mount("tmpfs", opts.SingBoxDir.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) {
        ADD_FAILURE() << "mount: " << std::strerror(errno);
        return false;
      }
      mounted = true;
    }
    WriteConfig(kSelectorConfig);
    // The binary and its scenario must be in place before RunningCore starts it below.
    EXPECT_TRUE(fakecore::Install(opts.SingBoxPath).ok());
    EXPECT_TRUE(fakecore::WriteScenario(opts.SingBoxPath,
                                        R"({"secret":"s3cret","run":{"started_at":)" +
                                            std::to_string(kStarted) + R"(},"api":)" + api + "}")
                    .ok());
    core = std::make_unique<fakecore::RunningCore>(opts.SingBoxPath, ConfigPath(),
                                                   dir.Join("core.log"));
    // Waits until the core listens, so that "ready" is not recorded for a core that cannot answer
    // yet.
    if (!core->error().ok() || !core->WaitListening()) return false;
    Record("ready", core->pid(), kStarted);
    return true;
  }
  // The pattern leaves out the closing quote, so the argument is a prefix of the procedure name.
  // The empty default matches each request that names a procedure.
  size_t Calls(std::string_view procedure = "") const {
    size_t n = 0;
    for (const std::string& line : fakecore::RecordEvents(opts.SingBoxPath, "request")) {
      n += line.find("\"procedure\":\"" + std::string(procedure)) != std::string::npos;
    }
    return n;
  }
  // A mounted directory cannot be removed: the scratch directory would stay.
  void TearDown() override {
    // The core goes first because it works on files in the mounted directory. The unmount is lazy
    // and so succeeds even when something there is still in use.
    core.reset();
    if (mounted) ::umount2(opts.SingBoxDir.c_str(), MNT_DETACH);
    PolicySelectTest::TearDown();
  }
  bool isolated = false;
  bool mounted = false;
  std::unique_ptr<fakecore::RunningCore> core;
};

TEST_F(LiveSelectTest, SelectionIsSavedAsTheDefault) {
  // The options name a fixed local port, so the test body runs only where the network is its own.
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore("{}"));
  const auto ctx = base::Context::Background();

  auto snap = ReadPolicyGroups(ctx, opts);
  ASSERT_TRUE(snap.ok()) << snap.error().ToString();
  EXPECT_TRUE(snap->Live);
  EXPECT_EQ(kStarted, snap->CoreStartedAtMillis);
  ASSERT_NE(nullptr, Find(*snap, "S"));
  // The starting point: the core follows the configured default "a", so the "b" seen later comes
  // from the selection.
  EXPECT_EQ("a", Find(*snap, "S")->selected);
  // A group the core reports without members still has a list.
  const std::string text = base::json::Write(service::ToJSON(*snap));
  EXPECT_NE(
      std::string::npos,
      text.find(R"({"tag":"E","type":"urltest","selectable":false,"expanded":false,"items":[])"))
      << text;

  auto chosen = SelectPolicyGroup(ctx, kStarted, "S", "b", opts);
  ASSERT_TRUE(chosen.ok()) << chosen.error().ToString();
  EXPECT_TRUE(chosen->Live);
  EXPECT_EQ("b", Find(*chosen, "S")->selected);
  // `selected` comes from the core, while `configured_default` is filled in by the module after
  // the save; both must name the new member.
  EXPECT_EQ("b", Find(*chosen, "S")->configured_default);
  EXPECT_EQ(1u, Calls("SelectOutbound"));
  const std::string saved = Config();
  // One pattern checks two things: the members are sorted, with "n" right after "default", and 1.0
  // kept its text.
  EXPECT_NE(std::string::npos, saved.find("\"default\": \"b\",\n      \"n\": 1.0,")) << saved;

  // Already selected, and already the default: no select call, no write.
  const ino_t before = Inode();
  auto again = SelectPolicyGroup(ctx, kStarted, "S", "b", opts);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  // The default is filled into the snapshot even when nothing had to be written.
  EXPECT_EQ("b", Find(*again, "S")->configured_default);
  EXPECT_EQ(1u, Calls("SelectOutbound"));
  EXPECT_EQ(before, Inode());
  EXPECT_EQ(saved, Config());

  // A urltest group is refused before the core is asked anything.
  const size_t asked = Calls();
  auto urltest = SelectPolicyGroup(ctx, kStarted, "U", "a", opts);
  ASSERT_FALSE(urltest.ok());
  ExpectCode(urltest.error(), "policy.not_selectable", "只有 Selector 支持手动选择");
  EXPECT_EQ(asked, Calls());

  // The latency test.
  ASSERT_TRUE(RequestPolicyDelay(ctx, kStarted, "U", opts).ok());
  EXPECT_EQ(1u, Calls("URLTest"));
  auto tested = ReadPolicyGroups(ctx, opts);
  ASSERT_TRUE(tested.ok());
  // Stops the test before items[0] is read from an empty list.
  ASSERT_FALSE(Find(*tested, "U")->items.empty());
  EXPECT_NE(0, Find(*tested, "U")->items[0].url_test_delay);
  // Start time 0 asks for a configuration-only change when selecting, but a latency test needs a
  // running core and refuses it.
  ExpectCode(RequestPolicyDelay(ctx, 0, "U", opts), "policy.invalid",
             "必须提供策略组标签及核心实例标识");
}

TEST_F(LiveSelectTest, AnotherCoreInstanceIsRefused) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore("{}"));
  const auto ctx = base::Context::Background();
  // Restarted in between: the state names a newer instance than the caller saw.
  Record("ready", core->pid(), kStarted + 5000);
  // The module's own state check refuses this one, since the caller's start time differs from the
  // recorded one.
  auto out = SelectPolicyGroup(ctx, kStarted, "S", "b", opts);
  ASSERT_FALSE(out.ok());
  ExpectCode(out.error(), "policy.core_changed", "服务状态已变化，请刷新后再试");
  // The state still names the caller's instance, but the core reports another.
  Record("ready", core->pid(), kStarted + 5000);
  // Caller and state now agree, so the module's check passes. The core still reports kStarted, and
  // the service call refuses with another message.
  out = SelectPolicyGroup(ctx, kStarted + 5000, "S", "b", opts);
  ASSERT_FALSE(out.ok());
  ExpectCode(out.error(), "policy.core_changed", "核心已变化，请刷新后再试");
  // RequestPolicyDelay makes no state check in the module, so this refusal comes from the service
  // call it wraps.
  ExpectCode(RequestPolicyDelay(ctx, kStarted, "U", opts), "policy.core_changed",
             "核心尚未就绪或已变化，请刷新后再试");
  // Both selections must fail before the core is asked to switch.
  EXPECT_EQ(0u, Calls("SelectOutbound"));
  EXPECT_EQ(kSelectorConfig, Config());
}

TEST_F(LiveSelectTest, UnconfirmedOutcomesWriteNothing) {
  if (!testutil::InPrivateNetwork()) return;
  // Three ways to be left without a confirmed switch: success reported with no effect, an instance
  // that changes during the call, and an error reply. All give "policy.outcome_unknown", as the
  // core may or may not have switched.
  struct Case {
    const char* name;
    std::string api;
    std::string message;
  } cases[] = {
      {"select accepted but not applied", R"({"SelectOutbound":{"grpc_status":0}})",
       "核心已接受选择，但快照未能确认，请刷新后核对"},
      {"core replaced while it selects", R"({"SelectOutbound":{"renew_started_at":true}})",
       "核心已接受选择，但快照未能确认，请刷新后核对"},
      {"select failed", R"({"SelectOutbound":{"grpc_status":2,"grpc_message":"boom"}})",
       "无法确认节点选择结果，请刷新后核对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a core of its own, since the scripted replies are part of the scenario
    // written before the start.
    ASSERT_TRUE(StartCore(c.api));
    auto out = SelectPolicyGroup(base::Context::Background(), kStarted, "S", "b", opts);
    ASSERT_FALSE(out.ok());
    ExpectCode(out.error(), "policy.outcome_unknown", c.message);
    // The live error returns before the save, so the old default stays on disk.
    EXPECT_EQ(kSelectorConfig, Config());
  }
}

TEST_F(LiveSelectTest, AFailedSaveAfterTheSwitchIsReported) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_TRUE(StartCore("{}", /*small_disk=*/true));
  auto out = SelectPolicyGroup(base::Context::Background(), kStarted, "S", "b", opts);
  ASSERT_FALSE(out.ok());
  // The code reports the half-done result, not the file error that caused it.
  ExpectCode(out.error(), "policy.persist_failed", "核心已切换，但未能保存默认节点");
  EXPECT_EQ(kSelectorConfig, Config());
  // Asks the core again, since the failed selection returned no snapshot to look at.
  auto snap = ReadPolicyGroups(base::Context::Background(), opts);
  ASSERT_TRUE(snap.ok()) << snap.error().ToString();
  EXPECT_EQ("b", Find(*snap, "S")->selected) << "the core has switched all the same";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(opts.SingBoxDir, ec)) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".config-journal-"))
        << "the temporary copy is removed";
  }
}

}  // namespace
}  // namespace module
