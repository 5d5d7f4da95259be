#include "cmd/travolenctl/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/travolenctl/usage.h"
#include "internal/base/flag.h"
#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace travolenctl {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseCommandArgsTest, GlobalOptionsAnywhere) {
  struct Case {
    const char* name;
    Args args;
    Args rest;
    std::optional<nanoseconds> timeout;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt, ""},
      {"json anywhere",
       {"--json", "service", "--json", "start", "--json"},
       {"service", "start"},
       std::nullopt,
       ""},
      {"timeout after the verb",
       {"service", "start", "--timeout", "10"},
       {"service", "start"},
       seconds(10),
       ""},
      {"equals form, last wins",
       {"--timeout=5", "mode", "--timeout", "2m"},
       {"mode"},
       seconds(120),
       ""},
      {"a look-alike reaches the group",
       {"node", "--timeoutx", "--timeout-x=1"},
       {"node", "--timeoutx", "--timeout-x=1"},
       std::nullopt,
       ""},
      {"missing value", {"mode", "--timeout"}, {}, std::nullopt, "--timeout 需要一个秒数或时长"},
      {"empty equals value", {"--timeout=", "mode"}, {}, std::nullopt, "--timeout 不能为空"},
      {"first bad value fails",
       {"--timeout", "0", "--timeout", "5"},
       {},
       std::nullopt,
       "--timeout 必须大于 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCommandArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(c.error, r.error().ToString());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.rest, r->rest);
    EXPECT_EQ(c.timeout, r->timeout);
  }
}

