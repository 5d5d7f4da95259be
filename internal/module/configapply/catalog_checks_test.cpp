#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/policy_references.h"
#include "internal/module/options/options.h"
#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

std::string Outcome(const base::Error& e) {
  if (e.ok()) return "ok";
  if (const service::Error* s = e.As<service::Error>()) return s->Code + "|" + s->Message;
  return e.ToString();
}

const std::string kConflict = "catalog.provider_conflict|";
const std::string kInUse = "catalog.provider_in_use|原生配置仍引用 HK 或其中的节点，请先修改引用";

TEST(ProviderNamespaceTest, RefusesInvalidAndNativeNames) {
  const std::vector<std::string> native = {"Compatible", "direct", "proxy/a", "HKX/b"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"HK", "ok"},
      {"HKX/b", kConflict + "资源名称无效，请修改资源名称: HKX/b"},
      {"a\\b", kConflict + "资源名称无效，请修改资源名称: a\\b"},
      {" HK", kConflict + "资源名称无效，请修改资源名称:  HK"},
      {"H\x01K", kConflict + "资源名称无效，请修改资源名称: H\x01K"},
      {"", kConflict + "资源名称无效，请修改资源名称: "},
      {"Compatible", kConflict + "资源 Provider 与原生配置标签冲突: Compatible"},
      {"direct", kConflict + "资源 Provider 与原生配置标签冲突: direct"},
      {"proxy", kConflict + "资源 Provider 与原生配置标签冲突: proxy/a"},
      // A shared beginning without the "/" is another tag.
      {"HKX", kConflict + "资源 Provider 与原生配置标签冲突: HKX/b"},
      {"HKXY", "ok"},
      {"dir", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(validateProviderNamespace(c.name, native)), c.want) << c.name;
  }
}

TEST(ProviderReferencesTest, BrokenReferences) {
  struct Case {
    std::string name, config;
    std::set<std::string> candidates;  // empty: the group is emptied or removed
    std::string want;
  } cases[] = {
      {"selector lists provider, emptied",
       R"({"outbounds":[{"type":"selector","tag":"s","providers":["HK"]}]})",
       {},
       kInUse},
      {"selector lists provider, nodes remain",
       R"({"outbounds":[{"type":"selector","tag":"s","providers":["HK"]}]})",
       {"a"},
       "ok"},
      {"use_all_providers does not pin the provider",
       R"({"outbounds":[{"type":"selector","tag":"s","use_all_providers":true,"providers":["HK"]}]})",
       {},
       "ok"},
      {"non-group lists provider",
       R"({"outbounds":[{"type":"direct","tag":"d","providers":["HK"]}]})",
       {},
       "ok"},
      {"group outbound names a removed node",
       R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["HK/a"]}]})",
       {"b"},
       kInUse},
      {"group outbound names a kept node",
       R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["HK/a"]}]})",
       {"a"},
       "ok"},
      {"tag with a further slash",
       R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["HK/a/b"]}]})",
       {"a/b"},
       "ok"},
      {"other provider's node",
       R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["HKX/a"]}]})",
       {},
       "ok"},
      {"selector default, no longer takes nodes",
       R"({"outbounds":[{"type":"selector","tag":"s","default":"HK/a"}]})",
       {"b"},
       kInUse},
      {"selector default, still takes nodes by list",
       R"({"outbounds":[{"type":"selector","tag":"s","providers":["HK"],"default":"HK/a"}]})",
       {"b"},
       "ok"},
      {"selector default, still takes nodes by all",
       R"({"outbounds":[{"type":"selector","tag":"s","use_all_providers":true,"default":"HK/a"}]})",
       {"b"},
       "ok"},
      {"urltest default is not a reference",
       R"({"outbounds":[{"type":"urltest","tag":"s","default":"HK/a"}]})",
       {"b"},
       "ok"},
      {"route final", R"({"route":{"final":"HK/a"}})", {}, kInUse},
      {"route rule outbound, deep",
       R"({"route":{"rules":[{"domain":["x"],"outbound":"HK/a"}]}})",
       {"b"},
       kInUse},
      {"route rule outbound, kept", R"({"route":{"rules":[{"outbound":"HK/a"}]}})", {"a"}, "ok"},
      {"dns server detour", R"({"dns":{"servers":[{"tag":"d","detour":"HK/a"}]}})", {}, kInUse},
      {"service detour", R"({"services":[{"detour":"HK/a"}]})", {}, kInUse},
      {"http client detour", R"({"http_clients":[{"x":{"detour":"HK/a"}}]})", {}, kInUse},
      {"endpoint detour", R"({"endpoints":[{"tag":"w","detour":"HK/a"}]})", {}, kInUse},
      {"outbound detour",
       R"({"outbounds":[{"type":"direct","tag":"d","detour":"HK/a"}]})",
       {},
       kInUse},
      {"provider detour", R"({"providers":[{"tag":"p","detour":"HK/a"}]})", {}, kInUse},
      {"text inside a plain list is no reference",
       R"({"route":{"rules":[{"x":["HK/a"]}]}})",
       {},
       "ok"},
      {"other keys are no reference", R"({"route":{"rules":[{"tag":"HK/a"}]}})", {}, "ok"},
      {"unlisted member is not walked", R"({"experimental":{"final":"HK/a"}})", {}, "ok"},
      {"provider name alone in final", R"({"route":{"final":"HK"}})", {}, "ok"},
  };
  for (const Case& c : cases) {
    auto config = configObject(c.config);
    ASSERT_TRUE(config.ok()) << c.name;
    auto refs = readPolicyReferences(*config);
    ASSERT_TRUE(refs.ok()) << c.name;
    EXPECT_EQ(Outcome(validateProviderReferences(*config, *refs, "HK", &c.candidates)), c.want)
        << c.name;
  }
}

