#include "internal/convert/documents.h"

#include <array>

#include "internal/base/json.h"
#include "internal/corefmt/record.h"
#include "internal/provider/registry.h"

namespace convert {
namespace {

using base::Error;
using base::json::Value;
using corefmt::Kind;
using corefmt::LastMember;

// The core's own outbound kinds: a configuration pasted whole carries them
// beside its nodes, and they are routing, not servers.
bool IsCoreKind(const Value& record) {
  static constexpr std::array<std::string_view, 5> kKinds = {"direct", "block", "dns", "selector",
                                                             "urltest"};
  const Value* type = record.Find("type");
  if (type == nullptr || !type->is_string()) return false;
  for (std::string_view k : kKinds) {
    if (type->as_string() == k) return true;
  }
  return false;
}

Error DecodeInto(const corefmt::DecodeContext& registries, Kind kind, Value record,
                 std::vector<corefmt::Node>& out) {
  base::Result<corefmt::Node> node = corefmt::Decode(registries, kind, std::move(record));
  if (!node.ok()) return node.error();
  out.push_back(std::move(*node));
  return {};
}

Error DecodeList(const corefmt::DecodeContext& registries, Kind kind, Value* list,
                 std::vector<corefmt::Node>& out) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array())
    return Error::New(std::string(corefmt::KindName(kind)) + "s must be a list");
  out.reserve(list->array().size());
  for (Value& record : list->array()) {
    if (kind == Kind::kOutbound && IsCoreKind(record)) continue;
    if (Error e = DecodeInto(registries, kind, std::move(record), out); !e.ok()) return e;
  }
  return {};
}

}  // namespace

base::Result<provider::Document> ReadCoreJSON(std::string_view text) {
  base::Result<Value> parsed = corefmt::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const corefmt::DecodeContext registries = provider::Context();
  provider::Document doc;
  Value& root = *parsed;
  if (root.is_object()) {
    if (Error e =
            DecodeList(registries, Kind::kOutbound, LastMember(root, "outbounds"), doc.outbounds);
        !e.ok()) {
      return e;
    }
    if (Error e =
            DecodeList(registries, Kind::kEndpoint, LastMember(root, "endpoints"), doc.endpoints);
        !e.ok()) {
      return e;
    }
    return doc;
  }
  if (!root.is_array()) return Error::New("document is neither an object nor a list");
  for (Value& record : root.array()) {
    if (IsCoreKind(record)) continue;
    const Value* type = record.Find("type");
    bool endpoint = type != nullptr && type->is_string() &&
                    registries.endpoint->CreateOptions(type->as_string()) != nullptr;
    Error e = endpoint ? DecodeInto(registries, Kind::kEndpoint, std::move(record), doc.endpoints)
                       : DecodeInto(registries, Kind::kOutbound, std::move(record), doc.outbounds);
    if (!e.ok()) return e;
  }
  return doc;
}

base::Result<provider::Document> ReadSIP008(std::string_view text) {
  base::Result<Value> parsed = corefmt::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("SIP008 document must be an object");
  const Value* servers = LastMember(*parsed, "servers");
  if (servers == nullptr || !servers->is_array())
    return Error::New("SIP008 document has no server list");
  const corefmt::DecodeContext registries = provider::Context();
  provider::Document doc;
  doc.outbounds.reserve(servers->array().size());
  for (size_t i = 0; i < servers->array().size(); ++i) {
    const Value& s = servers->array()[i];
    const std::string at = "servers[" + std::to_string(i) + "]";
    if (!s.is_object()) return Error::New(at + " must be an object");
    std::string tag;
    Value::Object options;
    // Members in the order the core writes a Shadowsocks outbound.
    static constexpr std::array<std::string_view, 6> kMembers = {
        "server", "server_port", "method", "password", "plugin", "plugin_opts"};
    if (const Value* remarks = s.Find("remarks"); remarks != nullptr && !remarks->is_null()) {
      if (!remarks->is_string()) return Error::New(at + ".remarks must be a string");
      tag = remarks->as_string();
    }
    for (std::string_view name : kMembers) {
      const Value* v = s.Find(name);
      if (v == nullptr || v->is_null()) continue;
      if (v->is_string() && v->as_string().empty()) continue;
      options.push_back({std::string(name), *v});
    }
    Value record(Value::Object{{"type", Value("shadowsocks")}, {"tag", Value(tag)}});
    for (base::json::Member& m : options) record.object().push_back(std::move(m));
    // Decoding checks the kinds (a port must be a number from 0 to 65535).
    if (Error e = DecodeInto(registries, Kind::kOutbound, std::move(record), doc.outbounds);
        !e.ok()) {
      return e.Wrap(at);
    }
  }
  return doc;
}

}  // namespace convert
