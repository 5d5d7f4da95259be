// The "catalog" and "node" groups as a user sees them: the static release
// program over a catalog that the test writes file by file (meta.json and
// provider.json per group), with exported share links read back by the
// share-link reader in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/catalog/lock.h"
#include "internal/corefmt/record.h"
#include "internal/processlock/processlock.h"
#include "internal/provider/document.h"
#include "internal/sharelink/parse.h"
#include "testing/cli/blackbox.h"

namespace blackbox {
namespace {

using base::json::Value;

constexpr char kSubscriptionID[] = "3f2c9a7e-1b4d-4c8e-9f00-6a5b4c3d2e1f";

// One node of every protocol the share links carry, plus nodes that have no
// link: the test's table of exports walks these by tag.
constexpr char kDefaultProvider[] = R"({
  "outbounds": [
    {"type": "http", "tag": "web", "server": "192.0.2.10", "server_port": 3128,
     "username": "u", "password": "p w"},
    {"type": "socks", "tag": "sock", "server": "192.0.2.11", "server_port": 1080,
     "version": "5", "username": "u", "password": "p"},
    {"type": "shadowsocks", "tag": "ss", "server": "192.0.2.12", "server_port": 8388,
     "method": "aes-256-gcm", "password": "pw"},
    {"type": "vless", "tag": "hk/1", "server": "hk.example", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "www.example.com",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "K3y", "short_id": "0123"}}},
    {"type": "trojan", "tag": "tj", "server": "t.example", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "server_name": "t.example"},
     "transport": {"type": "grpc", "service_name": "svc"}},
    {"type": "tuic", "tag": "tu", "server": "192.0.2.14", "server_port": 443,
     "uuid": "c0ffee00-1111-4222-8333-444455556666", "password": "pw",
     "congestion_control": "bbr", "udp_relay_mode": "quic",
     "tls": {"enabled": true, "server_name": "tu.example", "alpn": ["h3"]}},
    {"type": "anytls", "tag": "any", "server": "192.0.2.15", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "server_name": "any.example"}},
    {"type": "hysteria2", "tag": "hy", "server": "192.0.2.16", "server_port": 443, "password": "pw",
     "up_mbps": 10, "down_mbps": 50, "obfs": {"type": "salamander", "password": "ob"},
     "tls": {"enabled": true, "server_name": "hy.example"}},
    {"type": "vmess", "tag": "vm", "server": "192.0.2.17", "server_port": 443,
     "uuid": "d1d2d3d4-0000-4000-8000-000000000001", "security": "auto",
     "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example"}},
     "tls": {"enabled": true, "server_name": "cdn.example"}},
    {"type": "ssh", "tag": "sh", "server": "192.0.2.18", "server_port": 22, "user": "root",
     "password": "pw"}
  ],
  "endpoints": [
    {"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"], "private_key": "cHJpdmF0ZQ==",
     "peers": [{"address": "192.0.2.30", "port": 51820, "public_key": "cHVibGlj",
                "allowed_ips": ["0.0.0.0/0"]}]}
  ]
})";

constexpr char kDefaultMeta[] = R"({
  "schema": 1, "id": "default", "name": "本地配置", "type": "local",
  "update_via_proxy": "never", "node_count": 11, "revision": 4,
  "created_at": "2024-05-01T08:30:00Z", "updated_at": "2024-05-02T09:00:00Z"
})";

// The subscription's address, agent, HWID and headers are private: no
// listing may show them.
constexpr char kSubscriptionMeta[] = R"({
  "schema": 1, "id": "3f2c9a7e-1b4d-4c8e-9f00-6a5b4c3d2e1f", "name": "Z 机场", "type": "subscription",
  "url": "https://sub.example/api?token=SECRETTOKEN", "user_agent": "SECRETAGENT",
  "hwid": "SECRETHWID", "custom_headers": {"X-Key": "SECRETHEADER"},
  "auto_update": true, "update_interval": 3600, "interval_source": "user",
  "update_via_proxy": "always", "usage": {"upload": 1, "download": 2, "total": 30, "expire": 1700000000},
  "node_count": 1, "revision": 9, "etag": "SECRETETAG", "profile_title": "Z",
  "profile_web_page_url": "https://z.example/", "last_attempt_at": "2024-05-03T00:00:00Z",
  "last_success_at": "2024-05-03T00:00:01Z", "next_update_at": "2024-05-03T01:00:01Z",
  "next_update_epoch": 1714698001, "last_error": "", "updated_at": "2024-05-03T00:00:01Z"
})";

