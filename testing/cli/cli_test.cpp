// travolenctl as a user sees it: output bytes and exit statuses of the static
// release program on a scratch module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST_F(CliTest, UsageText) {
  auto help = Run({"help"});
  ASSERT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  EXPECT_EQ(2312u + 1, help.out.size());
  std::vector<std::string> lines = Lines(help.out);
  ASSERT_EQ(33u, lines.size());
  EXPECT_EQ("Travolen 管理命令", lines[0]);
  EXPECT_EQ("stdout 只包含 schema=1 结果，运行日志写入 stderr。", lines[32]);
  for (int empty : {2, 17, 24}) EXPECT_EQ("", lines[empty - 1]) << "line " << empty;
  for (int i = 4; i <= 22; i++) {
    if (i == 17 || i == 18) continue;
    EXPECT_TRUE(lines[i - 1].starts_with("  ")) << "line " << i;
  }
  EXPECT_EQ("  RuleAllowAds  规则（允许广告）", lines[21]);

  const std::vector<std::vector<std::string>> same = {
      {},
      {"-h"},
      {"--help"},
      {"--json"},
      {"--timeout", "5"},
      {"--timeout=1m", "--json"},
      {"help", "service"},
      {"--json", "-h", "node"},
  };
  for (const auto& args : same) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(help.out, r.out);
    EXPECT_EQ("", r.err);
  }

  // A process started with no argument vector at all gets the usage too
  // (an emulator cannot start one).
  if (Emulated()) return;
  Spawned bare =
      Spawn(bin_, {}, {"TRAVOLEN_MODULE_DIR=" + module_, "TRAVOLEN_DEV_ROOT=" + dev_root_});
  EXPECT_EQ(0, bare.status);
  EXPECT_EQ(help.out, bare.out);
}

TEST_F(CliTest, GlobalOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"mode", "--timeout"}, "--timeout 需要一个秒数或时长"},
      {{"--timeout"}, "--timeout 需要一个秒数或时长"},
      {{"--timeout=", "mode"}, "--timeout 不能为空"},
      {{"--timeout", "  ", "mode"}, "--timeout 不能为空"},
      {{"--timeout", "0", "mode"}, "--timeout 必须大于 0"},
      {{"mode", "--timeout=-4"}, "--timeout 必须大于 0"},
      {{"--timeout", "-3s", "mode"}, "--timeout 无效: -3s"},
      {{"--timeout", "1.5", "mode"}, "--timeout 无效: 1.5"},
      {{"--timeout", "soon", "mode"}, "--timeout 无效: soon"},
      {{"--timeout", "9223372036854775807", "mode"}, "--timeout 无效: 9223372036854775807"},
      {{"--timeout", "0", "--timeout", "5", "mode"}, "--timeout 必须大于 0"},
      {{"help", "--timeout", "0"}, "--timeout 必须大于 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(Failed("usage.invalid", c.message), r.out);
    EXPECT_EQ("", r.err);
  }
}

// Valid time-outs so long that now plus the time-out passes the clock's range
// leave the command without a deadline in practice.
TEST_F(CliTest, TimeoutsPastTheClockDoNotEndTheCommand) {
  WriteModuleFile("config/singbox/config.json", R"({"route":{"rules":[{"clash_mode":"Proxy"}]}})");
  for (const char* timeout : {"9223372000", "9223372036", "2562047h47m"}) {
    SCOPED_TRACE(timeout);
    auto r = Run({"--timeout", timeout, "mode"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Rule","available":["Rule","Proxy"]}})"
        "\n",
        r.out);
  }
}

// The envelope is the command's answer: when it cannot be written, the exit
// status must not say success.
TEST_F(CliTest, AnEnvelopeThatCannotBeWrittenFailsTheCommand) {
  WriteModuleFile("config/singbox/config.json", R"({"route":{"rules":[{"clash_mode":"Proxy"}]}})");
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$@" >/dev/full)", "sh"};
  for (const std::string& w : Emulator()) argv.push_back(w);
  argv.push_back(bin_);
  EXPECT_EQ(0, Run({"mode"}).status);
  auto r = RunWith(argv, {"mode"}, {});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ("", r.err);
}

