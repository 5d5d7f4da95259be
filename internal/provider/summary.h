// Node summaries: one line of a group's node listing, with the server address
// masked so that a listing never shows a full address. Inspect summarises
// decoded nodes; InspectFile lists a group's file without decoding whole node
// records, reading the JSON as a token stream and only the members "type",
// "tag", "server" and "server_port" of each node, because the catalog lists
// every group's nodes at once. Pure functions; InspectFile only reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/provider/document.h"

namespace provider {

struct NodeSummary {
  std::string tag;       // "tag", as stored
  std::string protocol;  // "protocol": the node's type
  std::string server;    // "server": masked (displayServer); left out when empty
  uint16_t port = 0;     // "port": left out when 0

  bool operator==(const NodeSummary&) const = default;
};

// The JSON object of a summary, members in the order above.
base::json::Value ToJSON(const NodeSummary& s);

// One summary per outbound (tag, type and, for types with the core's server
// options, the masked server and the port) and per endpoint (tag and type),
// stably sorted by tag in byte order.
std::vector<NodeSummary> Inspect(const Document& doc);

// The summaries of the provider document at `path`, read as plain JSON (no
// comments) token by token. Failures: the read error unchanged; syntax errors
// with the JSON reader's texts; "provider document must be a JSON object";
// `duplicate provider field "outbounds"`; `unsupported provider field "x"`;
// `provider field "x" must be an array`; "outbounds node is missing type";
// "outbounds node: <tag rule failure>" (tags checked as CheckTag does across
// the whole file); "provider document contains multiple JSON values". Checks
// `ctx` before every member and every node and returns its error.
base::Result<std::vector<NodeSummary>> InspectFile(const base::Context& ctx,
                                                   const std::string& path);

// A server address for display: blank gives ""; IPv4 keeps its first two
// numbers ("192.0.*.*"); IPv6 with more than two groups keeps two
// ("2001:db8:*"); a name of three or more labels keeps its last two
// ("*.example.org"); anything else is shown as it is (trimmed).
std::string displayServer(std::string_view server);

}  // namespace provider