constexpr char kSubscriptionProvider[] = R"({"outbounds": [
  {"type": "trojan", "tag": "z-1", "server": "2001:db8::1", "server_port": 443, "password": "pw",
   "tls": {"enabled": true}}]})";

std::string Refused(const std::string& code, const std::string& message) {
  return R"({"schema":1,"ok":false,"code":")" + code + R"(","message":")" + message + "\"}\n";
}

// The envelope's "data", after checking that it is a success with `code`.
Value SuccessData(const testutil::RunResult& r, const std::string& code) {
  EXPECT_EQ(0, r.status) << r.out;
  auto v = base::json::Parse(r.out);
  EXPECT_TRUE(v.ok()) << r.out;
  if (!v.ok()) return Value();
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  const Value* ok = v->Find("ok");
  const Value* got = v->Find("code");
  EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()) << r.out;
  EXPECT_TRUE(got != nullptr && got->is_string() && got->as_string() == code) << r.out;
  const Value* data = v->Find("data");
  return data == nullptr ? Value() : *data;
}

std::string Text(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

class CatalogTest : public CliTest {
 protected:
  void WriteGroup(const std::string& id, const std::string& meta,
                  const std::string& provider) const {
    WriteModuleFile("data/catalog/" + id + "/meta.json", meta);
    WriteModuleFile("data/catalog/" + id + "/provider.json", provider);
  }

  // Three groups whose display names sort unlike their ids, and entries of
  // the root that are no groups.
  void WriteCatalog() const {
    WriteGroup("default", kDefaultMeta, kDefaultProvider);
    WriteGroup(kSubscriptionID, kSubscriptionMeta, kSubscriptionProvider);
    WriteGroup("b-group", R"({"id": "b-group", "name": "A"})", R"({"outbounds": []})");
    WriteModuleFile("data/catalog/notes.txt", "not a group");
    WriteModuleFile("data/catalog/staging/catalog-1/meta.json", "{}");
    WriteModuleFile("data/catalog/has space/meta.json", "{}");
  }

  // The node of `tag` in the default group's fixture.
  corefmt::Outbound FixtureNode(const std::string& tag) const {
    auto doc = provider::ParseDocument(base::Context::Background(), kDefaultProvider);
    EXPECT_TRUE(doc.ok()) << doc.error().ToString();
    for (const corefmt::Outbound& o : doc->outbounds) {
      if (o.tag == tag) return o;
    }
    ADD_FAILURE() << "no fixture node " << tag;
    return {};
  }
};

TEST_F(CatalogTest, ListOnMissingAndEmptyCatalog) {
  // Before anything created the catalog, its absence is an error of its own.
  auto missing = Run({"catalog"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(Failed("command.failed",
                   "open " + ModulePath("data/catalog") + ": no such file or directory"),
            missing.out);

  WriteModuleFile("data/catalog/notes.txt", "not a group");
  const std::string empty =
      R"({"schema":1,"ok":true,"code":"catalog.groups","message":"Catalog 分组快照","data":[]})"
      "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"catalog"},
                                               {"catalog", "list"},
                                               {"--json", "catalog", "list", "x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(empty, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(CatalogTest, ReadThatOutlivesItsTimeoutEndsWith124) {
  // Another process holds the catalog root lock; the read waits for it until
  // the command's own deadline ends the wait.
  WriteModuleFile("data/catalog/notes.txt", "not a group");
  auto lock_path = catalog::catalogLockPath(ModulePath("data/catalog"), "root");
  ASSERT_TRUE(lock_path.ok()) << lock_path.error().ToString();
  auto held = processlock::TryAcquire(*lock_path);
  ASSERT_TRUE(held.ok()) << held.error().ToString();

  auto timed_out = Run({"--timeout", "1", "catalog", "list"});
  EXPECT_EQ(124, timed_out.status);
  EXPECT_EQ(Failed("command.timeout", "命令执行超时"), timed_out.out);

  ASSERT_TRUE((*held)->Release().ok());
  auto after = Run({"--timeout", "1", "catalog", "list"});
  EXPECT_EQ(0, after.status) << after.out;
}

TEST_F(CatalogTest, ListGivesSummariesInDirectoryOrder) {
  WriteCatalog();
  // A running update of the subscription shows its progress file whole; the
  // updating process, here this one, holds the update lock.
  testutil::WriteFile(dev_root_ + "/subscriptions/" + kSubscriptionID + ".progress.json",
                      R"({"stage": "download", "percent": 40})");
  const std::string lock_dir =
      ModulePath("data/catalog/staging/locks/" + std::string(kSubscriptionID) + ".lock");
  testutil::WriteFile(lock_dir + "/pid", std::to_string(::getpid()) + "\n");
  auto update_lock = processlock::TryAcquire(lock_dir + ".flock");
  ASSERT_TRUE(update_lock.ok()) << update_lock.error().ToString();

  auto r = Run({"catalog", "list"});
  Value data = SuccessData(r, "catalog.groups");
  ASSERT_TRUE(data.is_array()) << r.out;
  ASSERT_EQ(3u, data.array().size()) << r.out;
  EXPECT_EQ(kSubscriptionID, Text(data.array()[0], "id"));
  EXPECT_EQ("b-group", Text(data.array()[1], "id"));
  EXPECT_EQ("default", Text(data.array()[2], "id"));

  // Every member in its place; the count is the metadata's, not the file's.
  EXPECT_EQ(
      R"({"id":"default","name":"本地配置","runtime_tag":"本地配置","type":"local","node_count":11,)"
      R"("revision":4,"auto_update":false,"update_interval":86400,"update_via_proxy":"never",)"
      R"("usage":null,"profile_title":"","profile_web_page_url":"","last_attempt_at":"",)"
      R"("last_success_at":"","next_update_at":"","last_error":"",)"
      R"("updated_at":"2024-05-02T09:00:00Z","progress":null})",
      base::json::Write(data.array()[2]));
  EXPECT_EQ(
      R"({"id":"3f2c9a7e-1b4d-4c8e-9f00-6a5b4c3d2e1f","name":"Z 机场","runtime_tag":"Z 机场",)"
      R"("type":"subscription","node_count":1,"revision":9,"auto_update":true,"update_interval":3600,)"
      R"("update_via_proxy":"always","usage":{"upload":1,"download":2,"total":30,"expire":1700000000},)"
      R"("profile_title":"Z","profile_web_page_url":"https://z.example/",)"
      R"("last_attempt_at":"2024-05-03T00:00:00Z","last_success_at":"2024-05-03T00:00:01Z",)"
      R"("next_update_at":"2024-05-03T01:00:01Z","last_error":"","updated_at":"2024-05-03T00:00:01Z",)"
      R"("progress":{"stage":"download","percent":40}})",
      base::json::Write(data.array()[0]));
  for (const char* secret : {"SECRET", "sub.example"}) {
    EXPECT_EQ(std::string::npos, r.out.find(secret)) << secret;
  }

  // SUB_RUNTIME_DIR moves the progress files: none there, so no progress.
  auto elsewhere = Run({"catalog"}, {{"SUB_RUNTIME_DIR", dir_.Join("other")}});
  Value moved = SuccessData(elsewhere, "catalog.groups");
  ASSERT_TRUE(moved.is_array() && !moved.array().empty()) << elsewhere.out;
  ASSERT_NE(nullptr, moved.array()[0].Find("progress"));
  EXPECT_TRUE(moved.array()[0].Find("progress")->is_null()) << elsewhere.out;
}

TEST_F(CatalogTest, ShowGivesOneGroupWithItsNodes) {
  WriteCatalog();
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::vector<std::string> tags;  // in tag order
  };
  const Case cases[] = {
      {{"catalog", "show", "default"},
       "default",
       {"any", "hk/1", "hy", "sh", "sock", "ss", "tj", "tu", "vm", "web", "wg"}},
      {{"node", "show", kSubscriptionID}, kSubscriptionID, {"z-1"}},
      {{"catalog", "show", "b-group", "extra"}, "b-group", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    Value data = SuccessData(r, "catalog.show");
    ASSERT_TRUE(data.is_object()) << r.out;
    ASSERT_EQ(2u, data.object().size()) << r.out;
    EXPECT_EQ("group", data.object()[0].key);
    EXPECT_EQ("nodes", data.object()[1].key);
    EXPECT_EQ(c.id, Text(data.object()[0].value, "id"));
    const Value& nodes = data.object()[1].value;
    ASSERT_TRUE(nodes.is_array()) << r.out;
    std::vector<std::string> tags;
    for (const Value& n : nodes.array()) tags.push_back(Text(n, "tag"));
    EXPECT_EQ(c.tags, tags);
    // With nodes read, the count is theirs.
    EXPECT_EQ(std::to_string(c.tags.size()),
              base::json::Write(*data.object()[0].value.Find("node_count")));
  }

  // Node summaries mask the server and leave out what a node lacks.
  auto shown = Run({"catalog", "show", "default"});
  EXPECT_NE(std::string::npos,
            shown.out.find(R"({"tag":"web","protocol":"http","server":"192.0.*.*","port":3128})"))
      << shown.out;
  EXPECT_NE(std::string::npos, shown.out.find(R"({"tag":"wg","protocol":"wireguard"})"))
      << shown.out;
  EXPECT_EQ(std::string::npos, shown.out.find("192.0.2.")) << shown.out;
}

TEST_F(CatalogTest, CatalogErrors) {
  WriteCatalog();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"catalog", "show"}, 2, Refused("usage.invalid", "用法: travolenctl catalog show <分组>")},
      {{"catalog", "show", " \t"},
       2,
       Refused("usage.invalid", "用法: travolenctl catalog show <分组>")},
      {{"catalog", "remove", "default"},
       2,
       Refused("usage.invalid", "用法: travolenctl catalog list|show")},
      {{"catalog", "List"}, 2, Refused("usage.invalid", "用法: travolenctl catalog list|show")},
      {{"catalog", "show", "nosuch"}, 1, Failed("command.failed", "Catalog 分组不存在: nosuch")},
      // The id is used as typed: no trimming, no lookup by display name.
      {{"catalog", "show", " default"},
       1,
       Failed("command.failed", "Catalog 分组不存在:  default")},
      {{"catalog", "show", "A"}, 1, Failed("command.failed", "Catalog 分组不存在: A")},
      // "node show" checks only that an id was given.
      {{"node", "show", " "}, 1, Failed("command.failed", "Catalog 分组不存在:  ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }

  // A damaged group fails every listing, also one that asks for another id.
  WriteModuleFile("data/catalog/broken/provider.json", R"({"outbounds": []})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"catalog"}, {"catalog", "show", "default"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(Failed("command.failed", "读取分组 broken 元数据: open " +
                                           ModulePath("data/catalog/broken/meta.json") +
                                           ": no such file or directory"),
              r.out);
  }
}

TEST_F(CatalogTest, NodeGetGivesTheNodeAsAProviderDocument) {
  WriteCatalog();
  struct Case {
    std::string ref;
    std::string data;
  };
  const Case cases[] = {
      {"default/ss",
       R"({"outbounds":[{"type":"shadowsocks","tag":"ss","server":"192.0.2.12","server_port":8388,)"
       R"("method":"aes-256-gcm","password":"pw"}]})"},
      // The tag is everything after the first slash.
      {"default/hk/1",
       R"({"outbounds":[{"type":"vless","tag":"hk/1","server":"hk.example","server_port":443,)"
       R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision",)"
       R"("tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,)"
       R"("fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"K3y","short_id":"0123"}}}]})"},
      {"default/wg",
       R"({"outbounds":[],"endpoints":[{"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],)"
       R"("private_key":"cHJpdmF0ZQ==","peers":[{"address":"192.0.2.30","port":51820,)"
       R"("public_key":"cHVibGlj","allowed_ips":["0.0.0.0/0"]}]}]})"},
      {std::string(kSubscriptionID) + "/z-1",
       R"({"outbounds":[{"type":"trojan","tag":"z-1","server":"2001:db8::1","server_port":443,)"
       R"("password":"pw","tls":{"enabled":true}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = Run({"node", "get", c.ref});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(R"({"schema":1,"ok":true,"code":"node.loaded","message":"节点配置已读取","data":)" +
                  c.data + "}\n",
              r.out);
  }

  auto absent = Run({"node", "get", "default/nope"});
  EXPECT_EQ(1, absent.status);
  EXPECT_EQ(Failed("command.failed", R"(未找到节点标签 \"nope\")"), absent.out);
  auto no_group = Run({"node", "get", "zz/ss"});
  EXPECT_EQ(1, no_group.status);
  EXPECT_EQ(Failed("command.failed", "open " + ModulePath("data/catalog/zz/provider.json") +
                                         ": no such file or directory"),
            no_group.out);
}

