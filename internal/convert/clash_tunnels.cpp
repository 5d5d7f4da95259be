#include "internal/convert/clash_outbounds.h"
#include "internal/sharelink/base64.h"

namespace convert::clash {

// The core speaks Snell versions 4 and 6; version 5 without its QUIC mode is
// version 4 on the wire. Version 4 has the HTTP disguise only, version 6
// none.
std::optional<int64_t> SnellVersion(const Y& p) {
  base::Result<int64_t> v = base::ParseInt(ScalarOf(DirectMember(p, "version")), 10, 64);
  if (!v.ok()) return std::nullopt;
  if (*v == 4 || *v == 5) return 4;
  if (*v == 6) return 6;
  return std::nullopt;
}

// Why the core cannot take a Snell proxy, naming the version or the disguise
// that it lacks: a user who reads only "snell" cannot tell which it was.
std::optional<std::string> SnellRefusal(const Y& p) {
  const Y written = DirectMember(p, "version");
  if (!written.IsDefined() || written.IsNull()) return "no version";
  base::Result<int64_t> number = base::ParseInt(ScalarOf(written), 10, 64);
  if (!number.ok()) return "version is not a number";
  std::optional<int64_t> version = SnellVersion(p);
  if (!version.has_value()) return "version " + std::to_string(*number);
  // Version 6 derives its keys from a pre-shared key of 12 to 255 bytes; the
  // core refuses to start with a shorter or longer one.
  size_t psk = ScalarOf(DirectMember(p, "psk")).size();
  if (*version == 6 && (psk < 12 || psk > 255)) return "";
  std::string_view obfs = ScalarOf(DirectMember(DirectMember(p, "obfs-opts"), "mode"));
  if (obfs.empty() || obfs == "none" || (obfs == "http" && *version == 4)) return std::nullopt;
  // Only Clash's own mode names are quoted: the member is free text.
  std::string mode =
      obfs == "http" || obfs == "tls" ? "obfs mode " + base::Quote(obfs) : "an unknown obfs mode";
  return mode + " in version " + std::to_string(*number);
}

Value Snell(Fields& p) {
  Obj o = Server(p);
  // Only expressible proxies come here: the version is 4, 5 or 6.
  std::optional<int64_t> version = p.Integer("version");
  o.Int("version", version == 5 ? 4 : version);
  o.Add("psk", Value(Required(p, "psk")));
  Fields obfs = p.Sub("obfs-opts");
  if (std::string mode = obfs.Text("mode"); mode == "http") {
    o.Add("obfs_mode", Value(mode)).Text("obfs_host", obfs.Text("host"));
  }
  return o.Done();
}

Value SSH(Fields& p) {
  Obj o = Server(p);
  o.Text("user", p.Text("username")).Text("password", p.Text("password"));
  // Clash takes the key itself or the path of a key file in one member.
  std::string key = p.Text("private-key");
  o.Text(key.find("-----BEGIN") != std::string::npos ? "private_key" : "private_key_path",
         std::move(key));
  o.Text("private_key_passphrase", p.Text("private-key-passphrase"));
  o.List("host_key", p.Texts("host-key"));
  o.List("host_key_algorithms", p.Texts("host-key-algorithms"));
  return o.Done();
}

// Clash's "reserved": three numbers, or their base64.
std::optional<Value> Reserved(Fields& p) {
  Y n = p.Get("reserved");
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  Value::Array bytes;
  if (n.IsScalar()) {
    std::optional<std::string> raw = sharelink::DecodeBase64(n.Scalar());
    if (!raw.has_value() || raw->size() != 3) {
      p.Fault("reserved", "is not three bytes");
      return std::nullopt;
    }
    for (char c : *raw) bytes.emplace_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
    return Value(std::move(bytes));
  }
  if (n.IsSequence() && n.size() == 3) {
    for (size_t i = 0; i < n.size(); ++i) {
      base::Result<uint64_t> b = base::ParseUint(ScalarOf(n.Item(i)), 10, 8);
      if (!b.ok()) break;
      bytes.emplace_back(static_cast<unsigned>(*b));
    }
    if (bytes.size() == 3) return Value(std::move(bytes));
  }
  p.Fault("reserved", "is not three bytes");
  return std::nullopt;
}

Value WireGuardPeer(Fields& peer) {
  Obj o = Server(peer, "address", "port");
  o.Add("public_key", Value(Required(peer, "public-key")));
  o.Text("pre_shared_key", peer.Text("pre-shared-key"));
  std::vector<std::string> allowed = peer.Texts("allowed-ips");
  if (allowed.empty()) allowed = {"0.0.0.0/0", "::/0"};
  o.List("allowed_ips", allowed);
  o.Int("persistent_keepalive_interval", peer.Integer("persistent-keepalive"));
  o.Maybe("reserved", Reserved(peer));
  return o.Done();
}

// An endpoint: the interface addresses and key, then one peer (the proxy's
// own server members) or Clash's list "peers".
Value WireGuard(Fields& p) {
  Obj o;
  std::vector<std::string> addresses;
  if (std::string ip = p.Text("ip"); !ip.empty())
    addresses.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
  if (std::string ip6 = p.Text("ipv6"); !ip6.empty()) {
    addresses.push_back(ip6.find('/') == std::string::npos ? ip6 + "/128" : ip6);
  }
  if (addresses.empty()) p.state().Fault("missing interface address");
  o.List("address", addresses);
  o.Add("private_key", Value(Required(p, "private-key")));
  o.Int("mtu", p.Integer("mtu"));
  Value::Array peers;
  Y list = p.Get("peers");
  if (list.IsDefined() && list.IsSequence() && list.size() > 0) {
    for (size_t j = 0; j < list.size(); ++j) {
      const Y item = list.Item(j);
      Fields peer(item, p.state(), "peers[" + std::to_string(j) + "].");
      if (!item.IsMap()) p.state().Fault("a peer is not a mapping");
      peers.push_back(WireGuardPeer(peer));
    }
  } else {
    peers.push_back(WireGuardPeer(p));
  }
  o.Add("peers", Value(std::move(peers)));
  return o.Done();
}

bool WireGuardExpressible(const Y& p) {
  // AmneziaWG's junk packets have no counterpart in the core.
  return !DirectMember(p, "amnezia-wg-option").IsDefined();
}

}  // namespace convert::clash
