#include "internal/corefmt/types.h"

#include <cassert>

namespace corefmt {
namespace {

constexpr uint32_t kTLSServer = kServer | kTLS;

constexpr TypeInfo kKnown[] = {
    // Outbound protocols that a node of the catalog may use.
    {"ssh", Kind::kOutbound, kServer | kPassword},
    {"tor", Kind::kOutbound, 0},
    {"http", Kind::kOutbound, kTLSServer | kUsername | kPassword},
    {"tuic", Kind::kOutbound, kTLSServer | kUUID | kPassword | kTUIC},
    {"vless", Kind::kOutbound, kTLSServer | kTransport | kUUID | kFlow},
    {"vmess", Kind::kOutbound, kTLSServer | kTransport | kUUID | kVMess},
    {"naive", Kind::kOutbound, kTLSServer | kUsername | kPassword},
    {"snell", Kind::kOutbound, kServer},
    {"socks", Kind::kOutbound, kServer | kUsername | kPassword | kSocksVersion},
    {"anytls", Kind::kOutbound, kTLSServer | kPassword},
    {"trojan", Kind::kOutbound, kTLSServer | kTransport | kPassword},
    {"hysteria", Kind::kOutbound, kTLSServer},
    {"hysteria2", Kind::kOutbound, kTLSServer | kPassword | kHysteria2},
    {"shadowtls", Kind::kOutbound, kTLSServer | kPassword},
    {"shadowsocks", Kind::kOutbound, kServer | kPassword | kShadowsocks},
    // The core's own outbound kinds, used only in its runtime configuration.
    {"block", Kind::kOutbound, 0},
    {"direct", Kind::kOutbound, 0},
    {"urltest", Kind::kOutbound, 0},
    {"selector", Kind::kOutbound, 0},
    // Endpoints.
    {"tailscale", Kind::kEndpoint, 0},
    {"wireguard", Kind::kEndpoint, 0},
    // The provider that reads a node file of the catalog.
    {"local", Kind::kProvider, 0},
};

}  // namespace

std::span<const TypeInfo> KnownTypes() { return kKnown; }

const TypeInfo* FindKnownType(Kind kind, std::string_view name) {
  for (const TypeInfo& t : kKnown) {
    if (t.kind == kind && t.name == name) return &t;
  }
  return nullptr;
}

const TypeInfo* Registry::CreateOptions(std::string_view type) const {
  for (const TypeInfo* t : types) {
    if (t->name == type) return t;
  }
  return nullptr;
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (const TypeInfo* t : types) names.emplace_back(t->name);
  return names;
}

Registry MakeRegistry(Kind kind, std::initializer_list<std::string_view> names) {
  Registry r{.kind = kind, .types = {}};
  for (std::string_view name : names) {
    const TypeInfo* t = FindKnownType(kind, name);
    // A registry naming a type the table lacks is a build mistake, not input.
    assert(t != nullptr);
    if (t != nullptr) r.types.push_back(t);
  }
  return r;
}

const Registry* DecodeContext::For(Kind kind) const {
  switch (kind) {
    case Kind::kOutbound:
      return outbound;
    case Kind::kEndpoint:
      return endpoint;
    case Kind::kProvider:
      return provider;
  }
  return nullptr;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kOutbound:
      return "outbound";
    case Kind::kEndpoint:
      return "endpoint";
    case Kind::kProvider:
      return "provider";
  }
  return "record";
}

}  // namespace corefmt
