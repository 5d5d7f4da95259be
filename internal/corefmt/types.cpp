#include "internal/corefmt/types.h"

#include <cassert>

namespace corefmt {
namespace {

// The records below spell the core's configuration format: every member its
// decoder takes, deprecated ones included, since a record the core reads
// must not be refused here.

constexpr MemberInfo kDialMembers[] = {
    {"detour"},
    {"bind_interface"},
    {"inet4_bind_address"},
    {"inet6_bind_address"},
    {"bind_address_no_port"},
    {"protect_path"},
    {"routing_mark"},
    {"reuse_addr"},
    {"netns"},
    {"connect_timeout"},
    {"tcp_fast_open"},
    {"tcp_multi_path"},
    {"disable_tcp_keep_alive"},
    {"tcp_keep_alive"},
    {"tcp_keep_alive_interval"},
    {"udp_fragment"},
    // A server's tag or a record of resolver options; the latter is the
    // DNS part's, not a node's, and is not judged here.
    {"domain_resolver"},
    {"network_strategy"},
    {"network_type"},
    {"fallback_network_type"},
    {"fallback_delay"},
    {"domain_strategy"},
};

constexpr MemberInfo kServerMembers[] = {{"server"}, {"server_port"}};

constexpr MemberInfo kECHMembers[] = {
    {"enabled"},
    {"config"},
    {"config_path"},
    {"query_server_name"},
    {"pq_signature_schemes_enabled"},
    {"dynamic_record_sizing_disabled"},
};
constexpr RecordInfo kECH{.members = kECHMembers, .variants = {}};

constexpr MemberInfo kUTLSMembers[] = {{"enabled"}, {"fingerprint"}};
constexpr RecordInfo kUTLS{.members = kUTLSMembers, .variants = {}};

constexpr MemberInfo kRealityMembers[] = {{"enabled"}, {"public_key"}, {"short_id"}};
constexpr RecordInfo kReality{.members = kRealityMembers, .variants = {}};

constexpr MemberInfo kTLSMembers[] = {
    {"enabled"},
    {"engine"},
    {"disable_sni"},
    {"server_name"},
    {"insecure"},
    {"alpn"},
    {"min_version"},
    {"max_version"},
    {"cipher_suites"},
    {"curve_preferences"},
    // Trusted certificates as PEM text (one text or a list of lines), or
    // the path of a PEM file.
    {"certificate"},
    {"certificate_path"},
    {"certificate_public_key_sha256"},
    {"client_certificate"},
    {"client_certificate_path"},
    {"client_key"},
    {"client_key_path"},
    {"fragment"},
    {"fragment_fallback_delay"},
    {"record_fragment"},
    {"kernel_tx"},
    {"kernel_rx"},
    {"handshake_timeout"},
    {"ech", &kECH},
    {"utls", &kUTLS},
    {"reality", &kReality},
};
constexpr RecordInfo kTLSRecord{.members = kTLSMembers, .variants = {}};

constexpr MemberInfo kTransportType[] = {{"type"}};
constexpr MemberInfo kHTTPTransportMembers[] = {
    {"type"}, {"host"}, {"path"}, {"method"}, {"headers"}, {"idle_timeout"}, {"ping_timeout"},
};
constexpr MemberInfo kWebSocketMembers[] = {
    {"type"}, {"path"}, {"headers"}, {"max_early_data"}, {"early_data_header_name"},
};
constexpr MemberInfo kGRPCMembers[] = {
    {"type"}, {"service_name"}, {"idle_timeout"}, {"ping_timeout"}, {"permit_without_stream"},
};
constexpr MemberInfo kHTTPUpgradeMembers[] = {{"type"}, {"host"}, {"path"}, {"headers"}};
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

constexpr MemberInfo kObfsMembers[] = {{"type"}, {"password"}};
constexpr RecordInfo kObfs{.members = kObfsMembers, .variants = {}};

constexpr MemberInfo kBrutalMembers[] = {{"enabled"}, {"up_mbps"}, {"down_mbps"}};
constexpr RecordInfo kBrutal{.members = kBrutalMembers, .variants = {}};
constexpr MemberInfo kMultiplexMembers[] = {
    {"enabled"},     {"protocol"}, {"max_connections"},  {"min_streams"},
    {"max_streams"}, {"padding"},  {"brutal", &kBrutal},
};
constexpr RecordInfo kMultiplex{.members = kMultiplexMembers, .variants = {}};

// "udp_over_tcp" is a switch or this record.
constexpr MemberInfo kUDPOverTCPMembers[] = {{"enabled"}, {"version"}};
constexpr RecordInfo kUDPOverTCP{.members = kUDPOverTCPMembers, .variants = {}};

constexpr MemberInfo kTLSBlock[] = {{"tls", &kTLSRecord}};
constexpr MemberInfo kTransportBlock[] = {{"transport", &kTransportRecord}};
constexpr MemberInfo kUsernameBlock[] = {{"username"}};
constexpr MemberInfo kPasswordBlock[] = {{"password"}};
constexpr MemberInfo kUUIDBlock[] = {{"uuid"}};
constexpr MemberInfo kShadowsocksBlock[] = {{"method"}, {"plugin"}, {"plugin_opts"}};
constexpr MemberInfo kFlowBlock[] = {{"flow"}};
constexpr MemberInfo kVMessBlock[] = {{"alter_id"}, {"security"}};
constexpr MemberInfo kSocksVersionBlock[] = {{"version"}};
constexpr MemberInfo kTUICBlock[] = {
    {"congestion_control"}, {"udp_relay_mode"}, {"udp_over_stream"},
    {"zero_rtt_handshake"}, {"heartbeat"},
};
constexpr MemberInfo kHysteria2Block[] = {
    {"up_mbps"}, {"down_mbps"}, {"obfs", &kObfs}, {"server_ports"}, {"hop_interval"},
};

// Each type's members beyond its blocks.
constexpr MemberInfo kSSHOwn[] = {
    {"user"},     {"private_key"},         {"private_key_path"}, {"private_key_passphrase"},
    {"host_key"}, {"host_key_algorithms"}, {"client_version"},
};
constexpr MemberInfo kTorOwn[] = {
    {"executable_path"}, {"extra_args"}, {"data_directory"}, {"torrc"}};
constexpr MemberInfo kHTTPOwn[] = {{"path"}, {"headers"}};
constexpr MemberInfo kNetworkOwn[] = {{"network"}};
constexpr MemberInfo kVLESSOwn[] = {{"network"}, {"packet_encoding"}, {"multiplex", &kMultiplex}};
constexpr MemberInfo kVMessOwn[] = {
    {"global_padding"},  {"authenticated_length"},   {"network"},
    {"packet_encoding"}, {"multiplex", &kMultiplex},
};
constexpr MemberInfo kNaiveOwn[] = {
    {"insecure_concurrency"},    {"extra_headers"}, {"udp_over_tcp", &kUDPOverTCP}, {"quic"},
    {"quic_congestion_control"},
};
constexpr MemberInfo kSnellOwn[] = {{"psk"}, {"version"}, {"obfs_mode"}, {"obfs_host"}};
constexpr MemberInfo kSocksOwn[] = {{"network"}, {"udp_over_tcp", &kUDPOverTCP}};
constexpr MemberInfo kAnyTLSOwn[] = {
    {"idle_session_check_interval"}, {"idle_session_timeout"}, {"min_idle_session"}};
constexpr MemberInfo kTrojanOwn[] = {{"network"}, {"multiplex", &kMultiplex}};
constexpr MemberInfo kHysteriaOwn[] = {
    {"server_ports"}, {"hop_interval"},     {"up"},          {"up_mbps"},
    {"down"},         {"down_mbps"},        {"obfs"},        {"auth"},
    {"auth_str"},     {"recv_window_conn"}, {"recv_window"}, {"disable_mtu_discovery"},
    {"network"},
};
constexpr MemberInfo kHysteria2Own[] = {{"network"}, {"brutal_debug"}};
constexpr MemberInfo kShadowTLSOwn[] = {{"version"}};
constexpr MemberInfo kShadowsocksOwn[] = {
    {"network"}, {"udp_over_tcp", &kUDPOverTCP}, {"multiplex", &kMultiplex}};

constexpr MemberInfo kWireGuardPeerMembers[] = {
    {"address"},        {"port"},        {"public_key"},
    {"pre_shared_key"}, {"allowed_ips"}, {"persistent_keepalive_interval"},
    {"reserved"},
};
constexpr RecordInfo kWireGuardPeer{.members = kWireGuardPeerMembers, .variants = {}};
constexpr MemberInfo kWireGuardOwn[] = {
    {"system"},
    {"name"},
    {"mtu"},
    {"address"},
    {"private_key"},
    {"listen_port"},
    {"peers", &kWireGuardPeer},
    {"udp_timeout"},
    {"workers"},
};
constexpr MemberInfo kTailscaleOwn[] = {
    {"state_directory"},
    {"auth_key"},
    {"control_url"},
    {"ephemeral"},
    {"hostname"},
    {"accept_routes"},
    {"exit_node"},
    {"exit_node_allow_lan_access"},
    {"advertise_routes"},
    {"advertise_exit_node"},
    {"advertise_tags"},
    {"relay_server_port"},
    {"relay_server_static_endpoints"},
    {"system_interface"},
    {"system_interface_name"},
    {"system_interface_mtu"},
    {"udp_timeout"},
};

constexpr uint32_t kTLSServer = kDial | kServer | kTLS;

constexpr TypeInfo kKnown[] = {
    // Outbound protocols that a node of the catalog may use.
    {"ssh", Kind::kOutbound, kDial | kServer | kPassword, true, kSSHOwn},
    {"tor", Kind::kOutbound, kDial, true, kTorOwn},
    {"http", Kind::kOutbound, kTLSServer | kUsername | kPassword, true, kHTTPOwn},
    {"tuic", Kind::kOutbound, kTLSServer | kUUID | kPassword | kTUIC, true, kNetworkOwn},
    {"vless", Kind::kOutbound, kTLSServer | kTransport | kUUID | kFlow, true, kVLESSOwn},
    {"vmess", Kind::kOutbound, kTLSServer | kTransport | kUUID | kVMess, true, kVMessOwn},
    {"naive", Kind::kOutbound, kTLSServer | kUsername | kPassword, true, kNaiveOwn},
    {"snell", Kind::kOutbound, kDial | kServer, true, kSnellOwn},
    {"socks", Kind::kOutbound, kDial | kServer | kUsername | kPassword | kSocksVersion, true,
     kSocksOwn},
    {"anytls", Kind::kOutbound, kTLSServer | kPassword, true, kAnyTLSOwn},
    {"trojan", Kind::kOutbound, kTLSServer | kTransport | kPassword, true, kTrojanOwn},
    {"hysteria", Kind::kOutbound, kTLSServer, true, kHysteriaOwn},
    {"hysteria2", Kind::kOutbound, kTLSServer | kPassword | kHysteria2, true, kHysteria2Own},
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
  }
  return {};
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
