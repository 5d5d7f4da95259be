// The two native sections of the inbound settings, decoded into the proxy
// core's own inbound option records: the eBPF inbound and the TUN inbound,
// each with "type" and "tag" beside its members at one level. Reading is
// strict (exact member names, each name once per object, unknown members
// refused at every depth) and every list-valued member is read by one list
// reader per element kind: an array, null for an empty list, or a single
// element standing for a list of one. Writing is compact, members in the
// order of the records below, zero and empty members left out, lists always
// as arrays. The codec tables are built on first use and only read after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/netaddr.h"

namespace inbound {

// The network list of the eBPF section: its entries ("tcp", "udp") sorted
// and each once, joined with line feeds; empty stands for both.
struct NetworkList {
  std::string value;
  bool operator==(const NetworkList&) const = default;
};

// A firewall mark: a JSON number, or a text in decimal or with a base prefix
// (0x, 0o, 0b, a leading 0).
struct FwMark {
  uint32_t value = 0;
  bool operator==(const FwMark&) const = default;
};

// Reads a firewall mark the core's way; null leaves `out` as it was. Other
// kinds and texts that are no 32-bit number fail with the reader's error.
base::Error ReadFwMark(const base::json::Value& v, FwMark& out, const base::json::Field& at);

// A NAT behaviour: empty, "endpoint_independent", "address_dependent" or
// "address_and_port_dependent".
struct NATBehavior {
  std::string value;
  bool operator==(const NATBehavior&) const = default;
};

// A time-out: a JSON number of seconds or a duration text ("1m30s").
using Duration = std::chrono::nanoseconds;

struct LocalPathOptions {
  std::optional<bool> Enabled;
  std::string DNSMode;
  std::string DataPlane;
  std::string CgroupPath;
  std::optional<bool> IPv6;
  std::optional<bool> BypassPrivateAddress;
  std::vector<std::string> BypassRuleSet;
  std::vector<base::IPPrefix> BypassExclude;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<uint16_t> BypassPort;
  std::vector<std::string> BypassPortRange;
  bool operator==(const LocalPathOptions&) const = default;
};

struct SharedPathOptions {
  std::optional<bool> Enabled;
  bool DefaultInterface = false;
  std::string DataPlane;
  std::string DNSMode;
  std::vector<std::string> Interface;
  std::optional<bool> IPv6;
  std::optional<bool> BypassPrivateAddress;
  std::vector<std::string> BypassRuleSet;
  std::vector<base::IPPrefix> BypassExclude;
  std::vector<base::IPPrefix> IncludeSourceCIDR;
  std::vector<base::IPPrefix> ExcludeSourceCIDR;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  std::vector<uint16_t> BypassPort;
  std::vector<std::string> BypassPortRange;
  bool operator==(const SharedPathOptions&) const = default;
};

// The eBPF inbound options, without type and tag.
struct EBPFInboundOptions {
  NetworkList Network;
  Duration UDPTimeout{};
  std::optional<bool> UDPFragment;
  uint16_t TCPriority = 0;
  LocalPathOptions Local;
  SharedPathOptions Shared;
  std::string FakeIPICMP;
  bool operator==(const EBPFInboundOptions&) const = default;
};

struct HTTPProxyOptions {
  bool Enabled = false;
  std::string Server;
  uint16_t ServerPort = 0;
  std::vector<std::string> BypassDomain;
  std::vector<std::string> MatchDomain;
  bool operator==(const HTTPProxyOptions&) const = default;
};

struct TUNPlatformOptions {
  HTTPProxyOptions HTTPProxy;
  bool operator==(const TUNPlatformOptions&) const = default;
};

// The TUN inbound options, without type and tag.
struct TUNInboundOptions {
  std::string InterfaceName;
  std::string Netns;
  uint32_t MTU = 0;
  std::vector<base::IPPrefix> Address;
  std::string DNSMode;
  std::vector<base::IPAddr> DNSAddress;
  bool AutoRoute = false;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  bool AutoRedirectDisableMarkMode = false;
  FwMark AutoRedirectInputMark;
  FwMark AutoRedirectOutputMark;
  FwMark AutoRedirectResetMark;
  FwMark AutoRedirectTproxyMark;
  uint16_t AutoRedirectNfqueue = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  bool ExcludeMPTCP = false;
  std::vector<base::IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<base::IPPrefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<base::IPPrefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  Duration UDPTimeout{};
  NATBehavior UDPMapping;
  NATBehavior UDPFiltering;
  uint32_t UDPNATMax = 0;
  bool MultiQueue = false;
  TUNPlatformOptions Platform;
  bool operator==(const TUNInboundOptions&) const = default;
};

// A native section as the core reads it: "type", "tag" and the options.
struct ebpfInbound {
  std::string Type;
  std::string Tag;
  EBPFInboundOptions Options;
};
struct tunInbound {
  std::string Type;
  std::string Tag;
  TUNInboundOptions Options;
};

// Reads `content` (one JSON object) into `out`. Failures carry the JSON
// module's texts with the whole member path from the section's name
// ("未知字段 tun.x", "tun.mtu: 应为 0 到 4294967295 之间的整数，实际为数字 -1",
// "tun.address[0]: IP 前缀 ... 无效"), the first one in text order; an eBPF
// network entry other than "tcp" or "udp" fails with the ValidationError
// "ebpf.network_invalid".
base::Error unmarshalNative(std::string_view content, ebpfInbound& out);
base::Error unmarshalNative(std::string_view content, tunInbound& out);

// The record as compact JSON (see the file comment). Never fails today; the
// result type leaves room for a member that cannot be written.
base::Result<std::string> marshalNative(const ebpfInbound& in);
base::Result<std::string> marshalNative(const tunInbound& in);

}  // namespace inbound
