// Reading share links back into node records. ParseLink takes one link (of
// any scheme that export.h writes, plus the "https", "socks5" and "hy2"
// spellings other clients use) and returns one outbound record of the
// registry's types, its options written in a fixed member order with zero
// values left out, so that reading, exporting and reading again gives the
// same record. Shadowsocks, SOCKS and HTTP links are read by the rules the
// conversion of imported content has always used (ParseShadowsocks,
// ParseSOCKS, ParseHTTP); VLESS, VMess, Trojan, TUIC, Hysteria2 and AnyTLS
// links by ParseCoreLink, in the forms the core's clients write.
// Every failure carries the code sharelink.invalid_link, and no error text
// repeats any part of the link: links hold passwords and tokens, and these
// texts are stored in diagnostics and history. The records are not checked
// against a document's rules; the caller validates them. Pure functions,
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/corefmt/record.h"

namespace sharelink {

// The uTLS fingerprint of a Reality node that names none: the core's Reality
// client runs only over uTLS, and Clash picks this browser by itself.
inline constexpr std::string_view kRealityFingerprint = "chrome";

// The Hysteria2 obfuscations the core knows, in its spelling: salamander, and
// gecko, which also takes bounds of its packet sizes (the core's defaults
// hold where a link or document gives none). The core refuses either without
// a password.
inline constexpr std::string_view kSalamander = "salamander";
inline constexpr std::string_view kGecko = "gecko";

// The core's spelling of a Hysteria2 obfuscation type written in any letter
// case, or "" for a type the core does not know.
std::string_view Hysteria2ObfsType(std::string_view type);

// Reads one link, already trimmed by the caller. "empty link" for the empty
// text; "missing URI scheme" when "://" is absent or starts the text; then by
// the scheme before the first "://", in any letter case: "ss" to
// ParseShadowsocks, "http"/"https" to ParseHTTP, "socks"/"socks5" to
// ParseSOCKS, every other scheme to ParseCoreLink.
base::Result<corefmt::Outbound> ParseLink(std::string_view link);

// ss://<credentials>@host:port[?plugin=name;opts][#tag], the credentials as
// "method:password" or as base64 of it. Errors: "invalid Shadowsocks link:
// <URL fault>" (also for a host with a colon outside brackets), "Shadowsocks
// link requires credentials and a server", "invalid Shadowsocks
// credentials", the port errors below, and "invalid Shadowsocks link:
// unsupported member "<key>"" for a transport ("type"), TLS ("security") or
// ShadowTLS ("shadow-tls") member, which the core's record cannot hold.
base::Result<corefmt::Outbound> ParseShadowsocks(std::string_view link);

// socks://[user[:password]@]host:port[#tag], the part after "://" possibly
// base64 as a whole, a lone user name (no ":") possibly base64 of
// "user:password"; the tag is decoded like a query value ("+" is a space).
// Version "5". Errors: "invalid SOCKS link: <URL fault>", "SOCKS link requires
// a server and port", then the port errors.
base::Result<corefmt::Outbound> ParseSOCKS(std::string_view link);

// http(s)://[user[:password]@]host:port[#tag]; "https" attaches enabled TLS
// with the host as server name. Path and query are ignored. Errors: "invalid
// HTTP proxy link: <URL fault>", "HTTP proxy link requires a server", then
// the port errors.
base::Result<corefmt::Outbound> ParseHTTP(std::string_view link);

// vless, vmess, trojan, tuic, hysteria2/hy2 and anytls links, with the query
// members export.h writes and the forms other clients write: "h2" for the
// HTTP transport, "allowInsecure"/"allow_insecure", "peer" for "sni", "a-b"
// port ranges, TCP with an HTTP header disguise ("headerType=http", VMess
// "type": "http"; refused under TLS), a bare heartbeat in milliseconds and a
// bare hop interval in seconds, a VMess remark after the base64 (the tag when
// the record has no "ps") and the VMess cipher as "security". A "pbk" makes
// the TLS settings Reality, and Reality without "fp" gets
// kRealityFingerprint. Hysteria2 and AnyTLS links may leave the port out
// (443); Hysteria2 takes a port list in the address ("h:123,5000-6000").
// A host with a colon outside brackets is refused, and so are a Hysteria2
// "pinSHA256" or AnyTLS "hpkp" certificate pin beside an insecure switch
// (the record cannot keep the pin) and a Hysteria2 "obfs" without
// "obfs-password".
// Errors start with "invalid <protocol> link: " and name the failing part
// ("missing server", "unsupported transport type", "invalid base64", ...);
// "unsupported link scheme" for any other scheme.
base::Result<corefmt::Outbound> ParseCoreLink(std::string_view link);

// The port of a link: decimal digits only (leading zeros allowed, no sign)
// with a value of 1 to 65535. Errors: "invalid server port: missing", "invalid
// server port: not a decimal number", "invalid server port: out of range".
base::Result<uint16_t> ParsePort(std::string_view text);

// Appends a Hysteria2 port list to `out` in the core's form: items split at
// ",", white space around them and empty items ignored, each a port or a
// range "a-b" or "a:b" with a <= b, written "a:b" (a lone port as "p:p", as
// the core takes only ranges). False, with `out` unspecified, when an item is
// neither.
bool AppendPortRanges(std::string_view list, std::vector<std::string>& out);

// What a diagnostic may say about where a text came from: "<scheme>://..."
// with the scheme in lower case when the trimmed text holds "://" after at
// least one character and the text before it is a URI scheme (a letter, then
// letters, digits, "+", "-" or "."), else "input". Never credentials, hosts
// or tags.
std::string SourceLabel(std::string_view text);

}  // namespace sharelink
