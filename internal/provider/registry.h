// The node types this system accepts, as the registries that the core's
// decoder consults. A node document may hold only proxy protocols (the
// outbound and endpoint registries); the effective runtime configuration also
// holds the core's own outbound kinds ("block", "direct", "urltest",
// "selector") and the "local" provider that reads a group's node file. A type
// a registry does not know cannot be decoded, so the registries double as the
// catalog's whitelist of node types. All values are immutable and shared.
#pragma once

#include "internal/corefmt/types.h"

namespace provider {

// The 15 outbound protocols a node of the catalog may use.
const corefmt::Registry& outboundOptionsRegistry();
// The 2 endpoint types a node of the catalog may use.
const corefmt::Registry& endpointOptionsRegistry();
// "block", "direct", "urltest", "selector", then every type of
// outboundOptionsRegistry.
const corefmt::Registry& runtimeOutboundOptionsRegistry();
// The one provider type "local".
const corefmt::Registry& runtimeProviderOptionsRegistry();

// `base` with the node registries entered as its outbound and endpoint
// registries (replacing any there); its provider registry is kept. Decodes
// and encodes node documents and the core's JSON in imported content.
corefmt::DecodeContext Context(corefmt::DecodeContext base = {});

// Context(base) with the runtime outbound registry in place of the outbound
// registry and the runtime provider registry added. Encodes the catalog's
// groups as providers of the effective runtime configuration.
corefmt::DecodeContext RuntimeContext(corefmt::DecodeContext base = {});

}  // namespace provider
