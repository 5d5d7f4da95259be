// The policy groups of the core's main configuration as the catalog sees
// them: which providers and outbounds each group names. Before the catalog's
// providers join the user's configuration, their tags must not collide with
// the user's own tags, and every provider a policy group names must exist;
// otherwise the core would refuse the effective configuration at start.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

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

}  // namespace module
