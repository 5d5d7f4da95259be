#include "internal/provider/document.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace provider {
namespace {

using base::json::Value;

corefmt::Node MakeNode(std::string type, std::string tag, std::string options_json) {
  base::Result<Value> options = base::json::Parse(options_json);
  EXPECT_TRUE(options.ok()) << options_json;
  return corefmt::Node{.type = std::move(type), .tag = std::move(tag), .options = *options};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "provider-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProviderParseDocumentTest, DecodesValidatesAndReportsTheCoresTexts) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // empty: accepted
  } cases[] = {
      {"outbounds and endpoints",
       R"({"outbounds":[{"type":"vless","tag":"a","server":"h","server_port":1}],
           "endpoints":[{"type":"wireguard","tag":"w"}]})",
       ""},
      {"comments and other members",
       "// nodes\n{\"log\":{}, # x\n\"outbounds\":[{\"type\":\"tor\",\"tag\":\"t\"}]}", ""},
      {"type in capitals", R"({"outbounds":[{"type":"VLESS","tag":"a"}]})",
       "unknown outbound type: VLESS"},
      {"core kind in a node document", R"({"outbounds":[{"type":"direct","tag":"d"}]})",
       "unknown outbound type: direct"},
      {"wireguard as an outbound", R"({"outbounds":[{"type":"wireguard","tag":"w"}]})",
       "unknown outbound type: wireguard"},
      {"empty object", "{}", "no servers found"},
      {"empty lists", R"({"outbounds":[],"endpoints":null})", "no servers found"},
      {"list of the wrong kind", R"({"outbounds":{}})", "outbounds: 应为数组，实际为对象"},
      {"top-level array", "[]", "应为对象，实际为数组"},
      {"syntax error", "{\"outbounds\": [\n  {\"type\": \"vless\",}\n]}",
       "第 2 行第 20 列: 对象最后一个成员后多了逗号"},
      {"validation runs last",
       R"({"outbounds":[{"type":"shadowsocks","tag":"s","server_port":1}]})",
       R"(outbound[0] "s": missing server)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> doc = ParseDocument(base::Context::Background(), c.json);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(doc.ok()) << doc.error().ToString();
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(c.error, doc.error().ToString());
    }
  }
}

