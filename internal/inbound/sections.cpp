#include "internal/inbound/sections.h"

#include <algorithm>
#include <chrono>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/inbound/errors.h"

namespace inbound {
namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

base::Error ValidateEBPFDNS(std::string_view mode, std::string field) {
  if (mode.empty() || OneOf(mode, {"hijack", "respect_policy", "off"})) return {};
  return validationError("ebpf.dns_mode_invalid", std::move(field),
                         "eBPF DNS 模式只能是 hijack、respect_policy 或 off");
}

struct UIDRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

base::Result<UIDRange> ParseUIDRange(const std::string& text) {
  auto fail = [&] {
    return validationError("inbound.uid_range_invalid", "include_uid_range/exclude_uid_range",
                           "UID 范围必须为有效的 start:end: " + text);
  };
  size_t colon = text.find(':');
  if (colon == std::string::npos) return fail();
  auto start = base::ParseUint(std::string_view(text).substr(0, colon), 0, 32);
  auto end = base::ParseUint(std::string_view(text).substr(colon + 1), 0, 32);
  if (!start.ok() || !end.ok() || *start > *end) return fail();
  return UIDRange{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)};
}

// Replaces the include pair, then the exclude pair, of a section's UID
// lists by their merged form.
template <class Filters>
base::Error NormalizeUIDLists(Filters& f) {
  auto inc = normalizeUIDFilters(f.IncludeUID, f.IncludeUIDRange);
  if (!inc.ok()) return inc.error();
  auto exc = normalizeUIDFilters(f.ExcludeUID, f.ExcludeUIDRange);
  if (!exc.ok()) return exc.error();
  f.IncludeUID = std::move(inc->uids);
  f.IncludeUIDRange = std::move(inc->ranges);
  f.ExcludeUID = std::move(exc->uids);
  f.ExcludeUIDRange = std::move(exc->ranges);
  return {};
}

}  // namespace

bool localPathEnabled(const EBPFInboundOptions& o) {
  if (o.Local.Enabled) return *o.Local.Enabled;
  return !o.Shared.Enabled.has_value();
}

bool sharedPathEnabled(const EBPFInboundOptions& o) { return o.Shared.Enabled.value_or(false); }

base::Error validateEBPF(const EBPFInboundOptions& o) {
  const LocalPathOptions& local = o.Local;
  const SharedPathOptions& shared = o.Shared;
  if ((local.Enabled || shared.Enabled) && !local.Enabled.value_or(false) &&
      !shared.Enabled.value_or(false)) {
    return validationError("ebpf.path_required", "ebpf",
                           "本机或共享网络至少需要启用一条 eBPF 数据路径");
  }
  if (o.UDPTimeout.count() != 0 && o.UDPTimeout < std::chrono::seconds(5)) {
    return validationError("ebpf.udp_timeout_invalid", "ebpf.udp_timeout",
                           "UDP 会话超时不能小于 5 秒");
  }
  if (!o.FakeIPICMP.empty() && !OneOf(o.FakeIPICMP, {"off", "reply"})) {
    return validationError("ebpf.fakeip_icmp_invalid", "ebpf.fakeip_icmp",
                           "FakeIP ICMP 模式只能是 off 或 reply");
  }
  std::string_view local_plane = local.DataPlane.empty() ? std::string_view("socket_assign")
                                                         : std::string_view(local.DataPlane);
  if (!OneOf(local_plane, {"cgroup", "socket_assign"})) {
    return validationError("ebpf.local_data_plane_invalid", "ebpf.local.data_plane",
                           "本机数据平面只能是 socket_assign 或 cgroup");
  }
  if (!local.CgroupPath.empty() && (local_plane != "cgroup" || local.CgroupPath[0] != '/')) {
    return validationError("ebpf.local_cgroup_path_invalid", "ebpf.local.cgroup_path",
                           "本机 cgroup 路径必须为绝对路径且使用 cgroup 数据平面");
  }
  if (base::Error e = ValidateEBPFDNS(local.DNSMode, "ebpf.local.dns_mode"); !e.ok()) return e;
  if (base::Error e = validateUIDFilters(local.IncludeUID, local.IncludeUIDRange, local.ExcludeUID,
                                         local.ExcludeUIDRange);
      !e.ok()) {
    return e;
  }
  if (base::Error e = validateBypassPorts(local.BypassPort, local.BypassPortRange, "ebpf.local");
      !e.ok()) {
    return e;
  }
  std::string_view shared_plane = shared.DataPlane.empty() ? std::string_view("socket_assign")
                                                           : std::string_view(shared.DataPlane);
  if (!OneOf(shared_plane, {"packet_rewrite", "socket_assign"})) {
    return validationError("ebpf.shared_data_plane_invalid", "ebpf.shared.data_plane",
                           "共享网络数据平面只能是 packet_rewrite 或 socket_assign");
  }
  if (sharedPathEnabled(o) && shared.Interface.empty()) {
    return validationError("ebpf.shared_interface_required", "ebpf.shared.interface",
                           "启用共享网络时至少需要一个下游接口");
  }
  for (const std::string& name : shared.Interface) {
    if (base::TrimSpace(name).empty()) {
      return validationError("ebpf.shared_interface_required", "ebpf.shared.interface",
                             "下游接口名称不能为空");
    }
  }
  if (base::Error e = ValidateEBPFDNS(shared.DNSMode, "ebpf.shared.dns_mode"); !e.ok()) return e;
  if (base::Error e = validateBypassPorts(shared.BypassPort, shared.BypassPortRange, "ebpf.shared");
      !e.ok()) {
    return e;
  }
  for (const auto* list : {&shared.IncludeMACAddress, &shared.ExcludeMACAddress}) {
    for (const std::string& mac : *list) {
      auto hw = base::ParseMAC(mac);
      if (!hw.ok() || hw->size() != 6) {
        return validationError("ebpf.mac_invalid", "ebpf.shared", "MAC 筛选必须是 EUI-48 地址");
      }
    }
  }
  return {};
}

