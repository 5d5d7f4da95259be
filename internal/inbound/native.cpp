#include "internal/inbound/native.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/inbound/errors.h"

namespace inbound {
namespace {

namespace json = base::json;
using json::Field;
using json::Value;

// Every sub-reading parses with the same settings as the section itself.
const json::ParseOptions kParse{.refuse_duplicate_names = true};

// A value's own fault (an address that does not parse) told at its place.
base::Error AtPlace(const base::Error& e, const Field& at) {
  return at.path.empty() ? e : e.Wrap(at.path);
}

// A text that the value's own reader refuses (a duration, a number written
// as text), told in the program's words at its place: the readers' texts are
// the flag parser's, which keeps Go's.
base::Error ValueFault(const base::Error& e, std::string_view what, std::string_view text,
                       const Field& at) {
  return AtPlace(base::Error::New(std::string(e.code()),
                                  std::string(what) + " " + base::Quote(text) + " 无效"),
                 at);
}

// Codec<T>: how one kind of value is read (Read) and written (Write gives
// nothing for a zero value, which the record leaves out; Element writes a
// list entry, zero or not).
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static base::Error Read(const Value& v, std::string& out, const Field& at) {
    return json::ReadString(v, out, at);
  }
  static Value Element(const std::string& s) { return Value(s); }
  static std::optional<Value> Write(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return Value(s);
  }
};

template <>
struct Codec<bool> {
  static base::Error Read(const Value& v, bool& out, const Field& at) {
    return json::ReadBool(v, out, at);
  }
  static std::optional<Value> Write(bool b) {
    if (!b) return std::nullopt;
    return Value(true);
  }
};

template <>
struct Codec<std::optional<bool>> {
  static base::Error Read(const Value& v, std::optional<bool>& out, const Field& at) {
    if (json::KindName(v) == "null") {
      out.reset();
      return {};
    }
    bool b = false;
    if (base::Error e = json::ReadBool(v, b, at); !e.ok()) return e;
    out = b;
    return {};
  }
  static std::optional<Value> Write(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return Value(*b);
  }
};

template <class U>
base::Error ReadUnsigned(const Value& v, U& out, const Field& at, std::string_view go_type) {
  int64_t n = 0;
  base::Error e = json::ReadInt(v, n, at, go_type, 0, std::numeric_limits<U>::max());
  if (e.ok() && json::KindName(v) != "null") out = static_cast<U>(n);
  return e;
}

template <>
struct Codec<uint16_t> {
  static base::Error Read(const Value& v, uint16_t& out, const Field& at) {
    return ReadUnsigned(v, out, at, "uint16");
  }
  static Value Element(uint16_t n) { return Value(static_cast<unsigned>(n)); }
  static std::optional<Value> Write(uint16_t n) {
    if (n == 0) return std::nullopt;
    return Element(n);
  }
};

template <>
struct Codec<uint32_t> {
  static base::Error Read(const Value& v, uint32_t& out, const Field& at) {
    return ReadUnsigned(v, out, at, "uint32");
  }
  static Value Element(uint32_t n) { return Value(static_cast<unsigned long long>(n)); }
  static std::optional<Value> Write(uint32_t n) {
    if (n == 0) return std::nullopt;
    return Element(n);
  }
};

template <>
struct Codec<int64_t> {
  static base::Error Read(const Value& v, int64_t& out, const Field& at) {
    return json::ReadInt(v, out, at, "int");
  }
  static Value Element(int64_t n) { return Value(static_cast<long long>(n)); }
  static std::optional<Value> Write(int64_t n) {
    if (n == 0) return std::nullopt;
    return Element(n);
  }
};

template <>
struct Codec<Duration> {
  static base::Error Read(const Value& v, Duration& out, const Field& at) {
    std::string_view kind = json::KindName(v);
    if (kind == "null") return {};
    if (kind == "number") {
      // Whole seconds; a count whose nanoseconds do not fit is refused
      // rather than wrapped around.
      constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
      int64_t secs = 0;
      if (base::Error e = json::ReadInt(v, secs, at, "int64", -kMaxSeconds, kMaxSeconds); !e.ok()) {
        return e;
      }
      out = std::chrono::seconds(secs);
      return {};
    }
    std::string text;
    if (base::Error e = json::ReadString(v, text, at); !e.ok()) return e;
    auto d = base::ParseDuration(text);
    if (!d.ok()) return ValueFault(d.error(), "时长", text, at);
    out = *d;
    return {};
  }
  static std::optional<Value> Write(Duration d) {
    if (d.count() == 0) return std::nullopt;
    return Value(base::FormatDuration(d));
  }
};

}  // namespace

