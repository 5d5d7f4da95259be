#include "internal/corefmt/types.h"

#include <cassert>

namespace corefmt {
namespace {

// The records below spell the configuration format of sing-box 1.15.0, the
// newest release its published documentation (sing-box.sagernet.org, English
// pages) describes, which also lists every change back to 1.11.0: every
// member its decoder takes, deprecated ones included, since a record the core
// reads must not be refused here. Which members a record has was set beside
// the structure and field notes of its page (the 15 outbound pages, the 2
// endpoint pages, and the shared pages Dial Fields, TLS, Multiplex, V2Ray
// Transport, UDP over TCP, UDP NAT, QUIC Fields and HTTP2 Fields), and the
// tests decode each page's whole structure. A member's form is the form of
// its type in the core's own decoder (the option structures of the core's
// repository, folder option/, named beside each record, and the decoder types
// of its JSON library: badoption's Duration and Listable, byteformats), never
// a placeholder of a page: a value the decoder refuses would make the core
// refuse the whole configuration. A member the pages give that the decoder
// source does not show yet keeps the form its page documents.

using IT = IntType;

constexpr MemberInfo Str(std::string_view name) { return {name, nullptr, Form::kString}; }
constexpr MemberInfo Bool(std::string_view name) { return {name, nullptr, Form::kBool}; }
constexpr MemberInfo Int(std::string_view name, IntType type = IT::kInt64) {
  return {name, nullptr, Form::kInteger, type};
}
constexpr MemberInfo Dur(std::string_view name) { return {name, nullptr, Form::kDuration}; }
constexpr MemberInfo Strs(std::string_view name) { return {name, nullptr, Form::kStrings}; }
constexpr MemberInfo StrList(std::string_view name) { return {name, nullptr, Form::kStringList}; }
constexpr MemberInfo Net(std::string_view name) { return {name, nullptr, Form::kNetwork}; }
constexpr MemberInfo Any(std::string_view name) { return {name, nullptr, Form::kAny}; }
constexpr MemberInfo Rec(std::string_view name, const RecordInfo* record) {
  return {name, record, Form::kRecord};
}
constexpr MemberInfo Of(std::string_view name, Form form) { return {name, nullptr, form}; }

// option/outbound.go (DialerOptions); the keep-alive members and
// "bind_address_no_port" are the page's.
constexpr MemberInfo kDialMembers[] = {
    Str("detour"),
    Str("bind_interface"),
    Of("inet4_bind_address", Form::kAddress),
    Of("inet6_bind_address", Form::kAddress),
    Bool("bind_address_no_port"),
    Str("protect_path"),
    {"routing_mark", nullptr, Form::kMark},
    Bool("reuse_addr"),
    Str("netns"),
    Dur("connect_timeout"),
    Bool("tcp_fast_open"),
    Bool("tcp_multi_path"),
    Bool("disable_tcp_keep_alive"),
    Dur("tcp_keep_alive"),
    Dur("tcp_keep_alive_interval"),
    Bool("udp_fragment"),
    // A server's tag or a record of resolver options; the latter is the
    // DNS part's, not a node's, and is not judged here.
    {"domain_resolver", nullptr, Form::kStringOrObject},
    Str("network_strategy"),
    Strs("network_type"),
    Strs("fallback_network_type"),
    Dur("fallback_delay"),
    Of("domain_strategy", Form::kDomainStrategy),
};

// option/outbound.go (ServerOptions).
constexpr MemberInfo kServerMembers[] = {Str("server"), Int("server_port", IT::kUint16)};

// option/http.go (QUICOptions with the HTTP2Options they include). The
// receive windows are memory sizes: a number of bytes or a text such as
// "64 MB".
constexpr MemberInfo kQUICMembers[] = {
    Int("initial_packet_size"),
    Bool("disable_path_mtu_discovery"),
    Dur("idle_timeout"),
    Dur("keep_alive_period"),
    Of("stream_receive_window", Form::kMemoryBytes),
    Of("connection_receive_window", Form::kMemoryBytes),
    Int("max_concurrent_streams"),
};

constexpr MemberInfo kECHMembers[] = {
    Bool("enabled"),
    Strs("config"),
    Str("config_path"),
    Str("query_server_name"),
    Bool("pq_signature_schemes_enabled"),
    Bool("dynamic_record_sizing_disabled"),
};
constexpr RecordInfo kECH{.members = kECHMembers, .variants = {}};

constexpr MemberInfo kUTLSMembers[] = {Bool("enabled"), Str("fingerprint")};
constexpr RecordInfo kUTLS{.members = kUTLSMembers, .variants = {}};

constexpr MemberInfo kRealityMembers[] = {Bool("enabled"), Str("public_key"), Str("short_id")};
constexpr RecordInfo kReality{.members = kRealityMembers, .variants = {}};

// option/tls.go (OutboundTLSOptions and the records it holds).
constexpr MemberInfo kTLSMembers[] = {
    Bool("enabled"),
    Str("engine"),
    Bool("disable_sni"),
    Str("server_name"),
    Bool("insecure"),
    Strs("alpn"),
    Str("min_version"),
    Str("max_version"),
    Strs("cipher_suites"),
    Of("curve_preferences", Form::kCurves),
    // Trusted certificates as PEM text (one text or a list of lines), or
    // the path of a PEM file.
    Strs("certificate"),
    Str("certificate_path"),
    Strs("certificate_sha256"),
    Of("certificate_public_key_sha256", Form::kBytesList),
    Strs("client_certificate"),
    Strs("client_certificate_path"),
    Strs("client_key"),
    Strs("client_key_path"),
    Bool("fragment"),
    Dur("fragment_fallback_delay"),
    Bool("record_fragment"),
    Str("spoof"),
    Str("spoof_method"),
    Bool("kernel_tx"),
    Bool("kernel_rx"),
    Dur("handshake_timeout"),
    Rec("ech", &kECH),
    Rec("utls", &kUTLS),
    Rec("reality", &kReality),
};
constexpr RecordInfo kTLSRecord{.members = kTLSMembers, .variants = {}};

// option/v2ray_transport.go: the type selects the record, and a type the
// decoder does not know, or none, is refused.
constexpr MemberInfo kTransportType[] = {Of("type", Form::kTransportType)};
constexpr MemberInfo kHTTPTransportMembers[] = {
    Of("type", Form::kTransportType), Strs("host"),        Str("path"),         Str("method"),
    Of("headers", Form::kHeaders),    Dur("idle_timeout"), Dur("ping_timeout"),
};
constexpr MemberInfo kWebSocketMembers[] = {
    Of("type", Form::kTransportType), Str("path"),
    Of("headers", Form::kHeaders),    Int("max_early_data", IT::kUint32),
    Str("early_data_header_name"),
};
constexpr MemberInfo kGRPCMembers[] = {
    Of("type", Form::kTransportType), Str("service_name"), Dur("idle_timeout"), Dur("ping_timeout"),
    Bool("permit_without_stream"),
};
constexpr MemberInfo kHTTPUpgradeMembers[] = {Of("type", Form::kTransportType), Str("host"),
                                              Str("path"), Of("headers", Form::kHeaders)};
constexpr RecordInfo kHTTPTransport{.members = kHTTPTransportMembers, .variants = {}};
constexpr RecordInfo kWebSocket{.members = kWebSocketMembers, .variants = {}};
constexpr RecordInfo kQUICTransport{.members = kTransportType, .variants = {}};
constexpr RecordInfo kGRPC{.members = kGRPCMembers, .variants = {}};
constexpr RecordInfo kHTTPUpgrade{.members = kHTTPUpgradeMembers, .variants = {}};
constexpr VariantInfo kTransportVariants[] = {
    {"http", &kHTTPTransport},      {"ws", &kWebSocket},
    {"quic", &kQUICTransport},      {"grpc", &kGRPC},
    {"httpupgrade", &kHTTPUpgrade},
};
constexpr RecordInfo kTransportRecord{.members = kTransportType, .variants = kTransportVariants};

// option/hysteria2.go. Salamander takes a password; gecko a password and the
// packet size bounds (the page's), as does the realm (the page's).
constexpr MemberInfo kObfsMembers[] = {Str("type"), Str("password"), Int("min_packet_size"),
                                       Int("max_packet_size")};
constexpr RecordInfo kObfs{.members = kObfsMembers, .variants = {}};

constexpr MemberInfo kPortMappingMembers[] = {Bool("enabled"), Dur("timeout"), Dur("lifetime")};
constexpr RecordInfo kPortMapping{.members = kPortMappingMembers, .variants = {}};
// The HTTP client is a record of the core's shared HTTP client page, not a
// node's, and is not judged here.
constexpr MemberInfo kRealmMembers[] = {
    Str("server_url"),    Str("token"),      Str("realm_id"),
    Strs("stun_servers"), Int("ip_version"), Rec("port_mapping", &kPortMapping),
    Any("http_client"),
};
constexpr RecordInfo kRealm{.members = kRealmMembers, .variants = {}};

// option/multiplex.go.
constexpr MemberInfo kBrutalMembers[] = {Bool("enabled"), Int("up_mbps"), Int("down_mbps")};
constexpr RecordInfo kBrutal{.members = kBrutalMembers, .variants = {}};
constexpr MemberInfo kMultiplexMembers[] = {
    Bool("enabled"),    Str("protocol"), Int("max_connections"),  Int("min_streams"),
    Int("max_streams"), Bool("padding"), Rec("brutal", &kBrutal),
};
constexpr RecordInfo kMultiplex{.members = kMultiplexMembers, .variants = {}};

// option/udp_over_tcp.go: "udp_over_tcp" is a switch or this record.
constexpr MemberInfo kUDPOverTCPMembers[] = {Bool("enabled"), Int("version", IT::kUint8)};
constexpr RecordInfo kUDPOverTCP{.members = kUDPOverTCPMembers, .variants = {}};
constexpr MemberInfo kUDPOverTCPMember = {"udp_over_tcp", &kUDPOverTCP, Form::kSwitchOrRecord};

constexpr MemberInfo kTLSBlock[] = {Rec("tls", &kTLSRecord)};
constexpr MemberInfo kTransportBlock[] = {Rec("transport", &kTransportRecord)};
constexpr MemberInfo kUsernameBlock[] = {Str("username")};
constexpr MemberInfo kPasswordBlock[] = {Str("password")};
constexpr MemberInfo kUUIDBlock[] = {Str("uuid")};
constexpr MemberInfo kShadowsocksBlock[] = {Str("method"), Str("plugin"), Str("plugin_opts")};
constexpr MemberInfo kFlowBlock[] = {Str("flow")};
constexpr MemberInfo kVMessBlock[] = {Int("alter_id"), Str("security")};
constexpr MemberInfo kSocksVersionBlock[] = {Str("version")};
constexpr MemberInfo kTUICBlock[] = {
    Str("congestion_control"),  Str("udp_relay_mode"), Bool("udp_over_stream"),
    Bool("zero_rtt_handshake"), Dur("heartbeat"),
};
constexpr MemberInfo kHysteria2Block[] = {
    Int("up_mbps"),       Int("down_mbps"),    Rec("obfs", &kObfs),
    Strs("server_ports"), Dur("hop_interval"),
};

// Each type's members beyond its blocks. option/ssh.go.
constexpr MemberInfo kSSHOwn[] = {
    Str("user"),
    Strs("private_key"),
    Str("private_key_path"),
    Str("private_key_passphrase"),
    Strs("host_key"),
    Strs("host_key_algorithms"),
    Str("client_version"),
    Strs("cipher"),
    Strs("mac"),
    Strs("kex_algorithm"),
};
// option/tor.go: the arguments are a plain list, the torrc a map of texts.
constexpr MemberInfo kTorOwn[] = {Str("executable_path"), StrList("extra_args"),
                                  Str("data_directory"), Of("torrc", Form::kTextMap)};
// option/http.go. Version 3 speaks HTTP/3 and takes the QUIC fields; the
// others the HTTP2 fields among them.
constexpr MemberInfo kHTTPOwn[] = {Str("path"), Of("headers", Form::kHeaders), Int("version"),
                                   Bool("disable_version_fallback")};
// option/tuic.go, option/vless.go, option/vmess.go: "network" is the core's
// network list, "tcp" or "udp" or both.
constexpr MemberInfo kNetworkOwn[] = {Net("network")};
constexpr MemberInfo kVLESSOwn[] = {Net("network"), Str("packet_encoding"),
                                    Rec("multiplex", &kMultiplex)};
constexpr MemberInfo kVMessOwn[] = {
    Bool("global_padding"), Bool("authenticated_length"),  Net("network"),
    Str("packet_encoding"), Rec("multiplex", &kMultiplex),
};
// option/naive.go.
constexpr MemberInfo kNaiveOwn[] = {
    Int("insecure_concurrency"),
    Of("extra_headers", Form::kHeaders),
    Of("stream_receive_window", Form::kMemoryBytes),
    kUDPOverTCPMember,
    Bool("quic"),
    Str("quic_congestion_control"),
    Of("quic_session_receive_window", Form::kMemoryBytes),
};
// The Snell page's (the decoder source does not show it). Version 4
// obfuscates with obfs_mode and obfs_host, version 6 shapes with mode.
constexpr MemberInfo kSnellOwn[] = {
    Int("version"),  Str("psk"),       Str("userkey"),   Bool("reuse"),
    Strs("network"), Str("obfs_mode"), Str("obfs_host"), Str("mode"),
};
// option/simple.go (SOCKS).
constexpr MemberInfo kSocksOwn[] = {Net("network"), kUDPOverTCPMember};
// option/anytls.go. The client metadata's form is that of another page, not
// judged here.
constexpr MemberInfo kAnyTLSOwn[] = {Dur("idle_session_check_interval"),
                                     Dur("idle_session_timeout"), Int("min_idle_session"),
                                     Any("client_metadata")};
// option/trojan.go.
constexpr MemberInfo kTrojanOwn[] = {Net("network"), Rec("multiplex", &kMultiplex)};
// option/hysteria.go: the rates are byte counts or texts with a unit, the
// credentials bytes.
constexpr MemberInfo kHysteriaOwn[] = {
    Strs("server_ports"),
    Dur("hop_interval"),
    Of("up", Form::kByteRate),
    Int("up_mbps"),
    Of("down", Form::kByteRate),
    Int("down_mbps"),
    Str("obfs"),
    Of("auth", Form::kBytes),
    Str("auth_str"),
    Int("recv_window_conn", IT::kUint64),
    Int("recv_window", IT::kUint64),
    Bool("disable_mtu_discovery"),
    Net("network"),
};
// option/hysteria2.go.
constexpr MemberInfo kHysteria2Own[] = {
    Net("network"),       Dur("hop_interval_max"),       Str("bbr_profile"),
    Bool("brutal_debug"), Bool("disable_chrome_parrot"), Rec("realm", &kRealm),
};
// option/shadowtls.go.
constexpr MemberInfo kShadowTLSOwn[] = {Int("version")};
// option/shadowsocks.go.
constexpr MemberInfo kShadowsocksOwn[] = {Net("network"), kUDPOverTCPMember,
                                          Rec("multiplex", &kMultiplex)};

// option/wireguard.go. Peers' reserved bytes are a list of numbers or their
// base64 text; the peers a plain list. The UDP NAT members are the shared
// page's, which the source does not show yet: a behaviour's name and a
// number of sessions.
constexpr MemberInfo kWireGuardPeerMembers[] = {
    Str("address"),
    Int("port", IT::kUint16),
    Str("public_key"),
    Str("pre_shared_key"),
    Of("allowed_ips", Form::kPrefixes),
    Int("persistent_keepalive_interval", IT::kUint16),
    Of("reserved", Form::kBytes),
};
constexpr RecordInfo kWireGuardPeer{.members = kWireGuardPeerMembers, .variants = {}};
constexpr MemberInfo kWireGuardOwn[] = {
    Bool("system"),
    Str("name"),
    Int("mtu", IT::kUint32),
    Of("address", Form::kPrefixes),
    Str("private_key"),
    Int("listen_port", IT::kUint16),
    {"peers", &kWireGuardPeer, Form::kRecordList},
    Dur("udp_timeout"),
    Str("udp_mapping"),
    Str("udp_filtering"),
    Int("udp_nat_max", IT::kUint32),
    Int("workers"),
    Bool("on_demand"),
};
// option/tailscale.go: the routes and relay endpoints are plain lists of
// prefixes and "address:port" texts, the UDP timeout the core's UDP timeout
// type (a number of seconds or a duration text).
constexpr MemberInfo kTailscaleOwn[] = {
    Str("state_directory"),
    Str("auth_key"),
    Str("control_url"),
    Bool("ephemeral"),
    Str("hostname"),
    Bool("accept_routes"),
    Str("exit_node"),
    Bool("exit_node_allow_lan_access"),
    Of("advertise_routes", Form::kPrefixList),
    Bool("advertise_exit_node"),
    Strs("advertise_tags"),
    Int("listen_port", IT::kUint16),
    Int("relay_server_port", IT::kUint16),
    Of("relay_server_static_endpoints", Form::kAddrPortList),
    Bool("system_interface"),
    Str("system_interface_name"),
    Int("system_interface_mtu", IT::kUint32),
    Of("udp_timeout", Form::kUDPTimeout),
    Bool("ssh_server"),
    Str("taildrop_directory"),
    Bool("on_demand"),
    // The HTTP client of the coordination server: a record of the core's
    // shared HTTP client page, not judged here.
    Any("control_http_client"),
};

constexpr uint32_t kTLSServer = kDial | kServer | kTLS;

constexpr TypeInfo kKnown[] = {
    // Outbound protocols that a node of the catalog may use.
    {"ssh", Kind::kOutbound, kDial | kServer | kPassword, true, kSSHOwn},
    {"tor", Kind::kOutbound, kDial, true, kTorOwn},
    {"http", Kind::kOutbound, kTLSServer | kUsername | kPassword | kQUIC, true, kHTTPOwn},
    {"tuic", Kind::kOutbound, kTLSServer | kUUID | kPassword | kTUIC | kQUIC, true, kNetworkOwn},
    {"vless", Kind::kOutbound, kTLSServer | kTransport | kUUID | kFlow, true, kVLESSOwn},
    {"vmess", Kind::kOutbound, kTLSServer | kTransport | kUUID | kVMess, true, kVMessOwn},
    {"naive", Kind::kOutbound, kTLSServer | kUsername | kPassword, true, kNaiveOwn},
    {"snell", Kind::kOutbound, kDial | kServer, true, kSnellOwn},
    {"socks", Kind::kOutbound, kDial | kServer | kUsername | kPassword | kSocksVersion, true,
     kSocksOwn},
    {"anytls", Kind::kOutbound, kTLSServer | kPassword, true, kAnyTLSOwn},
    {"trojan", Kind::kOutbound, kTLSServer | kTransport | kPassword, true, kTrojanOwn},
    {"hysteria", Kind::kOutbound, kTLSServer | kQUIC, true, kHysteriaOwn},
    {"hysteria2", Kind::kOutbound, kTLSServer | kPassword | kHysteria2 | kQUIC, true,
     kHysteria2Own},
    {"shadowtls", Kind::kOutbound, kTLSServer | kPassword, true, kShadowTLSOwn},
    {"shadowsocks", Kind::kOutbound, kDial | kServer | kPassword | kShadowsocks, true,
     kShadowsocksOwn},
    // The core's own outbound kinds, used only in its runtime configuration.
    {"block", Kind::kOutbound, 0},
    {"direct", Kind::kOutbound, 0},
    {"urltest", Kind::kOutbound, 0},
    {"selector", Kind::kOutbound, 0},
    // Endpoints.
    {"tailscale", Kind::kEndpoint, kDial, true, kTailscaleOwn},
    {"wireguard", Kind::kEndpoint, kDial, true, kWireGuardOwn},
    // The provider that reads a node file of the catalog.
    {"local", Kind::kProvider, 0},
};

}  // namespace

std::span<const TypeInfo> KnownTypes() { return kKnown; }

std::span<const MemberInfo> BlockMembers(Block b) {
  switch (b) {
    case kServer:
      return kServerMembers;
    case kTLS:
      return kTLSBlock;
    case kTransport:
      return kTransportBlock;
    case kUsername:
      return kUsernameBlock;
    case kPassword:
      return kPasswordBlock;
    case kUUID:
      return kUUIDBlock;
    case kShadowsocks:
      return kShadowsocksBlock;
    case kFlow:
      return kFlowBlock;
    case kVMess:
      return kVMessBlock;
    case kSocksVersion:
      return kSocksVersionBlock;
    case kTUIC:
      return kTUICBlock;
    case kHysteria2:
      return kHysteria2Block;
    case kDial:
      return kDialMembers;
    case kQUIC:
      return kQUICMembers;
  }
  return {};
}

const MemberInfo* FindTypeMember(const TypeInfo& info, std::string_view key) {
  auto find = [key](std::span<const MemberInfo> members) -> const MemberInfo* {
    for (const MemberInfo& m : members) {
      if (m.name == key) return &m;
    }
    return nullptr;
  };
  if (const MemberInfo* m = find(info.own); m != nullptr) return m;
  for (uint32_t bit = 1; bit != 0 && bit <= info.blocks; bit <<= 1) {
    if ((info.blocks & bit) == 0) continue;
    if (const MemberInfo* m = find(BlockMembers(Block(bit))); m != nullptr) return m;
  }
  return nullptr;
}

std::string_view FormText(Form form) {
  switch (form) {
    case Form::kAny:
      return "any value";
    case Form::kString:
      return "a text";
    case Form::kBool:
      return "true or false";
    case Form::kInteger:
      return "a whole number";
    case Form::kDuration:
      return "a duration text such as \"30s\"";
    case Form::kStrings:
      return "a text or a list of texts";
    case Form::kStringList:
      return "a list of texts";
    case Form::kMark:
      return "a whole number or a number text such as \"0x1234\"";
    case Form::kRecord:
      return "an object";
    case Form::kRecordList:
      return "a list of objects";
    case Form::kSwitchOrRecord:
      return "true, false or an object";
    case Form::kStringOrObject:
      return "a text or an object";
    case Form::kObject:
      return "an object";
    case Form::kNetwork:
      return "\"tcp\", \"udp\" or a list of them";
    case Form::kDomainStrategy:
      return "\"prefer_ipv4\", \"prefer_ipv6\", \"ipv4_only\", \"ipv6_only\", \"as_is\" or \"\"";
    case Form::kAddress:
      return "an IP address text";
    case Form::kPrefixes:
      return "an IP prefix text or a list of them";
    case Form::kPrefixList:
      return "a list of IP prefix texts";
    case Form::kAddrPortList:
      return "a list of address and port texts such as \"192.0.2.1:443\"";
    case Form::kBytes:
      return "a base64 text or a list of byte numbers";
    case Form::kBytesList:
      return "a base64 text, a list of byte numbers or a list of them";
    case Form::kCurves:
      return "a curve name (P256, P384, P521, X25519, X25519MLKEM768) or a list of them";
    case Form::kByteRate:
      return "a whole number of bytes or a text such as \"100 Mbps\"";
    case Form::kUDPTimeout:
      return "a whole number of seconds or a duration text such as \"5m\"";
    case Form::kTransportType:
      return "\"http\", \"ws\", \"quic\", \"grpc\" or \"httpupgrade\"";
    case Form::kMemoryBytes:
      return "a whole number of bytes or a text such as \"64 MB\"";
    case Form::kHeaders:
      return "an object of texts or lists of texts";
    case Form::kTextMap:
      return "an object of texts";
  }
  return "any value";
}

const TypeInfo* FindKnownType(Kind kind, std::string_view name) {
  for (const TypeInfo& t : kKnown) {
    if (t.kind == kind && t.name == name) return &t;
  }
  return nullptr;
}

const TypeInfo* Registry::CreateOptions(std::string_view type) const {
  for (const TypeInfo* t : types) {
    if (t->name == type) return t;
  }
  return nullptr;
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (const TypeInfo* t : types) names.emplace_back(t->name);
  return names;
}

Registry MakeRegistry(Kind kind, std::initializer_list<std::string_view> names) {
  Registry r{.kind = kind, .types = {}};
  for (std::string_view name : names) {
    const TypeInfo* t = FindKnownType(kind, name);
    // A registry naming a type the table lacks is a build mistake, not input.
    assert(t != nullptr);
    if (t != nullptr) r.types.push_back(t);
  }
  return r;
}

const Registry* DecodeContext::For(Kind kind) const {
  switch (kind) {
    case Kind::kOutbound:
      return outbound;
    case Kind::kEndpoint:
      return endpoint;
    case Kind::kProvider:
      return provider;
  }
  return nullptr;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kOutbound:
      return "outbound";
    case Kind::kEndpoint:
      return "endpoint";
    case Kind::kProvider:
      return "provider";
  }
  return "record";
}

}  // namespace corefmt
