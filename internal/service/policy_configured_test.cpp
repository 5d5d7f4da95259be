/*
 * Checks the configured view of policy groups against a small catalog written to a temporary
 * directory. The fixture lays down the catalog for each test, and Read writes a configuration next
 * to it and runs the real reader on it. Results are flattened to strings, so one comparison covers
 * the order, types and display names of the members. The cases cover expansion and filtering, an
 * absent catalog, refused configurations with their messages, and the difference between a bad
 * catalog and an ended context.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/catalog/fixture_test.h"
#include "internal/service/errors.h"
#include "internal/service/policy.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

namespace json = base::json;
using catalog::fixture::Catalog;
using catalog::fixture::WriteGroup;

// A provider document of vmess and shadowsocks nodes, tag by protocol.
std::string NodesDoc(const std::vector<std::pair<std::string, std::string>>& nodes) {
  // vmess nodes are written out here; any other protocol name falls to the fixture's node, which
  // the tests expect to read back as shadowsocks.
  std::string out = R"({"outbounds":[)";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& [tag, proto] = nodes[i];
    out += i ? "," : "";
    if (proto == "vmess") {
      out +=
          R"({"type":"vmess","tag":")" + tag +
          R"(","server":"192.0.2.9","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})";
    } else {
      out += catalog::fixture::Node(tag);
    }
  }
  return out + "]}";
}

// Each item becomes "tag|type|display_name;" with empty parts kept, so an unresolved reference
// shows as "sub/XX||;".
std::string Items(const serviceapi::Group& g) {
  std::string out;
  for (const auto& it : g.items) out += it.tag + "|" + it.type + "|" + it.display_name + ";";
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + ";";
  return out;
}

class ConfiguredGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sub is the plain case with both protocols. g2 and g3 share the runtime tag twin and both
    // have nodes, which makes that name ambiguous; g4 has no nodes, so its tag is never indexed.
    WriteGroup(cat, "g1", "sub", "local",
               NodesDoc({{"HK 01", "vmess"}, {"HK 02", "shadowsocks"}, {"JP 01", "vmess"}}));
    WriteGroup(cat, "g2", "twin", "local", NodesDoc({{"A", "vmess"}}));
    WriteGroup(cat, "g3", "twin", "local", NodesDoc({{"B", "vmess"}}));
    WriteGroup(cat, "g4", "empty", "local", NodesDoc({}));
    opts.ConfigPath = cat.dir.Join("config.json");
    opts.CatalogRoot = cat.root;
  }
  base::Result<PolicySnapshot> Read(const std::string& config) {
    testutil::WriteFile(opts.ConfigPath, config);
    return ReadConfiguredPolicyGroups(base::Context::Background(), opts);
  }
  Catalog cat;
  ControlOptions opts;
};

constexpr const char* kNatives =
    R"({"type":"direct","tag":"direct"},{"type":"block","tag":"block"})";

// Explicit members and provider nodes share one list, so the second case shows "sub/HK 01" once,
// in its explicit place, though sub brings it again. In the filter case "HK" leaves the two HK
// nodes and "01" then removes the first. The last case reports remote and twin as unavailable but
// not empty, since use_all_providers passes over groups without nodes.
TEST_F(ConfiguredGroupsTest, MembersAndProviders) {
  struct Case {
    const char* name;
    std::string group;  // one group outbound
    std::string items;
    std::string unavailable;
    std::string configured_default;
  } cases[] = {
      {"native and catalog members, repeats once",
       R"({"type":"selector","tag":"G","outbounds":["direct","sub/HK 01","sub/HK 01"],"default":"direct"})",
       "direct|direct|;sub/HK 01|vmess|HK 01;", "", "direct"},
      {"providers after explicit members, configuration provider unavailable",
       R"({"type":"selector","tag":"G","outbounds":["direct","sub/HK 01"],"providers":["sub","remote","sub"]})",
       "direct|direct|;sub/HK 01|vmess|HK 01;sub/HK 02|shadowsocks|HK 02;sub/JP 01|vmess|JP 01;",
       "remote;", ""},
      {"include and exclude, unanchored",
       R"({"type":"selector","tag":"G","providers":["sub"],"include":"HK","exclude":"01"})",
       "sub/HK 02|shadowsocks|HK 02;", "", ""},
      {"ambiguous, empty and unknown providers",
       R"({"type":"selector","tag":"G","providers":["twin","empty","nowhere"]})", "",
       "twin;empty;nowhere;", ""},
      {"a node gone from the catalog and a member of a configuration provider",
       R"({"type":"selector","tag":"G","outbounds":["sub/XX","remote/HK 01","block"]})",
       "sub/XX||;remote/HK 01||;block|block|;", "", ""},
      {"urltest has no configured default",
       R"({"type":"urltest","tag":"G","outbounds":["direct"],"default":"direct"})",
       "direct|direct|;", "", ""},
      {"all providers: the configuration's first, then the catalog's with nodes",
       R"({"type":"loadbalance","tag":"G","use_all_providers":true,"include":"^(remote|sub)/JP"})",
       "sub/JP 01|vmess|JP 01;", "remote;twin;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = Read(std::string(R"({"providers":[{"tag":"remote"}],"outbounds":[)") + kNatives +
                     "," + c.group + "]}");
    ASSERT_TRUE(snap.ok()) << snap.error().ToString();
    EXPECT_FALSE(snap->Live);
    EXPECT_EQ(0, snap->CoreStartedAtMillis);
    ASSERT_EQ(1u, snap->Groups.size());
    const auto& g = snap->Groups[0];
    EXPECT_EQ("G", g.tag);
    // Even a selector is not selectable in this view: the configured reader leaves the flag at its
    // default.
    EXPECT_FALSE(g.selectable);
    EXPECT_EQ(c.items, Items(g));
    EXPECT_EQ(c.unavailable, Joined(g.unavailable_providers));
    EXPECT_EQ(c.configured_default, g.configured_default);
  }
}

TEST_F(ConfiguredGroupsTest, NoGroupsAndNoCatalog) {
  auto none = Read(std::string(R"({"outbounds":[)") + kNatives + "]}");
  ASSERT_TRUE(none.ok()) << none.error().ToString();
  EXPECT_EQ(R"({"groups":[],"live":false,"core_started_at_millis":0})", json::Write(ToJSON(*none)));

  // An empty root skips the scan, while a missing directory goes through it and comes back as not
  // found; both must give the same groups.
  for (std::string root : {std::string(), cat.dir.Join("missing")}) {
    SCOPED_TRACE(root);
    opts.CatalogRoot = root;
    auto snap = Read(
        R"({"outbounds":[{"type":"selector","tag":"G","providers":["sub"],"outbounds":["sub/HK 01"]}]})");
    ASSERT_TRUE(snap.ok()) << snap.error().ToString();
    ASSERT_EQ(1u, snap->Groups.size());
    EXPECT_EQ("sub/HK 01||;", Items(snap->Groups[0]));
    EXPECT_EQ("sub;", Joined(snap->Groups[0].unavailable_providers));
  }
}

// Each message belongs to a stage of the reader, so it shows how far the configuration got:
// parsing, outbound definitions, group members, tags or filters. The pattern cases have no
// providers, which shows that filters are compiled regardless of whether there is anything to
// match.
TEST_F(ConfiguredGroupsTest, Refusals) {
  struct Case {
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"not JSON", "{", "无法读取原生策略组配置"},
      {"null", "null", "无法读取原生策略组配置"},
      {"duplicate member names", R"({"outbounds":[],"outbounds":[]})", "无法读取原生策略组配置"},
      {"bad outbound", R"({"outbounds":[{"tag":1}]})", "无法读取原生出站"},
      {"tag shared with an endpoint",
       R"({"outbounds":[{"type":"direct","tag":"x"}],"endpoints":[{"type":"wireguard","tag":"x"}]})",
       "原生出站标签重复"},
      {"bad members", R"({"outbounds":[{"type":"selector","tag":"G","outbounds":"direct"}]})",
       "无法读取原生策略组成员"},
      {"group without tag", R"({"outbounds":[{"type":"urltest","outbounds":[]}]})",
       "策略组缺少标签"},
      {"bad pattern, no providers",
       R"({"outbounds":[{"type":"selector","tag":"G","include":"("}]})", "策略组成员过滤规则无效"},
      {"bad exclude", R"({"outbounds":[{"type":"selector","tag":"G","exclude":"[z-a]"}]})",
       "策略组成员过滤规则无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = Read(c.config);
    ASSERT_FALSE(snap.ok());
    const Error* rec = snap.error().As<Error>();
    ASSERT_NE(nullptr, rec) << snap.error().ToString();
    EXPECT_EQ("policy.config_invalid", rec->Code);
    EXPECT_EQ(c.message, rec->Message);
  }
}

TEST_F(ConfiguredGroupsTest, UnreadableCatalogAndEndedContext) {
  // A broken meta.json must fail the scan rather than be skipped; use_all_providers makes sure
  // that the scan takes place at all.
  testutil::WriteFile(cat.File("g5", "meta.json"), "not json");
  testutil::WriteFile(opts.ConfigPath,
                      R"({"outbounds":[{"type":"selector","tag":"G","use_all_providers":true}]})");
  auto snap = ReadConfiguredPolicyGroups(base::Context::Background(), opts);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ("无法读取 Catalog 策略组成员", snap.error().ToString());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto ended = ReadConfiguredPolicyGroups(ctx, opts);
  ASSERT_FALSE(ended.ok());
  // The context's own error comes back, not a policy record; the same broken catalog would
  // otherwise have produced one.
  EXPECT_EQ(nullptr, ended.error().As<Error>());
}

}  // namespace
}  // namespace service
