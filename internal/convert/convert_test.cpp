/*
 * Feeds texts, share links and temporary files to Content, Link, Input and their node-only forms,
 * and compares the nodes and findings that come back with exact expected values. Most tests walk a
 * local table of cases; successful results are reduced to short strings by Nodes, and failed ones
 * mostly go through ExpectFailure, which also checks that the error and the finding list agree.
 * Expected findings are compared whole and in order, so a change to a message, a column number or
 * the order of the conversion steps shows up here. The tests that need real paths use a fixture
 * that gives each of them its own directory under /tmp and removes it afterwards.
 */
#include "internal/convert/convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/convert/errors.h"
#include "internal/corefmt/record.h"
#include "internal/sharelink/base64.h"

namespace convert {
namespace {

using provider::Diagnostic;

// Input only hands the context on to Content and Link, and neither reads it, so one background
// context serves all the tests and no case has to deal with cancelling.
const base::Context kCtx = base::Context::Background();

}  // namespace
}  // namespace convert

namespace provider {
// GoogleTest looks this up by the argument's namespace when it prints a failed comparison, so it
// has to stand in provider and outside the unnamed namespace; that is why convert is closed above
// and opened again below. Without it a mismatch between two lists of findings would be shown as
// raw bytes.
void PrintTo(const Diagnostic& d, std::ostream* os) {
  *os << "{" << d.index << ", " << d.source << ", " << d.code << ", " << d.message << ", " << d.node
      << ", " << d.path << "}";
}
}  // namespace provider

namespace convert {
namespace {

// "type:tag" of every node, outbounds then endpoints.
std::vector<std::string> Nodes(const Conversion& c) {
  // The order within each list is kept, so a comparison with the result also checks that nodes
  // come out in the order of the input. Members other than type and tag are not looked at; tests
  // that care about them read or encode the node themselves.
  std::vector<std::string> out;
  for (const auto& n : c.nodes.outbounds) out.push_back(n.type + ":" + n.tag);
  // The prefix tells the two lists apart: a WireGuard record that landed among the outbounds would
  // read "wireguard:wg" rather than "endpoint wireguard:wg" and fail the comparison.
  for (const auto& n : c.nodes.endpoints) out.push_back("endpoint " + n.type + ":" + n.tag);
  return out;
}

// Checks the failure invariants: no nodes, a DiagnosticsError carrying the
// same list as the result, and the error text built from the first finding.
void ExpectFailure(const Conversion& c, const std::vector<Diagnostic>& want) {
  // An ASSERT here leaves only this helper, not the test that called it, so a loop over cases goes
  // on with the next one after a failure. Callers wrap each case in SCOPED_TRACE to tell which one
  // failed.
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.nodes.empty());
  EXPECT_EQ(want, c.diagnostics);
  // The record is null when the conversion ended with a plain error, such as a missing path or a
  // failed read. Those results cannot be checked with this helper; the input tests compare them by
  // hand.
  const DiagnosticsError* record = c.error.As<DiagnosticsError>();
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(c.diagnostics, record->diagnostics);
  // The code is the one of the finding that ended the conversion: the last.
  EXPECT_EQ(want.empty() ? kCodeNoNodes : want.back().code, c.error.code());
  // The text comes from the first finding while the code comes from the last. With an unsupported
  // "ssr" proxy followed by a conversion error, the code is "clash.invalid" but the text reads "no
  // nodes found: unsupported Clash protocol "ssr"".
  EXPECT_EQ(want.empty() ? "no nodes found" : "no nodes found: " + want.front().message,
            c.error.ToString());
}

// Carries percent escapes in both the path and the tag, so "HK%2001" has to come out as "HK 01".
// Its security=tls is what gives the node a TLS block, which the insecure test below relies on.
constexpr char kVLESS[] =
    "vless://"
    "b831381d-6324-4d53-ad4f-8cda48b30811@hk.example.com:443?security=tls&sni=hk.example.com&type="
    "ws"
    "&path=%2Fray#HK%2001";
// Names no security parameter, yet the node gets TLS: two tests read its tls member without
// checking that it is there. Its tag also serves as the duplicate in the link list test.
constexpr char kTrojan[] = "trojan://secret@jp.example.com:443?sni=jp.example.com#JP%2001";
// The scheme "ss" is stored as the type "shadowsocks". The node has no TLS block, so the insecure
// test can use it as one that must stay untouched.
constexpr char kSS[] = "ss://YWVzLTI1Ni1nY206cGFzcw@sg.example.com:8388#SG%2001";
// Holds three things the parser must translate: the "+" in the tag becomes a space, the brackets
// around the IPv6 address are dropped, and the scheme "socks5" becomes the type "socks" with
// version "5".
constexpr char kSocks[] = "socks5://user:pw@[2001:db8::1]:1080#My+Node";
// Its tag makes the base64 alphabets differ ("+" and "/" in the standard one).
constexpr char kAnyTLS[] = "anytls://pw@a.example:443#~~~~~?????";

// Mixes line ends on purpose of the cases below: the first link ends with "\r\n", an empty line
// follows the second, and the last one ends with "\n", which leaves an empty line at the end.
// ParseRaw trims each line and passes over the empty ones, so the five links give five nodes and
// no finding.
std::string LinkList() {
  return std::string(kVLESS) + "\r\n" + kTrojan + "\n\n" + kSS + "\n" + kSocks + "\n" + kAnyTLS +
         "\n";
}

// Each case must convert without a single finding, which also shows that a format tried earlier
// did not leave its refusal behind. A base64 body has no "://" of its own, so it reaches the link
// list step and is decoded there.
TEST(ConvertContentTest, DetectsEachFormat) {
  const std::string list = LinkList();
  // The same list is encoded in both alphabets and then varied in padding and line breaks, so the
  // base64 cases share one expected node list and differ only in their form.
  const std::string std_b64 = sharelink::EncodeBase64Std(list);
  const std::string url_b64 = sharelink::EncodeBase64RawURL(list);
  // The two alphabets must actually differ on this list for the cases to
  // mean anything.
  ASSERT_NE(std::string::npos, std_b64.find_first_of("+/"));
  // Lines of 76 characters ended by "\r\n", as mail-style encoders write them. DecodeSubscription
  // removes white space before it decodes, so the breaks must not matter; the last piece may be
  // shorter, since substr stops at the end of the text.
  std::string wrapped;
  for (size_t i = 0; i < std_b64.size(); i += 76) wrapped += std_b64.substr(i, 76) + "\r\n";
  // Padded base64 has a length that is a multiple of four, so this adds at most two "=". The
  // padded and unpadded forms differ only while the list's length is not a multiple of three; a
  // change to one of the links can make the two cases equal.
  std::string url_padded = url_b64;
  while (url_padded.size() % 4 != 0) url_padded += "=";
  // The reverse of the step above: the padding is taken off the standard form. Only "=" at the end
  // is removed, so the data characters stay as they were encoded.
  std::string std_raw = std_b64;
  while (std_raw.ends_with('=')) std_raw.pop_back();
  // Follows the order of the links in the list. The types are those of the core's records, not the
  // schemes of the links: "ss" gives "shadowsocks" and "socks5" gives "socks".
  const std::vector<std::string> list_nodes = {"vless:HK 01", "trojan:JP 01", "shadowsocks:SG 01",
                                               "socks:My Node", "anytls:~~~~~?????"};

  // A row pairs a document with the strings Nodes must return for it. Records of the core's own
  // kinds in the document, such as direct and selector, are left out of that list because the
  // conversion passes over them without a finding.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> nodes;
  } cases[] = {
      {"core JSON object with comments and the core's own kinds",
       R"({
  // exported from a full configuration
  "log": {"level": "info"},
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    /* the node */ {"type": "vless", "tag": "A", "server": "a.example", "server_port": 443,
                    "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"},
    # another one
    {"type": "selector", "tag": "proxy", "outbounds": ["A"]}
  ],
  "endpoints": [{"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"], "private_key": "k"}]
})",
       {"vless:A", "endpoint wireguard:wg"}},
      {"core JSON list",
       R"([{"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"p"},
          {"type":"wireguard","tag":"W","private_key":"k"}])",
       {"trojan:T", "endpoint wireguard:W"}},
      {"SIP008",
       R"({"version":1,"servers":[{"id":"27b8a625","remarks":"Server 1","server":"198.51.100.1",
          "server_port":8388,"password":"p","method":"chacha20-ietf-poly1305"}]})",
       {"shadowsocks:Server 1"}},
      {"Clash",
       "proxies:\n  - {name: C, type: trojan, server: c.example, port: 443, password: p}\n",
       {"trojan:C"}},
      {"Clash after other sections",
       "mixed-port: 7890\nproxies:\n  - {name: C, type: socks5, server: c, port: 1}\n",
       {"socks:C"}},
      {"plain link list", list, list_nodes},
      {"base64, standard alphabet, padded", std_b64, list_nodes},
      {"base64, standard alphabet, unpadded", std_raw, list_nodes},
      {"base64, URL-safe alphabet, unpadded", url_b64, list_nodes},
      {"base64, URL-safe alphabet, padded", url_padded, list_nodes},
      {"base64 wrapped over lines", wrapped, list_nodes},
      {"single link", std::string("  ") + kTrojan + "  ", {"trojan:JP 01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversion got = Content(kCtx, c.content, false);
    // Inside the test body an ASSERT ends the whole test, so the cases after a failing one do not
    // run. The error text is streamed because it names the first finding.
    ASSERT_TRUE(got.ok()) << got.error.ToString();
    EXPECT_EQ(c.nodes, Nodes(got));
    // A success may still carry warnings, so an ok result alone would not show that the whole
    // document was understood.
    EXPECT_TRUE(got.diagnostics.empty());
  }
}