base::Error ReadFwMark(const Value& v, FwMark& out, const Field& at) {
  std::string_view kind = json::KindName(v);
  if (kind == "null") return {};
  if (kind == "number") return Codec<uint32_t>::Read(v, out.value, at);
  std::string text;
  if (base::Error e = json::ReadString(v, text, at); !e.ok()) return e;
  auto n = base::ParseUint(text, 0, 32);
  if (!n.ok()) return ValueFault(n.error(), "防火墙标记", text, at);
  out.value = static_cast<uint32_t>(*n);
  return {};
}

namespace {

template <>
struct Codec<FwMark> {
  static base::Error Read(const Value& v, FwMark& out, const Field& at) {
    return ReadFwMark(v, out, at);
  }
  static std::optional<Value> Write(FwMark m) { return Codec<uint32_t>::Write(m.value); }
};

template <>
struct Codec<NATBehavior> {
  static base::Error Read(const Value& v, NATBehavior& out, const Field& at) {
    std::string text;
    if (base::Error e = json::ReadString(v, text, at); !e.ok()) return e;
    if (!text.empty() && text != "endpoint_independent" && text != "address_dependent" &&
        text != "address_and_port_dependent") {
      return base::Error::New("unknown NAT behavior: " + base::Quote(text));
    }
    out.value = std::move(text);
    return {};
  }
  static std::optional<Value> Write(const NATBehavior& b) {
    return Codec<std::string>::Write(b.value);
  }
};

template <>
struct Codec<base::IPPrefix> {
  static base::Error Read(const Value& v, base::IPPrefix& out, const Field& at) {
    std::string text;
    std::string_view kind = json::KindName(v);
    if (kind != "string" && kind != "null") return json::TypeError(kind, "netip.Prefix", at);
    if (base::Error e = json::ReadString(v, text, at); !e.ok()) return e;
    if (text.empty()) {
      out = {};
      return {};
    }
    auto p = base::ParseIPPrefix(text);
    if (!p.ok()) return AtPlace(p.error(), at);
    out = *p;
    return {};
  }
  static Value Element(const base::IPPrefix& p) { return Value(p.String()); }
};

template <>
struct Codec<base::IPAddr> {
  static base::Error Read(const Value& v, base::IPAddr& out, const Field& at) {
    std::string text;
    std::string_view kind = json::KindName(v);
    if (kind != "string" && kind != "null") return json::TypeError(kind, "netip.Addr", at);
    if (base::Error e = json::ReadString(v, text, at); !e.ok()) return e;
    if (text.empty()) {
      out = {};
      return {};
    }
    auto a = base::ParseIPAddr(text);
    if (!a.ok()) return AtPlace(a.error(), at);
    out = *a;
    return {};
  }
  static Value Element(const base::IPAddr& a) { return Value(a.String()); }
};

// The list readers and writers: an array of elements, null for an empty
// list, any other value as the one element of a list. An element is read as
// a value of its own, so its failure names only the element's type.
template <class T>
struct Codec<std::vector<T>> {
  static base::Error Read(const Value& v, std::vector<T>& out, const Field& at) {
    Value storage;
    const Value* list = &v;
    if (v.is_raw()) {
      auto parsed = json::Parse(v.raw_text(), kParse);
      if (!parsed.ok()) return parsed.error();
      storage = std::move(*parsed);
      list = &storage;
    }
    if (list->is_null()) {
      out.clear();
      return {};
    }
    std::vector<T> items;
    if (!list->is_array()) {
      T one{};
      if (base::Error e = Codec<T>::Read(*list, one, at); !e.ok()) return e;
      items.push_back(std::move(one));
      out = std::move(items);
      return {};
    }
    items.resize(list->array().size());
    for (size_t i = 0; i < items.size(); i++) {
      if (base::Error e = Codec<T>::Read(list->array()[i], items[i], at.Element(i)); !e.ok()) {
        return e;
      }
    }
    out = std::move(items);
    return {};
  }
  static std::optional<Value> Write(const std::vector<T>& list) {
    if (list.empty()) return std::nullopt;
    Value::Array a;
    for (const T& x : list) a.push_back(Codec<T>::Element(x));
    return Value(std::move(a));
  }
};

template <>
struct Codec<NetworkList> {
  static base::Error Read(const Value& v, NetworkList& out, const Field& at) {
    std::vector<std::string> entries;
    if (base::Error e = Codec<std::vector<std::string>>::Read(v, entries, at); !e.ok()) return e;
    std::set<std::string> set;
    for (const std::string& n : entries) {
      if (n != "tcp" && n != "udp") {
        return validationError("ebpf.network_invalid", "ebpf.network", "代理协议只能是 tcp 或 udp");
      }
      set.insert(n);
    }
    std::string joined;
    for (const std::string& n : set) joined += (joined.empty() ? "" : "\n") + n;
    out.value = std::move(joined);
    return {};
  }
  static std::optional<Value> Write(const NetworkList& n) {
    if (n.value.empty()) return std::nullopt;
    Value::Array a;
    for (std::string_view line : base::Split(n.value, '\n')) a.push_back(Value(std::string(line)));
    return Value(std::move(a));
  }
};

// One member of a record: its name, and how it is read into and written
// from the record.
template <class R>
struct MemberCodec {
  std::string_view name;
  std::function<base::Error(const Value&, R&, const Field&)> read;
  std::function<void(const R&, Value::Object&)> write;
};

template <class R>
struct RecordInfo;  // name and members of a record kind

template <class R, class T>
MemberCodec<R> Member(std::string_view name, T R::*field) {
  return {name,
          [name, field](const Value& v, R& r, const Field& at) {
            return Codec<T>::Read(v, r.*field, at.Member(RecordInfo<R>::kName, name));
          },
          [name, field](const R& r, Value::Object& o) {
            if (std::optional<Value> w = Codec<T>::Write(r.*field)) {
              o.push_back({std::string(name), std::move(*w)});
            }
          }};
}

// Type and tag sit at the level of the options, so an options member of a
// native record W is read and written through W's Options.
template <class W, class T, class O>
MemberCodec<W> Option(std::string_view name, T O::*field) {
  MemberCodec<O> m = Member(name, field);
  return {m.name,
          [read = m.read](const Value& v, W& w, const Field& at) { return read(v, w.Options, at); },
          [write = m.write](const W& w, Value::Object& o) { write(w.Options, o); }};
}

template <class R>
base::Error ReadRecord(const Value& v, R& out, const Field& at,
                       const std::vector<MemberCodec<R>>& table) {
  std::vector<json::MemberReader> readers;
  readers.reserve(table.size());
  for (const MemberCodec<R>& m : table) {
    readers.push_back({m.name, [&m, &out, &at](const Value& x) { return m.read(x, out, at); }});
  }
  return json::ReadObject(v, readers, /*refuse_unknown=*/true, RecordInfo<R>::kName, at);
}

template <class R>
void WriteRecord(const R& r, Value::Object& o, const std::vector<MemberCodec<R>>& table) {
  for (const MemberCodec<R>& m : table) m.write(r, o);
}

// Sub-records: an object (or null); left out when all their members are.
template <class R>
requires requires { RecordInfo<R>::Members(); }
struct Codec<R> {
  static base::Error Read(const Value& v, R& out, const Field& at) {
    return ReadRecord(v, out, at, RecordInfo<R>::Members());
  }
  static std::optional<Value> Write(const R& r) {
    Value::Object o;
    WriteRecord(r, o, RecordInfo<R>::Members());
    if (o.empty()) return std::nullopt;
    return Value(std::move(o));
  }
};

template <>
struct RecordInfo<EBPFInboundOptions> {
  static constexpr std::string_view kName = "EBPFInboundOptions";
};

template <>
struct RecordInfo<TUNInboundOptions> {
  static constexpr std::string_view kName = "TUNInboundOptions";
};

template <>
struct RecordInfo<LocalPathOptions> {
  static constexpr std::string_view kName = "LocalPathOptions";
  static const std::vector<MemberCodec<LocalPathOptions>>& Members() {
    using R = LocalPathOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("enabled", &R::Enabled),
        Member("dns_mode", &R::DNSMode),
        Member("data_plane", &R::DataPlane),
        Member("cgroup_path", &R::CgroupPath),
        Member("ipv6", &R::IPv6),
        Member("bypass_private_address", &R::BypassPrivateAddress),
        Member("bypass_rule_set", &R::BypassRuleSet),
        Member("bypass_exclude", &R::BypassExclude),
        Member("include_uid", &R::IncludeUID),
        Member("include_uid_range", &R::IncludeUIDRange),
        Member("exclude_uid", &R::ExcludeUID),
        Member("exclude_uid_range", &R::ExcludeUIDRange),
        Member("include_android_user", &R::IncludeAndroidUser),
        Member("include_package", &R::IncludePackage),
        Member("exclude_package", &R::ExcludePackage),
        Member("bypass_port", &R::BypassPort),
        Member("bypass_port_range", &R::BypassPortRange),
    };
    return *table;
  }
};

