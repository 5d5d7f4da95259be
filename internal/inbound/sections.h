// The system's own rules over the two native sections: allowed values, the
// UID filters (single UIDs and "start:end" ranges, merged into a canonical
// form), bypass ports, the root-user and app-filter checks against the
// document's policies, and the normalisation applied before a section is
// written into the core's configuration. Every rule reports a ValidationError
// with one Diagnostic; the first failure ends the check. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/inbound/config.h"
#include "internal/inbound/native.h"

namespace inbound {

// The local path is on when "local.enabled" is true, or when neither
// "enabled" member is given; the shared path only when "shared.enabled" is
// true.
bool localPathEnabled(const EBPFInboundOptions& o);
bool sharedPathEnabled(const EBPFInboundOptions& o);

base::Error validateEBPF(const EBPFInboundOptions& o);
// `prefix` is "ebpf.local" or "ebpf.shared" (the findings' field prefix).
base::Error validateBypassPorts(const std::vector<uint16_t>& ports,
                                const std::vector<std::string>& ranges, std::string_view prefix);
base::Error validateTUN(const TUNInboundOptions& o);

// Merged UID filters: single UIDs and range texts, both ascending.
struct UIDFilters {
  std::vector<uint32_t> uids;
  std::vector<std::string> ranges;
  bool operator==(const UIDFilters&) const = default;
};

// Merges overlapping and touching UIDs and ranges. A range is "start:end",
// each end a 32-bit number in decimal or with a base prefix; a bad text fails
// with "inbound.uid_range_invalid".
base::Result<UIDFilters> normalizeUIDFilters(const std::vector<uint32_t>& uids,
                                             const std::vector<std::string>& ranges);
base::Error validateUIDFilters(const std::vector<uint32_t>& include_uid,
                               const std::vector<std::string>& include_range,
                               const std::vector<uint32_t>& exclude_uid,
                               const std::vector<std::string>& exclude_range);

base::Error validateRootUsers(std::string_view root_policy,
                              const std::vector<int64_t>& include_android_user);
base::Error validateAppFilters(const AppPolicy& app,
                               const std::vector<int64_t>& include_android_user,
                               const std::vector<std::string>& include_package,
                               const std::vector<std::string>& exclude_package);

// The section as it is written into the core: both paths' "enabled" stated,
// a disabled path cleared, default data planes filled in, UID lists merged.
base::Result<EBPFInboundOptions> normalizeEBPF(EBPFInboundOptions o);
base::Result<TUNInboundOptions> normalizeTUN(TUNInboundOptions o);

}  // namespace inbound
