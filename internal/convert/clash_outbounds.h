// The mappings of Clash proxies to the core's outbounds, one per Clash type,
// grouped by protocol family: the V2Ray-era proxies over TCP with the TLS and
// transport pieces every family shares (clash_proxies.cpp), the QUIC-based
// ones and AnyTLS (clash_quic.cpp), and Snell, SSH and WireGuard
// (clash_tunnels.cpp). Each mapping reads one proxy's Fields and records its
// first fault there; an "Expressible" predicate says, before anything is
// read, whether the core can take that proxy at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/convert/clash_fields.h"

namespace convert::clash {

// A header value as the core reads it: one text, or a list for several.
Value HeaderValue(const std::vector<std::string>& values);
// Headers as the core's "headers" object, in written order.
Value HeadersObject(const std::vector<std::pair<std::string, std::vector<std::string>>>& headers);
// Clash's "server" and "port" under the core's names for them: "server" and
// "server_port" for every outbound, "address" and "port" for a WireGuard peer.
Obj Server(Fields& p, std::string server_key = "server", std::string port_key = "server_port");
std::string Required(Fields& p, std::string_view key);

enum class TLSMode {
  kOptional,  // on when "tls" is true (or Reality options are given)
  kAlways,    // the protocol always runs over TLS
  kQUIC,      // always on, over QUIC: no uTLS
};

// Whether a proxy of this mode runs over TLS, by its merged members.
bool TLSOn(const Fields& p, TLSMode mode);

// The certificates of the authority a proxy trusts, in PEM, and nothing else
// of the text (a private key beside them is dropped): the file that "ca"
// names (it wins, as in Clash), else "ca-str"; nullopt when neither is given.
// The file is read only for a document that is a local file the user named
// (State::file_dir), a relative path against that file's folder. Fails for
// "ca" in any other document, when the file cannot be read, and when the
// text holds no certificate, which the core would refuse.
base::Result<std::optional<std::string>> TrustedCertificate(const Fields& p);

// Clash's TLS members: tls, servername or sni, skip-cert-verify, alpn,
// ca or ca-str, client-fingerprint and reality-opts.
std::optional<Value> TLS(Fields& p, TLSMode mode);
bool TransportExpressible(const Y& network);
// Clash's "network" with its option block, as the core's V2Ray transport.
std::optional<Value> Transport(Fields& p);

// The V2Ray-era proxies (clash_proxies.cpp).
Value Shadowsocks(Fields& p);
bool ShadowsocksExpressible(const Y& p);
Value VMess(Fields& p);
Value VLESS(Fields& p);
bool VLESSExpressible(const Y& p);
bool V2RayExpressible(const Y& p);
Value Trojan(Fields& p);
bool TrojanExpressible(const Y& p);
Value Socks(Fields& p);
bool SocksExpressible(const Y& p);
Value HTTP(Fields& p);

// QUIC and AnyTLS (clash_quic.cpp).
Value Hysteria(Fields& p);
bool HysteriaExpressible(const Y& p);
Value Hysteria2(Fields& p);
Value TUIC(Fields& p);
bool TUICExpressible(const Y& p);
Value AnyTLS(Fields& p);

// Snell, SSH and WireGuard (clash_tunnels.cpp). SnellRefusal: why the core
// cannot take a Snell proxy, nullopt when it can.
std::optional<std::string> SnellRefusal(const Y& p);
Value Snell(Fields& p);
Value SSH(Fields& p);
Value WireGuard(Fields& p);
bool WireGuardExpressible(const Y& p);

}  // namespace convert::clash
