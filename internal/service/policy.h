// Policy groups: the core's selector, urltest and loadbalance outbounds, read
// live from the core's control API when the service is ready and from the
// configuration (with the node catalog) otherwise. Live operations carry the
// core start time that their caller saw and refuse to act on any other core
// instance. Nothing here takes a lock or writes a file; saving a selector's
// default belongs to the module layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/service/options.h"
#include "internal/serviceapi/records.h"

namespace service {

struct PolicySnapshot {
  std::vector<serviceapi::Group> Groups;
  bool Live = false;
  int64_t CoreStartedAtMillis = 0;  // 0 when built from the configuration
  std::string ConfigRevision;       // left out of the JSON form when empty
  bool operator==(const PolicySnapshot&) const = default;
};

// {"groups", "live", "core_started_at_millis", "config_revision"?}.
base::json::Value ToJSON(const PolicySnapshot& s);

// A group in one core instance, as requests name it.
struct PolicyTarget {
  int64_t CoreStartedAtMillis = 0;
  std::string GroupTag;
  bool operator==(const PolicyTarget&) const = default;
};

// The live snapshot when the recorded state is "ready", else the configured
// one. Failures are coded "policy.*" except the recorded state's own.
base::Result<PolicySnapshot> ReadPolicyGroups(const base::Context& ctx, ControlOptions opts);

// Selects `member` in group `group` of the core instance started at
// `core_started_at_millis` and returns the snapshot that shows it.
base::Result<PolicySnapshot> SelectPolicyGroup(const base::Context& ctx,
                                               int64_t core_started_at_millis,
                                               std::string_view group, std::string_view member,
                                               ControlOptions opts);

// Asks the core instance started at `core_started_at_millis` to measure the
// latency of the members of `group`.
base::Error RequestPolicyDelay(const base::Context& ctx, int64_t core_started_at_millis,
                               std::string_view group, ControlOptions opts);

// The groups as the configuration at ConfigPath declares them, with the
// providers they name expanded from the catalog under CatalogRoot. Writes
// nothing; failures other than the context's are "policy.config_invalid".
base::Result<PolicySnapshot> ReadConfiguredPolicyGroups(const base::Context& ctx,
                                                        ControlOptions opts);

}  // namespace service