// The line number in a finding counts the lines of the text as written, remarks and empty lines
// included; the user can then find the line in what was pasted. Here eight lines give two nodes
// and four findings, with indexes 3, 5, 6 and 7.
TEST(ConvertContentTest, LinkListFindingsInLineOrder) {
  const std::string content = std::string("# Subscription of example\n") +  // 1: remark, skipped
                              kTrojan + "\n" +                              // 2
                              "#comment\n" +                                // 3: not a remark
                              "\n" +                                        // 4: empty
                              "SS://bWV0aG9k@h.example:1#x\n" +             // 5: no password
                              "vless://@h.example:443\n" +                  // 6: no user id
                              "http://h.example#x\n" +                      // 7: no port
                              "  " + kTrojan + "  \n";                      // 8: duplicate tag
  Conversion got = Content(kCtx, content, false);
  ASSERT_TRUE(got.ok()) << got.error.ToString();
  EXPECT_EQ((std::vector<std::string>{"trojan:JP 01", "trojan:JP 01_2"}), Nodes(got));
  const std::vector<Diagnostic> want = {
      {.index = 3, .source = "input", .code = "link.invalid", .message = "missing URI scheme"},
      {.index = 5,
       .source = "ss://...",
       .code = "link.invalid",
       .message = "invalid Shadowsocks credentials"},
      {.index = 6,
       .source = "vless://...",
       .code = "link.invalid",
       .message = "invalid VLESS link: missing user id"},
      {.index = 7,
       .source = "http://...",
       .code = "link.invalid",
       .message = "invalid server port: missing"},
  };
  EXPECT_EQ(want, got.diagnostics);
}

// Covers the ways a whole document can fail and which finding wins. For "{}" neither JSON reader
// leaves a refusal, so the link list's finding stands; for JSON that a reader did refuse,
// ContentFrom returns that refusal in place of the link list's.
TEST(ConvertContentTest, Failures) {
  struct Case {
    const char* name;
    std::string content;
    // Columns count from 1 and, for a member of the wrong kind, point to the member's name and not
    // to its value. In the SIP008 case the name "server_port" begins at character 39 of the single
    // line, hence column 39. Changing anything before the faulty member moves these numbers.
    std::vector<Diagnostic> want;
  } cases[] = {
      {"white space only", " \t\r\n ", {{.code = "input.empty", .message = "input is empty"}}},
      {"empty JSON object falls through to a link list",
       "{}",
       {{.index = 1, .source = "input", .code = "link.invalid", .message = "missing URI scheme"}}},
      {"core JSON the reader refuses: where and what, not a link finding",
       "{\"outbounds\": [\n  {\"type\": \"socks\", \"tag\": \"a\", \"server\": \"s\",\n"
       "   \"server_port\": \"1080\"}]}",
       {{.code = "json.invalid",
         .message = "第 3 行第 4 列: outbounds[0].server_port: 应为整数，实际为字符串",
         .node = "outbounds[0]",
         .path = "server_port"}}},
      {"core JSON of an unknown type",
       R"([{"type":"nope"}])",
       {{.code = "json.invalid",
         .message = "第 1 行第 2 列: [0]: unknown outbound type: nope",
         .node = "[0]"}}},
      {"text that begins like JSON and is none",
       "{\"outbounds\": [{\"type\": \"socks\" \"tag\": \"a\"}]}",
       {{.code = "json.invalid", .message = "第 1 行第 33 列: 成员后应为逗号或 }，实际为 '\"'"}}},
      {"SIP008 the reader refuses",
       R"({"version":1,"servers":[{"server":"s","server_port":"8388"}]})",
       {{.code = "json.invalid",
         .message = "第 1 行第 39 列: servers[0].server_port: 应为整数，实际为字符串",
         .node = "servers[0]",
         .path = "server_port"}}},
      {"every line fails: only the line findings",
       "ss://x@h:1\nfoo",
       {{.index = 1,
         .source = "ss://...",
         .code = "link.invalid",
         .message = "invalid Shadowsocks credentials"},
        {.index = 2, .source = "input", .code = "link.invalid", .message = "missing URI scheme"}}},
      {"base64 of text without links is read as it stands",
       sharelink::EncodeBase64Std("just some words"),
       {{.index = 1, .source = "input", .code = "link.invalid", .message = "missing URI scheme"}}},
      {"core JSON that fails the document check",
       R"({"outbounds":[{"type":"shadowsocks","tag":"a","server":" ","server_port":1,"method":"m","password":"p"}]})",
       {{.code = "provider.invalid", .message = "outbound[0] \"a\": missing server"}}},
      {"a list whose only node fails the check after a bad line",
       "ss://x@h:1\ntrojan://p@h.example:443#a%09b",
       {{.index = 1,
         .source = "ss://...",
         .code = "link.invalid",
         .message = "invalid Shadowsocks credentials"},
        {.code = "provider.invalid", .message = "outbound[0]: tag contains control characters"}}},
      {"Clash with an empty proxy list",
       "proxies: []\n",
       {{.code = "input.no_nodes", .message = "no supported nodes found"}}},
      {"Clash with only unsupported proxies",
       "proxies:\n  - {name: R, type: ssr, server: r, port: 1}\n  - {name: S, type: snell, server: "
       "s, port: 1}\n",
       {{.index = 1,
         .source = "R",
         .code = "clash.protocol_unsupported",
         .message = "unsupported Clash protocol \"ssr\""},
        {.index = 2,
         .source = "S",
         .code = "clash.protocol_unsupported",
         .message = "unsupported Clash protocol \"snell\": no version"}}},
      {"Clash that the YAML reader refuses: only clash.invalid",
       "proxies:\n  - {name: R, type: ssr}\n  - [unclosed\n",
       {{.code = "clash.invalid",
         .message = "yaml: line 3, column 1: end of sequence flow not found"}}},
      {"Clash whose conversion fails: unsupported findings, then clash.invalid",
       "proxies:\n  - {name: R, type: ssr}\n  - {name: V, type: vmess, server: v, port: 99999, "
       "uuid: u}\n"
       "  - {name: M, type: mieru}\n",
       {{.index = 1,
         .source = "R",
         .code = "clash.protocol_unsupported",
         .message = "unsupported Clash protocol \"ssr\""},
        {.index = 3,
         .source = "M",
         .code = "clash.protocol_unsupported",
         .message = "unsupported Clash protocol \"mieru\""},
        {.code = "clash.invalid", .message = "proxy 2 \"V\": invalid server port: out of range"}}},
  };
  // ExpectFailure checks the order as well: bad lines and unsupported proxies are found while
  // reading, so they stand before the "provider.invalid" or "clash.invalid" finding that ended the
  // conversion and gives the error its code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Content(kCtx, c.content, false), c.want);
  }
}