base::Error validateBypassPorts(const std::vector<uint16_t>& ports,
                                const std::vector<std::string>& ranges, std::string_view prefix) {
  for (uint16_t port : ports) {
    if (port == 0) {
      return validationError("ebpf.port_invalid", std::string(prefix) + ".bypass_port",
                             "绕过端口必须是 1 到 65535 之间的整数");
    }
  }
  for (const std::string& text : ranges) {
    size_t colon = text.find(':');
    bool ok = colon != std::string::npos;
    if (ok) {
      auto start = base::ParseUint(std::string_view(text).substr(0, colon), 10, 16);
      auto end = base::ParseUint(std::string_view(text).substr(colon + 1), 10, 16);
      ok = start.ok() && end.ok() && *start >= 1 && *end >= *start;
    }
    if (!ok) {
      return validationError("ebpf.port_range_invalid", std::string(prefix) + ".bypass_port_range",
                             "绕过端口范围必须是 1 到 65535 之间的 start:end");
    }
  }
  return {};
}

base::Error validateTUN(const TUNInboundOptions& o) {
  if (!o.AutoRoute || !o.AutoRedirect) {
    return validationError("tun.auto_route_required", "tun",
                           "受管 TUN 必须启用 auto_route 和 auto_redirect");
  }
  if (o.Address.empty()) {
    return validationError("tun.address_required", "tun.address",
                           "TUN 至少需要一个有效 address 前缀");
  }
  for (const base::IPPrefix& p : o.Address) {
    if (!p.IsValid() || p.addr.IsUnspecified() || p.addr.IsMulticast()) {
      return validationError("tun.address_invalid", "tun.address",
                             "TUN address 必须是有效的单播地址前缀");
    }
  }
  if (!o.DNSMode.empty() && !OneOf(o.DNSMode, {"disabled", "native", "hijack"})) {
    return validationError("tun.dns_mode_invalid", "tun.dns_mode",
                           "TUN DNS 模式只能是 disabled、native 或 hijack");
  }
  if (o.UDPTimeout.count() < 0) {
    return validationError("tun.udp_timeout_invalid", "tun.udp_timeout", "UDP 会话超时不能为负数");
  }
  return validateUIDFilters(o.IncludeUID, o.IncludeUIDRange, o.ExcludeUID, o.ExcludeUIDRange);
}

