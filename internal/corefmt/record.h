// The proxy core's node records as this system keeps them. A Node is one
// outbound, endpoint or provider record: its "type", its "tag" and every other
// member as an order-preserving JSON object that passes through untouched,
// because the core, not this system, judges the members it does not read. The
// members the system does read (server address, TLS, transport and the
// per-protocol credentials) are checked for their JSON kinds when a record is
// decoded and read back through ReadOutbound. Decoding needs a DecodeContext:
// a record whose type no registry of the context knows cannot be decoded,
// exactly as the core refuses it. The core's JSON allows comments ("//", "#",
// "/* */"); ParseJSON removes them before parsing. Values are plain data; the
// functions keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/corefmt/types.h"

namespace corefmt {

// One record of the core. `options` holds every member but "type" and "tag",
// in their order; it is null when the record has no options record at all
// (only records built by hand can be in that state: decoding always gives an
// object).
struct Node {
  std::string type;
  std::string tag;
  base::json::Value options;

  bool operator==(const Node&) const = default;
};
using Outbound = Node;
using Endpoint = Node;

// Parses one text of the core's JSON: comments removed, then strict JSON. A
// syntax error is the JSON reader's, which names the line and column of the
// text as written (comments included).
base::Result<base::json::Value> ParseJSON(std::string_view text);

// Decodes one record of `kind` under `ctx`: "type" and "tag" are read (each a
// string or null), the type must be known to the context's registry of that
// kind, and the members the system reads must have their JSON kinds. Errors:
// "unknown outbound type: X" (likewise endpoint, provider) for a type the
// registry lacks; "missing outbound options registry" when the context has
// none; Go's unmarshal texts for a value of the wrong kind.
// Pass an rvalue to move the members instead of copying them.
base::Result<Node> Decode(const DecodeContext& ctx, Kind kind, base::json::Value v);

// The record as the core writes it: "type", then "tag" when not empty, then
// the option members in order.
base::json::Value Encode(const Node& node);
// The members Encode makes, handed over in order without copying the options
// (for a writer of large documents).
void EncodeMembers(
    const Node& node,
    const std::function<void(std::string_view key, const base::json::Value& value)>& member);

// The known options record of `node`'s type of `kind`, or nullptr.
const TypeInfo* TypeInfoOf(Kind kind, const Node& node);

// The value of the last member named `key` of `object`: the one the core's
// decoder ends up with when a name repeats. nullptr when no member has the
// name or `object` is not an object.
const base::json::Value* LastMember(const base::json::Value& object, std::string_view key);
base::json::Value* LastMember(base::json::Value& object, std::string_view key);

// The core's outbound TLS options, the members this system reads.
struct TLSOptions {
  bool enabled = false;
  bool disable_sni = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  bool utls_enabled = false;
  std::string utls_fingerprint;
  bool reality_enabled = false;
  std::string reality_public_key;
  std::string reality_short_id;

  bool operator==(const TLSOptions&) const = default;
};

// One header of a transport: its name as written and its values.
struct Header {
  std::string name;
  std::vector<std::string> values;

  bool operator==(const Header&) const = default;
};

// The core's V2Ray transport options, the members this system reads for the
// transport types "ws", "grpc", "http" and "httpupgrade"; for other types only
// `type` is filled.
struct TransportOptions {
  std::string type;
  std::string path;                // ws, http, httpupgrade
  std::vector<Header> headers;     // ws, http, httpupgrade, in written order
  uint32_t max_early_data = 0;     // ws
  std::string service_name;        // grpc
  std::vector<std::string> hosts;  // http: the host list
  std::string host;                // httpupgrade

  bool operator==(const TransportOptions&) const = default;
};

// Hysteria2's obfuscation settings.
struct ObfsOptions {
  std::string type;
  std::string password;

  bool operator==(const ObfsOptions&) const = default;
};

// The members of an outbound's options that this system reads. Only the
// members of the type's option blocks (TypeInfo::blocks) are filled; every
// other field stays at its zero value.
struct OutboundOptions {
  std::string server;                         // kServer
  uint16_t server_port = 0;                   // kServer
  std::optional<TLSOptions> tls;              // kTLS, when present and not null
  std::optional<TransportOptions> transport;  // kTransport, when present
  std::string username;                       // kUsername
  std::string password;                       // kPassword
  std::string uuid;                           // kUUID
  std::string method;                         // kShadowsocks
  std::string plugin;                         // kShadowsocks
  std::string plugin_opts;                    // kShadowsocks
  std::string flow;                           // kFlow
  int64_t alter_id = 0;                       // kVMess
  std::string security;                       // kVMess
  std::string version;                        // kSocksVersion
  std::string congestion_control;             // kTUIC
  std::string udp_relay_mode;                 // kTUIC
  bool udp_over_stream = false;               // kTUIC
  bool zero_rtt_handshake = false;            // kTUIC
  std::chrono::nanoseconds heartbeat{0};      // kTUIC
  int64_t up_mbps = 0;                        // kHysteria2
  int64_t down_mbps = 0;                      // kHysteria2
  std::optional<ObfsOptions> obfs;            // kHysteria2, when present and not null
  std::vector<std::string> server_ports;      // kHysteria2
  std::chrono::nanoseconds hop_interval{0};   // kHysteria2

  bool operator==(const OutboundOptions&) const = default;
};

// Decode, also handing back the registry's type information and what reading
// the options as that type found, for a caller that needs them next.
struct Decoded {
  Node node;
  const TypeInfo* info = nullptr;
  OutboundOptions typed;
};
base::Result<Decoded> DecodeTyped(const DecodeContext& ctx, Kind kind, base::json::Value v);

// Reads the typed members of an outbound `node` whose type is a known outbound
// type. Errors: Go's unmarshal texts for a member of the wrong kind (never for
// a node that Decode accepted); "unknown outbound type: X" for an unknown type.
base::Result<OutboundOptions> ReadOutbound(const Node& node);

// A member of a node that the core's decoder refuses, and with it the whole
// configuration that holds the node: one its record does not define, or a
// value in a form the record's member does not take.
struct MemberProblem {
  // Member names joined by ".", list elements by "[i]": "tls.pinned",
  // "peers[0].bogus".
  std::string place;
  // Whether the record lacks the member; otherwise the value's form is wrong.
  bool unknown = false;
  Form form = Form::kAny;             // the forms the member takes, when !unknown
  IntType integer = IntType::kInt64;  // the range, when form is kInteger
  std::string found;                  // what was found instead: "a number", "a text", ...

  // `unknown field "tls.pinned"`, or `field "connect_timeout" takes a
  // duration text such as "30s", not a number`.
  std::string Text() const;

  bool operator==(const MemberProblem&) const = default;
};

// The first member of `node`'s options, at any depth and in written order,
// that the record of its type of `kind` refuses (TypeInfo::declared). JSON
// null passes where the core's decoder leaves the member unset (Form).
// nullopt when every member is defined and of a form it takes, or when the
// type is not declared or not known.
std::optional<MemberProblem> FindMemberProblem(Kind kind, const Node& node);

// Whether the outbound's type carries TLS options and they are present and
// enabled.
bool TLSEnabled(const Node& node);

// Turns the certificate check off in an outbound's TLS options when the type
// carries TLS options and they are present and enabled; whether it changed the
// record. Every other member stays as it was.
bool SetTLSInsecure(Node& node);

}  // namespace corefmt
