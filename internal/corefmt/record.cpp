/*
 * Turns JSON records of outbounds, endpoints and providers into nodes and typed options, writes
 * nodes back as JSON, and judges whether the core would take a node's members. Decoding goes
 * through DecodeTyped, which splits off the type and tag and keeps the other members as they are,
 * then through ReadTyped, which reads the members of the type's blocks with a list of
 * MemberReaders. Judging is a separate and stricter walk: FindMemberProblem looks members up in
 * the type's table, and ProblemInValue and ProblemInRecord call each other down nested records
 * until the first finding. A node can therefore decode and still have a finding. No state is kept
 * between calls, so each query reads the node's options afresh.
 */
#include "internal/corefmt/record.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace corefmt {
namespace {

using base::Error;
using base::json::Field;
using base::json::MemberReader;
using base::json::Value;

// The core's Go names of a record, for unmarshal texts.
struct GoNames {
  // Named in the error for a value that is neither an object nor null.
  std::string_view type;    // "option.Outbound"
  // Qualifies the place of a "type" or "tag" member that cannot be read.
  std::string_view record;  // "Outbound"
};

GoNames GoNamesOf(Kind kind) {
  switch (kind) {
    case Kind::kOutbound:
      return {"option.Outbound", "Outbound"};
    case Kind::kEndpoint:
      return {"option.Endpoint", "Endpoint"};
    case Kind::kProvider:
      return {"option.Provider", "Provider"};
  }
  // Reached only by a value that no case names. Without a default label, a compiler can warn when
  // a new Kind is missing from the switch.
  return {"option.Outbound", "Outbound"};
}

// The core's list options accept one value in place of a list.
Error ReadListable(const Value& v, std::vector<std::string>& out, const Field& at) {
  if (v.is_string()) {
    // One text such as "h2" becomes a list of one element and replaces whatever `out` held.
    out.assign(1, v.as_string());
    return {};
  }
  return base::json::ReadStrings(v, out, at);
}

// Reads into a 64-bit local and narrows only after the range was accepted, so 65536 is an error
// that leaves `out` as it was instead of wrapping to 0.
Error ReadUint16(const Value& v, uint16_t& out, const Field& at) {
  // Starts from the current value, so a successful read that stores nothing leaves `out`
  // unchanged.
  int64_t n = out;
  Error e = base::json::ReadInt(v, n, at, "uint16", 0, 65535);
  if (e.ok()) out = static_cast<uint16_t>(n);
  return e;
}

Error ReadUint32(const Value& v, uint32_t& out, const Field& at) {
  int64_t n = out;
  Error e = base::json::ReadInt(v, n, at, "uint32", 0, 4294967295LL);
  // The cast loses nothing: the upper bound passed above is the largest uint32_t.
  if (e.ok()) out = static_cast<uint32_t>(n);
  return e;
}

// Durations are written as the core's duration texts ("10s", "1d"); a bare
// integer counts nanoseconds. This reads what the system uses and is lenient
// where the core is not (the empty text and a number read here): whether the
// core takes the value is FindMemberProblem's to judge.
Error ReadDuration(const Value& v, std::chrono::nanoseconds& out, const Field& at) {
  // Null keeps the duration that the caller already has.
  if (v.is_null()) return {};
  if (v.is_number()) {
    int64_t n = 0;
    Error e = base::json::ReadInt(v, n, at, "badoption.Duration");
    // The number is taken as nanoseconds, so 1000000000 is one second.
    if (e.ok()) out = std::chrono::nanoseconds(n);
    return e;
  }
  if (!v.is_string())
    return base::json::TypeError(base::json::KindName(v), "badoption.Duration", at);
  // Returns before the parser is asked, so an empty text counts as unset and keeps `out`.
  if (v.as_string().empty()) return {};
  base::Result<std::chrono::nanoseconds> d = base::ParseCoreDuration(v.as_string());
  if (!d.ok()) return d.error();
  out = *d;
  return {};
}

// The readers below name their member's place only when the member is there:
// most members of most records are absent, and the place is only needed for
// an error text. `parent` must outlive the reader.
MemberReader String(std::string_view name, std::string& out, const Field& parent,
                    std::string_view record) {
  // `out` is held by reference too, and `name` and `record` are views, so all of them must live
  // until the reader has run.
  return {name, [&out, &parent, name, record](const Value& v) {
            // A text is copied without building the place. Other kinds go to ReadString, which
            // gets the place for its error.
            if (v.is_string()) {
              out = v.as_string();
              return Error();
            }
            return base::json::ReadString(v, out, parent.Member(record, name));
          }};
}

MemberReader Bool(std::string_view name, bool& out, const Field& parent, std::string_view record) {
  return {name, [&out, &parent, name, record](const Value& v) {
            return base::json::ReadBool(v, out, parent.Member(record, name));
          }};
}

MemberReader Int(std::string_view name, int64_t& out, const Field& parent,
                 std::string_view record) {
  return {name, [&out, &parent, name, record](const Value& v) {
            return base::json::ReadInt(v, out, parent.Member(record, name), "int");
          }};
}

MemberReader Listable(std::string_view name, std::vector<std::string>& out, const Field& parent,
                      std::string_view record) {
  return {name, [&out, &parent, name, record](const Value& v) {
            return ReadListable(v, out, parent.Member(record, name));
          }};
}

MemberReader Duration(std::string_view name, std::chrono::nanoseconds& out, const Field& parent,
                      std::string_view record) {
  return {name, [&out, &parent, name, record](const Value& v) {
            return ReadDuration(v, out, parent.Member(record, name));
          }};
}

// Fills a local and moves it to `out` only when the whole block was read, so a failed read leaves
// `out` as it was. Null succeeds without touching `out`, which is why ReadTyped resets the field
// before calling this.
Error ReadTLS(const Value& v, std::optional<TLSOptions>& out, const Field& at) {
  if (v.is_null()) return {};
  constexpr std::string_view kRecord = "OutboundTLSOptions";
  TLSOptions tls;
  // The nested blocks of uTLS and Reality, read into locals first so that a
  // null block leaves the fields at zero.
  Field utls_at = at.Member(kRecord, "utls");
  // The nested readers keep references to these two places, so both must stay alive until the
  // ReadObject call on the outer block returns.
  Field reality_at = at.Member(kRecord, "reality");
  std::vector<MemberReader> members = {
      Bool("enabled", tls.enabled, at, kRecord),
      Bool("disable_sni", tls.disable_sni, at, kRecord),
      String("server_name", tls.server_name, at, kRecord),
      Bool("insecure", tls.insecure, at, kRecord),
      Listable("alpn", tls.alpn, at, kRecord),
      {"utls",
       [&](const Value& u) {
         // The nested object is flattened into the same struct: its "enabled" goes to
         // tls.utls_enabled and stays apart from the outer tls.enabled.
         return base::json::ReadObject(
             u,
             {Bool("enabled", tls.utls_enabled, utls_at, "OutboundUTLSOptions"),
              String("fingerprint", tls.utls_fingerprint, utls_at, "OutboundUTLSOptions")},
             false, "option.OutboundUTLSOptions", utls_at);
       }},
      {"reality",
       [&](const Value& r) {
         constexpr std::string_view kReality = "OutboundRealityOptions";
         return base::json::ReadObject(
             r,
             {Bool("enabled", tls.reality_enabled, reality_at, kReality),
              String("public_key", tls.reality_public_key, reality_at, kReality),
              String("short_id", tls.reality_short_id, reality_at, kReality)},
             false, "option.OutboundRealityOptions", reality_at);
       }},
  };
  Error e = base::json::ReadObject(v, members, false, "option.OutboundTLSOptions", at);
  if (e.ok()) out = std::move(tls);
  return e;
}

Error ReadHeaders(const Value& v, std::vector<Header>& out, const Field& at) {
  // Cleared before the null test, so null empties the list here, whereas ReadTLS and ReadTransport
  // leave their target alone on null.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object())
    return base::json::TypeError(base::json::KindName(v), "badoption.HTTPHeader", at);
  // Only the first error is kept, but the loop goes on, so the later headers are still stored. A
  // name written twice gives two entries, in document order.
  Error first;
  for (const base::json::Member& m : v.object()) {
    Header h{.name = m.key, .values = {}};
    Error e = ReadListable(m.value, h.values, at);
    if (!e.ok() && first.ok()) first = e;
    out.push_back(std::move(h));
  }
  return first;
}

// Goes over the same object twice, filling one local: first for the type, then for the members of
// that type. As in ReadTLS, null and a failed read both leave `out` untouched.
Error ReadTransport(const Value& v, std::optional<TransportOptions>& out, const Field& at) {
  if (v.is_null()) return {};
  constexpr std::string_view kRecord = "V2RayTransportOptions";
  TransportOptions t;
  // The type decides which members belong to the transport; read it first.
  Error e = base::json::ReadObject(v, {String("type", t.type, at, kRecord)}, false,
                                   "option.V2RayTransportOptions", at);
  if (!e.ok()) return e;
  std::vector<MemberReader> members;
  // The place is built once and owned by the closure, so the reader holds no reference to a
  // temporary.
  MemberReader headers{"headers", [&t, h = at.Member(kRecord, "headers")](const Value& x) {
                         return ReadHeaders(x, t.headers, h);
                       }};
  if (t.type == "ws") {
    members = {String("path", t.path, at, kRecord),
               headers,
               {"max_early_data", [&t, m = at.Member(kRecord, "max_early_data")](const Value& x) {
                  return ReadUint32(x, t.max_early_data, m);
                }}};
  } else if (t.type == "grpc") {
    members = {String("service_name", t.service_name, at, kRecord)};
  } else if (t.type == "http") {
    // Here "host" is a list or a lone text and goes to t.hosts. The httpupgrade branch below reads
    // the same key as one text into t.host.
    members = {Listable("host", t.hosts, at, kRecord), String("path", t.path, at, kRecord),
               headers};
  } else if (t.type == "httpupgrade") {
    members = {String("host", t.host, at, kRecord), String("path", t.path, at, kRecord), headers};
  }
  // For a type that no branch names, `members` is empty and only t.type gets filled.
  e = base::json::ReadObject(v, members, false, "option.V2RayTransportOptions", at);
  if (e.ok()) out = std::move(t);
  return e;
}

// Follows ReadTLS: null succeeds without touching `out`, and a failed read leaves it as it was.
Error ReadObfs(const Value& v, std::optional<ObfsOptions>& out, const Field& at) {
  if (v.is_null()) return {};
  constexpr std::string_view kRecord = "Hysteria2Obfs";
  ObfsOptions o;
  Error e = base::json::ReadObject(
      v, {String("type", o.type, at, kRecord), String("password", o.password, at, kRecord)}, false,
      "option.Hysteria2Obfs", at);
  if (e.ok()) out = std::move(o);
  return e;
}

// Reads the members of `info`'s blocks out of `options` into `out`.
Error ReadTyped(const TypeInfo& info, const Value& options, OutboundOptions& out) {
  constexpr std::string_view kRecord = "Outbound";
  // The readers hold references to `root` and `out`, so they must run before this function
  // returns, and the list of readers must not leave it.
  const Field root;
  std::vector<MemberReader> m;
  // Only a capacity hint; the list still grows if a type has more members than this.
  m.reserve(16);
  // Each block adds readers for its own members, so a member of a block that the type lacks is not
  // read into `out` even when the object holds it.
  if (info.Has(kServer)) {
    m.push_back(String("server", out.server, root, kRecord));
    m.push_back({"server_port", [&out, &root, kRecord](const Value& v) {
                   return ReadUint16(v, out.server_port, root.Member(kRecord, "server_port"));
                 }});
  }
  if (info.Has(kTLS)) {
    m.push_back({"tls", [&out, &root, kRecord](const Value& v) {
                   // ReadTLS leaves its target alone on null or failure. Without this reset, a
                   // block from an earlier read would survive a null "tls". The transport and obfs
                   // readers reset for the same reason.
                   out.tls.reset();
                   return ReadTLS(v, out.tls, root.Member(kRecord, "tls"));
                 }});
  }
  if (info.Has(kTransport)) {
    m.push_back({"transport", [&out, &root, kRecord](const Value& v) {
                   out.transport.reset();
                   return ReadTransport(v, out.transport, root.Member(kRecord, "transport"));
                 }});
  }
  if (info.Has(kUsername)) m.push_back(String("username", out.username, root, kRecord));
  if (info.Has(kPassword)) m.push_back(String("password", out.password, root, kRecord));
  if (info.Has(kUUID)) m.push_back(String("uuid", out.uuid, root, kRecord));
  if (info.Has(kShadowsocks)) {
    m.push_back(String("method", out.method, root, kRecord));
    m.push_back(String("plugin", out.plugin, root, kRecord));
    m.push_back(String("plugin_opts", out.plugin_opts, root, kRecord));
  }
  if (info.Has(kFlow)) m.push_back(String("flow", out.flow, root, kRecord));
  if (info.Has(kVMess)) {
    m.push_back(Int("alter_id", out.alter_id, root, kRecord));
    m.push_back(String("security", out.security, root, kRecord));
  }
  if (info.Has(kSocksVersion)) m.push_back(String("version", out.version, root, kRecord));
  if (info.Has(kTUIC)) {
    m.push_back(String("congestion_control", out.congestion_control, root, kRecord));
    m.push_back(String("udp_relay_mode", out.udp_relay_mode, root, kRecord));
    m.push_back(Bool("udp_over_stream", out.udp_over_stream, root, kRecord));
    m.push_back(Bool("zero_rtt_handshake", out.zero_rtt_handshake, root, kRecord));
    m.push_back(Duration("heartbeat", out.heartbeat, root, kRecord));
  }
  if (info.Has(kHysteria2)) {
    m.push_back(Int("up_mbps", out.up_mbps, root, kRecord));
    m.push_back(Int("down_mbps", out.down_mbps, root, kRecord));
    m.push_back({"obfs", [&out, &root, kRecord](const Value& v) {
                   out.obfs.reset();
                   return ReadObfs(v, out.obfs, root.Member(kRecord, "obfs"));
                 }});
    m.push_back(Listable("server_ports", out.server_ports, root, kRecord));
    m.push_back(Duration("hop_interval", out.hop_interval, root, kRecord));
  }
  // A type with none of these blocks has nothing to read here; its members stay only in the node's
  // options.
  if (m.empty()) return {};
  return base::json::ReadObject(options, m, false, "option.Outbound", root);
}

// Shared by DecodeTyped and ReadOutbound, so both report an unknown type in the same words.
Error UnknownType(Kind kind, std::string_view type) {
  return Error::New("unknown " + std::string(KindName(kind)) + " type: " + std::string(type));
}

// Goes through the whole object instead of stopping at the first match, so a key written twice
// gives its later value. Null means that the value is no object or lacks the key. The pointer
// leads into the object's own storage and must not be used after members are added or removed. The
// template lets both forms of LastMember share the loop.
template <typename V>
V* FindLast(V& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  V* found = nullptr;
  for (auto& m : object.object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Null means that this table has no such key; ProblemInRecord then tries the variant's table
// before it reports an unknown field.
const MemberInfo* FindMember(std::span<const MemberInfo> members, std::string_view key) {
  for (const MemberInfo& m : members) {
    if (m.name == key) return &m;
  }
  return nullptr;
}

// At the top level "server" stays "server"; the key "alpn" under "tls" gives "tls.alpn".
std::string JoinPlace(const std::string& at, std::string_view key) {
  return at.empty() ? std::string(key) : at + "." + std::string(key);
}

// A whole number as the core's decoder reads one into an integer: digits
// with an optional minus sign, no fraction and no exponent.
bool IsWholeNumber(const Value& v) {
  if (!v.is_number()) return false;
  // Goes by the number as written, so 1e3 and 5.0 are refused although their values are whole.
  std::string_view text = v.number_text();
  if (text.starts_with('-')) text.remove_prefix(1);
  // The test for an empty text is needed because all_of is true of no characters, which would let
  // a lone minus sign pass.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The integer types the core reads whole numbers into: their sign, width,
// and the range a finding names (none for the widest signed type, whose
// form's own text says enough).
struct IntRange {
  bool is_signed;
  int bits;
  std::string_view text;
};

IntRange RangeOf(IntType type) {
  switch (type) {
    case IntType::kInt64:
      // Shares the last return, whose empty text makes MemberProblem::Text fall back to the form's
      // own words.
      break;
    case IntType::kInt32:
      return {true, 32, "a whole number from -2147483648 to 2147483647"};
    case IntType::kUint8:
      return {false, 8, "a whole number from 0 to 255"};
    case IntType::kUint16:
      return {false, 16, "a whole number from 0 to 65535"};
    case IntType::kUint32:
      return {false, 32, "a whole number from 0 to 4294967295"};
    case IntType::kUint64:
      return {false, 64, "a whole number from 0 to 18446744073709551615"};
  }
  return {true, 64, ""};
}

// Whether a whole number fits the integer type the core reads it into.
bool FitsInteger(const Value& v, IntType type) {
  // Runs first so that only digits with an optional minus sign reach the parsers, which are left
  // to judge the range: for kUint8, 255 fits and 256 does not.
  if (!IsWholeNumber(v)) return false;
  const IntRange range = RangeOf(type);
  return range.is_signed ? base::ParseInt(v.number_text(), 10, range.bits).ok()
                         : base::ParseUint(v.number_text(), 10, range.bits).ok();
}

// An address as the core's address type reads it (Go's netip.ParseAddr): an
// IPv6 address may carry a zone ("fe80::1%wlan0"), an IPv4 address none.
bool IsAddressText(std::string_view text) {
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos) return base::ParseIPAddr(text).ok();
  // A zone must have a name: "fe80::1%" is refused.
  if (percent + 1 == text.size()) return false;
  base::Result<base::IPAddr> addr = base::ParseIPAddr(text.substr(0, percent));
  return addr.ok() && addr->family == base::IPAddr::Family::kV6;
}

// "address:port" as Go's netip.ParseAddrPort reads it: an IPv6 address in
// brackets, an IPv4 address without, and a decimal port.
bool IsAddrPortText(std::string_view text) {
  // The last colon is the one that splits off the port, since an IPv6 host holds colons itself:
  // "[::1]:443" gives the host "[::1]" and the port "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!base::ParseUint(port, 10, 16).ok()) return false;
  // The length test comes first because front() and back() must not be called on an empty host, as
  // in ":443".
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!IsAddressText(host)) return false;
  const bool v6 = host.find(':') != std::string_view::npos;
  return bracketed == v6;
}

// Null is refused, so a list of prefixes, unlike a list of texts, cannot hold one.
bool IsPrefixText(const Value& v) {
  return v.is_string() && base::ParseIPPrefix(v.as_string()).ok();
}

// One value of the core's bytes type: base64 text, or a list of byte numbers
// (null elements read as zero).
bool IsBytes(const Value& v) {
  // Matters for the elements of a kBytesList; a member that is null itself was already accepted by
  // ProblemInValue.
  if (v.is_null()) return true;
  if (v.is_string()) return base::json::IsBytesText(v.as_string());
  if (!v.is_array()) return false;
  // An empty list passes, since all_of is true of no elements.
  return std::all_of(v.array().begin(), v.array().end(), [](const Value& item) {
    return item.is_null() || FitsInteger(item, IntType::kUint8);
  });
}

// The TLS curve names the core's curve type reads, letter case aside.
bool IsCurveName(const Value& v) {
  if (!v.is_string()) return false;
  std::string upper = v.as_string();
  // Folds ASCII letters to upper case, so "x25519" matches "X25519". The names in the table must
  // therefore be in upper case.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::string_view kCurves[] = {"P256", "P384", "P521", "X25519",
                                                 "X25519MLKEM768"};
  return std::find(std::begin(kCurves), std::end(kCurves), upper) != std::end(kCurves);
}

// The unit of a size text as the core's size types split it: decimal digits
// that fit 64 bits, then the rest with white space trimmed. Nullopt when the
// text has no digits first or nothing after them.
std::optional<std::string_view> SizeUnit(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  // "64MB" goes on with two digits, while "MB" and "64" stop here.
  if (digits == 0 || digits == text.size()) return std::nullopt;
  if (!base::ParseUint(text.substr(0, digits), 10, 64).ok()) return std::nullopt;
  // "64 " gets this far and gives an empty unit, which the callers refuse because their tables do
  // not hold it. The view returned points into `text`.
  return base::TrimSpace(text.substr(digits));
}

// Letter case counts. Callers that take any case lower the text first and keep their tables in
// lower case.
template <size_t N>
bool OneOf(std::string_view text, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), text) != std::end(names);
}

