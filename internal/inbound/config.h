// The inbound settings document (config/inbound/inbound.json): which backend
// carries traffic into the proxy core (eBPF or TUN), the policy for processes
// running as root, the per-app policy, and one native section per backend
// kept as raw text exactly as it stands in the file. Reading is strict and
// ordered: the outer shape first (an object, the required members, the app
// record, the typed reading with unknown members refused, the identity of
// both sections), then the active section in depth. Every failure is a
// ValidationError with one Diagnostic; nothing partial is handed out. A
// Config is a plain value; every function here but Load is pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/inbound/errors.h"
#include "internal/inbound/native.h"

namespace inbound {

// The tag of the one inbound the system manages in the core.
inline constexpr std::string_view kManagedTag = "travolen-in";

struct AppPolicy {
  bool Enabled = false;
  std::string Mode;                     // "blacklist" or "whitelist"
  std::vector<std::string> ProxyApps;   // app references, used in whitelist mode
  std::vector<std::string> BypassApps;  // app references, used in blacklist mode
  bool operator==(const AppPolicy&) const = default;
};

struct Config {
  std::string Backend;     // "ebpf" or "tun"
  std::string RootPolicy;  // "default", "include" or "exclude"
  AppPolicy App;
  std::string EBPF;  // the eBPF section, raw
  std::string TUN;   // the TUN section, raw

  // The eBPF section decoded and checked (without type and tag), or the
  // first ValidationError.
  base::Result<EBPFInboundOptions> EBPFOptions() const;
  // The TUN section decoded and checked (without type and tag), or the first
  // ValidationError ("tun.legacy_field" before anything else).
  base::Result<TUNInboundOptions> TUNOptions() const;

  // Applies the root policy to a section's four UID lists in place (see
  // sections.h): "exclude" appends 0 to the exclude UIDs; "include" adds 0 to
  // the include UIDs when the section includes by UID, range or package or a
  // whitelist is in force, then takes 0 out of the merged exclude lists.
  // Fails only with "inbound.uid_range_invalid".
  base::Error applyRootPolicy(std::vector<uint32_t>& include_uid,
                              std::vector<std::string>& include_range,
                              std::vector<uint32_t>& exclude_uid,
                              std::vector<std::string>& exclude_range,
                              bool has_include_package) const;

  bool operator==(const Config&) const = default;
};

// Reads the file at `path` and parses it. A read failure (a missing file
// included) is returned as it is; everything else as Parse.
base::Result<Config> Load(const std::string& path);

// The outer reading and checks, then the active section in depth.
base::Result<Config> Parse(std::string_view content);

// Checks content before it is saved: the outer reading, then both sections
// ("ebpf", then "tun") for an empty `section`, or the one named. Any other
// name fails with "inbound.section_invalid", but only once the outer reading
// has passed.
base::Error Validate(std::string_view content, std::string_view section);

// Building blocks shared by the package's operations.

// `content` as an object of raw members, named `name` in the findings:
// "inbound.object_required" unless it begins with "{" after white space,
// "inbound.config_invalid" for any reading fault (a repeated member name at
// any depth included).
base::Result<base::json::Value> objectFields(std::string_view content, std::string_view name);
// Steps 1 to 6 of the outer reading.
base::Result<Config> parseOuter(std::string_view content);
// Backend, root policy, both sections' identity, app mode and references.
base::Error validateOuter(const Config& c);
// The in-depth checks of one section ("ebpf" or "tun"; any other: none).
base::Error validateSection(const Config& c, std::string_view section);

}  // namespace inbound