template <>
struct RecordInfo<SharedPathOptions> {
  static constexpr std::string_view kName = "SharedPathOptions";
  static const std::vector<MemberCodec<SharedPathOptions>>& Members() {
    using R = SharedPathOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("enabled", &R::Enabled),
        Member("default_interface", &R::DefaultInterface),
        Member("data_plane", &R::DataPlane),
        Member("dns_mode", &R::DNSMode),
        Member("interface", &R::Interface),
        Member("ipv6", &R::IPv6),
        Member("bypass_private_address", &R::BypassPrivateAddress),
        Member("bypass_rule_set", &R::BypassRuleSet),
        Member("bypass_exclude", &R::BypassExclude),
        Member("include_source_cidr", &R::IncludeSourceCIDR),
        Member("exclude_source_cidr", &R::ExcludeSourceCIDR),
        Member("include_mac_address", &R::IncludeMACAddress),
        Member("exclude_mac_address", &R::ExcludeMACAddress),
        Member("bypass_port", &R::BypassPort),
        Member("bypass_port_range", &R::BypassPortRange),
    };
    return *table;
  }
};

template <>
struct RecordInfo<HTTPProxyOptions> {
  static constexpr std::string_view kName = "HTTPProxyOptions";
  static const std::vector<MemberCodec<HTTPProxyOptions>>& Members() {
    using R = HTTPProxyOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("enabled", &R::Enabled),          Member("server", &R::Server),
        Member("server_port", &R::ServerPort),   Member("bypass_domain", &R::BypassDomain),
        Member("match_domain", &R::MatchDomain),
    };
    return *table;
  }
};