// A rate as the core's byte-rate type reads it: a whole number of bytes, or
// decimal digits followed by a unit, first among the rate units (letter case
// counts: "Mbps" bits, "MBps" bytes), else among the plain byte units (any
// case: "k", "MB", "GiB").
bool IsByteRateText(std::string_view text) {
  const std::optional<std::string_view> unit = SizeUnit(text);
  // A text of digits alone is refused: a bare count of bytes has to be a JSON number, which
  // ProblemInValue tests before it calls this.
  if (!unit) return false;
  static constexpr std::string_view kRateUnits[] = {
      "Bps",  "Kbps", "KBps", "Mbps", "MBps", "Gbps", "GBps",
      "Tbps", "TBps", "Pbps", "PBps", "Ebps", "EBps",
  };
  static constexpr std::string_view kByteUnits[] = {
      "b", "k",  "kb", "ki",  "kib", "m",  "mb", "mi",  "mib", "g",  "gb", "gi",  "gib",
      "t", "tb", "ti", "tib", "p",   "pb", "pi", "pib", "e",   "eb", "ei", "eib",
  };
  // Only the second lookup folds case. "100 Mbps" matches the first table and "10 MB" the second,
  // as "mb"; "100 mbps" matches neither, because its lowered form is no plain byte unit.
  return OneOf(*unit, kRateUnits) || OneOf(base::ToLowerASCII(*unit), kByteUnits);
}