TEST_F(CatalogTest, NodeExportRoundTripsThroughTheLinkReader) {
  WriteCatalog();
  for (const char* tag : {"web", "sock", "ss", "hk/1", "tj", "tu", "any", "hy", "vm"}) {
    SCOPED_TRACE(tag);
    corefmt::Outbound want = FixtureNode(tag);
    auto r = Run({"node", "export", std::string("default/") + tag});
    Value data = SuccessData(r, "node.exported");
    ASSERT_TRUE(data.is_object()) << r.out;
    ASSERT_EQ(3u, data.object().size()) << r.out;
    EXPECT_EQ("tag", data.object()[0].key);
    EXPECT_EQ("protocol", data.object()[1].key);
    EXPECT_EQ("link", data.object()[2].key);
    EXPECT_EQ(tag, Text(data, "tag"));
    EXPECT_EQ(want.type, Text(data, "protocol"));

    auto read = sharelink::ParseLink(Text(data, "link"));
    ASSERT_TRUE(read.ok()) << Text(data, "link") << ": " << read.error().ToString();
    EXPECT_EQ(want.type, read->type);
    EXPECT_EQ(want.tag, read->tag);
    auto got_options = corefmt::ReadOutbound(*read);
    auto want_options = corefmt::ReadOutbound(want);
    ASSERT_TRUE(got_options.ok() && want_options.ok());
    EXPECT_TRUE(*want_options == *got_options)
        << Text(data, "link") << "\nread back: " << base::json::Write(corefmt::Encode(*read));
  }

  struct Refusal {
    std::string ref;
    std::string message;
  };
  const Refusal refusals[] = {
      {"default/wg", "该节点类型暂不支持导出为分享链接"},
      {"default/sh", R"(协议 \"ssh\" 暂不支持导出为分享链接)"},
      {"default/nope", R"(未找到节点标签 \"nope\")"},
      {"b-group/x", R"(未找到节点标签 \"x\")"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.ref);
    auto r = Run({"node", "export", c.ref});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(Failed("command.failed", c.message), r.out);
  }
}

