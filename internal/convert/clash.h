// Reader of Clash YAML documents. A Clash configuration lists its proxies
// under "proxies", each a mapping with a name, a Clash type and the options of
// that type. ReadClash reads the document once and gives two things: the
// configuration record (every proxy's name, Clash type and the core type it
// maps to, empty when the core cannot express the proxy) and the node records
// of every proxy that maps, with Clash's TLS, transport, plugin and
// per-protocol options moved into the core's option members.
//
// Supported Clash types and their core types: ss (shadowsocks; plugins obfs
// and v2ray-plugin), vmess, vless, trojan (transports tcp, ws with
// httpupgrade, h2, http, grpc; TLS with SNI, ALPN, uTLS and Reality), socks5
// (socks, without TLS), http, hysteria (UDP protocol only), hysteria2, tuic
// (version 5, with a UUID), anytls, snell (versions 4 to 6, HTTP disguise in
// version 4 only), ssh and wireguard (an endpoint). Every
// other type, and a proxy whose plugin, transport or protocol variant the
// core lacks, maps to the empty type; so does a proxy whose certificate pin
// ("fingerprint") stands beside skip-cert-verify, as the core cannot keep the
// pin. A Hysteria2 proxy with salamander obfuscation needs its password.
//
// Error texts name positions, keys and kinds, never a value: a document holds
// passwords and keys, and these texts end up in diagnostics. A document may
// not expand through YAML aliases to more than a few times its own size. Pure
// function, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/document.h"

namespace convert {

// One entry of "proxies" as the configuration record holds it.
struct ClashProxy {
  std::string name;       // "name", empty when absent
  std::string type;       // Clash's "type" as written
  std::string core_type;  // the core type it maps to; "" when unsupported
  // Why a proxy of a supported type is unsupported, for its finding (Snell's
  // version or disguise, a certificate pin beside skip-cert-verify); "" when
  // it maps or when its type and variant say enough.
  std::string refusal;

  bool operator==(const ClashProxy&) const = default;
};

struct ClashResult {
  // The YAML reader's failure (syntax, a document that is not a mapping,
  // "proxies" not a list, an entry not a mapping). When set, nothing below is
  // filled.
  base::Error read_error;
  std::vector<ClashProxy> proxies;
  // The conversion's failure: the first proxy that maps but cannot be
  // converted, as `proxy <position> "<name>": <reason>`.
  base::Error convert_error;
  // The converted nodes, in list order; empty when convert_error is set.
  provider::Document nodes;
  // The position in `proxies` (from 0) of each outbound and each endpoint of
  // `nodes`, so that a finding about a node names the proxy the user wrote.
  std::vector<size_t> outbound_positions;
  std::vector<size_t> endpoint_positions;
};

// Reads a Clash document. `file_dir` is the folder of the local file the user
// named when the document is one: only then is a proxy's "ca" file read (a
// relative path against that folder); from any other source such a proxy is
// unsupported, its refusal pointing to "ca-str". REQUIRES nothing of the
// text; never throws.
ClashResult ReadClash(std::string_view text, std::optional<std::string> file_dir = std::nullopt);

}  // namespace convert