// A text that begins like JSON but is a link list after all keeps its
// nodes; the refused JSON is then only its first bad line.
TEST(ConvertContentTest, ALinkListThatBeginsLikeJSONStillReads) {
  // The leading "[" sends the text to both JSON readers first. Their refusal is kept aside and
  // would be returned only if the link list failed too; the list holds one good link, so the
  // refusal is dropped and the first line is reported as an ordinary bad link.
  Conversion got = Content(kCtx, std::string("[nodes of today]\n") + kTrojan + "\n", false);
  ASSERT_TRUE(got.ok()) << got.error.ToString();
  EXPECT_EQ((std::vector<std::string>{"trojan:JP 01"}), Nodes(got));
  EXPECT_EQ((std::vector<Diagnostic>{{.index = 1,
                                      .source = "input",
                                      .code = "link.invalid",
                                      .message = "missing URI scheme"}}),
            got.diagnostics);
}

// An unsupported proxy costs only itself. Its finding gives the place in the proxy list counted
// from 1, so the second proxy has index 2, and its name as the source.
TEST(ConvertContentTest, PartlyUsableClashKeepsItsWarnings) {
  Conversion got = Content(
      kCtx,
      "proxies:\n"
      "  - {name: A, type: ss, server: a.example, port: 8388, cipher: aes-128-gcm, password: p}\n"
      "  - {name: B, type: ssr, server: b.example, port: 1}\n"
      "  - {name: A, type: trojan, server: c.example, port: 443, password: p}\n",
      false);
  ASSERT_TRUE(got.ok()) << got.error.ToString();
  // Two proxies of different types share the tag "A", and tags have to be unique over the whole
  // document, not per type. The later one becomes "A_2".
  EXPECT_EQ((std::vector<std::string>{"shadowsocks:A", "trojan:A_2"}), Nodes(got));
  EXPECT_EQ((std::vector<Diagnostic>{{.index = 2,
                                      .source = "B",
                                      .code = "clash.protocol_unsupported",
                                      .message = "unsupported Clash protocol \"ssr\""}}),
            got.diagnostics);
}

// A source that would become a node checking no certificate, or one that
// the core refuses to start with, is refused with a finding that says why;
// the rest of the content is kept.
TEST(ConvertContentTest, WeakenedOrBrokenNodesAreRefused) {
  // The insecure setting comes from the links themselves here; the argument of the call stays
  // false. Each of the first three lines is refused by the link parser for its own reason, and the
  // plain Trojan link after them shows that the list is read on to its end.
  Conversion links = Content(kCtx,
                             "hysteria2://pw@h.example:443?insecure=1&pinSHA256=AB%3ACD#pin\n"
                             "anytls://pw@a.example:443?insecure=1&hpkp=AB#hpkp\n"
                             "hy2://pw@h.example:443?obfs=salamander#obfs\n" +
                                 std::string(kTrojan) + "\n",
                             false);
  ASSERT_TRUE(links.ok()) << links.error.ToString();
  EXPECT_EQ((std::vector<std::string>{"trojan:JP 01"}), Nodes(links));
  // The messages name the parameter as the link spelt it, "pinSHA256" or "hpkp", and leave out its
  // value. The indexes are the line numbers 1 to 3.
  EXPECT_EQ(
      (std::vector<Diagnostic>{
          {.index = 1,
           .source = "hysteria2://...",
           .code = "link.invalid",
           .message = "invalid Hysteria2 link: certificate pin \"pinSHA256\" cannot be kept with "
                      "insecure set"},
          {.index = 2,
           .source = "anytls://...",
           .code = "link.invalid",
           .message =
               "invalid AnyTLS link: certificate pin \"hpkp\" cannot be kept with insecure set"},
          {.index = 3,
           .source = "hy2://...",
           .code = "link.invalid",
           .message = "invalid Hysteria2 link: obfs \"salamander\" requires obfs-password"}}),
      links.diagnostics);

  // The same idea for Clash proxies: a pin beside skip-cert-verify, a Snell proxy without a
  // version, and an obfs mode that does not go with version 4. These arrive as proxies without a
  // core type but with a refusal text, which ParseClash adds after the protocol name.
  Conversion clash =
      Content(kCtx,
              "proxies:\n"
              "  - {name: P, type: trojan, server: t.example, port: 443, password: p, fingerprint: "
              "AB, skip-cert-verify: true}\n"
              "  - {name: S, type: snell, server: s.example, port: 1, psk: k}\n"
              "  - {name: V, type: snell, server: s.example, port: 1, psk: k, version: 4, "
              "obfs-opts: {mode: tls}}\n"
              "  - {name: T, type: trojan, server: t.example, port: 443, password: p}\n",
              false);
  ASSERT_TRUE(clash.ok()) << clash.error.ToString();
  EXPECT_EQ((std::vector<std::string>{"trojan:T"}), Nodes(clash));
  // A refused proxy is reported as an unsupported protocol even when the type itself is known:
  // "trojan" is refused in the first entry and kept in the fourth. The part after the colon tells
  // the two situations apart.
  EXPECT_EQ(
      (std::vector<Diagnostic>{
          {.index = 1,
           .source = "P",
           .code = "clash.protocol_unsupported",
           .message =
               "unsupported Clash protocol \"trojan\": certificate pin \"fingerprint\" cannot be "
               "kept with skip-cert-verify set"},
          {.index = 2,
           .source = "S",
           .code = "clash.protocol_unsupported",
           .message = "unsupported Clash protocol \"snell\": no version"},
          {.index = 3,
           .source = "V",
           .code = "clash.protocol_unsupported",
           .message = "unsupported Clash protocol \"snell\": obfs mode \"tls\" in version 4"}}),
      clash.diagnostics);

  // A missing obfs-password is treated more strictly here than in a link: it is an error of the
  // conversion, not a refusal of one proxy. The whole document fails and the good Trojan proxy
  // after it is lost, whereas the link list above lost only the one line.
  ExpectFailure(
      Content(kCtx,
              "proxies:\n"
              "  - {name: O, type: hysteria2, server: h.example, port: 443, password: p, obfs: "
              "salamander}\n"
              "  - {name: T, type: trojan, server: t.example, port: 443, password: p}\n",
              false),
      {{.code = "clash.invalid",
        .message = "proxy 1 \"O\": \"obfs-password\" is missing for obfs \"salamander\""}});
}