// A size as the core's memory-size type reads it: a whole number of bytes,
// or decimal digits followed by a binary size unit in any case ("64 MB",
// "512k").
bool IsMemoryBytesText(std::string_view text) {
  const std::optional<std::string_view> unit = SizeUnit(text);
  if (!unit) return false;
  static constexpr std::string_view kUnits[] = {"b", "k",  "kb", "m",  "mb", "g", "gb",
                                                "t", "tb", "p",  "pb", "e",  "eb"};
  // This table lacks the "ki" and "kib" kind of unit, so "64 MiB" is refused as a memory size
  // although it passes as a byte rate.
  return OneOf(base::ToLowerASCII(*unit), kUnits);
}

// Stricter than ReadDuration, which also reads null and bare numbers: both are refused here.
bool IsCoreDuration(const Value& v) {
  return v.is_string() && base::ParseCoreDuration(v.as_string()).ok();
}

// What a value is, as a finding names it.
std::string FoundText(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "true or false";
  // Says why a number failed an integer form: a whole one can only be out of range, while 1.5 is
  // just "a number".
  if (v.is_number()) return IsWholeNumber(v) ? "a number out of range" : "a number";
  if (v.is_string()) return "a text of another form";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "another value";
}

// The plain kind of a value, for a member that takes another kind.
std::string KindText(const Value& v) {
  // Differs from FoundText for numbers and texts, where the kind itself is wrong: 5 in a text
  // member is "a number", not "a number out of range".
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  return FoundText(v);
}

