/*
 * Runs the record functions over tables of JSON rows. Each text goes through ParseJSON, becomes a
 * Node through Decode or by hand, and is then encoded, read as OutboundOptions, judged by
 * FindMemberProblem or changed by SetTLSInsecure. The Decode tests need registries behind a
 * DecodeContext, while FindMemberProblem works from a kind and a node alone, so its tests build
 * their nodes without any. Rows are independent of each other, but a failed ASSERT inside a loop
 * ends that test and skips the rows after it. Messages are compared as whole texts, so rewording
 * one in the library means changing it here too.
 */
#include "internal/corefmt/record.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace corefmt {
namespace {

using base::json::Value;

// Turns a parse failure into a test failure but still returns a value. EXPECT is used because
// googletest's fatal ASSERT macros can stand only in functions returning void. The caller
// therefore goes on with a default Value after a failure, and later checks in the same row may
// fail as a consequence; the first reported failure is the one to look at.
Value MustParse(std::string_view text) {
  base::Result<Value> v = ParseJSON(text);
  // The streamed operand is evaluated only when the expectation fails, so error() is read only on
  // a result that holds an error.
  EXPECT_TRUE(v.ok()) << v.error().ToString();
  // The result is tested again because the expectation above does not stop the function, and a
  // failed result has no value to dereference.
  return v.ok() ? *v : Value();
}

// Shared context of the Decode tests. googletest builds a fresh fixture for each TEST_F, so a test
// that changed a registry would not affect the next one.
class CorefmtRecordTest : public ::testing::Test {
 protected:
  // Leaves out "vmess" on purpose: a row below expects that type to be refused although the
  // library has a record for it. Adding it here would break that row.
  Registry outbounds_ = MakeRegistry(Kind::kOutbound, {"vless", "shadowsocks", "direct"});
  // Keeps "wireguard" apart from the outbound types, which lets the same type name be accepted as
  // an endpoint and refused as an outbound.
  Registry endpoints_ = MakeRegistry(Kind::kEndpoint, {"wireguard"});
  // Holds the addresses of the two registries above, so it is usable just as long as the fixture
  // lives. The null provider entry is what produces "missing provider options registry"; an empty
  // registry there would be a different situation, that of a type the registry lacks.
  DecodeContext ctx_{.outbound = &outbounds_, .endpoint = &endpoints_, .provider = nullptr};
};

// Separates the three ways a type can fail: the context has no registry for the kind, the registry
// lacks the type, or the record or its "type" has the wrong JSON kind. A missing "type" and a null
// record both end as the empty type name, which is why their expected messages stop right after
// the colon and space. Names are matched by exact letters, so "VLESS" fails where "vless" passes.
TEST_F(CorefmtRecordTest, DecodeAcceptsExactlyTheRegisteredTypes) {
  struct Case {
    const char* name;
    Kind kind;
    const char* json;
    const char* error;  // empty: accepted
  } cases[] = {
      {"known outbound", Kind::kOutbound, R"({"type":"vless","tag":"a"})", ""},
      {"letter case matters", Kind::kOutbound, R"({"type":"VLESS","tag":"a"})",
       "unknown outbound type: VLESS"},
      {"known to the table but not registered", Kind::kOutbound, R"({"type":"vmess"})",
       "unknown outbound type: vmess"},
      {"endpoint type as outbound", Kind::kOutbound, R"({"type":"wireguard"})",
       "unknown outbound type: wireguard"},
      {"endpoint", Kind::kEndpoint, R"({"type":"wireguard","tag":"w"})", ""},
      {"missing type", Kind::kOutbound, R"({"tag":"a"})", "unknown outbound type: "},
      {"null record", Kind::kEndpoint, "null", "unknown endpoint type: "},
      {"no registry of that kind", Kind::kProvider, R"({"type":"local"})",
       "missing provider options registry"},
      {"record not an object", Kind::kOutbound, "[1]", "应为对象，实际为数组"},
      {"type not a string", Kind::kOutbound, R"({"type":5})", "type: 应为字符串，实际为数字"},
  };
  // Each row picks its own kind, so the same fixture context is asked for outbounds, endpoints and
  // providers in turn.
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported until the end of this iteration; without it a
    // failure would give the loop's line but not the row.
    SCOPED_TRACE(c.name);
    // The parsed value is a temporary, so it reaches Decode as an rvalue and its members can be
    // moved instead of copied.
    base::Result<Node> n = Decode(ctx_, c.kind, MustParse(c.json));
    // Converted to std::string so that the text is tested; comparing the const char* with "" would
    // compare addresses.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(n.ok()) << n.error().ToString();
    } else {
      // Must stop the test on failure, because the next line reads error(), which a successful
      // result does not have.
      ASSERT_FALSE(n.ok());
      // Comparing the whole text also proves the reason for the refusal, not merely that there was
      // one.
      EXPECT_EQ(c.error, n.error().ToString());
    }
  }
}