// The core's own JSON keeps a node only when the core's record of its type
// defines every member, at any depth, each in a form the core takes: the core
// refuses any other member, and with it the whole configuration at its next
// start. Such a node is left out with a finding that names it and the
// member's place; the document's other nodes are kept, and a document whose
// every node is refused fails with those findings.
TEST(ConvertContentTest, CoreJSONNodesTheCoreWouldRefuseAreLeftOut) {
  // The two lists of messages stand for two stages. "unread" holds records the JSON reader could
  // not turn into nodes; "findings" holds nodes that were read but then left out by
  // DropRefusedNodes because of a member or the form of its value.
  struct Case {
    // The name is a std::string here, unlike in the tables above, and SCOPED_TRACE takes it all
    // the same.
    std::string name;
    std::string content;
    std::vector<std::string> kept;      // empty: the conversion fails
    std::vector<std::string> findings;  // "provider.invalid" messages, in order
    // "json.invalid" messages of the records the reader could not take,
    // which come before the others.
    std::vector<std::string> unread = {};
  } cases[] = {
      {"members the records define, in a list of records",
       R"([{"type":"vless","tag":"v","server":"h","server_port":443,"uuid":"u","detour":"d",
            "tls":{"enabled":true,"certificate":"PEM","utls":{"enabled":true,"fingerprint":"ios"}},
            "multiplex":{"enabled":true,"padding":true},"transport":{"type":"grpc","service_name":"s"}},
           {"type":"direct","tag":"direct"}])",
       {"vless:v"},
       {}},
      {"a certificate pin in TLS",
       R"({"outbounds":[{"type":"trojan","tag":"t","server":"h","server_port":443,"password":"p",
                         "tls":{"enabled":true,"pinned":"AB"}}]})",
       {},
       {R"(outbounds[0] "t": unknown field "tls.pinned")"}},
      {"a member of uTLS",
       R"({"outbounds":[{"type":"vless","tag":"v","server":"h","server_port":443,"uuid":"u",
                         "tls":{"enabled":true,"utls":{"enabled":true,"bogus":1}}}]})",
       {},
       {R"(outbounds[0] "v": unknown field "tls.utls.bogus")"}},
      {"a member of multiplex",
       R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"h","server_port":1,"method":"m",
                         "password":"p","multiplex":{"bogus":true}}]})",
       {},
       {R"(outbounds[0] "s": unknown field "multiplex.bogus")"}},
      {"a member of the transport, after a good node",
       R"({"outbounds":[{"type":"trojan","tag":"a","server":"h","server_port":1,"password":"p"},
                        {"type":"vmess","tag":"b","server":"h","server_port":1,"uuid":"u",
                         "transport":{"type":"ws","bogus":"x"}}]})",
       {"trojan:a"},
       {R"(outbounds[1] "b": unknown field "transport.bogus")"}},
      {"a top-level member",
       R"({"outbounds":[{"type":"socks","tag":"k","server":"h","server_port":1,"bogus":1}]})",
       {},
       {R"(outbounds[0] "k": unknown field "bogus")"}},
      {"a member of an endpoint's peer, beside a good outbound",
       R"({"outbounds":[{"type":"socks","tag":"k","server":"h","server_port":1}],
           "endpoints":[{"type":"wireguard","tag":"w","private_key":"k",
                         "peers":[{"address":"h","port":1,"public_key":"p","bogus":1}]}]})",
       {"socks:k"},
       {R"(endpoints[0] "w": unknown field "peers[0].bogus")"}},
      {"every refused node is named; a refused node's tag is not taken from the kept ones",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":1,"routing_mark":"abc"},
                        {"type":"socks","tag":"a","server":"h","server_port":2},
                        {"type":"http","tag":"c","server":"h","server_port":3,"tcp_fast_open":"yes"}]})",
       {"socks:a"},
       {R"(outbounds[0] "a": field "routing_mark" takes a whole number or a number text such as "0x1234", not a text of another form)",
        R"(outbounds[2] "c": field "tcp_fast_open" takes true or false, not a text)"}},
      {"every node refused",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":1,"connect_timeout":5},
                        {"type":"socks","tag":"b","server":"h","server_port":1,"detour":7}]})",
       {},
       {R"(outbounds[0] "a": field "connect_timeout" takes a duration text such as "30s", not a number)",
        R"(outbounds[1] "b": field "detour" takes a text, not a number)"}},
      // Members the reader itself reads: the node is left out, not the
      // document, with the place in the text, the member's path and the form.
      {"a port that is a text, beside a plain node",
       "{\"outbounds\":[\n "
       "{\"type\":\"socks\",\"tag\":\"a\",\"server\":\"h\",\"server_port\":\"x\"},\n"
       " {\"type\":\"socks\",\"tag\":\"b\",\"server\":\"h\",\"server_port\":1}]}",
       {"socks:b"},
       {},
       {"第 2 行第 41 列: outbounds[0].server_port: 应为整数，实际为字符串"}},
      {"TLS switched on by a text, after a plain node",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":1},
                        {"type":"trojan","tag":"t","server":"h","server_port":443,"password":"p",
                         "tls":{"enabled":"yes"}}]})",
       {"socks:a"},
       {},
       {"第 3 行第 33 列: outbounds[1].tls.enabled: 应为布尔值，实际为字符串"}},
      {"a type that is a number, in a list of records",
       R"([{"type":7,"tag":"n","server":"h","server_port":1},
           {"type":"socks","tag":"a","server":"h","server_port":1}])",
       {"socks:a"},
       {},
       {"第 1 行第 3 列: [0].type: 应为字符串，实际为数字"}},
      {"an unknown type and an endpoint's tag of the wrong kind beside a plain node",
       R"({"outbounds":[{"type":"nope","tag":"x"},{"type":"socks","tag":"a","server":"h","server_port":1}],
           "endpoints":[{"type":"wireguard","tag":7}]})",
       {"socks:a"},
       {},
       {"第 1 行第 15 列: outbounds[0]: unknown outbound type: nope",
        "第 2 行第 45 列: endpoints[0].tag: 应为字符串，实际为数字"}},
      {"a record that is no object, and a node the records refuse, beside a plain node",
       R"({"outbounds":[1,{"type":"socks","tag":"a","server":"h","server_port":1,"bogus":1},
                        {"type":"socks","tag":"b","server":"h","server_port":1}]})",
       {"socks:b"},
       {R"(outbounds[1] "a": unknown field "bogus")"},
       {"第 1 行第 15 列: outbounds[0]: 应为对象，实际为数字"}},
      {"every node refused, by the reader and by the records",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":"1"},
                        {"type":"socks","tag":"b","server":"h","server_port":1,"bogus":1}]})",
       {},
       {R"(outbounds[1] "b": unknown field "bogus")"},
       {"第 1 行第 54 列: outbounds[0].server_port: 应为整数，实际为字符串"}},
      {"every node refused by the reader",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":"1"},
                        {"type":"trojan","tag":"t","tls":{"enabled":"yes"}}]})",
       {},
       {},
       {"第 1 行第 54 列: outbounds[0].server_port: 应为整数，实际为字符串",
        "第 2 行第 59 列: outbounds[1].tls.enabled: 应为布尔值，实际为字符串"}},
      {"a SIP008 server with a port that is a text, beside a plain one",
       R"({"version":1,"servers":[{"server":"s","server_port":"8388","method":"m","password":"p"},
                                  {"remarks":"b","server":"s","server_port":1,"method":"m","password":"p"}]})",
       {"shadowsocks:b"},
       {},
       {"第 1 行第 39 列: servers[0].server_port: 应为整数，实际为字符串"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversion got = Content(kCtx, c.content, false);
    // The node and member of each finding are checked on their own below.
    if (const DiagnosticsError* record = got.error.As<DiagnosticsError>(); record != nullptr) {
      // This has to come before the findings are changed below; after that the list and the
      // error's record differ by design of the next step.
      EXPECT_EQ(got.diagnostics, record->diagnostics);
    }
    // The rows hold only messages, so the place and the member path are blanked to make whole
    // findings comparable. The test after this one checks both with their real values.
    for (Diagnostic& d : got.diagnostics) d.node = d.path = "";
    // The error still carries its own copy of the findings with node and path filled in.
    // ExpectFailure compares the record with the list, so the error is built again from the
    // blanked findings; the code and text come out the same, since they do not use those members.
    if (!got.ok()) got.error = MakeDiagnosticsError(got.diagnostics);
    std::vector<Diagnostic> want;
    // The reader's findings go first because ContentFrom passes them to Finish as the starting
    // list and DropRefusedNodes appends to it. A document with a bad record at [1] and an
    // unreadable one at [2] would still list [2] first.
    for (const std::string& m : c.unread)
      want.push_back({.index = 0, .source = "", .code = "json.invalid", .message = m});
    for (const std::string& m : c.findings)
      want.push_back({.index = 0, .source = "", .code = "provider.invalid", .message = m});
    // A row without kept nodes expects a failure that carries all the findings. The same findings
    // beside at least one kept node are warnings of a successful conversion.
    if (c.kept.empty()) {
      ExpectFailure(got, want);
      continue;
    }
    EXPECT_TRUE(got.ok()) << got.error.ToString();
    // Refused nodes leave before tags are made unique. In the row with two nodes tagged "a" where
    // the first is refused, the second therefore stays "a"; with the steps swapped it would come
    // out as "a_2".
    EXPECT_EQ(c.kept, Nodes(got));
    EXPECT_EQ(want, got.diagnostics);
  }
}

