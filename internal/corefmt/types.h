// The proxy core's table of option records, reduced to what this system needs.
// Every node of the catalog is one of the core's outbound, endpoint or provider
// records, and the core decodes such a record only when a registry in its
// decoding context knows the record's "type". A TypeInfo says which of the
// core's shared option blocks a type carries (server address, TLS, transport,
// credentials), so that callers can read those members without knowing each
// protocol. A Registry is a set of TypeInfos of one kind; a DecodeContext holds
// the registries that one decoding may use. All values here are immutable and
// may be shared between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corefmt {

// The three kinds of record the core decodes through a registry.
enum class Kind { kOutbound, kEndpoint, kProvider };

// The option blocks a type carries, as bits of TypeInfo::blocks.
enum Block : uint32_t {
  kServer = 1u << 0,        // "server" (string) and "server_port" (uint16)
  kTLS = 1u << 1,           // "tls": the core's outbound TLS options
  kTransport = 1u << 2,     // "transport": the core's V2Ray transport options
  kUsername = 1u << 3,      // "username"
  kPassword = 1u << 4,      // "password"
  kUUID = 1u << 5,          // "uuid"
  kShadowsocks = 1u << 6,   // "method", "plugin", "plugin_opts"
  kFlow = 1u << 7,          // "flow"
  kVMess = 1u << 8,         // "alter_id", "security"
  kSocksVersion = 1u << 9,  // "version" as text ("4", "4a", "5")
  kTUIC = 1u << 10,         // "congestion_control", "udp_relay_mode",
                            // "udp_over_stream", "zero_rtt_handshake", "heartbeat"
  kHysteria2 = 1u << 11,    // "up_mbps", "down_mbps", "obfs", "server_ports",
                            // "hop_interval"
  kDial = 1u << 12,         // the core's dial fields ("detour", "bind_interface", ...)
  kQUIC = 1u << 13,         // the core's QUIC fields ("initial_packet_size", ...)
};

struct RecordInfo;

// The JSON forms the core's decoder takes for one member, each named after
// the decoder it follows. JSON null leaves a member unset, except for the
// forms whose own decoder reads null as a value it then refuses (a duration
// and a routing mark, which the core holds by value).
enum class Form : uint8_t {
  kAny,             // not judged here
  kString,          // a text
  kBool,            // true or false
  kInteger,         // a whole number within its MemberInfo::integer range
  kDuration,        // the core's duration text ("30s", "1d"); not null
  kStrings,         // a text or a list of texts (the one-or-list type)
  kStringList,      // a list of texts only (a plain list)
  kMark,            // a routing mark: a number or a number text; not null
  kRecord,          // an object: the member's record
  kRecordList,      // a list of objects, each the member's record (a plain list)
  kSwitchOrRecord,  // true, false or an object: the member's record
  kStringOrObject,  // a text or an object the core judges elsewhere
  kObject,          // an object whose members are free (header maps)
  kNetwork,         // "tcp", "udp" or a list of them
  kDomainStrategy,  // one of the resolving strategies
  kAddress,         // an IP address text
  kPrefixes,        // an IP prefix text or a list of them (one-or-list)
  kPrefixList,      // a list of IP prefix texts (a plain list)
  kAddrPortList,    // a list of "address:port" texts (a plain list)
  kBytes,           // bytes: base64 text or a list of byte numbers
  kBytesList,       // bytes, or a list of bytes (one-or-list)
  kCurves,          // a TLS curve name or a list of them (one-or-list)
  kByteRate,        // a number of bytes or a number text with a rate unit
  kUDPTimeout,      // a number of seconds or the core's duration text
  kTransportType,   // the "type" of a record with variants: one of them
  kMemoryBytes,     // a number of bytes or a number text with a size unit
  kHeaders,         // an object of header names, each a text or list of texts
  kTextMap,         // an object whose every value is a text
};

// The integer type of a kInteger member, whose range a number must fit.
enum class IntType : uint8_t { kInt64, kInt32, kUint8, kUint16, kUint32, kUint64 };

// How Form's values are named in findings: "a text", "true or false", ...
std::string_view FormText(Form form);

// One member of an options record: its name, the forms its value may take
// and, when its value is itself a record that the core decodes with unknown
// members refused, that record.
struct MemberInfo {
  std::string_view name;
  const RecordInfo* record = nullptr;
  Form form = Form::kAny;
  IntType integer = IntType::kInt64;
};

// A record whose members depend on the text of its "type" member, as the
// core's transports do: the record that one type selects.
struct VariantInfo {
  std::string_view type;
  const RecordInfo* record = nullptr;
};

// The members one of the core's records defines: its own, and, when
// `variants` is not empty, those of the variant its "type" selects. A
// variant type the table lacks selects nothing, and then only `members`
// are known.
struct RecordInfo {
  std::span<const MemberInfo> members;
  std::span<const VariantInfo> variants;
};

// One options record of the core: its type name, kind and option blocks.
// When `declared`, every member the core's record of the type defines is
// either a member of one of its blocks (BlockMembers) or in `own`; the core
// refuses a record holding any other member. Records of undeclared types
// (the core's own kinds, the provider) are not judged by their members.
struct TypeInfo {
  std::string_view name;
  Kind kind;
  uint32_t blocks = 0;
  bool declared = false;
  std::span<const MemberInfo> own = {};

  bool Has(Block b) const { return (blocks & b) != 0; }
};

// The members that option block `b` (one bit) brings into a record.
std::span<const MemberInfo> BlockMembers(Block b);

// The member `key` of the options of a declared type: one of `info.own` or
// of its blocks' members. nullptr when the type has no such member.
const MemberInfo* FindTypeMember(const TypeInfo& info, std::string_view key);

// Every options record this system knows, of all kinds. Names are unique per
// kind and compared exactly (letter case included).
std::span<const TypeInfo> KnownTypes();

// The known record of `kind` named exactly `name`, or nullptr.
const TypeInfo* FindKnownType(Kind kind, std::string_view name);

// A registry of options records of one kind: the core's whitelist of types it
// will decode. Plain value; `types` point into KnownTypes() and live forever.
struct Registry {
  Kind kind = Kind::kOutbound;
  std::vector<const TypeInfo*> types;

  // The options record for `type` (exact comparison), or nullptr when the
  // registry does not know it.
  const TypeInfo* CreateOptions(std::string_view type) const;
  // The registered type names, in registration order.
  std::vector<std::string> Types() const;
};

// A registry of `kind` built from known type names. REQUIRES: every name is
// a known type of that kind (checked by assert; unknown names are left out).
Registry MakeRegistry(Kind kind, std::initializer_list<std::string_view> names);

// The registries one decoding may use; a null member means the context has no
// registry of that kind, and records of that kind cannot be decoded.
// The pointed-to registries must outlive the context.
struct DecodeContext {
  const Registry* outbound = nullptr;
  const Registry* endpoint = nullptr;
  const Registry* provider = nullptr;

  const Registry* For(Kind kind) const;
};

// "outbound", "endpoint" or "provider", as the core's messages name kinds.
std::string_view KindName(Kind kind);

}  // namespace corefmt