// Guards the round trip from text through Decode and Encode back to text. The options must keep
// their written order and their unknown members, while "type" and "tag" move to the front wherever
// they stood.
TEST_F(CorefmtRecordTest, MembersPassThroughInOrderAndTypeAndTagLead) {
  // "type" stands fourth and "tag" second here, so the output can lead with them only if Encode
  // places them. The numbers are chosen to show damage: 1.0 and 1e3 would change their spelling if
  // written from a parsed number, and 123456789012345678901 is larger than a 64-bit integer holds
  // and would lose digits as a double. They come out right only when the number's written form is
  // kept.
  const char* text = R"({"server":"h","tag":"n1","x-unknown":{"b":1,"a":[1.0,1e3]},)"
                     R"("type":"shadowsocks","server_port":8388,"big":123456789012345678901})";
  base::Result<Node> n = Decode(ctx_, Kind::kOutbound, MustParse(text));
  ASSERT_TRUE(n.ok()) << n.error().ToString();
  EXPECT_EQ("shadowsocks", n->type);
  EXPECT_EQ("n1", n->tag);
  EXPECT_EQ(R"({"type":"shadowsocks","tag":"n1","server":"h","x-unknown":{"b":1,"a":[1.0,1e3]},)"
            R"("server_port":8388,"big":123456789012345678901})",
            base::json::Write(Encode(*n)));

  // Built by hand to reach the empty tag without Decode. Its options are an empty object rather
  // than null, the state decoding gives.
  Node untagged{.type = "direct", .tag = "", .options = Value::EmptyObject()};
  // An empty tag leaves no "tag" member at all, not one with an empty text. A record without a tag
  // and one tagged "" are therefore written the same way.
  EXPECT_EQ(R"({"type":"direct"})", base::json::Write(Encode(untagged)));
}

// Decode reads the typed members while decoding, so a wrong kind is reported here and not first in
// ReadOutbound. The message starts with the path of the member, as in "tls.enabled" for a nested
// one. The port shows two separate checks: "443" fails for being a string, while 70000 is a number
// and fails for lying above 65535.
TEST_F(CorefmtRecordTest, DecodeChecksTheKindsOfMembersItReads) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      {"port as text", R"({"type":"vless","server_port":"443"})",
       "server_port: 应为整数，实际为字符串"},
      {"port out of range", R"({"type":"vless","server_port":70000})",
       "server_port: 应为 0 到 65535 之间的整数，实际为数字 70000"},
      {"tls member of the wrong kind", R"({"type":"vless","tls":{"enabled":"yes"}})",
       "tls.enabled: 应为布尔值，实际为字符串"},
      {"uuid not a string", R"({"type":"vless","uuid":1})", "uuid: 应为字符串，实际为数字"},
  };
  // All rows use "vless", which the fixture registers, so the type check passes and the refusal
  // has to come from the member.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Node> n = Decode(ctx_, Kind::kOutbound, MustParse(c.json));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(c.error, n.error().ToString());
  }
  // A member this system does not read is the core's business, whatever it holds.
  base::Result<Node> n =
      Decode(ctx_, Kind::kOutbound, MustParse(R"({"type":"vless","packet_encoding":7})"));
  EXPECT_TRUE(n.ok());
}

