// The "logs" group as a user sees it: the redacted tail of the service and
// core logs across their rotated copies, the raw text form, and clearing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

constexpr char kOldest[] =
    "[2024-05-01 10:00:00] [INFO] [module] [module.boot] [success] [-] booted\n";
constexpr char kRotated[] =
    "[2024-05-01 10:00:01] [WARN] [worker] [worker.tick] [skipped] [-] network down\n";
constexpr char kCurrent[] =
    "[2024-05-01 10:00:02] [ERROR] [subscription] [subscription.update] [failed] [fetch.http] "
    "download https://sub.example/x?token=abc failed\n"
    "[2024-05-01 10:00:03] [INFO] [catalog] [node.add] [success] [-] added vless://id@h:443#n "
    "password=hunter2\n"
    "not an entry\n";

// What the display shows of kCurrent: links and secrets hidden.
constexpr char kCurrentRedacted[] =
    "[2024-05-01 10:00:02] [ERROR] [subscription] [subscription.update] [failed] [fetch.http] "
    "download [订阅链接已隐藏] failed\n"
    "[2024-05-01 10:00:03] [INFO] [catalog] [node.add] [success] [-] added [节点链接已隐藏] "
    "password=***\n"
    "not an entry\n";

constexpr char kRotatedEntry[] =
    R"({"timestamp":"2024-05-01 10:00:01","level":"WARN","component":"worker",)"
    R"("event":"worker.tick","result":"skipped","error_code":"","message":"network down"})";
constexpr char kErrorEntry[] =
    R"({"timestamp":"2024-05-01 10:00:02","level":"ERROR","component":"subscription",)"
    R"("event":"subscription.update","result":"failed","error_code":"fetch.http",)"
    R"("message":"download [订阅链接已隐藏] failed"})";
constexpr char kAddEntry[] =
    R"({"timestamp":"2024-05-01 10:00:03","level":"INFO","component":"catalog",)"
    R"("event":"node.add","result":"success","error_code":"",)"
    R"("message":"added [节点链接已隐藏] password=***"})";

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Shown(const std::string& kind, const std::string& content, const std::string& entries) {
  return R"({"schema":1,"ok":true,"code":"logs.show","message":"日志内容","data":{"kind":")" +
         kind + R"(","content":)" + Quoted(content) + R"(,"entries":[)" + entries + "]}}\n";
}

class LogsTest : public CliTest {
 protected:
  void WriteLogs() const {
    WriteModuleFile("logs/service.log.2", kOldest);
    WriteModuleFile("logs/service.log.1", kRotated);
    WriteModuleFile("logs/service.log", kCurrent);
    // Core output in entry form still gives no entries: only the service log
    // is parsed.
    WriteModuleFile("logs/sing-box.log", std::string("uuid: 1234\n") + kOldest);
  }
};

TEST_F(LogsTest, ShowGivesTheRedactedTail) {
  WriteLogs();
  const std::string all = std::string(kOldest) + kRotated + kCurrentRedacted;
  const std::string oldest_entry =
      R"({"timestamp":"2024-05-01 10:00:00","level":"INFO","component":"module",)"
      R"("event":"module.boot","result":"success","error_code":"","message":"booted"})";
  const std::string all_entries =
      oldest_entry + "," + kRotatedEntry + "," + kErrorEntry + "," + kAddEntry;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"logs"}, Shown("service", all, all_entries)},
      {{"logs", "show", "--lines", "0"}, Shown("service", all, all_entries)},
      {{"logs", "show", "-lines=-4", "service"}, Shown("service", all, all_entries)},
      {{"logs", "show", "--lines", "4294967298"}, Shown("service", all, all_entries)},
      {{"logs", "show", "--lines", "2"},
       Shown("service",
             std::string(kCurrentRedacted)
                 .substr(std::string(kCurrentRedacted).find("[2024-05-01 10:00:03]")),
             kAddEntry)},
      // The tail reaches into the rotated copy.
      {{"logs", "show", "--lines=0x4", "--format", "json"},
       Shown("service", std::string(kRotated) + kCurrentRedacted,
             std::string(kRotatedEntry) + "," + kErrorEntry + "," + kAddEntry)},
      {{"logs", "show", "--format", "yaml", "core"},
       Shown("core", std::string("uuid: ***\n") + kOldest, "")},
      // Options after the kind are positionals and change nothing.
      {{"logs", "show", "core", "--lines", "1"},
       Shown("core", std::string("uuid: ***\n") + kOldest, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }

  // The text form writes the content alone, without a final line feed of
  // its own.
  auto text = Run({"logs", "show", "--format", "text", "--lines", "1", "core"});
  EXPECT_EQ(0, text.status);
  EXPECT_EQ(kOldest, text.out);
  auto service_text = Run({"logs", "show", "--format=text"});
  EXPECT_EQ(all, service_text.out);

  // Missing logs read as empty.
  WriteModuleFile("logs/service.log", "");
  std::remove(ModulePath("logs/service.log.1").c_str());
  std::remove(ModulePath("logs/service.log.2").c_str());
  std::remove(ModulePath("logs/sing-box.log").c_str());
  EXPECT_EQ(Shown("service", "", ""), Run({"logs"}).out);
  auto empty_text = Run({"logs", "show", "--format", "text", "core"});
  EXPECT_EQ(0, empty_text.status);
  EXPECT_EQ("", empty_text.out);
}