// A finding names its node by the record's place in the document as the user
// wrote it, the same for the reader's refusals and the record check's: the
// core's own kinds passed over and the records refused before it do not shift
// the number, and a tag that repeats does not tell the nodes apart.
TEST(ConvertContentTest, FindingsNameTheRecordAsWritten) {
  // Both records have the same tag and differ only in the extra member, so the tag cannot show
  // which one a finding means. This text also stands before the endpoints in the last case: it is
  // 55 characters long, and together with what surrounds it the endpoint's "tag" begins at column
  // 105. A change to its length moves that number.
  const std::string good = R"({"type":"socks","tag":"a","server":"h","server_port":1})";
  const std::string bogus = R"({"type":"socks","tag":"a","server":"h","server_port":1,"bogus":1})";
  // The expected findings are complete here, with the record's place in "node" and the member in
  // "path". Index and source stay empty, because a JSON record is located by its place and not by
  // a line number.
  struct Case {
    std::string name;
    std::string content;
    std::vector<Diagnostic> want;
  } cases[] = {
      {"after the core's own kinds",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"s","outbounds":["d"]},)" +
           bogus + "," + good + "]}",
       {{.code = "provider.invalid",
         .message = R"(outbounds[2] "a": unknown field "bogus")",
         .node = "outbounds[2]",
         .path = "bogus"}}},
      {"after a record the reader refused, all of one tag",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"h","server_port":"1"},)" + bogus + "," +
           good + "]}",
       {{.code = "json.invalid",
         .message = "第 1 行第 54 列: outbounds[0].server_port: 应为整数，实际为字符串",
         .node = "outbounds[0]",
         .path = "server_port"},
        {.code = "provider.invalid",
         .message = R"(outbounds[1] "a": unknown field "bogus")",
         .node = "outbounds[1]",
         .path = "bogus"}}},
      {"in a list of records",
       R"([{"type":"block","tag":"x"},)" + good + "," + bogus + "]",
       {{.code = "provider.invalid",
         .message = R"([2] "a": unknown field "bogus")",
         .node = "[2]",
         .path = "bogus"}}},
      {"an endpoint after one the reader refused",
       "{\"outbounds\":[" + good +
           R"(],"endpoints":[{"type":"wireguard","tag":7},{"type":"wireguard","tag":"w",)"
           R"("private_key":"k","peers":[{"address":"h","port":1,"public_key":"p","bogus":1}]}]})",
       {{.code = "json.invalid",
         .message = "第 1 行第 105 列: endpoints[0].tag: 应为字符串，实际为数字",
         .node = "endpoints[0]",
         .path = "tag"},
        {.code = "provider.invalid",
         .message = R"(endpoints[1] "w": unknown field "peers[0].bogus")",
         .node = "endpoints[1]",
         .path = "peers[0].bogus"}}},
  };
  // In the first case the direct and selector records take places 0 and 1 although they give no
  // node, so the refused record is outbounds[2]. Counting only the nodes that were read would give
  // outbounds[0].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversion got = Content(kCtx, c.content, false);
    ASSERT_TRUE(got.ok()) << got.error.ToString();
    // Every document holds exactly one good record, tagged "a", so one expectation fits all the
    // cases. It also shows that the refused record of the same tag did not cause a rename.
    EXPECT_EQ(std::vector<std::string>{"socks:a"}, Nodes(got));
    EXPECT_EQ(c.want, got.diagnostics);
  }
}

// A configuration copied whole whose outbounds are only the core's own kinds
// says what it holds, not that its first line is no link.
TEST(ConvertContentTest, DocumentOfTheCoresOwnKindsOnly) {
  // The kinds are listed once each in the order they first appear: the document has two direct
  // records, but the message names "direct" a single time. Nothing was refused here, so without
  // this finding the link list's "missing URI scheme" would be the answer.
  ExpectFailure(
      Content(kCtx,
              R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block","tag":"b"},)"
              R"({"type":"selector","tag":"s","outbounds":["d"]},{"type":"direct","tag":"e"}]})",
              false),
      {{.code = "input.no_nodes",
        .message = "document holds no proxy node, only outbounds of the core's own kinds: "
                   "direct, block, selector"}});
}