// Checks what ReadOutbound fills for each type, and just as much what it leaves alone. A single
// text becomes a list of one, as with "alpn":"h2" and "server_ports":"2000:3000"; header values
// follow the same rule. Duration texts become nanoseconds, so "10s" equals
// std::chrono::seconds(10), or 10,000,000,000. In the last row the second "server" wins and a null
// port stays 0.
TEST(CorefmtReadOutboundTest, ReadsTheMembersOfEachProtocol) {
  struct Case {
    const char* name;
    const char* json;
    // Fields a row does not name keep their zero value and still take part in the comparison. The
    // socks row relies on this: its "uuid" and "tls" are present in the JSON, yet the expected
    // options have neither, so reading them would fail the row. A new field in OutboundOptions
    // must likewise stay at its default for types that do not carry it.
    OutboundOptions want;
  } cases[] = {
      {"vless over ws with reality",
       R"({"type":"vless","server":"a.example","server_port":443,"uuid":"u-1","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"server_name":"sni","alpn":"h2","insecure":true,"disable_sni":true,
                  "utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"pk","short_id":"ab"}},
           "transport":{"type":"ws","path":"/ws","max_early_data":2048,
                        "headers":{"Host":"h.example","X":["1","2"]}}})",
       {.server = "a.example",
        .server_port = 443,
        .tls = TLSOptions{.enabled = true,
                          .disable_sni = true,
                          .server_name = "sni",
                          .insecure = true,
                          .alpn = {"h2"},
                          .utls_enabled = true,
                          .utls_fingerprint = "chrome",
                          .reality_enabled = true,
                          .reality_public_key = "pk",
                          .reality_short_id = "ab"},
        .transport = TransportOptions{.type = "ws",
                                      .path = "/ws",
                                      .headers = {{"Host", {"h.example"}}, {"X", {"1", "2"}}},
                                      .max_early_data = 2048},
        .uuid = "u-1",
        .flow = "xtls-rprx-vision"}},
      {"vmess over grpc",
       R"({"type":"vmess","server":"v","server_port":1,"uuid":"u","alter_id":4,"security":"auto",
           "transport":{"type":"grpc","service_name":"svc"}})",
       {.server = "v",
        .server_port = 1,
        .transport = TransportOptions{.type = "grpc", .service_name = "svc"},
        .uuid = "u",
        .alter_id = 4,
        .security = "auto"}},
      {"trojan over http and httpupgrade hosts",
       R"({"type":"trojan","server":"t","server_port":2,"password":"p",
           "transport":{"type":"http","host":["a","b"],"path":"/h"}})",
       {.server = "t",
        .server_port = 2,
        .transport = TransportOptions{.type = "http", .path = "/h", .hosts = {"a", "b"}},
        .password = "p"}},
      {"shadowsocks with plugin",
       R"({"type":"shadowsocks","server":"s","server_port":3,"method":"aes-128-gcm","password":"pw",
           "plugin":"obfs-local","plugin_opts":"obfs=http"})",
       {.server = "s",
        .server_port = 3,
        .password = "pw",
        .method = "aes-128-gcm",
        .plugin = "obfs-local",
        .plugin_opts = "obfs=http"}},
      {"tuic",
       R"({"type":"tuic","server":"q","server_port":4,"uuid":"u","password":"p","congestion_control":"bbr",
           "udp_relay_mode":"quic","udp_over_stream":true,"zero_rtt_handshake":true,"heartbeat":"10s"})",
       {.server = "q",
        .server_port = 4,
        .password = "p",
        .uuid = "u",
        .congestion_control = "bbr",
        .udp_relay_mode = "quic",
        .udp_over_stream = true,
        .zero_rtt_handshake = true,
        .heartbeat = std::chrono::seconds(10)}},
      {"hysteria2",
       R"({"type":"hysteria2","server":"h","server_port":5,"password":"p","up_mbps":10,"down_mbps":50,
           "obfs":{"type":"salamander","password":"o"},"server_ports":"2000:3000","hop_interval":"30s"})",
       {.server = "h",
        .server_port = 5,
        .password = "p",
        .up_mbps = 10,
        .down_mbps = 50,
        .obfs = ObfsOptions{.type = "salamander", .password = "o"},
        .server_ports = {"2000:3000"},
        .hop_interval = std::chrono::seconds(30)}},
      {"socks and members of other protocols ignored",
       R"({"type":"socks","server":"k","server_port":6,"version":"5","username":"u","password":"p",
           "uuid":"not-read","tls":{"enabled":true}})",
       {.server = "k", .server_port = 6, .username = "u", .password = "p", .version = "5"}},
      {"last of a repeated member wins",
       R"({"type":"http","server":"first","server":"second","server_port":null})",
       {.server = "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers every type used in the table, unlike the fixture, so that Decode accepts each row.
    // A row for a further type needs its name added here. The registry is declared before the
    // context because the context keeps its address.
    Registry all = MakeRegistry(Kind::kOutbound, {"vless", "vmess", "trojan", "shadowsocks", "tuic",
                                                  "hysteria2", "socks", "http"});
    // Endpoint and provider keep their defaults, since this loop decodes outbounds only.
    DecodeContext ctx{.outbound = &all};
    // Going through Decode rather than building the node by hand also shows that a record Decode
    // accepts can then be read by ReadOutbound without an error.
    base::Result<Node> n = Decode(ctx, Kind::kOutbound, MustParse(c.json));
    ASSERT_TRUE(n.ok()) << n.error().ToString();
    base::Result<OutboundOptions> got = ReadOutbound(*n);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    // Uses the defaulted operator==, which compares every field, nested optionals included. An
    // absent TLS record and a present one holding only default values are therefore different
    // results.
    EXPECT_EQ(c.want, *got);
  }
}

