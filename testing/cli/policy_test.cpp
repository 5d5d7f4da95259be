// "policy" as a user sees it while the core is stopped: the configuration's
// view of the policy groups, and the usage errors of every verb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

class PolicyTest : public CliTest {};

TEST_F(PolicyTest, ConfiguredGroupsWhileStopped) {
  WriteModuleFile(
      "config/singbox/config.json",
      R"({"outbounds":[{"type":"direct","tag":"a"},)"
      R"({"type":"selector","tag":"S","outbounds":["a"],"providers":["gone"],"default":"a"}]})");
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
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find(R"("code":"usage.invalid","message":")" + c.message + "\""))
        << r.out;
  }
}

}  // namespace
}  // namespace blackbox