// One line that begins like JSON is a document, whatever "://" its values
// hold; a line that begins with "[" and is no JSON is still a link.
TEST(ConvertOneLineTest, JSONWithALinkInsideIsADocument) {
  // Both texts are one line and hold "://" in a tag, which is what Input otherwise takes as the
  // mark of a single link. The second begins with spaces, so it also needs the trim that
  // ReadsAsJSON does before it looks at the first character.
  for (const std::string& text :
       {std::string(
            R"({"outbounds":[{"type":"socks","tag":"http://a","server":"h","server_port":1}]})"),
        std::string(R"(  [{"type":"socks","tag":"http://a","server":"h","server_port":1}])")}) {
    SCOPED_TRACE(text);
    Conversion got = Input(kCtx, text, false);
    ASSERT_TRUE(got.ok()) << got.error.ToString();
    EXPECT_EQ(std::vector<std::string>{"socks:http://a"}, Nodes(got));
  }
  // Begins with "[" but does not parse as JSON, so Input sends it to Link.
  Conversion link = Input(kCtx, "[x]://h", false);
  ASSERT_FALSE(link.ok());
  // Stops the test before the first element is read if there is no finding.
  ASSERT_EQ(1u, link.diagnostics.size());
  // The code shows which way the text went. Content would have tried the JSON readers because of
  // the "[" and answered with their "json.invalid" refusal; "link.invalid" means that Link had it.
  EXPECT_EQ("link.invalid", link.diagnostics[0].code);
}

// Each node type's structure as the core's documentation writes it, with
// every member at once (the shared dial, TLS, multiplex, transport, UDP over
// TCP and QUIC fields spelt out), is taken and stored as written. Where a page
// writes a placeholder that the core's decoder does not take (the empty text
// for a duration, an address, a network or a memory size, a number for a
// torrc text), the structure holds a real value.
TEST(ConvertContentTest, DocumentedStructuresAreStoredAsWritten) {
  // These shared pieces are lists of members without outer braces and without a comma at either
  // end. The cases below join them with explicit commas, so a piece that began or ended with one
  // would make the JSON invalid.
  const std::string dial =
      R"("detour":"","bind_interface":"","inet4_bind_address":"192.0.2.10",)"
      R"("inet6_bind_address":"2001:db8::10",)"
      R"("bind_address_no_port":false,"routing_mark":0,"reuse_addr":false,"netns":"",)"
      R"("connect_timeout":"5s","tcp_fast_open":false,"tcp_multi_path":false,)"
      R"("disable_tcp_keep_alive":false,"tcp_keep_alive":"5m","tcp_keep_alive_interval":"75s",)"
      R"("udp_fragment":false,"domain_resolver":"","network_strategy":"","network_type":[],)"
      R"("fallback_network_type":[],"fallback_delay":"300ms","domain_strategy":"")";
  // One named member that holds an object, with the nested ECH, uTLS and REALITY objects inside
  // it. TLS is enabled while insecure is false, so any rewrite of that flag on the way would show
  // in the comparison.
  const std::string tls =
      R"("tls":{"enabled":true,"engine":"","disable_sni":false,"server_name":"","insecure":false,)"
      R"("alpn":[],"min_version":"","max_version":"","cipher_suites":[],"curve_preferences":[],)"
      R"("certificate":"","certificate_path":"","certificate_sha256":[],)"
      R"("certificate_public_key_sha256":[],"client_certificate":[],"client_certificate_path":"",)"
      R"("client_key":[],"client_key_path":"","fragment":false,"fragment_fallback_delay":"500ms",)"
      R"("record_fragment":false,"spoof":"","spoof_method":"","kernel_tx":false,"kernel_rx":false,)"
      R"("handshake_timeout":"15s","ech":{"enabled":false,"config":[],"config_path":"",)"
      R"("query_server_name":"","pq_signature_schemes_enabled":false,)"
      R"("dynamic_record_sizing_disabled":false},"utls":{"enabled":false,"fingerprint":""},)"
      R"("reality":{"enabled":false,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",)"
      R"("short_id":"0123456789abcdef"}})";
  // Used by the four types whose structure has a multiplex member below: VLESS, VMess, Trojan and
  // Shadowsocks. The nested brutal object makes the member check go one level deeper.
  const std::string multiplex =
      R"("multiplex":{"enabled":true,"protocol":"smux","max_connections":4,"min_streams":4,)"
      R"("max_streams":0,"padding":false,"brutal":{"enabled":true,"up_mbps":100,"down_mbps":100}})";
  // Plain members for the top level of a record, not an object named "quic". The naive case has a
  // member of that name, which is a separate true or false value.
  const std::string quic =
      R"("initial_packet_size":0,"disable_path_mtu_discovery":false,"idle_timeout":"30s",)"
      R"("keep_alive_period":"15s","stream_receive_window":"8 MB",)"
      R"("connection_receive_window":"16 MB",)"
      R"("max_concurrent_streams":0)";
  // The cases pick these by number: 0 is http, 1 ws, 2 quic, 3 grpc and 4 httpupgrade. A new
  // transport belongs at the end, since inserting one would silently give the cases after it
  // another transport.
  const std::string transports[] = {
      R"("transport":{"type":"http","host":[],"path":"","method":"","headers":{},)"
      R"("idle_timeout":"15s","ping_timeout":"15s"})",
      R"("transport":{"type":"ws","path":"","headers":{},"max_early_data":0,)"
      R"("early_data_header_name":""})",
      R"("transport":{"type":"quic"})",
      R"("transport":{"type":"grpc","service_name":"TunService","idle_timeout":"15s",)"
      R"("ping_timeout":"15s","permit_without_stream":false})",
      R"("transport":{"type":"httpupgrade","host":"","path":"","headers":{}})",
  };
  // A row is one record of the core; the flag says under which list it is placed, since endpoints
  // and outbounds are checked against different record sets.
  struct Case {
    std::string name;
    bool endpoint;
    std::string node;
  } cases[] = {
      {"ssh", false,
       R"({"type":"ssh","tag":"ssh-out","server":"127.0.0.1","server_port":22,"user":"root",)"
       R"("password":"admin","private_key":"","private_key_path":"$HOME/.ssh/id_rsa",)"
       R"("private_key_passphrase":"","host_key":["ecdsa-sha2-nistp256 AAAA"],)"
       R"("host_key_algorithms":[],"client_version":"SSH-2.0-OpenSSH_7.4p1","cipher":[],"mac":[],)"
       R"("kex_algorithm":[],)" +
           dial + "}"},
      {"tor", false,
       R"({"type":"tor","tag":"tor-out","executable_path":"/usr/bin/tor","extra_args":[],)"
       R"("data_directory":"$HOME/.cache/tor","torrc":{"ClientOnly":"1"},)" +
           dial + "}"},
      {"http", false,
       R"({"type":"http","tag":"http-out","server":"127.0.0.1","server_port":1080,)"
       R"("username":"sekai","password":"admin","path":"","headers":{},"version":0,)"
       R"("disable_version_fallback":false,)" +
           tls + "," + quic + "," + dial + "}"},
      {"tuic", false,
       R"({"type":"tuic","tag":"tuic-out","server":"127.0.0.1","server_port":1080,)"
       R"("uuid":"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365","password":"hello",)"
       R"("congestion_control":"cubic","udp_relay_mode":"native","udp_over_stream":false,)"
       R"("zero_rtt_handshake":false,"heartbeat":"10s","network":"tcp",)" +
           tls + "," + quic + "," + dial + "}"},
      {"vless", false,
       R"({"type":"vless","tag":"vless-out","server":"127.0.0.1","server_port":1080,)"
       R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"xtls-rprx-vision",)"
       R"("network":"tcp","packet_encoding":"",)" +
           tls + "," + multiplex + "," + transports[0] + "," + dial + "}"},
      {"vmess", false,
       R"({"type":"vmess","tag":"vmess-out","server":"127.0.0.1","server_port":1080,)"
       R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","security":"auto","alter_id":0,)"
       R"("global_padding":false,"authenticated_length":true,"network":"tcp","packet_encoding":"",)" +
           tls + "," + multiplex + "," + transports[1] + "," + dial + "}"},
      {"naive", false,
       R"({"type":"naive","tag":"naive-out","server":"127.0.0.1","server_port":443,)"
       R"("username":"sekai","password":"password","insecure_concurrency":0,"extra_headers":{},)"
       R"("stream_receive_window":"8 MB","udp_over_tcp":{"enabled":true,"version":2},"quic":false,)"
       R"("quic_congestion_control":"","quic_session_receive_window":"16 MB",)" +
           tls + "," + dial + "}"},
      {"snell version 4", false,
       R"({"type":"snell","tag":"snell-out","server":"127.0.0.1","server_port":1080,"version":4,)"
       R"("psk":"password","userkey":"","reuse":false,"network":"tcp","obfs_mode":"",)"
       R"("obfs_host":"",)" +
           dial + "}"},
      {"snell version 6", false,
       R"({"type":"snell","tag":"snell-out","server":"127.0.0.1","server_port":1080,"version":6,)"
       R"("psk":"password","userkey":"","reuse":false,"network":"tcp","mode":"",)" +
           dial + "}"},
      {"socks", false,
       R"({"type":"socks","tag":"socks-out","server":"127.0.0.1","server_port":1080,)"
       R"("version":"5","username":"sekai","password":"admin","network":"udp",)"
       R"("udp_over_tcp":false,)" +
           dial + "}"},
      {"anytls", false,
       R"({"type":"anytls","tag":"anytls-out","server":"127.0.0.1","server_port":1080,)"
       R"("password":"8JCsPssfgS8tiRwiMlhARg==","idle_session_check_interval":"30s",)"
       R"("idle_session_timeout":"30s","min_idle_session":5,"client_metadata":"",)" +
           tls + "," + dial + "}"},
      {"trojan", false,
       R"({"type":"trojan","tag":"trojan-out","server":"127.0.0.1","server_port":1080,)"
       R"("password":"8JCsPssfgS8tiRwiMlhARg==","network":"tcp",)" +
           tls + "," + multiplex + "," + transports[3] + "," + dial + "}"},
      {"hysteria", false,
       R"({"type":"hysteria","tag":"hysteria-out","server":"127.0.0.1","server_port":1080,)"
       R"("server_ports":["2080:3000"],"hop_interval":"30s","up":"100 Mbps","up_mbps":100,)"
       R"("down":"100 Mbps","down_mbps":100,"obfs":"fuck me till the daylight","auth":"",)"
       R"("auth_str":"password","network":"tcp",)" +
           tls + "," + quic + "," + dial +
           R"(,"recv_window_conn":0,"recv_window":0,"disable_mtu_discovery":false})"},
      {"hysteria2", false,
       R"({"type":"hysteria2","tag":"hy2-out","server":"127.0.0.1","server_port":1080,)"
       R"("server_ports":["2080:3000"],"hop_interval":"30s","hop_interval_max":"60s","up_mbps":100,)"
       R"("down_mbps":100,"obfs":{"type":"salamander","password":"cry_me_a_r1ver"},)"
       R"("password":"goofy_ahh_password","network":"tcp",)" +
           tls + "," + quic +
           R"(,"bbr_profile":"","brutal_debug":false,"disable_chrome_parrot":false,)"
           R"("realm":{"server_url":"https://realm.example.com","token":"","realm_id":"",)"
           R"("stun_servers":[],"ip_version":0,"port_mapping":{"enabled":false,"timeout":"10s",)"
           R"("lifetime":"1h"},"http_client":{}},)" +
           dial + "}"},
      {"hysteria2 with gecko obfuscation", false,
       R"({"type":"hysteria2","tag":"hy2-out","server":"127.0.0.1","server_port":1080,)"
       R"("obfs":{"type":"gecko","password":"cry_me_a_r1ver","min_packet_size":512,)"
       R"("max_packet_size":1200},"password":"goofy_ahh_password","tls":{"enabled":true}})"},
      {"shadowtls", false,
       R"({"type":"shadowtls","tag":"shadowtls-out","server":"127.0.0.1","server_port":1080,)"
       R"("version":3,"password":"fuck me till the daylight",)" +
           tls + "," + dial + "}"},
      {"shadowsocks", false,
       R"({"type":"shadowsocks","tag":"ss-out","server":"127.0.0.1","server_port":1080,)"
       R"("method":"2022-blake3-aes-128-gcm","password":"8JCsPssfgS8tiRwiMlhARg==","plugin":"",)"
       R"("plugin_opts":"","network":"udp","udp_over_tcp":false,)" +
           multiplex + "," + dial + "}"},
      {"vless over httpupgrade", false,
       R"({"type":"vless","tag":"v","server":"h","server_port":1,"uuid":"u",)" + transports[4] +
           "}"},
      {"trojan over quic", false,
       R"({"type":"trojan","tag":"t","server":"h","server_port":1,"password":"p",)" +
           transports[2] + "}"},
      {"tailscale", true,
       R"({"type":"tailscale","tag":"ts-ep","state_directory":"","auth_key":"","control_url":"",)"
       R"("ephemeral":false,"hostname":"","accept_routes":false,"exit_node":"",)"
       R"("exit_node_allow_lan_access":false,"advertise_routes":[],"advertise_exit_node":false,)"
       R"("advertise_tags":[],"listen_port":0,"relay_server_port":0,)"
       R"("relay_server_static_endpoints":[],"system_interface":false,"system_interface_name":"",)"
       R"("system_interface_mtu":0,"udp_timeout":"5m","ssh_server":false,"taildrop_directory":"",)"
       R"("on_demand":false,"control_http_client":{},)" +
           dial + "}"},
      {"wireguard", true,
       R"({"type":"wireguard","tag":"wg-ep","system":false,"name":"","mtu":1408,"address":[],)"
       R"("private_key":"","listen_port":10000,"peers":[{"address":"127.0.0.1","port":10001,)"
       R"("public_key":"","pre_shared_key":"","allowed_ips":[],"persistent_keepalive_interval":0,)"
       R"("reserved":[0,0,0]}],"udp_timeout":"5m","udp_mapping":"endpoint_independent",)"
       R"("udp_filtering":"endpoint_independent","udp_nat_max":0,"workers":0,"on_demand":false,)" +
           dial + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The literal is parsed on its own and later written by the same writer as the stored node, so
    // the comparison is about members and values and not about spacing. This also catches a broken
    // join of the pieces above before the conversion is blamed for it.
    base::Result<base::json::Value> written = base::json::Parse(c.node);
    ASSERT_TRUE(written.ok()) << written.error().ToString();
    // Wraps the single record in a document of the fitting list. Passing false matters for the
    // records with TLS: allowing insecure nodes would set the flag that the structure writes as
    // false.
    Conversion got = Content(
        kCtx, std::string(c.endpoint ? R"({"endpoints":[)" : R"({"outbounds":[)") + c.node + "]}",
        false);
    ASSERT_TRUE(got.ok()) << got.error.ToString();
    // An unknown member or a value in a form the core does not take would have removed the node,
    // so success without findings means that all the members were accepted.
    EXPECT_TRUE(got.diagnostics.empty());
    const std::vector<corefmt::Node>& nodes =
        c.endpoint ? got.nodes.endpoints : got.nodes.outbounds;
    // Guards the access to the first element below and shows that the record was not split,
    // doubled or put in the other list.
    ASSERT_EQ(1u, nodes.size());
    // Compares the whole record, so a member that was dropped, added or given another value fails
    // here even though the type and tag are right.
    EXPECT_EQ(base::json::Write(*written), base::json::Write(corefmt::Encode(nodes[0])));
  }
}

// No finding repeats a password, key or host of the content.
TEST(ConvertContentTest, FindingsNeverEchoSecrets) {
  // A word that occurs nowhere in the fixed message texts, so finding it in a message means that a
  // value of the content was copied there.
  const std::string secret = "S3cr3tValue";
  // The value is put where a parser is tempted to quote it: in a port, an alterId, the reserved
  // bytes, a host name, a user id. Each text must fail as a whole, since a converted node would
  // leave no message to look at.
  const std::string contents[] = {
      "proxies:\n  - {name: V, type: vmess, server: h, port: 1, uuid: " + secret +
          ", alterId: " + secret + "}\n",
      "proxies:\n  - {name: V, type: hysteria2, server: h, port: " + secret +
          ", password: " + secret + "}\n",
      "proxies:\n  - {name: V, type: wireguard, server: h, port: 1, private-key: k, ip: 10.0.0.1, "
      "public-key: p,"
      " reserved: " +
          secret + "}\n",
      "proxies:\n  - {name: V, type: ss, server: " + secret +
          ".example, port: 1, password: " + secret + "}\n",
      "ss://" + secret + "@" + secret + ".example:1\nvless://" + secret + "@" + secret +
          ".example:" + secret + "\n",
      "trojan://" + secret + "@" + secret + ".example:443#a%09b",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    Conversion got = Content(kCtx, content, false);
    ASSERT_FALSE(got.ok());
    // The messages are searched one by one because the error text repeats only the first of them;
    // a value quoted in a later finding would otherwise go unseen.
    for (const Diagnostic& d : got.diagnostics)
      EXPECT_EQ(std::string::npos, d.message.find(secret)) << d.message;
    EXPECT_EQ(std::string::npos, got.error.ToString().find(secret));
  }
}

// The four links give two nodes with TLS (VLESS with security=tls and https) and two without
// (Shadowsocks and VLESS on port 80). The rewrite may change only the first kind.
TEST(ConvertContentTest, AllowInsecureTouchesOnlyEnabledTLS) {
  const std::string content = std::string(kVLESS) + "\n" + kSS + "\n" +
                              "vless://b831381d-6324-4d53-ad4f-8cda48b30811@p.example:80#plain\n" +
                              "https://p.example:443#https\n";
  // Running with false as well shows that the links do not bring the flag themselves, so what
  // appears with true comes from the caller's choice.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    Conversion got = Content(kCtx, content, allow);
    ASSERT_TRUE(got.ok()) << got.error.ToString();
    ASSERT_EQ(4u, got.nodes.outbounds.size());
    // Two lists in node order, one for the presence of TLS and one for its flag. A single flag
    // could not tell a node without TLS from one whose TLS checks certificates.
    std::vector<bool> insecure;
    std::vector<bool> has_tls;
    for (const auto& n : got.nodes.outbounds) {
      auto typed = corefmt::ReadOutbound(n);
      ASSERT_TRUE(typed.ok()) << typed.error().ToString();
      has_tls.push_back(typed->tls.has_value());
      // The presence test must come first: reading the flag of an absent TLS block would be
      // undefined.
      insecure.push_back(typed->tls.has_value() && typed->tls->insecure);
    }
    // The expected value does not depend on "allow", so a rewrite that created a TLS block for a
    // plain node, and with it changed the protocol on the wire, would fail here.
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), has_tls);
    EXPECT_EQ((std::vector<bool>{allow, false, false, allow}), insecure);
  }
  // Link does not go through Finish but makes the rewrite itself, so it needs its own check.
  Conversion single = Link(kCtx, kTrojan, true);
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(corefmt::ReadOutbound(single.nodes.outbounds[0])->tls->insecure);
}