// The core decodes a node with unknown members refused, at any depth; the
// members its records define, deprecated ones included, pass.
TEST(CorefmtUnknownMemberTest, NamesTheFirstMemberTheTypesRecordLacks) {
  // The accepted rows hold many members in one record so that a name missing from the library's
  // tables shows up as a finding. The refused rows put one foreign member at a chosen depth.
  // "service_name" under a "ws" transport is refused although the grpc row accepts it, because the
  // transport's own type selects its member list. A "direct" node passes even with "bogus", since
  // an undeclared type is not judged.
  struct Case {
    const char* name;
    Kind kind;
    const char* json;
    std::string want;  // the place found; "" when every member is defined
  } cases[] = {
      {"vless with TLS, uTLS, Reality, ECH, multiplex and a ws transport", Kind::kOutbound,
       R"({"type":"vless","tag":"v","server":"h","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
           "network":"tcp","packet_encoding":"xudp","detour":"d","connect_timeout":"5s",
           "domain_resolver":{"server":"local","anything":1},
           "tls":{"enabled":true,"server_name":"s","insecure":false,"alpn":["h2"],"min_version":"1.2",
                  "certificate":"PEM","certificate_path":"/c.pem","certificate_public_key_sha256":["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="],
                  "fragment":true,"record_fragment":false,
                  "ech":{"enabled":true,"config":["c"],"pq_signature_schemes_enabled":false},
                  "utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"k","short_id":"01"}},
           "multiplex":{"enabled":true,"protocol":"h2mux","max_streams":4,"padding":true,
                        "brutal":{"enabled":true,"up_mbps":10,"down_mbps":50}},
           "transport":{"type":"ws","path":"/","headers":{"Host":"x","Any-Name":"y"},
                        "max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
       ""},
      {"each transport type with its own members", Kind::kOutbound,
       R"({"type":"trojan","server":"h","server_port":1,"password":"p",
           "transport":{"type":"grpc","service_name":"g","idle_timeout":"15s","permit_without_stream":true}})",
       ""},
      {"hysteria2 with obfuscation and port hopping", Kind::kOutbound,
       R"({"type":"hysteria2","server":"h","server_port":1,"server_ports":["2:3"],"hop_interval":"30s",
           "up_mbps":1,"down_mbps":2,"obfs":{"type":"salamander","password":"o"},"password":"p",
           "brutal_debug":false,"tls":{"enabled":true}})",
       ""},
      {"hysteria's older members", Kind::kOutbound,
       R"({"type":"hysteria","server":"h","server_port":1,"up":"30 Mbps","down_mbps":2,"obfs":"x",
           "auth_str":"a","recv_window_conn":1,"recv_window":2,"disable_mtu_discovery":true})",
       ""},
      {"shadowsocks with udp over tcp as a record", Kind::kOutbound,
       R"({"type":"shadowsocks","server":"h","server_port":1,"method":"m","password":"p",
           "udp_over_tcp":{"enabled":true,"version":2}})",
       ""},
      {"wireguard endpoint with peers", Kind::kEndpoint,
       R"({"type":"wireguard","address":["10.0.0.1/32"],"private_key":"k","mtu":1408,
           "peers":[{"address":"h","port":1,"public_key":"p","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]})",
       ""},
      {"the core's own kinds are not judged here", Kind::kOutbound,
       R"({"type":"direct","bogus":1})", ""},
      {"a certificate pin the core does not know", Kind::kOutbound,
       R"({"type":"trojan","server":"h","server_port":1,"password":"p","tls":{"enabled":true,"pinned":"AB"}})",
       "tls.pinned"},
      {"a member of uTLS", Kind::kOutbound,
       R"({"type":"vless","server":"h","server_port":1,"uuid":"u",
           "tls":{"enabled":true,"utls":{"enabled":true,"bogus":1}}})",
       "tls.utls.bogus"},
      {"a member of multiplex", Kind::kOutbound,
       R"({"type":"vmess","server":"h","server_port":1,"uuid":"u","multiplex":{"enabled":true,"bogus":1}})",
       "multiplex.bogus"},
      {"a member of brutal inside multiplex", Kind::kOutbound,
       R"({"type":"shadowsocks","server":"h","server_port":1,"method":"m","password":"p",
           "multiplex":{"brutal":{"enabled":true,"bogus":1}}})",
       "multiplex.brutal.bogus"},
      {"a member of the transport", Kind::kOutbound,
       R"({"type":"vless","server":"h","server_port":1,"uuid":"u","transport":{"type":"ws","bogus":1}})",
       "transport.bogus"},
      {"another transport type's member", Kind::kOutbound,
       R"({"type":"trojan","server":"h","server_port":1,"password":"p",
           "transport":{"type":"ws","service_name":"g"}})",
       "transport.service_name"},
      {"a top-level member", Kind::kOutbound,
       R"({"type":"socks","server":"h","server_port":1,"bogus":true})", "bogus"},
      {"another protocol's member", Kind::kOutbound,
       R"({"type":"socks","server":"h","server_port":1,"uuid":"u"})", "uuid"},
      {"a member of the obfuscation", Kind::kOutbound,
       R"({"type":"hysteria2","server":"h","server_port":1,"obfs":{"type":"salamander","password":"o","x":1}})",
       "obfs.x"},
      {"a member of the second peer", Kind::kEndpoint,
       R"({"type":"wireguard","private_key":"k","peers":[{"address":"a"},{"address":"b","bogus":1}]})",
       "peers[1].bogus"},
      {"a member of an endpoint", Kind::kEndpoint,
       R"({"type":"tailscale","auth_key":"k","bogus":1})", "bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the loop below iterates over its members; the range of the loop
    // refers into this value.
    Value v = MustParse(c.json);
    // Builds the node directly, so no registry has to know the type and Decode cannot refuse the
    // row first. Find's result is dereferenced unchecked, so every row must have a "type" member
    // holding a string.
    Node node{.type = v.Find("type")->as_string(), .tag = "", .options = Value::EmptyObject()};
    // Appends in written order, which matters because the finding is defined as the first one in
    // that order.
    for (const base::json::Member& m : v.object()) {
      // Node keeps "type" and "tag" in fields of their own and its options must not repeat them,
      // so the copying does here what Decode does for a real record.
      if (m.key != "type" && m.key != "tag") node.options.object().push_back(m);
    }
    std::optional<MemberProblem> got = FindMemberProblem(c.kind, node);
    // The empty text stands for "nothing found", so one comparison covers both kinds of row. List
    // positions count from zero: a foreign member in the second peer is "peers[1].bogus".
    EXPECT_EQ(c.want, got.has_value() ? got->place : "");
    if (got.has_value()) {
      // A right place is not enough: the same place could also be reported for a value of the
      // wrong form. This makes sure that the name itself was refused.
      EXPECT_TRUE(got->unknown);
    }
  }
}