// A catalog root with groups given by hand: id, name and node count.
struct Catalog {
  testutil::TempDir dir;
  Options opts;
  Catalog() {
    opts = NewOptions(dir.path());
    opts.CatalogRoot = dir.Join("catalog");
    opts.SingBoxDir = dir.Join("singbox");
    opts.RuntimeDir = dir.Join("runtime");
  }
  void Group(const std::string& id, const std::string& name, int nodes) {
    testutil::WriteFile(opts.CatalogRoot + "/" + id + "/meta.json",
                        R"({"id":")" + id + R"(","name":")" + name +
                            R"(","type":"local","node_count":)" + std::to_string(nodes) + "}");
  }
  void Config(const std::string& text) {
    testutil::WriteFile(opts.SingBoxDir + "/config.json", text);
  }
};

std::vector<corefmt::Outbound> Nodes(const std::vector<std::string>& tags) {
  std::vector<corefmt::Outbound> out;
  for (const std::string& t : tags) out.push_back({.type = "direct", .tag = t});
  return out;
}

TEST(ResourceCandidateTest, Decisions) {
  const std::string needs_any =
      R"({"outbounds":[{"type":"urltest","tag":"u","use_all_providers":true}]})";
  struct Case {
    std::string name, config;
    std::vector<std::string> outbounds, endpoints;
    bool other_filled;  // another group has nodes
    std::string group_name = "HK";
    std::string want;
  } cases[] = {
      {"plain", "{}", {"a"}, {}, false, "HK", "ok"},
      {"endpoints count as nodes", R"({"route":{"final":"HK/w"}})", {}, {"w"}, false, "HK", "ok"},
      {"name clashes with an outbound",
       R"({"outbounds":[{"type":"direct","tag":"HK"}]})",
       {"a"},
       {},
       false,
       "HK",
       kConflict + "资源 Provider 与原生配置标签冲突: HK"},
      {"name clashes with Compatible",
       "{}",
       {"a"},
       {},
       false,
       "Compatible",
       kConflict + "资源 Provider 与原生配置标签冲突: Compatible"},
      {"empty group is not checked by name",
       R"({"outbounds":[{"type":"direct","tag":"HK"}]})",
       {},
       {},
       false,
       "HK",
       "ok"},
      {"needs any provider, last filled group emptied", needs_any, {}, {}, false, "HK", kInUse},
      {"needs any provider, another group filled", needs_any, {}, {}, true, "HK", "ok"},
      {"needs any provider, own provider",
       R"({"providers":[{"tag":"p"}],"outbounds":[{"type":"urltest","tag":"u","use_all_providers":true}]})",
       {},
       {},
       false,
       "HK",
       "ok"},
      {"needs any provider, group keeps nodes", needs_any, {"a"}, {}, false, "HK", "ok"},
      {"reference to a removed node",
       R"({"route":{"final":"HK/a"}})",
       {"b"},
       {},
       false,
       "HK",
       kInUse},
  };
  for (const Case& c : cases) {
    Catalog cat;
    cat.Config(c.config);
    cat.Group("g1", c.group_name, 1);
    if (c.other_filled)
      cat.Group("g2", "JP", 3);
    else
      cat.Group("g2", "JP", 0);
    EXPECT_EQ(
        Outcome(validateResourceCandidate("g1", Nodes(c.outbounds), Nodes(c.endpoints), cat.opts)),
        c.want)
        << c.name;
  }
}