// Declared ahead because ProblemInValue and this function call each other, once for each level of
// nesting.
std::optional<MemberProblem> ProblemInRecord(const Value& object, const RecordInfo& record,
                                             const std::string& at);

// Copies the form and the integer type into the finding, since MemberProblem::Text needs both to
// say what the member takes.
std::optional<MemberProblem> WrongForm(const MemberInfo& info, std::string place,
                                       std::string found) {
  return MemberProblem{.place = std::move(place),
                       .unknown = false,
                       .form = info.form,
                       .integer = info.integer,
                       .found = std::move(found)};
}

// A list whose every element `take` takes; otherwise the finding names the
// first element it refuses.
template <typename Take>
std::optional<MemberProblem> ListOf(const Value& v, const MemberInfo& info,
                                    const std::string& place, Take take) {
  // `v` must be an array. An empty one gives no finding, and a refused element is reported at the
  // place of the list, without its index.
  for (const Value& item : v.array()) {
    if (take(item)) continue;
    if (item.is_null()) return WrongForm(info, place, "a list holding null");
    // KindText would say only "a text", which does not tell why the element was refused: ["tcp",
    // "sctp"] in a network member holds a text of another form.
    if (item.is_string()) return WrongForm(info, place, "a list holding a text of another form");
    return WrongForm(info, place, "a list holding " + KindText(item));
  }
  return std::nullopt;
}