// The node group's checks run in a fixed order: the option parser, then the
// missing arguments, then the reference, then the counts of the verbs.
TEST_F(CatalogTest, NodeChecksInOrder) {
  WriteCatalog();
  const std::string ref_invalid = Refused("node.ref_invalid", "节点引用格式应为 <group-id>/<tag>");
  const std::string missing = Refused("usage.invalid", "node 操作缺少参数");
  const std::string usage = Refused(
      "usage.invalid",
      "用法: travolenctl node list|show|get|export|add|import|edit|remove；切换和测速使用 policy");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"node", "get", "--bogus"},
       1,
       Failed("command.failed", "flag provided but not defined: -bogus")},
      {{"node", "nosuch", "-x"}, 1, Failed("command.failed", "flag provided but not defined: -x")},
      {{"node", "add", "--allow-insecure=maybe"},
       1,
       Failed("command.failed",
              R"(invalid boolean value \"maybe\" for -allow-insecure: parse error)")},
      // The parser's help request is the usage text, not a failure.
      {{"node", "export", "-h"}, 0, ""},
      {{"node", "add"}, 2, missing},
      {{"node", "import", "--allow-insecure"}, 2, missing},
      {{"node", "edit"}, 2, missing},
      {{"node", "remove", "--"}, 2, missing},
      {{"node", "show"}, 2, missing},
      {{"node", "get"}, 2, ref_invalid},
      {{"node", "export", "--allow-insecure", "default"}, 2, ref_invalid},
      {{"node", "get", "/ss"}, 2, ref_invalid},
      {{"node", "get", "default/"}, 2, ref_invalid},
      {{"node", "export", "", "default/ss"}, 2, ref_invalid},
      {{"node", "import", "a.json", "b.json"},
       2,
       Refused("usage.invalid", "用法: travolenctl node import <文件>")},
      {{"node", "edit", "default/ss"},
       1,
       Failed("command.failed", "node edit 需要节点引用和节点内容")},
      {{"node", "List"}, 2, usage},
      {{"node", "nosuch", "default/ss"}, 2, usage},
      // Options after the reference are positionals, so they do not fail.
      {{"node", "get", "default/ss", "--bogus"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(c.status, r.status) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(c.out, r.out);
    }
    EXPECT_EQ("", r.err);
  }
}