TEST(ProviderLoadTest, AllowEmptyAcceptsOnlyListsWithoutNodes) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* json;
    const char* load_error;
    const char* allow_empty_error;  // empty: no nodes, no error
  } cases[] = {
      {"empty outbound list", R"({"outbounds": []})", "no servers found", ""},
      {"both lists empty or null", R"({"outbounds": null, "endpoints": []})", "no servers found",
       ""},
      {"empty object", "{}", "no servers found", "no servers found"},
      {"another member", R"({"outbounds": [], "route": {}})", "no servers found",
       "no servers found"},
      {"top-level array", "[]", "应为对象，实际为数组", "应为对象，实际为数组"},
      {"list of the wrong kind", R"({"outbounds": 1})", "outbounds: 应为数组，实际为数字",
       "应为数组，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("provider.json", c.json);
    base::Result<Document> loaded = Load(base::Context::Background(), path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(c.load_error, loaded.error().ToString());
    base::Result<Document> allowed = LoadAllowEmpty(base::Context::Background(), path);
    if (std::string(c.allow_empty_error).empty()) {
      ASSERT_TRUE(allowed.ok()) << allowed.error().ToString();
      EXPECT_TRUE(allowed->empty());
    } else {
      ASSERT_FALSE(allowed.ok());
      EXPECT_EQ(c.allow_empty_error, allowed.error().ToString());
    }
  }
  std::string good = dir.Write("good.json", R"({"outbounds":[{"type":"tor","tag":"t"}]})");
  base::Result<Document> doc = LoadAllowEmpty(base::Context::Background(), good);
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  EXPECT_EQ(1u, doc->outbounds.size());

  // A missing file stays recognisable as missing through both.
  for (auto* load : {&Load, &LoadAllowEmpty}) {
    base::Result<Document> missing =
        (*load)(base::Context::Background(), dir.path() + "/none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().Is(base::kCodeNotFound)) << missing.error().ToString();
  }
}

// Reading one node answers what selecting from the whole document answers,
// errors included, except that a broken node elsewhere does not hide it.
TEST(ProviderLoadTest, SelectedNodeMatchesTheWholeReading) {
  TempDir dir;
  const std::vector<std::string> all_tags = {"a", "b", "b2", "w", "x", "\u00e9\n", " a "};
  struct Case {
    const char* json;
    std::vector<std::string> tags;  // empty: all_tags
  } cases[] = {
      {R"({"outbounds":[{"type":"vless","tag":"a","server":"h","server_port":1},
                       {"type":"tor","tag":"b","tag":"b2"}],
          "endpoints":[{"type":"wireguard","tag":"w"}], "route": {"final": "a"}})"},
      {R"({"outbounds":[{"type":"tor","t\u0061g":"a"},{"type":"tor","tag":"\u00e9\n"}]})"},
      {R"({"outbounds":[{"type":"tor","tag":" a "},{"type":"tor","tag":"a"}]})"},
      {R"({"outbounds":[{"type":"tor","tag":"a"},{"type":"tor"}]})"},
      {R"({"outbounds":[{"type":"tor","tag":"a"},null]})"},
      {R"({"outbounds":[{"type":"tor","tag":"a"},{"type":"tor","tag":7}]})"},
      {R"({"outbounds":[{"type":"tor","tag":"a","tag":null}]})"},
      {R"({"outbounds":[{"type":"tor","tag":"x"}],"outbounds":[{"type":"tor","tag":"a"}]})"},
      // The node asked for is the broken one: its error is the long way's.
      {R"({"outbounds":[{"type":"nope","tag":"a"}]})", {"a"}},
      {R"({"outbounds":[{"type":"shadowsocks","tag":"a","server_port":1}]})", {"a"}},
      {R"({"outbounds":[{"type":"tor","tag":"a"}],"endpoints":[{"type":"wireguard","tag":"a"}]})"},
      {R"({"outbounds":[],"endpoints":null})"},
      {R"({"outbounds":{}})"},
      {R"({"outbounds":[{"type":"tor","tag":"a"}]} x)"},
      {"[]"},
      {"{}"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("provider.json", c.json);
    for (const std::string& tag : c.tags.empty() ? all_tags : c.tags) {
      SCOPED_TRACE(std::string(c.json) + " / " + tag);
      base::Result<Document> whole = LoadAllowEmpty(base::Context::Background(), path);
      base::Result<Document> one = LoadSelected(base::Context::Background(), path, tag);
      ASSERT_EQ(whole.ok(), one.ok()) << (one.ok() ? whole : one).error().ToString();
      if (whole.ok()) {
        EXPECT_EQ(Select(*whole, tag), *one);
      } else {
        EXPECT_EQ(whole.error().ToString(), one.error().ToString());
      }
    }
  }

  // A node with an unknown type or no server next to the one asked for.
  const std::string mixed = dir.Write(
      "mixed.json", R"({"outbounds":[{"type":"nope","tag":"x"},{"type":"shadowsocks","tag":"y"},
                                     {"type":"tor","tag":"a","extra":1}]})");
  ASSERT_FALSE(LoadAllowEmpty(base::Context::Background(), mixed).ok());
  base::Result<Document> a = LoadSelected(base::Context::Background(), mixed, "a");
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  EXPECT_EQ((Document{.outbounds = {MakeNode("tor", "a", R"({"extra":1})")}}), *a);
  base::Result<Document> x = LoadSelected(base::Context::Background(), mixed, "x");
  ASSERT_FALSE(x.ok());
  EXPECT_EQ("unknown outbound type: nope", x.error().ToString());

  base::Result<Document> missing =
      LoadSelected(base::Context::Background(), dir.path() + "/none.json", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::kCodeNotFound));
}