// Judges one member's value as the core's decoder of its form reads it, and
// the members of the record it holds. Raw values are the core's to judge.
std::optional<MemberProblem> ProblemInValue(const Value& v, const MemberInfo& info,
                                            const std::string& place) {
  if (v.is_raw() || info.form == Form::kAny) return std::nullopt;
  // The duration and routing-mark decoders read null as the empty text,
  // which they refuse; every other member is a plain value, a pointer or a
  // decoder that reads null as unset.
  if (v.is_null() && info.form != Form::kDuration && info.form != Form::kMark) return std::nullopt;
  // `wrong` is for a value of another JSON kind and `bad_text` for a text whose content the form
  // refuses: a duration of true gives the first, one of "soon" the second.
  auto wrong = [&] { return WrongForm(info, place, KindText(v)); };
  auto bad_text = [&] { return WrongForm(info, place, "a text of another form"); };
  switch (info.form) {
    // Never reached, since the test at the top returns for this form; it only keeps the form named
    // in the switch.
    case Form::kAny:
      return std::nullopt;
    case Form::kString:
      return v.is_string() ? std::nullopt : wrong();
    case Form::kBool:
      return v.is_bool() ? std::nullopt : wrong();
    case Form::kInteger:
      // When this fails, FoundText separates the two reasons: 70000 in a kUint16 member is "a
      // number out of range", 1.5 is "a number".
      if (FitsInteger(v, info.integer)) return std::nullopt;
      return v.is_number() ? WrongForm(info, place, FoundText(v)) : wrong();
    case Form::kDuration:
      if (IsCoreDuration(v)) return std::nullopt;
      return v.is_string() ? bad_text() : wrong();
    case Form::kUDPTimeout:
      // A whole number passes here beside a duration text; kDuration above takes the text only.
      if (FitsInteger(v, IntType::kInt64) || IsCoreDuration(v)) return std::nullopt;
      return v.is_string() ? bad_text() : wrong();
    case Form::kStrings:
      // A lone text stands for a list of one; kStringList below refuses it. Null elements pass in
      // both.
      if (v.is_string()) return std::nullopt;
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place,
                    [](const Value& item) { return item.is_string() || item.is_null(); });
    case Form::kStringList:
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place,
                    [](const Value& item) { return item.is_string() || item.is_null(); });
    case Form::kMark:
      if (v.is_string())
        return base::ParseUint(v.as_string(), 0, 32).ok() ? std::nullopt : bad_text();
      if (FitsInteger(v, IntType::kUint32)) return std::nullopt;
      return v.is_number() ? WrongForm(info, place, FoundText(v)) : wrong();
    case Form::kNetwork: {
      // One test serves the lone text and the list elements alike, so a null element is refused.
      auto network = [](const Value& item) {
        return item.is_string() && (item.as_string() == "tcp" || item.as_string() == "udp");
      };
      if (v.is_string()) return network(v) ? std::nullopt : bad_text();
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, network);
    }
    // The empty text is in the table and passes. The comparison counts letter case, so "IPv4_only"
    // is refused.
    case Form::kDomainStrategy: {
      static constexpr std::string_view kStrategies[] = {
          "", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
      if (!v.is_string()) return wrong();
      return std::find(std::begin(kStrategies), std::end(kStrategies), v.as_string()) !=
                     std::end(kStrategies)
                 ? std::nullopt
                 : bad_text();
    }
    case Form::kAddress:
      if (!v.is_string()) return wrong();
      return IsAddressText(v.as_string()) ? std::nullopt : bad_text();
    case Form::kPrefixes:
      if (v.is_string()) return IsPrefixText(v) ? std::nullopt : bad_text();
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, IsPrefixText);
    case Form::kPrefixList:
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, IsPrefixText);
    case Form::kAddrPortList:
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, [](const Value& item) {
        return item.is_string() && IsAddrPortText(item.as_string());
      });
    case Form::kBytes:
      if (IsBytes(v)) return std::nullopt;
      if (v.is_string()) return bad_text();
      if (!v.is_array()) return wrong();
      // IsBytes has already refused this list; the second pass finds the element to name. [1, 300]
      // gives "a list holding a number".
      return ListOf(v, info, place, [](const Value& item) {
        return item.is_null() || FitsInteger(item, IntType::kUint8);
      });
    case Form::kBytesList:
      // IsBytes also takes a list of byte numbers, so [1, 2] passes as one value. Only when that
      // fails is each element judged as a bytes value of its own, as in ["AQ==", [3, 4]].
      if (IsBytes(v)) return std::nullopt;
      if (v.is_string()) return bad_text();
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, IsBytes);
    case Form::kCurves:
      if (v.is_string()) return IsCurveName(v) ? std::nullopt : bad_text();
      if (!v.is_array()) return wrong();
      return ListOf(v, info, place, IsCurveName);
    case Form::kByteRate:
      if (FitsInteger(v, IntType::kInt64)) return std::nullopt;
      if (v.is_string()) return IsByteRateText(v.as_string()) ? std::nullopt : bad_text();
      return v.is_number() ? WrongForm(info, place, FoundText(v)) : wrong();
    case Form::kMemoryBytes:
      if (FitsInteger(v, IntType::kInt64)) return std::nullopt;
      if (v.is_string()) return IsMemoryBytesText(v.as_string()) ? std::nullopt : bad_text();
      return v.is_number() ? WrongForm(info, place, FoundText(v)) : wrong();
    case Form::kHeaders:
    case Form::kTextMap: {
      if (!v.is_object()) return wrong();
      // A header may map to one text or to a list of texts, a text map only to one text. Null
      // values pass in both.
      const bool lists = info.form == Form::kHeaders;
      for (const base::json::Member& m : v.object()) {
        const Value& value = m.value;
        if (value.is_null() || value.is_string()) continue;
        // The finding names the key inside the map: a number under "Host" in "transport.headers"
        // is reported at "transport.headers.Host".
        const std::string value_place = JoinPlace(place, m.key);
        if (!lists || !value.is_array()) return WrongForm(info, value_place, KindText(value));
        if (auto found = ListOf(value, info, value_place, [](const Value& item) {
              return item.is_string() || item.is_null();
            }))
          return found;
      }
      return std::nullopt;
    }
    case Form::kTransportType:
      // Judged with the record it selects (ProblemInRecord).
      return v.is_string() ? std::nullopt : wrong();
    // Only the kind is settled in the switch; a record form that breaks out of it has its members
    // judged below.
    case Form::kRecord:
      if (!v.is_object()) return wrong();
      break;
    case Form::kRecordList:
      if (!v.is_array()) return wrong();
      break;
    case Form::kSwitchOrRecord:
      // The bare switch is complete in itself; an object goes on to the walk over its members.
      if (v.is_bool()) return std::nullopt;
      if (!v.is_object()) return wrong();
      break;
    case Form::kStringOrObject:
      return v.is_string() || v.is_object() ? std::nullopt : wrong();
    case Form::kObject:
      return v.is_object() ? std::nullopt : wrong();
  }
  // Only the record forms get here, so from now on `v` is an object or an array. Without a member
  // table, its kind is all there is to judge.
  if (info.record == nullptr) return std::nullopt;
  if (v.is_object()) return ProblemInRecord(v, *info.record, place);
  for (size_t i = 0; i < v.array().size(); ++i) {
    const Value& item = v.array()[i];
    // Unlike ListOf, this names the element: a finding on "port" in the second element of "peers"
    // is placed at "peers[1].port".
    const std::string item_place = place + "[" + std::to_string(i) + "]";
    if (item.is_null()) continue;
    if (!item.is_object()) return WrongForm(info, item_place, KindText(item));
    if (auto found = ProblemInRecord(item, *info.record, item_place)) return found;
  }
  return std::nullopt;
}