TEST(ConvertContentTest, NodesFormForTheMutations) {
  // The extra line "bad" becomes a warning. ContentNodes returns only the document, so the call
  // succeeds with the five nodes and the warning is not visible to the caller.
  base::Result<provider::Document> nodes = ContentNodes(kCtx, LinkList() + "bad\n", false);
  ASSERT_TRUE(nodes.ok()) << nodes.error().ToString();
  EXPECT_EQ(5u, nodes->outbounds.size());
  // White space alone is trimmed to nothing before any format is tried. The error passes through
  // unchanged, so its code and text can be checked just as on a full result.
  base::Result<provider::Document> blank = ContentNodes(kCtx, "  \n", false);
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is("input.empty"));
  EXPECT_EQ("no nodes found: input is empty", blank.error().ToString());
  // The link has "://" and no line feed, so InputNodes reaches Link, and the insecure choice has
  // to be passed along that way too.
  base::Result<provider::Document> link = InputNodes(kCtx, kTrojan, true);
  ASSERT_TRUE(link.ok()) << link.error().ToString();
  EXPECT_TRUE(corefmt::ReadOutbound(link->outbounds[0])->tls->insecure);
  // An empty list has no last finding to take a code from, so MakeDiagnosticsError uses
  // kCodeNoNodes and the bare text. The record is attached even then, so a caller can look for it
  // without regard to its length.
  ASSERT_NE(nullptr, MakeDiagnosticsError({}).As<DiagnosticsError>());
  EXPECT_EQ("no nodes found", MakeDiagnosticsError({}).ToString());
  EXPECT_TRUE(MakeDiagnosticsError({}).Is(kCodeNoNodes));
}

