#include "internal/corefmt/types.h"

#include <cassert>

namespace corefmt {
namespace {

// The records below spell the configuration format of sing-box 1.15.0, the
// newest release its published documentation (sing-box.sagernet.org, English
// pages) describes, which also lists every change back to 1.11.0: every
// member its decoder takes, deprecated ones included, since a record the core
// reads must not be refused here. Each list was set beside the structure and
// field notes of its page (the 15 outbound pages, the 2 endpoint pages, and
// the shared pages Dial Fields, TLS, Multiplex, V2Ray Transport, UDP over
// TCP, QUIC Fields and HTTP2 Fields), and the tests decode each page's whole
// structure. A member's form is the documented one and never narrower: a list
// member also takes one text, a routing mark a number or a number text.

constexpr MemberInfo Str(std::string_view name) { return {name, nullptr, Form::kString}; }
constexpr MemberInfo Bool(std::string_view name) { return {name, nullptr, Form::kBool}; }
constexpr MemberInfo Int(std::string_view name) { return {name, nullptr, Form::kInteger}; }
constexpr MemberInfo Dur(std::string_view name) { return {name, nullptr, Form::kDuration}; }
constexpr MemberInfo Strs(std::string_view name) { return {name, nullptr, Form::kStrings}; }
constexpr MemberInfo Any(std::string_view name) { return {name, nullptr, Form::kAny}; }
constexpr MemberInfo Obj(std::string_view name) { return {name, nullptr, Form::kObject}; }
constexpr MemberInfo Rec(std::string_view name, const RecordInfo* record) {
  return {name, record, Form::kRecord};
}

constexpr MemberInfo kDialMembers[] = {
    Str("detour"),
    Str("bind_interface"),
    Str("inet4_bind_address"),
    Str("inet6_bind_address"),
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
    Str("domain_strategy"),
};

constexpr MemberInfo kServerMembers[] = {Str("server"), Int("server_port")};

// QUIC Fields, with the HTTP2 Fields they include. The receive windows are
// memory sizes ("64 MB"), whose forms the page does not bound.
constexpr MemberInfo kQUICMembers[] = {
    Int("initial_packet_size"),    Bool("disable_path_mtu_discovery"),
    Dur("idle_timeout"),           Dur("keep_alive_period"),
    Any("stream_receive_window"),  Any("connection_receive_window"),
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
    Strs("curve_preferences"),
    // Trusted certificates as PEM text (one text or a list of lines), or
    // the path of a PEM file.
    Strs("certificate"),
    Str("certificate_path"),
    Strs("certificate_sha256"),
    Strs("certificate_public_key_sha256"),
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

constexpr MemberInfo kTransportType[] = {Str("type")};
constexpr MemberInfo kHTTPTransportMembers[] = {
    Str("type"),    Strs("host"),        Str("path"),         Str("method"),
    Obj("headers"), Dur("idle_timeout"), Dur("ping_timeout"),
};
constexpr MemberInfo kWebSocketMembers[] = {
    Str("type"), Str("path"), Obj("headers"), Int("max_early_data"), Str("early_data_header_name"),
};
constexpr MemberInfo kGRPCMembers[] = {
    Str("type"),         Str("service_name"),           Dur("idle_timeout"),
    Dur("ping_timeout"), Bool("permit_without_stream"),
};
constexpr MemberInfo kHTTPUpgradeMembers[] = {Str("type"), Str("host"), Str("path"),
                                              Obj("headers")};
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

// Salamander takes a password; gecko a password and the packet size bounds.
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

constexpr MemberInfo kBrutalMembers[] = {Bool("enabled"), Int("up_mbps"), Int("down_mbps")};
constexpr RecordInfo kBrutal{.members = kBrutalMembers, .variants = {}};
constexpr MemberInfo kMultiplexMembers[] = {
    Bool("enabled"),    Str("protocol"), Int("max_connections"),  Int("min_streams"),
    Int("max_streams"), Bool("padding"), Rec("brutal", &kBrutal),
};
constexpr RecordInfo kMultiplex{.members = kMultiplexMembers, .variants = {}};

// "udp_over_tcp" is a switch or this record.
constexpr MemberInfo kUDPOverTCPMembers[] = {Bool("enabled"), Int("version")};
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

// Each type's members beyond its blocks.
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
constexpr MemberInfo kTorOwn[] = {Str("executable_path"), Strs("extra_args"), Str("data_directory"),
                                  Obj("torrc")};
// Version 3 speaks HTTP/3 and takes the QUIC fields; the others the HTTP2
// fields among them.
constexpr MemberInfo kHTTPOwn[] = {Str("path"), Obj("headers"), Int("version"),
                                   Bool("disable_version_fallback")};
constexpr MemberInfo kNetworkOwn[] = {Strs("network")};
constexpr MemberInfo kVLESSOwn[] = {Strs("network"), Str("packet_encoding"),
                                    Rec("multiplex", &kMultiplex)};
constexpr MemberInfo kVMessOwn[] = {
    Bool("global_padding"), Bool("authenticated_length"),  Strs("network"),
    Str("packet_encoding"), Rec("multiplex", &kMultiplex),
};
constexpr MemberInfo kNaiveOwn[] = {
    Int("insecure_concurrency"),
    Obj("extra_headers"),
    Any("stream_receive_window"),
    kUDPOverTCPMember,
    Bool("quic"),
    Str("quic_congestion_control"),
    Any("quic_session_receive_window"),
};
// Version 4 obfuscates with obfs_mode and obfs_host, version 6 shapes with
// mode.
constexpr MemberInfo kSnellOwn[] = {
    Int("version"),  Str("psk"),       Str("userkey"),   Bool("reuse"),
    Strs("network"), Str("obfs_mode"), Str("obfs_host"), Str("mode"),
};
constexpr MemberInfo kSocksOwn[] = {Strs("network"), kUDPOverTCPMember};
// The client metadata's form is that of another page, not judged here.
constexpr MemberInfo kAnyTLSOwn[] = {Dur("idle_session_check_interval"),
                                     Dur("idle_session_timeout"), Int("min_idle_session"),
                                     Any("client_metadata")};
constexpr MemberInfo kTrojanOwn[] = {Strs("network"), Rec("multiplex", &kMultiplex)};
constexpr MemberInfo kHysteriaOwn[] = {
    Strs("server_ports"),
    Dur("hop_interval"),
    Str("up"),
    Int("up_mbps"),
    Str("down"),
    Int("down_mbps"),
    Str("obfs"),
    Str("auth"),
    Str("auth_str"),
    Int("recv_window_conn"),
    Int("recv_window"),
    Bool("disable_mtu_discovery"),
    Strs("network"),
};
constexpr MemberInfo kHysteria2Own[] = {
    Strs("network"),      Dur("hop_interval_max"),       Str("bbr_profile"),
    Bool("brutal_debug"), Bool("disable_chrome_parrot"), Rec("realm", &kRealm),
};
constexpr MemberInfo kShadowTLSOwn[] = {Int("version")};
constexpr MemberInfo kShadowsocksOwn[] = {Strs("network"), kUDPOverTCPMember,
                                          Rec("multiplex", &kMultiplex)};

// Peers' reserved bytes are a list of numbers or their base64 text.
constexpr MemberInfo kWireGuardPeerMembers[] = {
    Str("address"),        Int("port"),         Str("public_key"),
    Str("pre_shared_key"), Strs("allowed_ips"), Int("persistent_keepalive_interval"),
    Any("reserved"),
};
constexpr RecordInfo kWireGuardPeer{.members = kWireGuardPeerMembers, .variants = {}};
constexpr MemberInfo kWireGuardOwn[] = {
    Bool("system"),
    Str("name"),
    Int("mtu"),
    Strs("address"),
    Str("private_key"),
    Int("listen_port"),
    {"peers", &kWireGuardPeer, Form::kRecordList},
    Dur("udp_timeout"),
    Int("workers"),
    Bool("on_demand"),
};
constexpr MemberInfo kTailscaleOwn[] = {
    Str("state_directory"),
    Str("auth_key"),
    Str("control_url"),
    Bool("ephemeral"),
    Str("hostname"),
    Bool("accept_routes"),
    Str("exit_node"),
    Bool("exit_node_allow_lan_access"),
    Strs("advertise_routes"),
    Bool("advertise_exit_node"),
    Strs("advertise_tags"),
    Int("listen_port"),
    Int("relay_server_port"),
    Strs("relay_server_static_endpoints"),
    Bool("system_interface"),
    Str("system_interface_name"),
    Int("system_interface_mtu"),
    Dur("udp_timeout"),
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