// Returns the first problem in document order, except that a record with variants has its "type"
// judged before anything else, since the type decides which further members are known.
std::optional<MemberProblem> ProblemInRecord(const Value& object, const RecordInfo& record,
                                             const std::string& at) {
  const RecordInfo* variant = nullptr;
  if (!record.variants.empty()) {
    const Value* type = LastMember(object, "type");
    // Null is let through to the lookup below, where it selects no variant and is reported as
    // "null".
    if (type != nullptr && !type->is_null() && !type->is_string()) {
      const MemberInfo* info = FindMember(record.members, "type");
      if (info != nullptr) return WrongForm(*info, JoinPlace(at, "type"), KindText(*type));
    }
    if (type != nullptr && type->is_string()) {
      for (const VariantInfo& v : record.variants) {
        if (v.type == type->as_string()) variant = v.record;
      }
    }
    // The decoder selects the record by its type and refuses a type it
    // does not know, the missing and the empty one included.
    if (variant == nullptr) {
      const MemberInfo* info = FindMember(record.members, "type");
      // Without an entry for "type" there is no form to report, so the record is left unjudged.
      if (info == nullptr) return std::nullopt;
      // A missing type is found as "no value", and an unlisted name as "a text of another form".
      return WrongForm(*info, JoinPlace(at, "type"),
                       type == nullptr ? "no value" : FoundText(*type));
    }
  }
  for (const base::json::Member& m : object.object()) {
    const MemberInfo* info = FindMember(record.members, m.key);
    // The record's own members come first, so a variant's entry of the same name is not consulted.
    if (info == nullptr && variant != nullptr) info = FindMember(variant->members, m.key);
    const std::string place = JoinPlace(at, m.key);
    // The other fields stay empty because MemberProblem::Text reads none of them for an unknown
    // member.
    if (info == nullptr)
      return MemberProblem{.place = place, .unknown = true, .form = {}, .integer = {}, .found = {}};
    if (auto found = ProblemInValue(m.value, *info, place)) return found;
  }
  return std::nullopt;
}

}  // namespace