TEST(ResourceCandidateTest, DuplicateNameAndReadFailures) {
  {
    Catalog cat;
    cat.Config("{}");
    cat.Group("g1", "HK", 1);
    cat.Group("g2", "HK", 0);
    EXPECT_EQ(Outcome(validateResourceCandidate("g1", Nodes({"a"}), {}, cat.opts)),
              kConflict + "资源 Provider 名称重复，请修改资源名称: HK");
  }
  {
    Catalog cat;  // no configuration
    cat.Group("g1", "HK", 1);
    base::Error e = validateResourceCandidate("g1", Nodes({"a"}), {}, cat.opts);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.As<service::Error>(), nullptr);
  }
  {
    Catalog cat;
    cat.Config("null");
    cat.Group("g1", "HK", 1);
    EXPECT_EQ(validateResourceCandidate("g1", {}, {}, cat.opts).ToString(),
              "配置必须是 JSON 对象，不能为 null");
  }
  {
    Catalog cat;
    cat.Config(R"({"outbounds":{}})");
    cat.Group("g1", "HK", 1);
    EXPECT_NE(validateResourceCandidate("g1", Nodes({"a"}), {}, cat.opts)
                  .ToString()
                  .find("invalid outbounds"),
              std::string::npos);
  }
}

TEST(RuntimeHasProviderTest, ReadsTheEffectiveConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime;
    bool want;
  } cases[] = {
      {"listed", R"({"providers":[{"tag":"JP"},{"tag":"HK"}]})", true},
      {"not listed", R"({"providers":[{"tag":"JP"}]})", false},
      {"no providers", R"({"outbounds":[]})", false},
      {"providers not a list", R"({"providers":{}})", false},
      {"bad JSON", R"({"providers":)", false},
      {"missing file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Catalog cat;
    cat.Group("g1", "HK", 1);
    if (c.runtime) testutil::WriteFile(cat.opts.RuntimeDir + "/config.json", *c.runtime);
    EXPECT_EQ(runtimeHasProvider(base::Context::Background(), "g1", cat.opts), c.want) << c.name;
  }
  Catalog cat;
  testutil::WriteFile(cat.opts.RuntimeDir + "/config.json", R"({"providers":[{"tag":"HK"}]})");
  EXPECT_FALSE(runtimeHasProvider(base::Context::Background(), "missing", cat.opts));
}

}  // namespace
}  // namespace module
