// IP addresses, IP prefixes and hardware (MAC) addresses in the strict text
// forms the proxy core reads: dotted-quad IPv4 without leading zeros, IPv6
// with at most four hexadecimal digits a group and no zone, a prefix length in
// decimal without leading zeros, and MAC addresses in the colon, hyphen or dot
// notations. Texts are written back in the canonical forms (RFC 5952 for
// IPv6, an IPv4-mapped address as ::ffff:a.b.c.d). Values are plain data;
// every function is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Code of every reading failure here.
inline constexpr std::string_view kCodeBadAddress = "net.bad_address";

// An IPv4 or IPv6 address; the default value is the zero address, which is
// neither (as an empty text reads).
struct IPAddr {
  enum class Family { kNone, kV4, kV6 };
  Family family = Family::kNone;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes

  bool IsValid() const { return family != Family::kNone; }
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 224.0.0.0/4 or ff00::/8; an IPv4-mapped IPv6 address is judged as the
  // IPv4 address it maps.
  bool IsMulticast() const;
  // The canonical text; empty for the zero address.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// An address and a prefix length; the address part need not be the network
// address. The default value is the zero prefix (IsValid false).
struct IPPrefix {
  IPAddr addr{};
  int bits = -1;

  bool IsValid() const { return addr.IsValid() && bits >= 0; }
  // "<address>/<bits>"; empty for the zero prefix.
  std::string String() const;
  bool operator==(const IPPrefix&) const = default;
};

// Reads an address. Failure (code kCodeBadAddress), in the program's
// language as the address comes from the user's files: `IP 地址 "x" 无效`, or
// `IP 地址 "fe80::1%eth0" 无效: 不支持 IPv6 区域标识`.
Result<IPAddr> ParseIPAddr(std::string_view text);

// Reads "<address>/<bits>". Failures (code kCodeBadAddress) read
// `IP 前缀 "x" 无效: 缺少 "/"`, `... 前缀长度 "08" 无效`, `... 前缀长度超出范围`,
// or name the address fault (`IP 前缀 "x/8" 无效: IP 地址 "x" 无效`).
Result<IPPrefix> ParseIPPrefix(std::string_view text);

// Reads a hardware address of 6, 8 or 20 bytes written as hexadecimal pairs
// separated by ":" or "-" (00:11:22:33:44:55) or as groups of four separated
// by "." (0011.2233.4455). Failure (code kCodeBadAddress):
// "MAC 地址 <text> 无效".
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);

}  // namespace base