base::Result<Value> ParseJSON(std::string_view text) {
  // The comments become blanks in place, so the line and column that a
  // syntax error names are those of the text as written.
  return base::json::Parse(base::json::StripComments(text));
}

// Runs the whole typed read and drops its result, so a node comes back only when the members of
// its type's blocks could be read too.
base::Result<Node> Decode(const DecodeContext& ctx, Kind kind, Value v) {
  base::Result<Decoded> d = DecodeTyped(ctx, kind, std::move(v));
  if (!d.ok()) return d.error();
  return std::move(d->node);
}

base::Result<Decoded> DecodeTyped(const DecodeContext& ctx, Kind kind, Value v) {
  const Field root;
  const GoNames go = GoNamesOf(kind);
  Decoded d;
  Node& node = d.node;
  // Null goes on like an empty object, which leaves the type empty for CreateOptions to accept or
  // refuse.
  if (!v.is_null() && !v.is_object()) {
    return base::json::TypeError(base::json::KindName(v), go.type, root);
  }
  // Set for null as well, so the options are an object from here on.
  node.options = Value::EmptyObject();
  if (v.is_object()) {
    // The loop goes on after an error and the first one is returned at its end, before any lookup
    // of the type.
    Error first;
    for (base::json::Member& m : v.object()) {
      Error e;
      // These two are kept out of the options and written back in front by EncodeMembers. When one
      // is repeated, a later text replaces the earlier.
      if (m.key == "type" || m.key == "tag") {
        std::string& out = m.key == "type" ? node.type : node.tag;
        if (m.value.is_string()) {
          out = m.value.as_string();
        } else {
          e = base::json::ReadString(m.value, out, root.Member(go.record, m.key));
        }
      } else {
        // Moves the member out of `v`, which belongs to this call, and keeps the order and any
        // duplicates as written.
        node.options.object().push_back(std::move(m));
      }
      if (!e.ok() && first.ok()) first = e;
    }
    if (!first.ok()) return first;
  }
  // The lookup has to wait for the loop to end, because "type" may stand after other members.
  const Registry* registry = ctx.For(kind);
  if (registry == nullptr) {
    return Error::New("missing " + std::string(KindName(kind)) + " options registry");
  }
  d.info = registry->CreateOptions(node.type);
  if (d.info == nullptr) return UnknownType(kind, node.type);
  // The typed read only looks at the options, so the node keeps all of them, including members
  // that no block reads.
  if (Error e = ReadTyped(*d.info, node.options, d.typed); !e.ok()) return e;
  return d;
}