TEST_F(CliTest, UnknownGroups) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"nosuch"},
                                               {"Mode"},
                                               {"--json", "__internal"},
                                               {""},
                                               {"--timeout", "3", "SERVICE", "status"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(Failed("usage.invalid", "未知命令组，使用 travolenctl help 查看帮助"), r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(CliTest, ModeListsTheCoreConfiguration) {
  auto missing = Run({"mode"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(Failed("command.failed", "open " + ModulePath("config/singbox/config.json") +
                                         ": no such file or directory"),
            missing.out);

  WriteModuleFile("config/singbox/config.json", R"({
    "experimental": {"clash_api": {"default_mode": "Direct"}},
    "dns": {"rules": [{"clash_mode": "Direct"}]},
    "route": {"rules": [{"clash_mode": ["Proxy & <Alpha>", "Global"]},
                        {"type": "logical", "clash_mode": "Own", "rules": [{"clash_mode": "Beta"}]}]}
  })");
  auto listed = Run({"--json", "mode", "--timeout", "5"});
  EXPECT_EQ(0, listed.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"mode.current","message":"当前出站模式","data":{"mode":"Direct","available":["Beta","Proxy & <Alpha>","Global","Direct"]}})"
      "\n",
      listed.out);
  EXPECT_EQ("", listed.err);

  WriteModuleFile("config/singbox/config.json", R"({"route":{"rules":[{"type":"foo"}]}})");
  auto bad = Run({"mode"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ(Failed("command.failed", "未知规则类型: foo"), bad.out);

  auto two = Run({"mode", "a", "b"});
  EXPECT_EQ(2, two.status);
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"usage.invalid","message":"mode 只接受一个模式名称"})"
            "\n",
            two.out);
}

// Without root, a module whose files belong to root cannot be changed: the
// answer says that the command needs root, with the refused file after it.
// Nothing is refused up front: on a module of their own a user may act.
TEST_F(CliTest, WithoutRootTheCommandSaysItNeedsRoot) {
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  WriteModuleFile("config/module.json", "{}");
  WriteModuleFile("config/singbox/config.json", "{}");
  std::filesystem::create_directories(ModulePath("data/catalog"));
  std::filesystem::create_directories(dev_root_);
  const std::string link = "ss://YWVzLTI1Ni1nY206cHc@192.0.2.12:8388#a";
  const std::string lock = "open " + dev_root_ + "/service.lock.flock: permission denied";
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{"mode", "Global"}, "command.failed", lock},
      {{"service", "start"}, "command.failed", lock},
      {{"node", "add", link}, "command.failed", lock},
      {{"app", "disable"}, "app.update_failed", lock},
      {{"logs", "clear"}, "command.failed", "mkdir " + module_ + "/logs: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = RunAsNobody(c.args);
    EXPECT_EQ(1, r.status) << r.err;
    auto v = base::json::Parse(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    EXPECT_EQ(c.code, v->Find("code")->as_string());
    EXPECT_EQ("此命令需要 Root 权限: " + c.message, v->Find("message")->as_string());
  }
  // A user's own module is theirs to change.
  for (const std::string& owned : {module_, dev_root_}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(owned)) {
      ASSERT_EQ(0, ::lchown(e.path().c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chown(owned.c_str(), 65534, 65534));
  }
  auto own = RunAsNobody({"node", "add", link});
  EXPECT_EQ(0, own.status) << own.out;
  EXPECT_NE(std::string::npos, own.out.find(R"("code":"node.added")")) << own.out;
}

TEST_F(CliTest, InvalidUTF8StillPrintsAWholeEnvelope) {
  auto r = Run({"mode"}, {{"TRAVOLEN_MODULE_DIR", dir_.Join("m\xff")}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(Failed("command.failed", "open " + dir_.Join("m\\ufffd") +
                                         "/config/singbox/config.json: no such file or directory"),
            r.out);
}

TEST_F(CliTest, InternalEntries) {
  auto usage = Run({"__internal"});
  EXPECT_EQ(0, usage.status);
  EXPECT_EQ(268u, usage.out.size());
  EXPECT_EQ(usage.out, Run({"__internal", "--help"}).out);
  EXPECT_EQ(
      "travolenctl __internal - Travolen 模块内部入口\n\n用法：\n"
      "  travolenctl __internal boot --module-dir <模块目录>\n"
      "  travolenctl __internal google-firewall --module-dir <模块目录>\n"
      "  travolenctl __internal worker <start|stop|run> --module-dir <模块目录>\n",
      usage.out);

  auto unknown = Run({"__internal", "--json"});
  EXPECT_EQ(1, unknown.status);
  EXPECT_EQ("", unknown.out);
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"command.failed","message":"未知内部命令 \"--json\""})"
            "\n",
            unknown.err);

  // Global options are not removed here: "--timeout" reaches the entry.
  auto boot = Run({"__internal", "boot", "--timeout", "0"});
  EXPECT_EQ(1, boot.status);
  EXPECT_EQ("", boot.out);
  EXPECT_TRUE(boot.err.starts_with(R"({"schema":1,"ok":false,"code":"command.failed")"))
      << boot.err;
}

}  // namespace
}  // namespace blackbox