TEST(ParseCommandTimeoutTest, SecondsOrDuration) {
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
    std::string error;
  };
  const Case cases[] = {
      {"15", seconds(15), ""},
      {"  15\t", seconds(15), ""},
      {"+7", seconds(7), ""},
      {"1m30s", seconds(90), ""},
      {"90s", seconds(90), ""},
      {"250ms", std::chrono::milliseconds(250), ""},
      {"", std::nullopt, "--timeout 不能为空"},
      {"   ", std::nullopt, "--timeout 不能为空"},
      {"0", std::nullopt, "--timeout 必须大于 0"},
      {"-5", std::nullopt, "--timeout 必须大于 0"},
      {"-3s", std::nullopt, "--timeout 无效: -3s"},
      {"0s", std::nullopt, "--timeout 无效: 0s"},
      {"1.5", std::nullopt, "--timeout 无效: 1.5"},
      {" abc ", std::nullopt, "--timeout 无效: abc"},
      // Seconds whose nanoseconds overflow, and beyond the integer range.
      {"9223372037", std::nullopt, "--timeout 无效: 9223372037"},
      {"9223372036854775807", std::nullopt, "--timeout 无效: 9223372036854775807"},
      {"99999999999999999999", std::nullopt, "--timeout 无效: 99999999999999999999"},
      {"9223372036", seconds(9223372036), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseCommandTimeout(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(*c.want, *r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(c.error, r.error().ToString());
    }
  }
}

TEST(DefaultTimeoutForTest, Table) {
  struct Case {
    Args args;
    nanoseconds want;
  };
  const Case cases[] = {
      {{"sub", "add"}, nanoseconds::zero()},    {{"sub", "edit"}, nanoseconds::zero()},
      {{"sub", "update"}, nanoseconds::zero()}, {{"sub", "update-all"}, nanoseconds::zero()},
      {{"sub", "list"}, seconds(30)},           {{"sub"}, seconds(30)},
      {{"service", "start"}, seconds(120)},     {{"service", "restart"}, seconds(120)},
      {{"service", "reload"}, seconds(120)},    {{"config", "apply"}, seconds(120)},
      {{"service", "stop"}, seconds(30)},       {{"service"}, seconds(30)},
      {{"config", "validate"}, seconds(30)},    {{"mode"}, seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(c.want, DefaultTimeoutFor(c.args));
  }
}

TEST(SkipActivityTest, Table) {
  struct Case {
    Args args;
    int status;
    bool skip;
  };
  const Case cases[] = {
      {{"service", "start"}, 0, false},
      {{"service", "start"}, 124, false},
      {{"service", "start"}, 1, false},
      {{"node", "edit", "x"}, 2, true},
      {{"api", "status"}, 0, true},
      {{"api", "start"}, 0, false},
      {{"api"}, 1, false},
      {{"sub", "show", "help"}, 1, true},
      {{"node", "list", "-h"}, 0, true},
      {{"service", "check"}, 0, true},
      {{"config", "check"}, 0, true},
      {{"config", "validate", "t", "f"}, 1, true},
      {{"config", "apply"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + std::to_string(c.status));
    EXPECT_EQ(c.skip, SkipActivity(c.args, c.status));
  }
}

TEST(HelpRequestedTest, AWordOfItsOwnButNoOptionValue) {
  // The options of a group that reads them after the verb.
  base::FlagSet sub("sub");
  sub.String("name", "", "");
  sub.Bool("private", false, "");
  struct Case {
    Args words;
    bool with_options;
    bool help;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"help"}, false, true},
      {{"--help"}, true, true},
      {{"start", "-h"}, false, true},
      {{"select", "g", "help"}, false, true},
      // Every help form, also with a value, whether or not a parser reads
      // the words; other letter cases and longer words are not.
      {{"status", "-help"}, false, true},
      {{"stop", "--h"}, false, true},
      {{"reload", "-h=1"}, false, true},
      {{"check", "--help=false"}, false, true},
      {{"-help"}, false, true},
      {{"--help=yes"}, true, true},
      {{"start", "HELP", "--helpful", "-hh", "helper=1"}, false, false},
      // After "--" a help form is meant literally.
      {{"add", "--", "-h"}, false, false},
      {{"--", "help"}, false, false},
      // Without a parser every later word is the group's own.
      {{"add", "--name", "help"}, false, true},
      // An option's value, however it is written, is no request.
      {{"add", "--name", "help", "https://x"}, true, false},
      {{"edit", "-name", "-h", "g"}, true, false},
      {{"edit", "--name=--help", "g"}, true, false},
      // A boolean takes no separate value: the word after it stands alone.
      {{"show", "--private", "help"}, true, true},
      // The parser's own help options, and words after the options end.
      {{"add", "-help"}, true, true},
      {{"add", "--h=1", "u"}, true, true},
      {{"add", "u", "--name", "help"}, true, true},
      {{"add", "--bogus", "--help"}, true, true},
      {{"add", "u", "-help"}, true, true},
      {{"add", "--", "-h"}, true, false},
      {{"add", "u", "--", "--help"}, true, false},
      {{"add", "--name", "--", "-h"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words) + (c.with_options ? " with options" : ""));
    EXPECT_EQ(c.help, HelpRequested(c.words, c.with_options ? &sub : nullptr));
  }
}

TEST(SplitReferenceTest, CutAtFirstSlash) {
  struct Case {
    std::string text, group, tag;
    bool valid;
  };
  const Case cases[] = {
      {"default/node", "default", "node", true},
      {"g/a/b", "g", "a/b", true},
      {"/tag", "", "tag", false},
      {"group/", "group", "", false},
      {"noslash", "", "", false},
      {" g / t ", " g ", " t ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reference r = SplitReference(c.text);
    EXPECT_EQ(c.valid, r.valid);
    if (c.valid) {
      EXPECT_EQ(c.group, r.group);
      EXPECT_EQ(c.tag, r.tag);
    }
  }
}

TEST(DefaultProgressDirTest, EnvironmentTrimmedAndCleaned) {
  setenv("SUB_RUNTIME_DIR", "  /tmp/a//b/../c/ ", 1);
  EXPECT_EQ("/tmp/a/c", DefaultProgressDir());
  setenv("SUB_RUNTIME_DIR", " \t", 1);
  setenv("TRAVOLEN_DEV_ROOT", "/tmp/dev", 1);
  EXPECT_EQ("/tmp/dev/subscriptions", DefaultProgressDir());
  unsetenv("SUB_RUNTIME_DIR");
  unsetenv("TRAVOLEN_DEV_ROOT");
}

// A Cli whose output is captured and whose activity record is observed.
class CliRunTest : public testing::Test {
 protected:
  struct Activity {
    bool ensure_worker;
    std::optional<base::Context::Clock::time_point> deadline;
    bool ended;
  };

  CliRunTest() : cli_(module::NewOptions(dir_.path())) {
    cli_.out = [this](std::string_view s) { out_ += s; };
    cli_.err = [this](std::string_view s) { err_ += s; };
    cli_.record_activity = [this](const base::Context& ctx, bool ensure, const module::Options&) {
      activity_.push_back({ensure, ctx.Deadline(), ctx.Done()});
    };
  }

  // Replaces a group by a handler that notes its context and arguments.
  void Observe(const std::string& group, base::Error result = {}) {
    cli_.groups[group] = [this, result](const base::Context& ctx, const Args& args) {
      seen_deadline_ = ctx.Deadline();
      seen_args_ = args;
      return result;
    };
  }

  int Run(Args args) { return cli_.Run(base::Context::Background(), args); }

  testutil::TempDir dir_;
  Cli cli_;
  std::string out_, err_;
  std::vector<Activity> activity_;
  std::optional<base::Context::Clock::time_point> seen_deadline_;
  Args seen_args_;
};

TEST_F(CliRunTest, DeadlinePerCommand) {
  struct Case {
    Args args;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {{"service", "start", "--json", "--timeout", "10"}, seconds(10)},
      {{"service", "start"}, seconds(120)},
      {{"node", "list"}, seconds(30)},
      {{"sub", "update", "g"}, std::nullopt},
      {{"sub", "update", "g", "--timeout=7"}, seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Observe(c.args[0]);
    seen_deadline_.reset();
    auto before = base::Context::Clock::now();
    EXPECT_EQ(0, Run(c.args));
    ASSERT_EQ(c.want.has_value(), seen_deadline_.has_value());
    if (c.want) {
      EXPECT_GE(*seen_deadline_, before + *c.want);
      EXPECT_LE(*seen_deadline_, base::Context::Clock::now() + *c.want);
    }
  }
  EXPECT_EQ((Args{"update", "g"}), seen_args_);  // the global option never reaches the group
}

TEST_F(CliRunTest, HandlerThatOutlivesItsTimeOut) {
  cli_.groups["service"] = [](const base::Context& ctx, const Args&) {
    base::Error waited = ctx.SleepFor(std::chrono::seconds(30));
    return base::Error::New("等待服务锁失败").Wrap(waited.ToString());
  };
  EXPECT_EQ(124, Run({"--timeout", "50ms", "service", "start"}));
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":false,\"code\":\"command.timeout\",\"message\":\"命令执行超时\","
      "\"data\":{}}\n",
      out_);
  // The activity record still runs, handed the expired deadline.
  ASSERT_EQ(1u, activity_.size());
  EXPECT_TRUE(activity_[0].ended);
  EXPECT_TRUE(activity_[0].deadline.has_value());
}

TEST_F(CliRunTest, TypedFailureAfterTheDeadlineKeepsItsCode) {
  cli_.groups["mode"] = [](const base::Context& ctx, const Args&) {
    (void)ctx.SleepFor(std::chrono::seconds(30));
    return service::NewError(
        {.Code = "mode.invalid", .Message = "配置中不存在出站模式: X", .Data = std::nullopt});
  };
  EXPECT_EQ(1, Run({"mode", "X", "--timeout=20ms"}));
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":false,\"code\":\"mode.invalid\",\"message\":\"配置中不存在出站模式: "
      "X\"}\n",
      out_);
}

TEST_F(CliRunTest, ActivityRules) {
  struct Case {
    Args args;
    base::Error result;
    std::optional<bool> ensure;  // nullopt: no activity recorded
  };
  const Case cases[] = {
      {{"node", "list"}, {}, true},
      {{"node", "list"}, base::Error::New("x"), true},
      {{"service", "stop"}, {}, false},
      {{"service", "toggle"}, {}, false},
      {{"service", "check"}, {}, std::nullopt},
      {{"node", "show", "help"}, base::Error::New("x"), std::nullopt},
      {{"sub", "--help"}, {}, std::nullopt},
      {{"api", "status"}, {}, std::nullopt},
      {{"api", "start"}, {}, true},
      {{"config", "validate", "x"}, {}, std::nullopt},
      {{"node", "edit"}, UsageError("用法"), std::nullopt},
      {{"nosuch"}, {}, std::nullopt},
      {{"--timeout"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    for (const char* g : {"node", "service", "sub", "api", "config"}) Observe(g, c.result);
    activity_.clear();
    (void)Run(c.args);
    ASSERT_EQ(c.ensure.has_value() ? 1u : 0u, activity_.size());
    if (c.ensure) {
      EXPECT_EQ(*c.ensure, activity_[0].ensure_worker);
    }
  }
}

TEST_F(CliRunTest, UsageAndUnknownGroups) {
  const std::string usage = std::string(UsageText()) + "\n";
  EXPECT_EQ(2313u, usage.size());
  for (const Args& args : {Args{}, Args{"--json"}, Args{"--timeout", "3"}, Args{"-h"},
                           Args{"help", "service"}, Args{"--json", "--help"}, Args{"-help"},
                           Args{"--h=1", "sub"}, Args{"--timeout", "5", "help=x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    out_.clear();
    EXPECT_EQ(0, Run(args));
    EXPECT_EQ(usage, out_);
  }
  for (const Args& args : {Args{"Service"}, Args{"--json", "__internal"}, Args{"service2"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    out_.clear();
    EXPECT_EQ(2, Run(args));
    EXPECT_EQ(
        "{\"schema\":1,\"ok\":false,\"code\":\"usage.invalid\",\"message\":\"未知命令组，使用 "
        "travolenctl help 查看帮助\",\"data\":{}}\n",
        out_);
  }
  EXPECT_TRUE(err_.empty());
}

// A help request from a handler, however wrapped, is the group's usage text
// and status 0, recorded as no activity; any other failure stays a failure.
TEST_F(CliRunTest, HandlerAskedForHelpPrintsTheUsage) {
  auto usage_of = [](std::string_view group) {
    return std::string(GroupUsageText(group).value()) + "\n";
  };
  cli_.groups["node"] = [](const base::Context&, const Args&) {
    return base::ErrHelp().Wrap("node list");
  };
  EXPECT_EQ(0, Run({"node", "list"}));
  EXPECT_EQ(usage_of("node"), out_);
  EXPECT_TRUE(err_.empty());
  EXPECT_TRUE(activity_.empty());

  // Real groups ask before they act: none reads the missing configuration,
  // and a help option that only the parser knows records no activity either.
  for (const Args& args : {Args{"mode", "--help"}, Args{"config", "read", "--revision", "x", "-h"},
                           Args{"logs", "show", "-help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    out_.clear();
    EXPECT_EQ(0, Run(args));
    EXPECT_EQ(usage_of(args[0]), out_);
  }
  EXPECT_TRUE(activity_.empty());
  out_.clear();
  EXPECT_EQ(1, Run({"config", "read", "--revision", "help", "singbox/config.json"}));
  EXPECT_TRUE(
      out_.starts_with(R"({"schema":1,"ok":false,"code":"command.failed","message":"open )"))
      << out_;
}

TEST_F(CliRunTest, InternalEntries) {
  EXPECT_EQ(0, Run({"__internal"}));
  EXPECT_EQ(268u, out_.size());
  EXPECT_TRUE(out_.starts_with("travolenctl __internal - Travolen 模块内部入口\n\n用法：\n"));
  out_.clear();
  EXPECT_EQ(1, Run({"__internal", "no\"pe"}));
  EXPECT_EQ("", out_);
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":false,\"code\":\"command.failed\",\"message\":\"未知内部命令 "
      "\\\"no\\\\\\\"pe\\\"\"}\n",
      err_);
  // A typed failure reports its own code but always exits 1; other typed
  // records are plain failures here.
  err_.clear();
  cli_.internal_entries["boot"] = [](const base::Context& ctx, const Args& args) {
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_EQ((Args{"--module-dir", "/m"}), args);
    return UsageError("坏参数");
  };
  EXPECT_EQ(1, Run({"__internal", "boot", "--module-dir", "/m"}));
  EXPECT_EQ("{\"schema\":1,\"ok\":false,\"code\":\"usage.invalid\",\"message\":\"坏参数\"}\n",
            err_);
  err_.clear();
  cli_.internal_entries["worker"] = [](const base::Context&, const Args&) {
    return service::NewError({.Code = "x.y", .Message = "服务失败", .Data = std::nullopt});
  };
  EXPECT_EQ(1, Run({"__internal", "worker", "start"}));
  EXPECT_EQ("{\"schema\":1,\"ok\":false,\"code\":\"command.failed\",\"message\":\"服务失败\"}\n",
            err_);
  EXPECT_TRUE(activity_.empty());
}

TEST_F(CliRunTest, ModeListsTheConfiguredModes) {
  EXPECT_EQ(1, Run({"mode"}));
  EXPECT_EQ("{\"schema\":1,\"ok\":false,\"code\":\"command.failed\",\"message\":\"open " +
                dir_.path() +
                "/config/singbox/config.json: no such file or directory\",\"data\":{}}\n",
            out_);
  testutil::WriteFile(dir_.Join("config/singbox/config.json"),
                      R"({"route":{"rules":[{"clash_mode":"Global"},{"clash_mode":"<Proxy>"}]}})");
  out_.clear();
  EXPECT_EQ(0, Run({"mode"}));
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":true,\"code\":\"mode.current\",\"message\":\"当前出站模式\",\"data\":{"
      "\"mode\":\"Rule\",\"available\":[\"Rule\",\"<Proxy>\",\"Global\"]}}\n",
      out_);
  out_.clear();
  EXPECT_EQ(2, Run({"mode", "a", "b"}));
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":false,\"code\":\"usage.invalid\",\"message\":\"mode "
      "只接受一个模式名称\"}\n",
      out_);
}

}  // namespace
}  // namespace travolenctl
