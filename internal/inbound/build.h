// The one inbound the system manages in the proxy core, built from a valid
// inbound settings document: the active section with the per-app policy's
// UIDs put into its UID filters, the root policy applied and the section
// normalised, written compactly with type (the backend) and the managed tag.
// Beside it: the settings with the core's DNS handling switched off, a short
// fingerprint of the DNS handling (from the settings or from a running
// configuration), and a canonical form of what in the settings reaches the
// core, whose bytes tell whether an edit needs the core brought up to date.
// All pure but Build, which asks Android's package service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/inbound/config.h"
#include "internal/inbound/packages.h"

namespace inbound {

// Resolves app references to UIDs (see ResolvePackageUIDs).
using Resolver = std::function<base::Result<Resolution>(const std::vector<PackageRef>&)>;

struct BuildResult {
  std::vector<base::json::Value> Inbounds;  // exactly one raw JSON object
  std::vector<PackageRef> Skipped;          // active references not installed, in list order
  std::string Backend;
};

// BuildWithResolver with ResolvePackageUIDs under `ctx`. A context that has
// ended before or during the build gives its error and no inbound. Blocks
// while the package service tool runs.
base::Result<BuildResult> Build(const base::Context& ctx, const Config& c);

// The managed inbound. `resolver` may be empty: a build that needs a
// resolution then fails with "inbound.resolver_required". The document's
// failures and the resolver's are returned as they are.
base::Result<BuildResult> BuildWithResolver(const Resolver& resolver, const Config& c);

struct AppResolution {
  std::vector<uint32_t> UIDs;
  std::vector<PackageRef> Skipped;
};

// The UIDs of the active per-app list ("proxy_apps" in whitelist mode, else
// "bypass_apps"); an empty list calls no resolver.
base::Result<AppResolution> resolveApplications(const Resolver& resolver, const Config& c);

// `c` with the core's DNS handling off on the active section ("dns_mode"
// "off" on each enabled eBPF path, "disabled" for TUN); unchanged when
// `bypass` is false. Nothing else is normalised.
base::Result<Config> WithDNSBypass(const Config& c, bool bypass);

// "ebpf:<local on>:<local dns_mode>:<shared on>:<shared dns_mode>" (a
// disabled path's mode empty) or "tun:<dns_mode>".
base::Result<std::string> DNSState(const Config& c);

// DNSState of the one inbound tagged travolen-in in the effective runtime
// configuration `data`. Plain failures: "运行时配置缺少受管入站" (none),
// "受管运行时入站无效" (two, or a type other than ebpf and tun); reading
// failures as the reader gives them.
base::Result<std::string> RuntimeDNSState(std::string_view data);

// The canonical form of what reaches the core: {"app", "backend", <backend>}
// with sorted keys, the inbound without per-app UIDs, the active app list
// sorted and in text form. Only its bytes' equality matters.
base::Result<std::string> EffectiveContent(const Config& c);

}  // namespace inbound