// Made-up members of the records the newest core added are refused at their
// depth, like those of the older records above.
TEST(CorefmtMemberProblemTest, MadeUpMembersOfNewerRecordsAreNamed) {
  // Valid members placed before the made-up one show that the search goes past them: in
  // "realm.port_mapping" it accepts "enabled" and stops at "x". Some names are real elsewhere but
  // wrong where they stand, such as "key" under "ech" or "private_key" under "reality".
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"the realm's port mapping",
       R"({"type":"hysteria2","server":"h","server_port":1,"realm":{"port_mapping":{"enabled":true,"x":1}}})",
       "realm.port_mapping.x"},
      {"the realm", R"({"type":"hysteria2","server":"h","server_port":1,"realm":{"x":1}})",
       "realm.x"},
      {"ECH", R"({"type":"trojan","server":"h","server_port":1,"tls":{"ech":{"key":["k"]}}})",
       "tls.ech.key"},
      {"Reality",
       R"({"type":"vless","server":"h","server_port":1,"tls":{"reality":{"private_key":"k"}}})",
       "tls.reality.private_key"},
      {"udp over tcp as a record",
       R"({"type":"socks","server":"h","server_port":1,"udp_over_tcp":{"enabled":true,"x":1}})",
       "udp_over_tcp.x"},
      {"an HTTP transport",
       R"({"type":"vmess","server":"h","server_port":1,"transport":{"type":"http","x":1}})",
       "transport.x"},
      {"a QUIC field on a type without QUIC",
       R"({"type":"trojan","server":"h","server_port":1,"initial_packet_size":1200})",
       "initial_packet_size"},
      {"a listed peer", R"({"type":"wireguard","peers":[{"address":"a","x":1}]})", "peers[0].x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = MustParse(c.json);
    // The tag is fixed because no row writes one, which is also why the loop below filters out
    // just "type". A row with a "tag" member would put it among the options.
    Node node{.type = v.Find("type")->as_string(), .tag = "t", .options = Value::EmptyObject()};
    for (const base::json::Member& m : v.object()) {
      if (m.key != "type") node.options.object().push_back(m);
    }
    // The kind is derived from the type name, and "wireguard" is the one endpoint type in this
    // table. A row for another endpoint type must be added to this condition, or it would be
    // looked up among the outbounds.
    const Kind kind = node.type == "wireguard" ? Kind::kEndpoint : Kind::kOutbound;
    std::optional<MemberProblem> got = FindMemberProblem(kind, node);
    // Every row expects a finding, so its absence ends the test here before got is dereferenced
    // below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.want, got->place);
    EXPECT_TRUE(got->unknown);
  }
}