template <>
struct RecordInfo<TUNPlatformOptions> {
  static constexpr std::string_view kName = "TUNPlatformOptions";
  static const std::vector<MemberCodec<TUNPlatformOptions>>& Members() {
    using R = TUNPlatformOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("http_proxy", &R::HTTPProxy),
    };
    return *table;
  }
};

template <>
struct RecordInfo<ebpfInbound> {
  static constexpr std::string_view kName = "EBPFInboundOptions";
  static const std::vector<MemberCodec<ebpfInbound>>& Members() {
    using R = ebpfInbound;
    using O = EBPFInboundOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("type", &R::Type),
        Member("tag", &R::Tag),
        Option<R>("network", &O::Network),
        Option<R>("udp_timeout", &O::UDPTimeout),
        Option<R>("udp_fragment", &O::UDPFragment),
        Option<R>("tc_priority", &O::TCPriority),
        Option<R>("local", &O::Local),
        Option<R>("shared", &O::Shared),
        Option<R>("fakeip_icmp", &O::FakeIPICMP),
    };
    return *table;
  }
};

template <>
struct RecordInfo<tunInbound> {
  static constexpr std::string_view kName = "TUNInboundOptions";
  static const std::vector<MemberCodec<tunInbound>>& Members() {
    using R = tunInbound;
    using O = TUNInboundOptions;
    static const auto* table = new std::vector<MemberCodec<R>>{
        Member("type", &R::Type),
        Member("tag", &R::Tag),
        Option<R>("interface_name", &O::InterfaceName),
        Option<R>("netns", &O::Netns),
        Option<R>("mtu", &O::MTU),
        Option<R>("address", &O::Address),
        Option<R>("dns_mode", &O::DNSMode),
        Option<R>("dns_address", &O::DNSAddress),
        Option<R>("auto_route", &O::AutoRoute),
        Option<R>("iproute2_table_index", &O::IPRoute2TableIndex),
        Option<R>("iproute2_rule_index", &O::IPRoute2RuleIndex),
        Option<R>("auto_redirect", &O::AutoRedirect),
        Option<R>("auto_redirect_disable_mark_mode", &O::AutoRedirectDisableMarkMode),
        Option<R>("auto_redirect_input_mark", &O::AutoRedirectInputMark),
        Option<R>("auto_redirect_output_mark", &O::AutoRedirectOutputMark),
        Option<R>("auto_redirect_reset_mark", &O::AutoRedirectResetMark),
        Option<R>("auto_redirect_tproxy_mark", &O::AutoRedirectTproxyMark),
        Option<R>("auto_redirect_nfqueue", &O::AutoRedirectNfqueue),
        Option<R>("auto_redirect_iproute2_fallback_rule_index",
                  &O::AutoRedirectIPRoute2FallbackRuleIndex),
        Option<R>("exclude_mptcp", &O::ExcludeMPTCP),
        Option<R>("loopback_address", &O::LoopbackAddress),
        Option<R>("strict_route", &O::StrictRoute),
        Option<R>("route_address", &O::RouteAddress),
        Option<R>("route_address_set", &O::RouteAddressSet),
        Option<R>("route_exclude_address", &O::RouteExcludeAddress),
        Option<R>("route_exclude_address_set", &O::RouteExcludeAddressSet),
        Option<R>("include_interface", &O::IncludeInterface),
        Option<R>("exclude_interface", &O::ExcludeInterface),
        Option<R>("include_uid", &O::IncludeUID),
        Option<R>("include_uid_range", &O::IncludeUIDRange),
        Option<R>("exclude_uid", &O::ExcludeUID),
        Option<R>("exclude_uid_range", &O::ExcludeUIDRange),
        Option<R>("include_android_user", &O::IncludeAndroidUser),
        Option<R>("include_package", &O::IncludePackage),
        Option<R>("exclude_package", &O::ExcludePackage),
        Option<R>("include_mac_address", &O::IncludeMACAddress),
        Option<R>("exclude_mac_address", &O::ExcludeMACAddress),
        Option<R>("udp_timeout", &O::UDPTimeout),
        Option<R>("udp_mapping", &O::UDPMapping),
        Option<R>("udp_filtering", &O::UDPFiltering),
        Option<R>("udp_nat_max", &O::UDPNATMax),
        Option<R>("multi_queue", &O::MultiQueue),
        Option<R>("platform", &O::Platform),
    };
    return *table;
  }
};

// `section` is the section's own member name, where the paths in messages
// begin ("tun.mtu").
template <class R>
base::Error Unmarshal(std::string_view content, R& out, std::string_view section) {
  auto v = json::Parse(content, kParse);
  if (!v.ok()) return v.error();
  R record;
  if (base::Error e =
          ReadRecord(*v, record, Field{.path = std::string(section)}, RecordInfo<R>::Members());
      !e.ok()) {
    return e;
  }
  out = std::move(record);
  return {};
}

template <class R>
std::string Marshal(const R& r) {
  Value::Object o;
  WriteRecord(r, o, RecordInfo<R>::Members());
  return json::Write(Value(std::move(o)));
}

}  // namespace

base::Error unmarshalNative(std::string_view content, ebpfInbound& out) {
  return Unmarshal(content, out, "ebpf");
}
base::Error unmarshalNative(std::string_view content, tunInbound& out) {
  return Unmarshal(content, out, "tun");
}

base::Result<std::string> marshalNative(const ebpfInbound& in) { return Marshal(in); }
base::Result<std::string> marshalNative(const tunInbound& in) { return Marshal(in); }

}  // namespace inbound
