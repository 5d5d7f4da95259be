/*
 * These tests pin down which node types each context lets the decoder accept, and which registries
 * the contexts point to. The first decodes a minimal record for each type and compares the error
 * text, with an empty text meaning success; the second compares registry addresses after contexts
 * are applied on top of each other.
 */
#include "internal/provider/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "internal/corefmt/record.h"

namespace provider {
namespace {

using corefmt::Kind;

// The outcome of decoding a record of `type` as `kind` under `ctx`: "" when
// accepted, else the error text.
std::string DecodeOutcome(const corefmt::DecodeContext& ctx, Kind kind, const std::string& type) {
  // Type and tag alone are enough for a type to be accepted, so a failure points at the registry
  // and not at a missing option.
  base::json::Value record = base::json::Value::EmptyObject();
  record.Set("type", type);
  record.Set("tag", "n");
  base::Result<corefmt::Node> n = corefmt::Decode(ctx, kind, record);
  return n.ok() ? "" : n.error().ToString();
}

TEST(ProviderRegistryTest, EachTypeIsAcceptedExactlyWhereItsContextAllowsIt) {
  const corefmt::DecodeContext documents = Context();
  const corefmt::DecodeContext runtime = RuntimeContext();
  const char* node_outbounds[] = {"ssh",    "tor",      "http",      "tuic",      "vless",
                                  "vmess",  "naive",    "snell",     "socks",     "anytls",
                                  "trojan", "hysteria", "hysteria2", "shadowtls", "shadowsocks"};
  for (const char* t : node_outbounds) {
    SCOPED_TRACE(t);
    EXPECT_EQ("", DecodeOutcome(documents, Kind::kOutbound, t));
    EXPECT_EQ("", DecodeOutcome(runtime, Kind::kOutbound, t));
    // Kinds do not mix: an outbound name is unknown when the same context decodes it as an
    // endpoint.
    EXPECT_EQ(std::string("unknown endpoint type: ") + t,
              DecodeOutcome(documents, Kind::kEndpoint, t));
  }
  // These four separate the contexts: the runtime accepts them, while a node document that names
  // one is refused.
  for (const char* t : {"block", "direct", "urltest", "selector"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(std::string("unknown outbound type: ") + t,
              DecodeOutcome(documents, Kind::kOutbound, t));
    EXPECT_EQ("", DecodeOutcome(runtime, Kind::kOutbound, t));
  }
  for (const char* t : {"tailscale", "wireguard"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ("", DecodeOutcome(documents, Kind::kEndpoint, t));
    EXPECT_EQ("", DecodeOutcome(runtime, Kind::kEndpoint, t));
    EXPECT_EQ(std::string("unknown outbound type: ") + t,
              DecodeOutcome(runtime, Kind::kOutbound, t));
  }
  // A node context has no provider registry at all, which gives a different error from a registry
  // that lacks the type, as "remote" shows below.
  EXPECT_EQ("missing provider options registry",
            DecodeOutcome(documents, Kind::kProvider, "local"));
  EXPECT_EQ("", DecodeOutcome(runtime, Kind::kProvider, "local"));
  EXPECT_EQ("unknown provider type: remote", DecodeOutcome(runtime, Kind::kProvider, "remote"));
  // Names are compared exactly.
  EXPECT_EQ("unknown outbound type: VLESS", DecodeOutcome(runtime, Kind::kOutbound, "VLESS"));
  // The trailing space is enough to make the name unknown, so the name is not trimmed before
  // lookup.
  EXPECT_EQ("unknown outbound type: vless ", DecodeOutcome(documents, Kind::kOutbound, "vless "));
}

TEST(ProviderRegistryTest, ContextsCompose) {
  // Applying the node context again changes nothing; the runtime context
  // replaces the outbound registry that its inner context entered.
  corefmt::DecodeContext twice = Context(Context());
  // Addresses are compared, not contents: each registry is one static object, so equal pointers
  // mean the same registry.
  EXPECT_EQ(&outboundOptionsRegistry(), twice.outbound);
  EXPECT_EQ(&endpointOptionsRegistry(), twice.endpoint);
  EXPECT_EQ(nullptr, twice.provider);
  corefmt::DecodeContext runtime = RuntimeContext(Context());
  EXPECT_EQ(&runtimeOutboundOptionsRegistry(), runtime.outbound);
  EXPECT_EQ(&endpointOptionsRegistry(), runtime.endpoint);
  EXPECT_EQ(&runtimeProviderOptionsRegistry(), runtime.provider);
  corefmt::DecodeContext back = Context(runtime);  // a node context again, provider kept
  EXPECT_EQ(&outboundOptionsRegistry(), back.outbound);
  EXPECT_EQ(&runtimeProviderOptionsRegistry(), back.provider);
  // The 4 runtime kinds come first, then the 15 node outbounds, which makes 19 with "block" in
  // front.
  EXPECT_EQ(19u, runtimeOutboundOptionsRegistry().Types().size());
  EXPECT_EQ("block", runtimeOutboundOptionsRegistry().Types().front());
}

}  // namespace
}  // namespace provider
