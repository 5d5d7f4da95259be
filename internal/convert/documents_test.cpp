/*
 * Feeds literal JSON texts to ReadCoreJSON and ReadSIP008 and compares what comes back with exact
 * strings. Nodes are checked either by encoding them again, through Written, or by their tags.
 * Failures and refusals are checked by their whole message, line and column included, so changing
 * the layout of an input text moves the numbers expected beside it. The tables keep two outcomes
 * apart: a document that fails as a whole, and one that is read while single records are refused.
 */
#include "internal/convert/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/corefmt/record.h"

namespace convert {
namespace {

// Encodes the nodes back into one JSON array, so that a single string comparison covers the
// members, their order and the form of their numbers, such as 1.0 staying 1.0.
std::string Written(const std::vector<corefmt::Node>& nodes) {
  base::json::Value::Array a;
  for (const auto& n : nodes) a.push_back(corefmt::Encode(n));
  return base::json::Write(base::json::Value(std::move(a)));
}

TEST(ReadCoreJSONTest, ObjectAndList) {
  // Of the four outbounds only "hysteria2" becomes a node: "block", "dns" and "urltest" are the
  // core's own kinds and are skipped before decoding.
  auto doc = ReadCoreJSON(R"({
    "inbounds": [{"type": "mixed"}],   // ignored, as is every other section
    "outbounds": [
      {"type": "block", "tag": "block"},
      {"type": "dns", "tag": "dns-out"},
      {"type": "urltest", "tag": "auto", "outbounds": ["x"]},
      {"type": "hysteria2", "tag": "x", "server": "h.example", "server_port": 443, "password": "p",
       "tls": {"enabled": true, "server_name": "h.example"}, "brutal_debug": 1.0}
    ],
    "endpoints": null
  })");
  // ASSERT rather than EXPECT, since the lines below dereference the result.
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  // Members the system does not know pass through as written.
  EXPECT_EQ(
      R"([{"type":"hysteria2","tag":"x","server":"h.example","server_port":443,"password":"p","tls":{"enabled":true,"server_name":"h.example"},"brutal_debug":1.0}])",
      Written(doc->nodes.outbounds));
  // A null list counts as an absent one, not as a list of the wrong kind.
  EXPECT_TRUE(doc->nodes.endpoints.empty());
  // Skipped core kinds are noted in own_kinds, so they leave no refusal.
  EXPECT_TRUE(doc->refused.empty());

  // A bare list has no member name to tell outbounds from endpoints, so the endpoint registry
  // decides by type: "tailscale" goes to endpoints, "socks" to outbounds, and "direct" to neither.
  auto list = ReadCoreJSON(R"([{"type":"direct"},{"type":"tailscale","tag":"ts"},
                               {"type":"socks","tag":"s","server":"s","server_port":1}])");
  ASSERT_TRUE(list.ok()) << list.error().ToString();
  EXPECT_EQ(R"([{"type":"socks","tag":"s","server":"s","server_port":1}])",
            Written(list->nodes.outbounds));
  EXPECT_EQ(R"([{"type":"tailscale","tag":"ts"}])", Written(list->nodes.endpoints));
}

// A refusal names the place in the text as written (comments count), the
// member's whole path from the top and what is wrong there, so that a user
// can find and mend it. A record that cannot be read is refused alone and
// the others are read; only a document whose form is wrong fails.
TEST(ReadCoreJSONTest, Refusals) {
  // A case that sets `error` expects the whole document to fail, and its two lists are then not
  // compared. Columns count from 1 and point at the key of a named member, or at the value of a
  // list element: in "every bad record of both lists" the second record opens at column 42, but
  // its bad "type" is placed at 43.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> refused;  // one per record left out, in order
    std::vector<std::string> read;     // the tags of the records read beside them
    const char* error = nullptr;       // the document's failure
  } cases[] = {
      {"unknown type",
       R"({"outbounds":[{"type":"VLESS"}]})",
       {"第 1 行第 15 列: outbounds[0]: unknown outbound type: VLESS"},
       {}},
      {"endpoint type among outbounds",
       "{\"outbounds\":[\n  {\"type\":\"socks\",\"tag\":\"s\"},\n  {\"type\":\"wireguard\"}]}",
       {"第 3 行第 3 列: outbounds[1]: unknown outbound type: wireguard"},
       {"s"}},
      {"list of the wrong kind",
       "{\"endpoints\":[],\n \"outbounds\":{}}",
       {},
       {},
       "第 2 行第 2 列: outbounds: 应为数组，实际为对象"},
      {"scalar document", "1", {}, {}, "document is neither an object nor a list"},
      {"member of the wrong kind, before a good record",
       "[\n {\"type\":\"socks\",\n  \"server_port\":\"1\"},\n {\"type\":\"socks\",\"tag\":\"s\"}]",
       {"第 3 行第 3 列: [0].server_port: 应为整数，实际为字符串"},
       {"s"}},
      {"nested member after a comment",
       "{\"outbounds\":[{\"type\":\"vless\", // the node\n \"tls\":{\"alpn\":[\"h2\",7]}}]}",
       {"第 2 行第 22 列: outbounds[0].tls.alpn[1]: 应为字符串，实际为数字"},
       {}},
      {"the last of a repeated member is the one read",
       "{\"outbounds\":[{\"type\":\"socks\",\"tag\":\"a\",\n\"tag\":1}]}",
       {"第 2 行第 1 列: outbounds[0].tag: 应为字符串，实际为数字"},
       {}},
      {"every bad record of both lists",
       R"({"outbounds":[{"type":"socks","tag":"a"},{"type":7},{"type":"socks","tag":"b"}],)"
       R"("endpoints":[{"type":"tailscale","tag":"c"},{"type":"nope"}]})",
       {"第 1 行第 43 列: outbounds[1].type: 应为字符串，实际为数字",
        "第 1 行第 125 列: endpoints[1]: unknown endpoint type: nope"},
       {"a", "b", "c"}},
      {"syntax",
       "{\n  \"outbounds\": [,]\n}",
       {},
       {},
       "第 2 行第 17 列: 此处应为 JSON 值，实际为 ','"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadCoreJSON(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(c.error, doc.error().ToString());
      continue;
    }
    ASSERT_TRUE(doc.ok()) << doc.error().ToString();
    std::vector<std::string> refused, read;
    for (const base::Error& e : doc->refused) {
      // The code is spelled out instead of taken from kJSONInvalid, so that a change of the
      // constant's text fails here.
      EXPECT_TRUE(e.Is("json.invalid")) << e.ToString();
      refused.push_back(e.ToString());
    }
    // Outbounds come before endpoints in `read`, whatever their order in the text; the expected
    // tags follow the same order.
    for (const auto& n : doc->nodes.outbounds) read.push_back(n.tag);
    for (const auto& n : doc->nodes.endpoints) read.push_back(n.tag);
    EXPECT_EQ(c.refused, refused);
    EXPECT_EQ(c.read, read);
  }
}