// Hands out the type even when it is empty, then the tag unless it is empty, then the options in
// their own order. `member` must not keep the references it gets: the values for type and tag are
// temporaries.
void EncodeMembers(const Node& node,
                   const std::function<void(std::string_view, const Value&)>& member) {
  member("type", Value(node.type));
  if (!node.tag.empty()) member("tag", Value(node.tag));
  if (node.options.is_object()) {
    for (const base::json::Member& m : node.options.object()) {
      // Code that edits the options may have put these keys there. Skipping them lets the node's
      // own fields win and keeps either key from being written twice.
      if (m.key == "type" || m.key == "tag") continue;
      member(m.key, m.value);
    }
  }
}

Value Encode(const Node& node) {
  Value::Object members;
  // Room for the options plus "type" and "tag", which is an upper bound because an empty tag is
  // left out.
  members.reserve((node.options.is_object() ? node.options.object().size() : 0) + 2);
  EncodeMembers(node, [&](std::string_view key, const Value& v) {
    members.push_back({std::string(key), v});
  });
  return Value(std::move(members));
}

// Goes by FindKnownType and not by a DecodeContext's registry, so the functions below need only
// the node. Callers must test for null, which means that the type is not known.
const TypeInfo* TypeInfoOf(Kind kind, const Node& node) { return FindKnownType(kind, node.type); }

const Value* LastMember(const Value& object, std::string_view key) { return FindLast(object, key); }

Value* LastMember(Value& object, std::string_view key) { return FindLast(object, key); }

// Reads the options anew on each call, so the result shows changes such as the one SetTLSInsecure
// makes.
base::Result<OutboundOptions> ReadOutbound(const Node& node) {
  const TypeInfo* info = TypeInfoOf(Kind::kOutbound, node);
  if (info == nullptr) return UnknownType(Kind::kOutbound, node.type);
  OutboundOptions out;
  if (Error e = ReadTyped(*info, node.options, out); !e.ok()) return e;
  return out;
}

std::string MemberProblem::Text() const {
  if (unknown) return "unknown field " + base::Quote(place);
  std::string takes(FormText(form));
  // An integer member names its range, so 70000 in a uint16 member reads "takes a whole number
  // from 0 to 65535, not a number out of range". For kInt64 the range text is empty and the form's
  // text stays.
  if (form == Form::kInteger && !RangeOf(integer).text.empty()) {
    takes = std::string(RangeOf(integer).text);
  }
  return "field " + base::Quote(place) + " takes " + takes + ", not " + found;
}

std::optional<MemberProblem> FindMemberProblem(Kind kind, const Node& node) {
  const TypeInfo* info = TypeInfoOf(kind, node);
  // No finding does not mean that the core takes the node: an unknown type, a type without a
  // declared table and options that are no object are not judged at all.
  if (info == nullptr || !info->declared || !node.options.is_object()) return std::nullopt;
  // Repeated members are judged one by one, so an earlier value can give a finding even though a
  // later one replaces it.
  for (const base::json::Member& m : node.options.object()) {
    const MemberInfo* member = FindTypeMember(*info, m.key);
    if (member == nullptr) {
      return MemberProblem{.place = m.key, .unknown = true, .form = {}, .integer = {}, .found = {}};
    }
    if (auto found = ProblemInValue(m.value, *member, m.key)) return found;
  }
  return std::nullopt;
}

// Reads the "tls" member alone, so an unreadable member elsewhere does not matter. An unknown
// type, a type without TLS, and a missing or unreadable block all count as not enabled.
bool TLSEnabled(const Node& node) {
  const TypeInfo* info = TypeInfoOf(Kind::kOutbound, node);
  if (info == nullptr || !info->Has(kTLS)) return false;
  std::optional<TLSOptions> tls;
  const Value* v = LastMember(node.options, "tls");
  if (v == nullptr) return false;
  if (!ReadTLS(*v, tls, Field{}).ok()) return false;
  // A null "tls" reads without error but leaves the optional empty, so it has to be tested before
  // its field.
  return tls.has_value() && tls->enabled;
}

// Changes nothing and returns false unless TLS is on for the node; true means that the node's
// options now hold "insecure": true.
bool SetTLSInsecure(Node& node) {
  if (!TLSEnabled(node)) return false;
  Value* tls = LastMember(node.options, "tls");
  // TLSEnabled saw an object holding "enabled": true here; the core reads the
  // last "insecure" of the object, so the switch goes there.
  if (Value* insecure = LastMember(*tls, "insecure"); insecure != nullptr) {
    *insecure = Value(true);
  } else {
    // Adding a member may move the others in memory, so no pointer into this object may be used
    // after this.
    tls->object().push_back({"insecure", Value(true)});
  }
  return true;
}

}  // namespace corefmt