TEST(ProviderValidateTest, ReportsTheFirstFaultingNode) {
  struct Case {
    const char* name;
    Document doc;
    const char* error;
  } cases[] = {
      {"no nodes", {}, "provider does not contain any nodes"},
      {"duplicate after trimming",
       {{MakeNode("tor", "a", "{}"), MakeNode("tor", " a", "{}")}, {}},
       R"(outbound[1]: duplicate tag "a")"},
      {"tab in tag",
       {{MakeNode("tor", "a\tb", "{}")}, {}},
       "outbound[0]: tag contains control characters"},
      {"blank tag", {{MakeNode("tor", " \u3000", "{}")}, {}}, "outbound[0]: missing tag"},
      {"no server",
       {{MakeNode("shadowsocks", "s", R"({"server_port":1})")}, {}},
       R"(outbound[0] "s": missing server)"},
      {"blank server",
       {{MakeNode("vless", "v", R"({"server":"  ","server_port":1})")}, {}},
       R"(outbound[0] "v": missing server)"},
      {"port 0",
       {{MakeNode("shadowsocks", "s", R"({"server":"h","server_port":0})")}, {}},
       R"(outbound[0] "s": invalid server port)"},
      {"port absent",
       {{MakeNode("trojan", "t\"q", R"({"server":"h"})")}, {}},
       R"(outbound[0] "t\"q": invalid server port)"},
      {"no options",
       {{corefmt::Node{.type = "tor", .tag = "t", .options = Value()}}, {}},
       "outbound[0]: missing protocol options"},
      {"no type", {{MakeNode("", "t", "{}")}, {}}, "outbound[0]: missing protocol options"},
      {"outbound and endpoint share a tag",
       {{MakeNode("tor", "a", "{}")}, {MakeNode("wireguard", "a", "{}")}},
       R"(endpoint[0]: duplicate tag "a")"},
      {"endpoint without options",
       {{}, {corefmt::Node{.type = "wireguard", .tag = "w", .options = Value()}}},
       "endpoint[0]: missing protocol options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = Validate(c.doc);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(c.error, e.ToString());
  }
  // Types without server options need none; endpoints are never checked for one.
  EXPECT_TRUE(Validate({{MakeNode("tor", "t", "{}")}, {MakeNode("wireguard", "w", "{}")}}).ok());
}

TEST(ProviderNormalizeTagsTest, MakesTagsUnique) {
  struct Case {
    const char* name;
    std::vector<std::string> outbound_tags;
    std::vector<std::string> endpoint_tags;
    std::vector<std::string> want;  // outbounds, then endpoints
  } cases[] = {
      {"later names take the next free number",
       {"a", "a", "a_2", ""},
       {},
       {"a", "a_2", "a_2_2", "tor"}},
      {"an earlier suffix pushes the count on", {"a_2", "a", "a"}, {}, {"a_2", "a", "a_3"}},
      {"trimmed and shared with endpoints",
       {" a ", "a"},
       {"a", ""},
       {"a", "a_2", "a_3", "wireguard"}},
      {"blank tags fall back to the type", {" ", "\t"}, {}, {"tor", "tor_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    for (const std::string& t : c.outbound_tags) doc.outbounds.push_back(MakeNode("tor", t, "{}"));
    for (const std::string& t : c.endpoint_tags)
      doc.endpoints.push_back(MakeNode("wireguard", t, "{}"));
    NormalizeTags(doc);
    std::vector<std::string> got;
    for (const auto& n : doc.outbounds) got.push_back(n.tag);
    for (const auto& n : doc.endpoints) got.push_back(n.tag);
    EXPECT_EQ(c.want, got);
    EXPECT_TRUE(Validate(doc).ok());
  }
}

TEST(ProviderMarshalTest, WritesTheFixedLayoutAndReadsBack) {
  const std::string text =
      "{\n"
      "  \"outbounds\": [\n"
      "    {\n"
      "      \"type\": \"vless\",\n"
      "      \"tag\": \"a&<b>\",\n"
      "      \"server\": \"h\",\n"
      "      \"server_port\": 443,\n"
      "      \"x\": 1.0\n"
      "    }\n"
      "  ],\n"
      "  \"endpoints\": [\n"
      "    {\n"
      "      \"type\": \"wireguard\",\n"
      "      \"tag\": \"w\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  // Members come back in the core's order: type and tag first.
  const std::string input =
      R"({"endpoints":[{"tag":"w","type":"wireguard"}],"outbounds":[{"server":"h","tag":"a&<b>",)"
      R"("type":"vless","server_port":443,"x":1.0}]})";
  base::Result<Document> doc = ParseDocument(base::Context::Background(), input);
  ASSERT_TRUE(doc.ok()) << doc.error().ToString();
  base::Result<std::string> bytes = Marshal(base::Context::Background(), *doc);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  EXPECT_EQ(text, *bytes);
  base::Result<Document> again = ParseDocument(base::Context::Background(), *bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*doc, *again);

  // Nodes are written in place; the text is what writing the whole document
  // as one value gives.
  Document nested{{MakeNode("vless", "a", R"({"server":"h","server_port":1,"tag":"x",
                                             "transport":{"type":"ws","headers":{"Host":["a","b"]}},
                                             "tls":{},"list":[],"n":[1,{"k":null}]})"),
                   MakeNode("tor", "b", "{}")},
                  {MakeNode("wireguard", "w", R"({"peers":[{"allowed_ips":["0.0.0.0/0"]}]})")}};
  nested.outbounds[1].options.Set("raw", Value::Raw(" { \"r\" : [ 1 , 2 ] } "));
  for (bool endpoints : {true, false}) {
    if (!endpoints) nested.endpoints.clear();
    Value::Array outbounds, eps;
    for (const corefmt::Node& n : nested.outbounds) outbounds.push_back(corefmt::Encode(n));
    for (const corefmt::Node& n : nested.endpoints) eps.push_back(corefmt::Encode(n));
    Value whole = Value::EmptyObject();
    whole.Set("outbounds", Value(std::move(outbounds)));
    if (endpoints) whole.Set("endpoints", Value(std::move(eps)));
    base::Result<std::string> written = Marshal(base::Context::Background(), nested);
    ASSERT_TRUE(written.ok()) << written.error().ToString();
    EXPECT_EQ(base::json::Write(whole, {.indent = true}) + "\n", *written);
  }

  base::Result<std::string> empty = MarshalAllowEmpty(base::Context::Background(), Document{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ("{\n  \"outbounds\": []\n}\n", *empty);
  base::Result<std::string> refused = Marshal(base::Context::Background(), Document{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("provider does not contain any nodes", refused.error().ToString());
  Document bad{{MakeNode("tor", "", "{}")}, {}};
  base::Result<std::string> invalid = MarshalAllowEmpty(base::Context::Background(), bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ("outbound[0]: missing tag", invalid.error().ToString());
}

// An append re-checks only what it added: for nodes read and validated
// before, the result must be exactly what the full check and encoding give,
// and a fault in an added node must still be found with the same text.
TEST(ProviderMarshalTest, AppendedMatchesTheFullCheck) {
  base::Result<Document> kept = ParseDocument(base::Context::Background(), R"({"outbounds":[
      {"type":"trojan","tag":" a ","server":"h","server_port":1},
      {"type":"vless","tag":"b","server":"h2","server_port":2,"uuid":"u"}],
    "endpoints":[{"type":"wireguard","tag":"w"}]})");
  ASSERT_TRUE(kept.ok()) << kept.error().ToString();
  struct Case {
    std::string name;
    Document added;
    bool normalize;
    std::string error;  // empty: both encode
  } cases[] = {
      {"valid node",
       {{MakeNode("trojan", "n", R"({"server":"h","server_port":3})")}, {}},
       false,
       ""},
      {"no new node", {}, false, ""},
      {"node without server",
       {{MakeNode("trojan", "n", R"({"server_port":3})")}, {}},
       false,
       "outbound[2] \"n\": missing server"},
      {"second new node with port 0",
       {{MakeNode("tor", "n", "{}"),
         MakeNode("shadowsocks", "s", R"({"server":"h","server_port":0})")},
        {}},
       false,
       "outbound[3] \"s\": invalid server port"},
      {"kept tag taken again",
       {{MakeNode("tor", "a", "{}")}, {}},
       false,
       "outbound[2]: duplicate tag \"a\""},
      {"kept tag taken again, then renamed",
       {{MakeNode("trojan", "a", R"({"server":"h","server_port":3})")}, {}},
       true,
       ""},
      {"tab in new tag",
       {{MakeNode("tor", "x\ty", "{}")}, {}},
       false,
       "outbound[2]: tag contains control characters"},
      {"endpoint with a kept outbound's tag",
       {{}, {MakeNode("wireguard", "b", "{}")}},
       false,
       "endpoint[1]: duplicate tag \"b\""},
      {"endpoint without type",
       {{}, {MakeNode("", "e", "{}")}},
       false,
       "endpoint[1]: missing protocol options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = Append(*kept, c.added);
    if (c.normalize) NormalizeTags(doc);
    base::Result<std::string> full = MarshalAllowEmpty(base::Context::Background(), doc);
    base::Result<std::string> appended =
        MarshalAppended(base::Context::Background(), doc, kept->outbounds.size());
    ASSERT_EQ(full.ok(), appended.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(full.ok()) << full.error().ToString();
      EXPECT_EQ(*full, *appended);
    } else {
      EXPECT_EQ(c.error, full.error().ToString());
      EXPECT_EQ(c.error, appended.error().ToString());
    }
  }
}

// The short way of an append copies the text's nodes: wherever it answers,
// its bytes and the new tags must be the long way's (parse, append,
// normalise, MarshalAppended), and the text it takes must be one the long
// way reads without fault.
TEST(ProviderAppendToTextTest, AnswersAsTheLongWayDoesOrNotAtAll) {
  const base::Context ctx = base::Context::Background();
  const Document base_doc{{MakeNode("trojan", "a", R"({"server":"h","server_port":1})"),
                           MakeNode("vless", "b", R"({"server":"h\u00e9","server_port":2,
                               "uuid":"u","transport":{"type":"ws","path":"/p"},"x":[1,{}]})")},
                          {MakeNode("wireguard", "w", R"({"mtu":1408})")}};
  base::Result<std::string> written = MarshalAllowEmpty(ctx, base_doc);
  ASSERT_TRUE(written.ok()) << written.error().ToString();
  const std::string text = *written;
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const Document one{{MakeNode("trojan", "n", R"({"server":"h","server_port":3})")}, {}};
  struct Case {
    std::string name;
    std::string text;
    Document added;
    bool layout;    // whether ReadLayout takes the text
    bool appended;  // whether AppendToText answers
  };
  const Case cases[] = {
      {"new node", text, one, true, true},
      {"nothing new", text, {}, true, true},
      {"tag of a kept outbound", text, {{MakeNode("tor", " a ", "{}")}, {}}, true, true},
      {"tag of a kept endpoint, as an endpoint",
       text,
       {{}, {MakeNode("wireguard", "w", "{}")}},
       true,
       true},
      // The long way renames the kept endpoint here.
      {"tag of a kept endpoint, as an outbound",
       text,
       {{MakeNode("tor", "w", "{}")}, {}},
       true,
       false},
      {"renamed onto a kept endpoint's tag",
       replaced("\"tag\": \"w\"", "\"tag\": \"a_2\""),
       {{MakeNode("tor", "a", "{}")}, {}},
       true,
       false},
      {"new node with port 0",
       text,
       {{MakeNode("trojan", "n", R"({"server":"h","server_port":0})")}, {}},
       true,
       false},
      {"only endpoints kept", *MarshalAllowEmpty(ctx, {{}, base_doc.endpoints}), one, true, true},
      {"compact text", base::json::Compact(text), one, false, false},
      {"escaped string", replaced("h\u00e9", "h\\u00e9"), one, false, false},
      {"untrimmed tag", replaced("\"tag\": \"a\"", "\"tag\": \" a\""), one, false, false},
      {"kept port 0", replaced("\"server_port\": 1", "\"server_port\": 0"), one, false, false},
      {"kept unknown type", replaced("\"trojan\"", "\"trojan9\""), one, false, false},
      {"kept option of the wrong type", replaced("\"server_port\": 1", "\"server_port\": true"),
       one, false, false},
      {"tag given twice",
       replaced("\"server_port\": 1", "\"server_port\": 1,\n      \"tag\": \"c\""), one, false,
       false},
      {"no line feed at the end", text.substr(0, text.size() - 1), one, false, false},
      {"empty document", *MarshalAllowEmpty(ctx, {}), one, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TextLayout> layout = ReadLayout(c.text);
    ASSERT_EQ(c.layout, layout.has_value());
    if (!layout) continue;
    base::Result<Document> current = ParseAllowEmpty(ctx, c.text);
    ASSERT_TRUE(current.ok()) << current.error().ToString();
    std::vector<std::string_view> tags;
    for (const corefmt::Node& n : current->outbounds) tags.push_back(n.tag);
    for (const corefmt::Node& n : current->endpoints) tags.push_back(n.tag);
    EXPECT_EQ(tags, layout->tags);
    EXPECT_EQ(current->outbounds.size(), layout->outbounds);

    Document added = c.added;
    std::string written;
    std::optional<std::vector<std::string_view>> pieces =
        AppendToText(c.text, *layout, added, written);
    ASSERT_EQ(c.appended, pieces.has_value());
    if (!pieces) continue;
    std::string appended;
    for (std::string_view piece : *pieces) appended += piece;
    Document whole = Append(*current, c.added);
    NormalizeTags(whole);
    base::Result<std::string> long_way = MarshalAppended(ctx, whole, current->outbounds.size());
    ASSERT_TRUE(long_way.ok()) << long_way.error().ToString();
    EXPECT_EQ(*long_way, appended);
    // The new nodes with the tags the long way gave them.
    Document tail;
    tail.outbounds.assign(whole.outbounds.end() - static_cast<long>(added.outbounds.size()),
                          whole.outbounds.end());
    tail.endpoints.assign(whole.endpoints.end() - static_cast<long>(added.endpoints.size()),
                          whole.endpoints.end());
    EXPECT_EQ(tail, added);
  }
}

TEST(ProviderSelectTest, SelectAppendAndRemoveMatchTagsExactly) {
  Document doc{
      {MakeNode("tor", "a", "{}"), MakeNode("tor", "A", "{}"), MakeNode("tor", "a", "{\"n\":2}")},
      {MakeNode("wireguard", "a", "{}"), MakeNode("wireguard", "w", "{}")}};
  Document picked = Select(doc, "a");
  EXPECT_EQ((Document{{doc.outbounds[0], doc.outbounds[2]}, {doc.endpoints[0]}}), picked);
  EXPECT_TRUE(Select(doc, "a ").empty());

  RemoveResult removed = Remove(doc, "a");
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ((Document{{doc.outbounds[1]}, {doc.endpoints[1]}}), removed.doc);
  EXPECT_FALSE(Remove(doc, "zz").removed);
  EXPECT_EQ(doc, Remove(doc, "zz").doc);

  Document joined = Append(removed.doc, picked);
  EXPECT_EQ((Document{{doc.outbounds[1], doc.outbounds[0], doc.outbounds[2]},
                      {doc.endpoints[1], doc.endpoints[0]}}),
            joined);
}

}  // namespace
}  // namespace provider