base::Result<UIDFilters> normalizeUIDFilters(const std::vector<uint32_t>& uids,
                                             const std::vector<std::string>& ranges) {
  std::vector<UIDRange> all;
  all.reserve(uids.size() + ranges.size());
  for (uint32_t u : uids) all.push_back({u, u});
  for (const std::string& text : ranges) {
    auto r = ParseUIDRange(text);
    if (!r.ok()) return r.error();
    all.push_back(*r);
  }
  std::sort(all.begin(), all.end(), [](const UIDRange& a, const UIDRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<UIDRange> merged;
  for (const UIDRange& r : all) {
    // In 64 bits, so that a last end of 4294967295 absorbs everything after.
    if (merged.empty() || uint64_t{r.start} > uint64_t{merged.back().end} + 1) {
      merged.push_back(r);
    } else if (r.end > merged.back().end) {
      merged.back().end = r.end;
    }
  }
  UIDFilters out;
  for (const UIDRange& r : merged) {
    if (r.start == r.end) {
      out.uids.push_back(r.start);
    } else {
      out.ranges.push_back(std::to_string(r.start) + ":" + std::to_string(r.end));
    }
  }
  return out;
}

base::Error validateUIDFilters(const std::vector<uint32_t>& include_uid,
                               const std::vector<std::string>& include_range,
                               const std::vector<uint32_t>& exclude_uid,
                               const std::vector<std::string>& exclude_range) {
  if (auto r = normalizeUIDFilters(include_uid, include_range); !r.ok()) return r.error();
  if (auto r = normalizeUIDFilters(exclude_uid, exclude_range); !r.ok()) return r.error();
  return {};
}

base::Error validateRootUsers(std::string_view root_policy,
                              const std::vector<int64_t>& include_android_user) {
  if (root_policy == "include" && !include_android_user.empty() &&
      std::find(include_android_user.begin(), include_android_user.end(), 0) ==
          include_android_user.end()) {
    return validationError("inbound.root_user_conflict", "root_policy",
                           "接管 Root 进程需在原生 include_android_user 中包含 Android 用户 0");
  }
  return {};
}

base::Error validateAppFilters(const AppPolicy& app,
                               const std::vector<int64_t>& include_android_user,
                               const std::vector<std::string>& include_package,
                               const std::vector<std::string>& exclude_package) {
  if (app.Enabled &&
      (!include_android_user.empty() || !include_package.empty() || !exclude_package.empty())) {
    return validationError(
        "inbound.app_filter_conflict", "app",
        "共用应用策略与原生 package/user 筛选冲突，请关闭应用策略或清理原生筛选");
  }
  return {};
}

base::Error Config::applyRootPolicy(std::vector<uint32_t>& include_uid,
                                    std::vector<std::string>& include_range,
                                    std::vector<uint32_t>& exclude_uid,
                                    std::vector<std::string>& exclude_range,
                                    bool has_include_package) const {
  if (RootPolicy == "exclude") {
    exclude_uid.push_back(0);
    return {};
  }
  if (RootPolicy != "include") return {};
  bool whitelist = App.Enabled && App.Mode == "whitelist";
  // Without any include filter every UID is captured already, root too.
  if (!include_uid.empty() || !include_range.empty() || has_include_package || whitelist) {
    include_uid.push_back(0);
  }
  auto merged = normalizeUIDFilters(exclude_uid, exclude_range);
  if (!merged.ok()) return merged.error();
  std::erase(merged->uids, 0u);
  for (std::string& r : merged->ranges) {
    if (r.starts_with("0:")) r.replace(0, 1, "1");
  }
  exclude_uid = std::move(merged->uids);
  exclude_range = std::move(merged->ranges);
  return {};
}

base::Result<EBPFInboundOptions> normalizeEBPF(EBPFInboundOptions o) {
  if (localPathEnabled(o)) {
    LocalPathOptions& local = o.Local;
    local.Enabled = true;
    if (local.DataPlane.empty()) local.DataPlane = "socket_assign";
    if (base::Error e = NormalizeUIDLists(local); !e.ok()) return e;
  } else {
    o.Local = LocalPathOptions{.Enabled = false};
  }
  if (sharedPathEnabled(o)) {
    o.Shared.Enabled = true;
    if (o.Shared.DataPlane.empty()) o.Shared.DataPlane = "socket_assign";
  } else {
    o.Shared = SharedPathOptions{.Enabled = false};
  }
  return o;
}

base::Result<TUNInboundOptions> normalizeTUN(TUNInboundOptions o) {
  if (base::Error e = NormalizeUIDLists(o); !e.ok()) return e;
  return o;
}

}  // namespace inbound