// The first entry gives "password" before "method", yet the output has them the other way round,
// because ReadServer copies the members in its own fixed order. "id" is not among those members
// and is dropped. The second entry's empty "plugin" is left out, and without "remarks" its tag is
// empty and is not written.
TEST(ReadSIP008Test, ServersBecomeShadowsocks) {
  auto doc = ReadSIP008(R"({"version": 1, "bytes_used": 10,
    "servers": [
      {"id": "27b8a625-4f4b-4428-9f0f-8a2317db7c79", "remarks": "Name of the server", "server": "198.51.100.1",
       "server_port": 5353, "password": "example", "method": "chacha20-ietf-poly1305",
       "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=example.org"},
      {"server": "ss.example", "server_port": 8388, "password": "p", "method": "aes-256-gcm", "plugin": ""}
    ]})");
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  EXPECT_EQ(
      R"([{"type":"shadowsocks","tag":"Name of the server","server":"198.51.100.1","server_port":5353,"method":"chacha20-ietf-poly1305","password":"example","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=example.org"},)"
      R"({"type":"shadowsocks","server":"ss.example","server_port":8388,"method":"aes-256-gcm","password":"p"}])",
      Written(doc->nodes.outbounds));
  EXPECT_TRUE(doc->refused.empty());

  // An entry that cannot be read is refused alone; a document of another
  // form, or whose server list is no list, fails.
  struct Case {
    const char* text;
    // Either the failure of the document (the first three cases) or the refusal of its single
    // entry (the last three).
    const char* error;
  } refusals[] = {
      {"[]", "SIP008 document must be an object"},
      {"{}", "SIP008 document has no server list"},
      {R"({"servers":{}})", "第 1 行第 2 列: servers: 应为数组，实际为对象"},
      {R"({"servers":[1]})", "第 1 行第 13 列: servers[0]: 应为对象，实际为数字"},
      {R"({"servers":[{"remarks":1}]})",
       "第 1 行第 14 列: servers[0].remarks: 应为字符串，实际为数字"},
      {"{\"servers\":[\n  {\"server_port\":70000}]}",
       "第 2 行第 4 列: servers[0].server_port: 应为 0 到 65535 之间的整数，实际为数字 70000"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.text);
    auto got = ReadSIP008(c.text);
    // Only a document of this form is refused as one, or its entries.
    const bool placed = std::string_view(c.error).starts_with("第 ");
    if (!got.ok()) {
      EXPECT_EQ(c.error, got.error().ToString());
      // A text that is not of the SIP008 form fails without the code and without a place, as "[]"
      // and "{}" do; a "servers" that is no list has both.
      EXPECT_EQ(placed, got.error().Is("json.invalid"));
      continue;
    }
    EXPECT_TRUE(got->nodes.empty());
    // Must hold before refused[0] is read.
    ASSERT_EQ(1u, got->refused.size());
    EXPECT_EQ(c.error, got->refused[0].ToString());
    EXPECT_TRUE(got->refused[0].Is("json.invalid"));
  }

  // The bad entries are named, the others read.
  auto mixed = ReadSIP008(R"({"servers":[{"remarks":"a","server":"s","server_port":1},)"
                          R"(7,{"remarks":"b","server":"s","server_port":"1"},)"
                          R"({"remarks":"c","server":"s","server_port":2}]})");
  ASSERT_TRUE(mixed.ok()) << mixed.error().ToString();
  std::vector<std::string> refused, read;
  for (const base::Error& e : mixed->refused) refused.push_back(e.ToString());
  for (const auto& n : mixed->nodes.outbounds) read.push_back(n.tag);
  EXPECT_EQ(
      (std::vector<std::string>{"第 1 行第 58 列: servers[1]: 应为对象，实际为数字",
                                "第 1 行第 88 列: servers[2].server_port: 应为整数，实际为字符串"}),
      refused);
  // The nodes close up around the refused entries: "c" is outbound 1 here, although it stands at
  // servers[3] in the text.
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), read);
}

}  // namespace
}  // namespace convert
