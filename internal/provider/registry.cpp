/*
 * Each registry is a function-local static, built once on first use and returned by reference, so
 * its address stays fixed and a context can hold a plain pointer to it. The runtime context starts
 * from the node context and changes only what differs.
 */
#include "internal/provider/registry.h"

namespace provider {

using corefmt::Kind;
using corefmt::Registry;

const Registry& outboundOptionsRegistry() {
  static const Registry r = corefmt::MakeRegistry(
      Kind::kOutbound, {"ssh", "tor", "http", "tuic", "vless", "vmess", "naive", "snell", "socks",
                        "anytls", "trojan", "hysteria", "hysteria2", "shadowtls", "shadowsocks"});
  return r;
}

const Registry& endpointOptionsRegistry() {
  static const Registry r = corefmt::MakeRegistry(Kind::kEndpoint, {"tailscale", "wireguard"});
  return r;
}

const Registry& runtimeOutboundOptionsRegistry() {
  static const Registry r = [] {
    Registry runtime =
        corefmt::MakeRegistry(Kind::kOutbound, {"block", "direct", "urltest", "selector"});
    // Only pointers are copied, so both registries share the same type entries: 4 + 15 = 19.
    for (const corefmt::TypeInfo* t : outboundOptionsRegistry().types) runtime.types.push_back(t);
    return runtime;
  }();
  return r;
}

const Registry& runtimeProviderOptionsRegistry() {
  static const Registry r = corefmt::MakeRegistry(Kind::kProvider, {"local"});
  return r;
}

corefmt::DecodeContext Context(corefmt::DecodeContext base) {
  base.outbound = &outboundOptionsRegistry();
  base.endpoint = &endpointOptionsRegistry();
  return base;
}

corefmt::DecodeContext RuntimeContext(corefmt::DecodeContext base) {
  corefmt::DecodeContext ctx = Context(base);
  // This must come after Context, which enters the node outbound registry.
  ctx.outbound = &runtimeOutboundOptionsRegistry();
  ctx.provider = &runtimeProviderOptionsRegistry();
  return ctx;
}

}  // namespace provider