// The core's log is outside input. 10,000 nested arrays in 20 KB would take
// about 200 MB re-indented (and many times that to build): the display keeps
// such a text as it is, inside a 256 MB address space and a CPU-time limit.
TEST_F(LogsTest, HostileNestedJSONGivesOneEnvelopeWithinLimits) {
  const std::string nested = std::string(10000, '[') + std::string(10000, ']') + "\n";
  WriteModuleFile("logs/sing-box.log", nested);
  // qemu-user itself needs more address space than that; under it only the
  // CPU time is limited.
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--cpu=20"};
  if (!Emulated()) argv.push_back("--as=268435456");
  argv.push_back("--");
  for (const std::string& word : Emulator()) argv.push_back(word);
  argv.push_back(bin_);
  auto r = RunWith(argv, {"logs", "show", "core"}, {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out == Shown("core", nested, ""))
      << r.out.size() << " bytes: " << r.out.substr(0, 200);
}

TEST_F(LogsTest, ClearEmptiesOneLogAndItsCopies) {
  WriteLogs();
  auto cleared = Run({"logs", "clear"});
  EXPECT_EQ(0, cleared.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"logs.cleared","message":"日志已清空","data":{"kind":"service"}})"
      "\n",
      cleared.out);
  EXPECT_TRUE(testutil::Exists(ModulePath("logs/service.log")));
  EXPECT_EQ("", testutil::ReadFile(ModulePath("logs/service.log")));
  EXPECT_FALSE(testutil::Exists(ModulePath("logs/service.log.1")));
  EXPECT_FALSE(testutil::Exists(ModulePath("logs/service.log.2")));
  EXPECT_EQ(Shown("service", "", ""), Run({"logs", "show"}).out);
  // The other log is untouched.
  EXPECT_EQ(std::string("uuid: 1234\n") + kOldest,
            testutil::ReadFile(ModulePath("logs/sing-box.log")));

  WriteModuleFile("logs/sing-box.log.1", "old core output\n");
  auto core = Run({"logs", "clear", "--lines", "5", "core"});
  EXPECT_EQ(0, core.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"logs.cleared","message":"日志已清空","data":{"kind":"core"}})"
      "\n",
      core.out);
  EXPECT_EQ("", testutil::ReadFile(ModulePath("logs/sing-box.log")));
  EXPECT_FALSE(testutil::Exists(ModulePath("logs/sing-box.log.1")));

  // Clearing a log that was never written creates it empty.
  testutil::TempDir other;
  auto fresh = Run({"logs", "clear"}, {{"TRAVOLEN_MODULE_DIR", other.Join("m")}});
  EXPECT_EQ(0, fresh.status) << fresh.out;
  EXPECT_TRUE(testutil::Exists(other.Join("m/logs/service.log")));
}

TEST_F(LogsTest, Errors) {
  WriteLogs();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"logs", "show", "Service"}, Failed("未知日志类型: Service")},
      {{"logs", "show", "sing-box"}, Failed("未知日志类型: sing-box")},
      {{"logs", "clear", "all"}, Failed("未知日志类型: all")},
      {{"logs", "tail"}, Failed(R"(未知 logs 操作 \"tail\")")},
      {{"logs", "Show", "service"}, Failed(R"(未知 logs 操作 \"Show\")")},
      // The options are read before the verb is looked at.
      {{"logs", "tail", "--since", "1h"}, Failed("flag provided but not defined: -since")},
      {{"logs", "show", "--lines", "many"},
       Failed(R"(invalid value \"many\" for flag -lines: parse error)")},
      {{"logs", "show", "--format"}, Failed("flag needs an argument: -format")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  // A failed clear leaves the logs alone.
  EXPECT_EQ(kCurrent, testutil::ReadFile(ModulePath("logs/service.log")));
  EXPECT_EQ(kRotated, testutil::ReadFile(ModulePath("logs/service.log.1")));
}

}  // namespace
}  // namespace blackbox