// A value the core cannot decode refuses its node; every form its decoder
// takes passes: one text for a one-or-list member, a number or a number text
// for a routing mark, null for a member the decoder leaves unset.
TEST(CorefmtMemberProblemTest, ValuesOfFormsTheCoreDoesNotTakeAreNamed) {
  // The wanted text covers three things at once: the place, the forms the member takes and what
  // was found. The found part tells a wrong kind from a wrong content: for "routing_mark", 1.5 is
  // "a number", while "abc" is "a text of another form", because texts are allowed there but this
  // one is no number. For a list the finding speaks of the element, as in "a list holding a
  // number".
  struct Case {
    const char* name;
    const char* members;  // of a socks outbound or a wireguard endpoint ("peers")
    const char* want;     // MemberProblem::Text(), "" when taken
  } cases[] = {
      {"a routing mark as a number", R"("routing_mark":1234)", ""},
      {"a routing mark as a hexadecimal text", R"("routing_mark":"0x1234")", ""},
      {"a routing mark as a decimal text", R"("routing_mark":"1234")", ""},
      {"a routing mark as another text", R"("routing_mark":"abc")",
       R"(field "routing_mark" takes a whole number or a number text such as "0x1234", not a text of another form)"},
      {"a routing mark as a fraction", R"("routing_mark":1.5)",
       R"(field "routing_mark" takes a whole number or a number text such as "0x1234", not a number)"},
      {"a switch as a text", R"("tcp_fast_open":"yes")",
       R"(field "tcp_fast_open" takes true or false, not a text)"},
      {"a duration as a number", R"("connect_timeout":5)",
       R"(field "connect_timeout" takes a duration text such as "30s", not a number)"},
      {"a duration text", R"("connect_timeout":"1m30s")", ""},
      {"the empty duration of the core's pages", R"("connect_timeout":"")",
       R"(field "connect_timeout" takes a duration text such as "30s", not a text of another form)"},
      {"a text that is no duration", R"("connect_timeout":"5 seconds")",
       R"(field "connect_timeout" takes a duration text such as "30s", not a text of another form)"},
      {"a tag as a number", R"("detour":7)", R"(field "detour" takes a text, not a number)"},
      {"null for a plain member", R"("detour":null,"tcp_fast_open":null,"network":null)", ""},
      {"one text for a list", R"("network_type":"wifi")", ""},
      {"a list of texts", R"("network_type":["wifi","cellular"])", ""},
      {"a list holding a number", R"("network_type":["wifi",1])",
       R"(field "network_type" takes a text or a list of texts, not a list holding a number)"},
      {"a network as a list", R"("network":["tcp"])", ""},
      {"udp over tcp as a switch", R"("udp_over_tcp":true)", ""},
      {"udp over tcp as a record", R"("udp_over_tcp":{"enabled":true,"version":2})", ""},
      {"udp over tcp as a text", R"("udp_over_tcp":"yes")",
       R"(field "udp_over_tcp" takes true, false or an object, not a text)"},
      {"a record member of a record", R"("udp_over_tcp":{"version":"2"})",
       R"(field "udp_over_tcp.version" takes a whole number from 0 to 255, not a text)"},
      {"a resolver as a tag or a record", R"("domain_resolver":{"server":"local"})", ""},
      {"a resolver as a number", R"("domain_resolver":1)",
       R"(field "domain_resolver" takes a text or an object, not a number)"},
      {"a peer given alone", R"("peers":{"address":"a","port":1})",
       R"(field "peers" takes a list of objects, not an object)"},
      {"a peer's port as a text", R"("peers":[{"address":"a"},{"port":"1"}])",
       R"(field "peers[1].port" takes a whole number from 0 to 65535, not a text)"},
      {"peers as a text", R"("peers":"a")", R"(field "peers" takes a list of objects, not a text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fragment's first member decides the node: one starting with "peers" goes to a wireguard
    // endpoint, anything else to a socks outbound. A row that put another member before "peers"
    // would be judged as socks.
    const bool endpoint = std::string_view(c.members).starts_with(R"("peers")");
    // Rows hold bare members without braces, which are added here to make an object of them.
    Value options = MustParse(std::string("{") + c.members + "}");
    Node node{.type = endpoint ? "wireguard" : "socks", .tag = "t", .options = options};
    std::optional<MemberProblem> got =
        FindMemberProblem(endpoint ? Kind::kEndpoint : Kind::kOutbound, node);
    // Text() is compared instead of the separate fields, so this also covers how MemberProblem
    // words its form, range and finding.
    EXPECT_EQ(c.want, got.has_value() ? got->Text() : "");
  }
}

// Each member's value is judged as the core's own decoder of its type reads
// it: the verdict of each row is that decoder's, named in the row.
TEST(CorefmtMemberProblemTest, ValuesAreJudgedAsTheCoresDecoderOfTheirTypeReadsThem) {
  // Many rows come in pairs around a limit. A routing mark of 4294967295, the largest 32-bit
  // unsigned number, is taken and 4294967296 is not; 256 is too much for a uint8 version and 65536
  // for a uint16 port. Others show that the same member name can follow different rules by type:
  // "udp_timeout":300 is taken for tailscale and refused for wireguard. Likewise "up":100 as a
  // number needs no unit, but the text "100" does.
  struct Case {
    // Serves the trace only; the check does not depend on it.
    const char* decoder;  // the core's decoder type of the member
    const char* type;     // the node's type
    const char* members;  // the node's members
    bool taken;           // the decoder's verdict
  } cases[] = {
      // A duration reads a text and parses it; held by value, it reads null
      // as the empty text, which is no duration. The day unit is its own.
      {"badoption.Duration", "socks", R"("connect_timeout":"")", false},
      {"badoption.Duration", "socks", R"("connect_timeout":null)", false},
      {"badoption.Duration", "hysteria2", R"("hop_interval":"")", false},
      {"badoption.Duration", "vless", R"("transport":{"type":"grpc","idle_timeout":""})", false},
      {"badoption.Duration", "trojan", R"("tls":{"fragment_fallback_delay":""})", false},
      {"badoption.Duration", "socks", R"("connect_timeout":"1d")", true},
      {"badoption.Duration", "hysteria2", R"("hop_interval":"1d12h")", true},
      {"badoption.Duration", "socks", R"("connect_timeout":"1w")", false},
      // A routing mark: a number that fits 32 bits unsigned, or a number
      // text; null is the empty text, which is none.
      {"FwMark", "socks", R"("routing_mark":null)", false},
      {"FwMark", "socks", R"("routing_mark":-1)", false},
      {"FwMark", "socks", R"("routing_mark":4294967296)", false},
      {"FwMark", "socks", R"("routing_mark":4294967295)", true},
      {"FwMark", "socks", R"("routing_mark":"0b101")", true},
      // Plain lists take no single value in place of the list.
      {"[]string", "tor", R"("extra_args":"--quiet")", false},
      {"[]string", "tor", R"("extra_args":["--quiet"])", true},
      {"[]netip.Prefix", "tailscale", R"("advertise_routes":"10.0.0.0/8")", false},
      {"[]netip.Prefix", "tailscale", R"("advertise_routes":["10.0.0.0/8","fd00::/8"])", true},
      {"[]netip.Prefix", "tailscale", R"("advertise_routes":["10.0.0.0"])", false},
      {"[]netip.AddrPort", "tailscale", R"("relay_server_static_endpoints":"192.0.2.1:41641")",
       false},
      {"[]netip.AddrPort", "tailscale",
       R"("relay_server_static_endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"])", true},
      {"[]netip.AddrPort", "tailscale", R"("relay_server_static_endpoints":["2001:db8::1:41641"])",
       false},
      {"[]WireGuardPeer", "wireguard", R"("peers":{"address":"192.0.2.1"})", false},
      // The transport's type selects its record; none, or one the decoder
      // lacks, is refused.
      {"V2RayTransportOptions", "vmess", R"("transport":{})", false},
      {"V2RayTransportOptions", "vmess", R"("transport":{"type":"new"})", false},
      {"V2RayTransportOptions", "vmess", R"("transport":{"type":"ws"})", true},
      // Whole numbers fit their field's type.
      {"uint8", "shadowsocks", R"("udp_over_tcp":{"version":256})", false},
      {"uint8", "shadowsocks", R"("udp_over_tcp":{"version":2})", true},
      {"uint32", "wireguard", R"("mtu":-1)", false},
      {"uint16", "wireguard", R"("listen_port":65536)", false},
      // Enumerations and addresses are parsed.
      {"NetworkList", "vless", R"("network":"sctp")", false},
      {"NetworkList", "vless", R"("network":["tcp",null])", false},
      {"NetworkList", "vless", R"("network":["tcp","udp"])", true},
      {"DomainStrategy", "socks", R"("domain_strategy":"fastest")", false},
      {"DomainStrategy", "socks", R"("domain_strategy":"prefer_ipv4")", true},
      {"badoption.Addr", "socks", R"("inet4_bind_address":"eth0")", false},
      {"badoption.Addr", "socks", R"("inet4_bind_address":"")", false},
      {"badoption.Addr", "socks", R"("inet6_bind_address":"fe80::1%wlan0")", true},
      {"CurvePreference", "trojan", R"("tls":{"curve_preferences":"P999"})", false},
      {"CurvePreference", "trojan", R"("tls":{"curve_preferences":["x25519","P256"]})", true},
      // Bytes are base64 text or a list of byte numbers.
      {"[]byte", "hysteria", R"("auth":"p w")", false},
      {"[]byte", "hysteria", R"("auth":[1,2,3])", true},
      {"[]byte", "hysteria", R"("auth":"cGFzcw==")", true},
      {"[]byte", "hysteria", R"("auth":[256])", false},
      {"badoption.Listable[[]byte]", "trojan", R"("tls":{"certificate_public_key_sha256":[1,2,3]})",
       true},
      {"badoption.Listable[[]byte]", "trojan", R"("tls":{"certificate_public_key_sha256":"x"})",
       false},
      // A byte rate is a number of bytes or a number text with a unit.
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":12500000)", true},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("down":100)", true},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":"100 Mbps")", true},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":"10 mb")", true},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":"100")", false},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":"100 Mbit")", false},
      {"byteformats.NetworkBytesCompat", "hysteria", R"("up":1.5)", false},
      // The UDP timeout type takes a number of seconds or a duration text,
      // and null as unset; WireGuard's own UDP timeout is a plain duration.
      {"UDPTimeoutCompat", "tailscale", R"("udp_timeout":300)", true},
      {"UDPTimeoutCompat", "tailscale", R"("udp_timeout":"5m")", true},
      {"UDPTimeoutCompat", "tailscale", R"("udp_timeout":null)", true},
      {"UDPTimeoutCompat", "tailscale", R"("udp_timeout":"")", false},
      {"badoption.Duration", "wireguard", R"("udp_timeout":300)", false},
      // A memory size is a number of bytes or a number text with a size unit.
      {"byteformats.MemoryBytes", "tuic", R"("stream_receive_window":"")", false},
      {"byteformats.MemoryBytes", "tuic", R"("stream_receive_window":"64 MB")", true},
      {"byteformats.MemoryBytes", "naive", R"("quic_session_receive_window":65536)", true},
      {"byteformats.MemoryBytes", "tuic", R"("connection_receive_window":"64 Mbps")", false},
      // Header maps hold texts or lists of texts; the torrc map texts only.
      {"badoption.HTTPHeader", "vless",
       R"("transport":{"type":"ws","headers":{"Host":["a.example","b.example"]}})", true},
      {"badoption.HTTPHeader", "vless", R"("transport":{"type":"ws","headers":{"Host":1}})", false},
      {"map[string]string", "tor", R"("torrc":{"ClientOnly":1})", false},
      {"map[string]string", "tor", R"("torrc":{"ClientOnly":"1"})", true},
      // The shared UDP NAT members of the newest pages, in their documented
      // form.
      {"UDP NAT fields", "wireguard",
       R"("udp_mapping":"address_dependent","udp_filtering":"endpoint_independent","udp_nat_max":1000)",
       true},
  };
  for (const Case& c : cases) {
    // The rows have no name of their own, so the trace is put together from decoder, type and
    // members. The first operand must be a std::string, as two const char pointers cannot be
    // added.
    SCOPED_TRACE(std::string(c.decoder) + " " + c.type + " " + c.members);
    // Two endpoint types occur in this table. The std::string_view conversions make the comparison
    // one of text instead of pointers.
    const bool endpoint =
        std::string_view(c.type) == "wireguard" || std::string_view(c.type) == "tailscale";
    Node node{.type = c.type, .tag = "t", .options = MustParse(std::string("{") + c.members + "}")};
    std::optional<MemberProblem> got =
        FindMemberProblem(endpoint ? Kind::kEndpoint : Kind::kOutbound, node);
    // A row is taken exactly when there is no finding. On a mismatch the output shows the
    // unexpected finding, or "taken" when one was expected and none came.
    EXPECT_EQ(c.taken, !got.has_value()) << (got.has_value() ? got->Text() : "taken");
    if (got.has_value()) {
      // Keeps refused rows honest: a misspelled member name would also give a finding, but as an
      // unknown member, and the row would then pass without its value ever being judged.
      EXPECT_FALSE(got->unknown);
    }
  }
}