TEST(ConvertLinkTest, OneLink) {
  // The line feeds around the link are trimmed because Link is called directly. Given to Input,
  // the same text would count as a list on account of its line feed.
  Conversion got = Link(kCtx, std::string("\n ") + kSocks + " \n", false);
  ASSERT_TRUE(got.ok()) << got.error.ToString();
  EXPECT_EQ((std::vector<std::string>{"socks:My Node"}), Nodes(got));
  // The stored record in full: the address without brackets, the port as a number, the version
  // taken from the scheme, and user and password split at the colon. The comparison is on written
  // text, so the order of the members counts too.
  EXPECT_EQ(
      R"({"type":"socks","tag":"My Node","server":"2001:db8::1","server_port":1080,"version":"5","username":"user","password":"pw"})",
      base::json::Write(corefmt::Encode(got.nodes.outbounds[0])));

  // One expected finding per row is enough, because Link reports a single finding for whatever
  // goes wrong.
  struct Case {
    const char* name;
    std::string link;
    Diagnostic want;
  } cases[] = {
      {"parse failure",
       "VLESS://@h:1",
       {.source = "vless://...",
        .code = "link.invalid",
        .message = "invalid VLESS link: missing user id"}},
      {"no scheme",
       "h.example:1",
       {.source = "input", .code = "link.invalid", .message = "missing URI scheme"}},
      {"document check failure is a link finding",
       "trojan://p@h.example:443#a%09b",
       {.source = "trojan://...",
        .code = "link.invalid",
        .message = "outbound[0]: tag contains control characters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The finding is wrapped in a list of one for the shared check. The last row shows the
    // difference from Content: the same control character in a tag is "provider.invalid" in a link
    // list but "link.invalid" here, with index 0 in both.
    ExpectFailure(Link(kCtx, c.link, false), {c.want});
  }
}

// Gives each test an empty directory of its own, so file names can repeat between tests and a path
// under it that was not written is certain to name nothing.
class ConvertInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be an array that can be written to: mkdtemp replaces the six X characters in place
    // with the name it chose. A pointer to a literal would not do.
    char tmpl[] = "/tmp/convert_test.XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // directory name and writes to the root.
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one. Removal is recursive and also takes the socket file that one of the
    // tests leaves.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns the absolute path, ready to be given to Input. An ASSERT is not possible in a function
  // that returns a value, so a failed write is recorded and the test goes on.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, content).ok());
    return path;
  }
  // Has no slash at the end; users of it add their own. The directory error is compared with
  // exactly this text.
  std::string dir_;
};

TEST_F(ConvertInputTest, Dispatch) {
  // The file holds base64, so this goes through both steps: Input recognises the path and reads
  // it, and the content is then detected and decoded as if it had been pasted.
  const std::string file = Write("sub.txt", sharelink::EncodeBase64Std(LinkList()));
  Conversion from_file = Input(kCtx, file, false);
  ASSERT_TRUE(from_file.ok()) << from_file.error.ToString();
  EXPECT_EQ(5u, from_file.nodes.outbounds.size());

  // A directory is not read, and not taken for text either.
  Conversion directory = Input(kCtx, dir_, false);
  // The message repeats the path as it was given. This kind of failure is checked by hand because
  // it has no DiagnosticsError, which ExpectFailure requires.
  EXPECT_EQ("节点文件是目录: " + dir_, directory.error.ToString());
  EXPECT_TRUE(directory.error.Is(kCodeInputIsDirectory));
  EXPECT_TRUE(directory.diagnostics.empty());
  // A NUL byte ends the path the system would see; such a text is content.
  ExpectFailure(
      Input(kCtx, file + std::string(1, '\0'), false),
      {{.index = 1, .source = "input", .code = "link.invalid", .message = "missing URI scheme"}});
  // The empty text is excluded from the path checks at once, holds no "://", and so goes to
  // Content, which reports it as empty input rather than as a bad link.
  ExpectFailure(Input(kCtx, "", false), {{.code = "input.empty", .message = "input is empty"}});
  // "://" and no line feed: one link, so the finding has index 0.
  ExpectFailure(Input(kCtx, "ss://nothing", false),
                {{.source = "ss://...",
                  .code = "link.invalid",
                  .message = "Shadowsocks link requires credentials and a server"}});
  // With a line feed it is a list.
  Conversion list = Input(kCtx, std::string(kTrojan) + "\n", false);
  // The same link without the line feed would go to Link. A list of one line gives the same node,
  // so only the handling of failures differs between the two ways.
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((std::vector<std::string>{"trojan:JP 01"}), Nodes(list));
}

// A text that reads as a path but names nothing was meant as a file: it is
// reported missing instead of being converted as a link that lacks its
// scheme. Anything else that names nothing stays content.
TEST_F(ConvertInputTest, APathThatNamesNothingIsAMissingFile) {
  // A row with an error text expects exactly that; a row without one expects the text to be
  // treated as content and to fail there.
  struct Case {
    std::string input;
    std::string error;  // empty: converted as content
  };
  // The relative rows depend on the working directory having no such names. "nope.txt" lacks a
  // path's beginning, and the last two hold "://", which keeps them from being taken as paths
  // although they begin with "/". The tilde row gets an added hint, since only a shell expands it.
  const Case cases[] = {
      {dir_ + "/nope.txt", "节点文件不存在: " + dir_ + "/nope.txt"},
      {"./nope.txt", "节点文件不存在: ./nope.txt"},
      {"../nope/nodes.yaml", "节点文件不存在: ../nope/nodes.yaml"},
      {"~/nodes.txt", "节点文件不存在: ~/nodes.txt（~ 不会被展开，请写出完整路径）"},
      {dir_ + "/", "节点文件是目录: " + dir_ + "/"},
      {"nope.txt", ""},
      {"/nope\nss://x", ""},
      {"/path://x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Conversion got = Input(kCtx, c.input, false);
    ASSERT_FALSE(got.ok());
    if (c.error.empty()) {
      // None of the texts converts, so failing alone would not tell the two outcomes apart. A
      // DiagnosticsError is built only by the conversion of content, so its presence shows that
      // the text was not reported as a path.
      EXPECT_NE(nullptr, got.error.As<DiagnosticsError>()) << got.error.ToString();
      continue;
    }
    EXPECT_EQ(c.error, got.error.ToString());
    EXPECT_EQ(nullptr, got.error.As<DiagnosticsError>());
    EXPECT_TRUE(got.diagnostics.empty());
  }
  // The table compares only texts; the code is checked once here. It differs from the code for a
  // directory, which the test above covers.
  EXPECT_TRUE(Input(kCtx, "./nope.txt", false).error.Is(base::kCodeNotFound));
}

TEST_F(ConvertInputTest, OversizedFileIsTheReadError) {
  const std::string big = dir_ + "/big";
  {
    // The inner block closes the descriptor before Input opens the file by its path.
    base::Result<base::UniqueFd> fd = base::OpenFile(big, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd.ok());
    // One byte over the limit, 20971521 in all, which is the smallest size that must be refused.
    // Setting the length fills the file with zeros without writing 20 MB from the test.
    ASSERT_EQ(0, ::ftruncate(fd->get(), static_cast<off_t>(kMaxInputFileBytes) + 1));
  }
  Conversion got = Input(kCtx, big, false);
  ASSERT_FALSE(got.ok());
  // The read error comes back as it is, without findings, so a caller can tell a file that is too
  // large from one that holds no nodes.
  EXPECT_TRUE(got.error.Is(base::kCodeFileTooLarge)) << got.error.ToString();
  EXPECT_EQ(nullptr, got.error.As<DiagnosticsError>());
  EXPECT_TRUE(got.diagnostics.empty());
}

// A socket exists and is no directory, so it is read, and the open fails.
TEST_F(ConvertInputTest, UnreadableFileIsTheReadError) {
  // A socket fails to open for any user, while a file without read permission would open for root;
  // the test therefore gives the same result in a container that runs as root.
  const std::string path = dir_ + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address holds the path in a small fixed array. The strict comparison leaves room for the
  // closing NUL, which the copy below includes by taking one byte more than the length.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding is what creates the socket file. Closing the descriptor later does not remove it, so
  // it stays until the directory is deleted.
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  Conversion got = Input(kCtx, path, false);
  ::close(fd);
  ASSERT_FALSE(got.ok());
  // The system's refusal to open a socket, with the operation and the path in front. It shows that
  // the path passed the check for an existing object that is no directory and failed only at the
  // read.
  EXPECT_EQ("open " + path + ": no such device or address", got.error.ToString());
  EXPECT_EQ(nullptr, got.error.As<DiagnosticsError>());
  EXPECT_TRUE(got.diagnostics.empty());
}

}  // namespace
}  // namespace convert
