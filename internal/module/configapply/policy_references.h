// The policy groups of the core's main configuration as the catalog sees
// them: which providers and outbounds each group names. Before the catalog's
// providers join the user's configuration, their tags must not collide with
// the user's own tags, and every provider a policy group names must exist;
// otherwise the core would refuse the effective configuration at start.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/corefmt/record.h"
#include "internal/module/options/options.h"

namespace module {

// One entry of the main configuration's "outbounds", as far as policy groups
// go; other members are ignored.
struct PolicyReference {
  std::string Tag;
  std::string Type;
  bool UseAllProviders = false;
  std::vector<std::string> Providers;
  std::vector<std::string> Outbounds;
  std::string Default;

  bool operator==(const PolicyReference&) const = default;
};

// The entries of "outbounds" of `config` (an object of top-level members, as
// configObject gives it); none when the member is missing. Decoding failures
// are returned as they are.
base::Result<std::vector<PolicyReference>> readPolicyReferences(const base::json::Value& config);

// "Compatible", then the tags of "providers", "outbounds" and "endpoints" of
// `config`, in that order. A member that is no list of objects fails with
// "invalid <member>: <cause>".
base::Result<std::vector<std::string>> configNativeTags(const base::json::Value& config);

// Checks the catalog's provider records `providers` against `config`, in this
// order: a selector, urltest or loadbalance group that uses all providers and
// names no outbound needs some provider ("catalog.provider_missing"); every
// catalog tag is a valid name and neither equals a native tag nor is one's
// "<tag>/" prefix ("catalog.provider_conflict"); a group that names providers
// names only existing ones ("catalog.provider_missing"). The failures are
// service errors.
base::Error validateConfiguredCatalogProviders(const base::json::Value& config,
                                               const std::vector<base::json::Value>& providers);

// The user's core configuration (<SingBoxDir>/config.json) as configObject
// reads it; a missing file, invalid JSON and null are errors.
base::Result<base::json::Value> readCatalogConfig(const Options& opts);

// A provider name must be valid and must neither equal a native tag nor be
// the "<name>/" prefix of one ("catalog.provider_conflict").
base::Error validateProviderNamespace(std::string_view name,
                                      const std::vector<std::string>& native_tags);

// Whether a reference of `config` would point at provider `name` or one of its
// nodes that does not exist once the group holds `candidates` (none: the group
// is gone or empty). Policy groups' provider lists, outbounds and selector
// defaults are checked, and every "detour", "outbound" or "final" text at any
// depth of the members that name outbounds; texts inside plain lists are not.
// The failure is "catalog.provider_in_use".
base::Error validateProviderReferences(const base::json::Value& config,
                                       const std::vector<PolicyReference>& refs,
                                       std::string_view name,
                                       const std::set<std::string>* candidates);

// The check every catalog change runs before its commit: group `group_id` is
// about to hold these nodes. The caller holds the catalog locks.
base::Error validateResourceCandidate(std::string_view group_id,
                                      const std::vector<corefmt::Outbound>& outbounds,
                                      const std::vector<corefmt::Endpoint>& endpoints,
                                      const Options& opts);
// The same check for nodes known by their tags alone.
base::Error validateResourceTags(std::string_view group_id,
                                 const std::vector<std::string_view>& tags, const Options& opts);

// Whether the effective runtime configuration already offers the group as a
// provider; any failure on the way answers false.
bool runtimeHasProvider(const base::Context& ctx, std::string_view group_id, const Options& opts);

}  // namespace module
