#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <cstdio>

#include "internal/base/text.h"

namespace base {
namespace {

bool IsMapped(const IPAddr& a) {
  if (a.family != IPAddr::Family::kV6) return false;
  for (int i = 0; i < 10; i++) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

std::string FormatV4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string FormatV6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::"; the first
  // one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

}  // namespace

bool IPAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  int n = family == Family::kV4 ? 4 : 16;
  for (int i = 0; i < n; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IPAddr::IsMulticast() const {
  if (family == Family::kV4) return (bytes[0] & 0xf0) == 0xe0;
  if (IsMapped(*this)) return (bytes[12] & 0xf0) == 0xe0;
  return family == Family::kV6 && bytes[0] == 0xff;
}

std::string IPAddr::String() const {
  switch (family) {
    case Family::kNone:
      return "";
    case Family::kV4:
      return FormatV4(bytes.data());
    case Family::kV6:
      break;
  }
  if (IsMapped(*this)) return "::ffff:" + FormatV4(bytes.data() + 12);
  return FormatV6(bytes);
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "";
  return addr.String() + "/" + std::to_string(bits);
}

Result<IPAddr> ParseIPAddr(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::New(
        std::string(kCodeBadAddress),
        "IP 地址 " + Quote(text) + " 无效" + (why.empty() ? "" : ": ") + std::string(why));
  };
  if (text.find('%') != std::string_view::npos) return fail("不支持 IPv6 区域标识");
  // inet_pton reads exactly the strict forms: four decimal octets without
  // leading zeros, IPv6 groups of at most four digits, an embedded IPv4 tail.
  std::string z(text);
  IPAddr a;
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) != 1) return fail("");
    a.family = IPAddr::Family::kV4;
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return fail("");
  a.family = IPAddr::Family::kV6;
  return a;
}

Result<IPPrefix> ParseIPPrefix(std::string_view text) {
  auto fail = [&](std::string why) {
    return Error::New(std::string(kCodeBadAddress), "IP 前缀 " + Quote(text) + " 无效: " + why);
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("缺少 \"/\"");
  std::string_view addr_text = text.substr(0, slash), bits_text = text.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) {
    return fail("不支持 IPv6 区域标识");
  }
  auto addr = ParseIPAddr(addr_text);
  if (!addr.ok()) return fail(addr.error().ToString());
  bool digits = !bits_text.empty() && bits_text.size() <= 3;
  for (char c : bits_text) digits = digits && c >= '0' && c <= '9';
  if (!digits || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return fail("前缀长度 " + Quote(bits_text) + " 无效");
  }
  int bits = std::stoi(std::string(bits_text));
  int max = addr->family == IPAddr::Family::kV4 ? 32 : 128;
  if (bits > max) return fail("前缀长度超出范围");
  return IPPrefix{*addr, bits};
}

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto fail = [&] {
    return Error::New(std::string(kCodeBadAddress), "MAC 地址 " + std::string(s) + " 无效");
  };
  auto size_ok = [](size_t n) { return n == 6 || n == 8 || n == 20; };
  std::vector<uint8_t> out;
  if (s.size() < 14) return fail();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return fail();
    size_t n = (s.size() + 1) / 3;
    if (!size_ok(n)) return fail();
    for (size_t i = 0; i < n; i++) {
      size_t x = 3 * i;
      if (!IsHex(s[x]) || !IsHex(s[x + 1])) return fail();
      if (i + 1 < n && s[x + 2] != s[2]) return fail();
      out.push_back(static_cast<uint8_t>(HexValue(s[x]) << 4 | HexValue(s[x + 1])));
    }
    return out;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return fail();
    size_t n = 2 * (s.size() + 1) / 5;
    if (!size_ok(n)) return fail();
    for (size_t g = 0; g < n / 2; g++) {
      size_t x = 5 * g;
      for (size_t k = 0; k < 4; k++) {
        if (!IsHex(s[x + k])) return fail();
      }
      if (g + 1 < n / 2 && s[x + 4] != '.') return fail();
      out.push_back(static_cast<uint8_t>(HexValue(s[x]) << 4 | HexValue(s[x + 1])));
      out.push_back(static_cast<uint8_t>(HexValue(s[x + 2]) << 4 | HexValue(s[x + 3])));
    }
    return out;
  }
  return fail();
}

}  // namespace base