// A finding names the member and the forms it takes, never the value.
TEST(CorefmtMemberProblemTest, FindingsNameThePlaceAndTheFormNotTheValue) {
  // The values are picked so that a leak would be visible: "secret word" becomes "a text of
  // another form" and 4294967296 becomes "a number out of range". Credentials can sit in these
  // members, so a message that quoted the value could carry them into a log. For an empty
  // transport the place is "transport.type", a member that is not there, and what was found is "no
  // value".
  struct Case {
    const char* type;
    const char* members;
    const char* want;
  } cases[] = {
      {"vmess", R"("transport":{})",
       R"(field "transport.type" takes "http", "ws", "quic", "grpc" or "httpupgrade", not no value)"},
      {"socks", R"("routing_mark":4294967296)",
       R"(field "routing_mark" takes a whole number or a number text such as "0x1234", not a number out of range)"},
      {"vless", R"("network":["tcp",null])",
       R"(field "network" takes "tcp", "udp" or a list of them, not a list holding null)"},
      {"hysteria", R"("auth":"secret word")",
       R"(field "auth" takes a base64 text or a list of byte numbers, not a text of another form)"},
      {"socks", R"("connect_timeout":null)",
       R"(field "connect_timeout" takes a duration text such as "30s", not null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Node node{.type = c.type, .tag = "t", .options = MustParse(std::string("{") + c.members + "}")};
    // The kind is fixed, so the table can hold outbound types only. An endpoint type would not be
    // known under this kind, would give no finding and would fail the assertion below.
    std::optional<MemberProblem> got = FindMemberProblem(Kind::kOutbound, node);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.want, got->Text());
  }
}