// A build for another machine (the arm64 programs under an emulator) answers
// every command with the same bytes and status as this machine's own release
// build on the same module: conversions, link export, redaction and errors
// must not depend on the processor.
TEST_F(CatalogTest, SameAnswersAsTheHostBuild) {
  const std::string host =
      testutil::EnvPath("TRAVOLEN_RELEASE_DIR") + "/cmd/travolenctl/travolenctl";
  if (!testutil::Exists(host) || testutil::EnvPath(kTravolenctl).empty()) {
    GTEST_SKIP() << "no second build to compare with (set " << kTravolenctl << ")";
  }
  WriteCatalog();
  WriteModuleFile("logs/service.log",
                  "[2024-05-01 10:00:02] [ERROR] [subscription] [subscription.update] [failed] "
                  "[fetch.http] download https://sub.example/x?token=abc failed\n"
                  "[2024-05-01 10:00:03] [INFO] [catalog] [node.add] [success] [-] added "
                  "vless://id@h:443#n \"password\": \"pw\"\n");
  WriteModuleFile("logs/sing-box.log", "uuid: 1234\n{\"private_key\": \"k\"}\n");
  std::vector<std::vector<std::string>> commands = {
      {"help"},
      {"--json", "nosuchgroup"},
      {"--timeout", "1.5", "mode"},
      {"mode"},
      {"catalog", "list"},
      {"catalog", "show", "default"},
      {"catalog", "show", kSubscriptionID},
      {"catalog", "show", "nope"},
      {"node", "get", "default/hk/1"},
      {"node", "export", "default/wg"},
      {"node", "x/"},
      {"logs", "show", "--lines", "5"},
      {"logs", "show", "core"},
      {"logs", "show", "--format", "text", "--lines", "1"},
  };
  for (const char* tag : {"web", "sock", "ss", "hk/1", "tj", "tu", "any", "hy", "vm"}) {
    commands.push_back({"node", "export", std::string("default/") + tag});
  }
  for (const auto& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto want = RunNative(host, args);
    auto got = Run(args);
    EXPECT_EQ(want.status, got.status);
    EXPECT_EQ(want.out, got.out);
    EXPECT_EQ(want.err, got.err);
  }
}

}  // namespace
}  // namespace blackbox
