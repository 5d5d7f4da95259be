#include "internal/module/configapply/policy_references.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/config_write.h"
#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using base::json::Value;

Value Provider(const std::string& tag) {
  return Value::Raw(R"({"type":"local","tag":")" + tag + R"(","path":"/p"})");
}

std::string Check(const std::string& config, const std::vector<Value>& providers) {
  auto object = configObject(config);
  if (!object.ok()) return "bad fixture: " + object.error().ToString();
  base::Error e = validateConfiguredCatalogProviders(*object, providers);
  if (e.ok()) return "ok";
  if (const service::Error* s = e.As<service::Error>()) return s->Code + "|" + s->Message;
  return e.ToString();
}

TEST(CatalogProvidersTest, ChecksInOrder) {
  const std::string all = R"({"type":"selector","tag":"all","use_all_providers":true})";
  struct Case {
    std::string name, config;
    std::vector<Value> providers;
    std::string want;
  } cases[] = {
      {"all providers, none anywhere",
       R"({"outbounds":[)" + all + "]}",
       {},
       "catalog.provider_missing|策略组需要至少一个出站或可用 Provider"},
      {"all providers, own empty list",
       R"({"providers":[],"outbounds":[)" + all + "]}",
       {},
       "catalog.provider_missing|策略组需要至少一个出站或可用 Provider"},
      {"all providers, own unreadable",
       R"({"providers":7,"outbounds":[)" + all + "]}",
       {},
       "catalog.provider_missing|策略组需要至少一个出站或可用 Provider"},
      {"all providers with an outbound",
       R"({"outbounds":[{"type":"urltest","tag":"u","use_all_providers":true,"outbounds":["d"]}]})",
       {},
       "ok"},
      {"all providers, own provider",
       R"({"providers":[{"tag":"mine"}],"outbounds":[)" + all + "]}",
       {},
       "ok"},
      {"all providers, catalog provider", R"({"outbounds":[)" + all + "]}", {Provider("HK")}, "ok"},
      {"other group types do not count",
       R"({"outbounds":[{"type":"direct","tag":"d","use_all_providers":true}]})",
       {},
       "ok"},
      {"own providers unreadable",
       R"({"providers":7})",
       {Provider("HK")},
       "invalid providers: 应为数组，实际为数字"},
      {"invalid name",
       "{}",
       {Provider("a/b")},
       "catalog.provider_conflict|资源名称无效，请修改资源名称: a/b"},
      {"blank name",
       "{}",
       {Provider(" HK")},
       "catalog.provider_conflict|资源名称无效，请修改资源名称:  HK"},
      {"reserved name",
       "{}",
       {Provider("Compatible")},
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: Compatible"},
      {"equal to an endpoint",
       R"({"endpoints":[{"type":"wireguard","tag":"wg"}]})",
       {Provider("wg")},
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: wg"},
      {"prefix of an outbound",
       R"({"outbounds":[{"type":"direct","tag":"HK/direct"}]})",
       {Provider("HK")},
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: HK/direct"},
      {"prefix without slash is fine",
       R"({"outbounds":[{"type":"direct","tag":"HKdirect"}]})",
       {Provider("HK")},
       "ok"},
      {"named provider missing",
       R"({"providers":[{"tag":"mine"}],"outbounds":[{"type":"loadbalance","tag":"l","providers":["mine","HK","Gone"]}]})",
       {Provider("HK")},
       "catalog.provider_missing|引用的 Provider 不存在或没有节点: Gone"},
      {"use all ignores the names",
       R"({"outbounds":[{"type":"selector","tag":"s","use_all_providers":true,"outbounds":["x"],"providers":["Gone"]}]})",
       {},
       "ok"},
      {"outbounds unreadable", R"({"outbounds":[{"type":1}]})", {}, "type: 应为字符串，实际为数字"},
      {"outbounds unreadable after a group that needs a provider",
       R"({"outbounds":[)" + all + R"(,{"type":1}]})",
       {},
       "type: 应为字符串，实际为数字"},
      {"native tags in order: providers, outbounds, endpoints",
       R"({"endpoints":[{"tag":"HK/e"}],"outbounds":[{"tag":"HK/o"}],"providers":[{"tag":"HK/p"}]})",
       {Provider("HK")},
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: HK/p"},
      {"outbounds before endpoints",
       R"({"endpoints":[{"tag":"HK/e"}],"outbounds":[{"tag":"HK/o"}]})",
       {Provider("HK")},
       "catalog.provider_conflict|资源 Provider 与原生配置标签冲突: HK/o"},
      {"own providers unreadable before endpoints",
       R"({"endpoints":5,"providers":7})",
       {Provider("HK")},
       "invalid providers: 应为数组，实际为数字"},
      {"endpoints unreadable",
       R"({"endpoints":5})",
       {Provider("HK")},
       "invalid endpoints: 应为数组，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Check(c.config, c.providers));
  }
}

TEST(PolicyReferencesTest, ReadsGroupsAndIgnoresOtherMembers) {
  auto object = configObject(
      R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["a","b"],"providers":["P"],"default":"a","interrupt_exist_connections":true},{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(object.ok());
  auto refs = readPolicyReferences(*object);
  ASSERT_TRUE(refs.ok()) << refs.error().ToString();
  ASSERT_EQ(2u, refs->size());
  EXPECT_EQ((PolicyReference{.Tag = "s",
                             .Type = "selector",
                             .Providers = {"P"},
                             .Outbounds = {"a", "b"},
                             .Default = "a"}),
            (*refs)[0]);
  EXPECT_EQ((PolicyReference{.Tag = "d", .Type = "direct"}), (*refs)[1]);
  EXPECT_TRUE(readPolicyReferences(*configObject("{}"))->empty());
  EXPECT_EQ("应为数组，实际为对象",
            readPolicyReferences(*configObject(R"({"outbounds":{}})")).error().ToString());
}

TEST(WriteConfigAtomicTest, ReplacesWithModeAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string path = dir.Join("runtime/config.json");
  ASSERT_TRUE(writeConfigAtomic(path, "one", 0600).ok());
  ASSERT_TRUE(writeConfigAtomic(path, "two\n", 0640).ok());
  EXPECT_EQ("two\n", testutil::ReadFile(path));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.Join("runtime").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A target that is a directory fails at the rename; the temporary file
  // goes and the directory stays.
  ASSERT_EQ(0, ::mkdir(dir.Join("runtime/busy").c_str(), 0700));
  testutil::WriteFile(dir.Join("runtime/busy/x"), "x");
  base::Error e = writeConfigAtomic(dir.Join("runtime/busy"), "data", 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(std::string::npos, e.ToString().find("rename " + dir.Join("runtime/.config-journal-")))
      << e.ToString();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Join("runtime"))) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"busy", "config.json"}), names);
}

}  // namespace
}  // namespace module