// Covers the three comment forms and the one place where their signs must survive: inside a
// string. A remover that did not follow quotes would cut the text "// not a comment" and leave the
// string open.
TEST(CorefmtParseJSONTest, RemovesCommentsAndPlacesSyntaxErrors) {
  base::Result<Value> v = ParseJSON(
      "// leading comment\n{\n  # hash comment\n  \"a\": /* inline */ 1, \"s\": \"// not a "
      "comment\"\n}\n");
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(R"({"a":1,"s":"// not a comment"})", base::json::Write(*v));

  base::Result<Value> bad = ParseJSON("{\n  \"a\": 1,\n  }");
  ASSERT_FALSE(bad.ok());
  // The place is that of the text as written, comments included.
  EXPECT_EQ("第 3 行第 3 列: 对象最后一个成员后多了逗号", bad.error().ToString());
  // The code is checked apart from the text because callers can tell a syntax error by it without
  // matching the message.
  EXPECT_TRUE(bad.error().Is(base::json::kCodeSyntax));
}

// The first two rows fix where the switch ends up: a missing "insecure" is appended after the
// existing TLS members, while one already present changes from false to true in its old position.
// The other two cover the conditions for leaving a record alone. The shadowsocks row has an
// enabled "tls" object, yet stays as it is because that type carries no TLS options.
TEST(CorefmtSetTLSInsecureTest, ChangesOnlyEnabledTLS) {
  struct Case {
    const char* name;
    Node node;
    // The expected return value, which must agree with whether the record's written form changes.
    bool changed;
    const char* want;
  } cases[] = {
      {"enabled tls gains the switch",
       {"vless", "a", MustParse(R"({"tls":{"enabled":true,"server_name":"x"}})")},
       true,
       R"({"type":"vless","tag":"a","tls":{"enabled":true,"server_name":"x","insecure":true}})"},
      {"an existing switch is turned on in place",
       {"trojan", "b", MustParse(R"({"tls":{"insecure":false,"enabled":true}})")},
       true,
       R"({"type":"trojan","tag":"b","tls":{"insecure":true,"enabled":true}})"},
      {"disabled tls is left alone",
       {"vless", "c", MustParse(R"({"tls":{"enabled":false}})")},
       false,
       R"({"type":"vless","tag":"c","tls":{"enabled":false}})"},
      {"a type without tls options",
       {"shadowsocks", "d", MustParse(R"({"tls":{"enabled":true}})")},
       false,
       R"({"type":"shadowsocks","tag":"d","tls":{"enabled":true}})"},
  };
  // Taken by non-const reference because SetTLSInsecure works on the node in place. Each row is
  // used once, so the change does not reach another row.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the comparison below, which looks at the node as this call left it.
    EXPECT_EQ(c.changed, SetTLSInsecure(c.node));
    // Comparing the written JSON also catches changes in member order and in members that should
    // not have been touched; a look at "insecure" alone would miss both.
    EXPECT_EQ(c.want, base::json::Write(Encode(c.node)));
  }
}

}  // namespace
}  // namespace corefmt
