// The repair of vendor firewalls that block Google Play services and the
// Play Store. Two such firewalls are known and handled:
//
//   ZTE, nubia, RedMagic   rules "-A zte_fw_gms -m owner --uid-owner <uid> -j DROP|REJECT
//                          [--reject-with <type>]" in the filter table, IPv4 and IPv6,
//                          listed with "-S" and removed with "-D" through
//                          /system/bin/iptables and /system/bin/ip6tables
//   ColorOS 16 (OnePlus,   entries <uid> -> 1 in a pinned BPF hash map of the vendor's
//   OPPO)                  network daemon, one per variant "wlan", "qcom", "mtk":
//                            /sys/fs/bpf/prog_oplus-netd_skfilter_reject_<variant>_uid
//                            /sys/fs/bpf/map_oplus-netd_app_<variant>_socket_uid_limit_map
//                          reached with the bpf system call; the map counts only when the
//                          program is the vendor's socket filter and uses exactly that map
//
// Only the exclusive UIDs of the Google packages (Android user 0) are ever
// touched. The repair is best effort: it never fails its caller and reports
// what it did in the operation event log alone. It changes kernel state
// only (rules and map entries), takes no lock of the system, and runs on
// its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/module/options/options.h"

namespace module {

// The wait the boot sequence asks for between boot completion and the repair.
inline constexpr std::chrono::seconds kBootGoogleRepairDelay{60};
// The two vendor property reads share this bound.
inline constexpr std::chrono::seconds kGooglePropertyBound{3};
// Package listing, settings queries and firewall tools share this bound.
inline constexpr std::chrono::seconds kGoogleRepairBound{15};

inline constexpr std::string_view kSystemBinDir = "/system/bin";
inline constexpr std::string_view kBPFFSDir = "/sys/fs/bpf";

// The tag of the vendor's socket filter program, its 8 bytes read as one
// little-endian number.
inline constexpr uint64_t kColorOSFilterTag = 0xac673ca6f2de0a71ULL;

using UIDSet = std::set<uint32_t>;

// Detects an affected device and removes the blocks of the Google apps.
// With `delay` above 0 it first waits that long once the device is found
// affected; the end of `ctx` during the wait ends the repair. Writes one
// WARN or INFO line "module.google_firewall" to service.log in opts.LogDir
// when it tried and failed or removed something; nothing otherwise.
void RepairGoogleConnectivity(const base::Context& ctx, std::chrono::nanoseconds delay,
                              const Options& opts);

// RepairGoogleConnectivity with kBootGoogleRepairDelay: the boot sequence's
// parallel task.
void RepairGoogleConnectivityAtBoot(const base::Context& ctx, const Options& opts);

// RepairGoogleConnectivity that expects the ColorOS filter to carry
// `colorOS_tag`; only tests pass another tag (their own program's).
void repairGoogleConnectivity(const base::Context& ctx, std::chrono::nanoseconds delay,
                              const Options& opts, uint64_t colorOS_tag);

// Neither the root framework's "disable" nor its "remove" marker is in
// `module_dir` (looked up without following links; any outcome but "does
// not exist" counts as present), and bin/travolenctl exists.
bool googleFirewallModuleActive(const std::string& module_dir);
// Brand "oneplus" or "oppo" (trimmed, any letter case) and a ROM version
// (trimmed) that is "V16" or begins with "V16.".
bool colorOS16GoogleFirewall(std::string_view brand, std::string_view rom_version);
// Brand "zte", "nubia" or "redmagic" (trimmed, any letter case).
bool googleFirewallBrand(std::string_view brand);
// The foreground user is 0, the vendor's Google restriction is on, and the
// user has not set the vendor's own network control for Google apps. Runs
// am and settings from /system/bin under `ctx`; any failed run gives false.
bool canRepairColorOSGoogle(const base::Context& ctx);

// Runs a tool by name with arguments and gives its standard output; a run
// that did not start or exited unsuccessfully is a failure.
using ToolRunner = std::function<base::Result<std::string>(std::string_view tool,
                                                           const std::vector<std::string>& args)>;
// Runs `dir`/<tool> under `ctx` (killed when `ctx` ends). An unsuccessful
// exit reads "exit status N", followed by ": " and the tool's trimmed
// standard error when it wrote one. `ctx` must outlive the runner's calls.
ToolRunner systemToolRunner(const base::Context& ctx, std::string dir = std::string(kSystemBinDir));

// What a repair removed, and what went wrong on the way (a join, in order).
struct RepairOutcome {
  int removed = 0;
  base::Error error;
};

// Lists the filter table with iptables, then ip6tables, and deletes every
// matching rule. A tool that does not exist is skipped silently; a failed
// listing ("<tool>: 读取规则失败: ...") skips that tool, a failed deletion
// ("<tool>: 删除匹配规则失败: ...") ends that tool's pass.
RepairOutcome repairGoogleFirewall(const UIDSet& uids, const ToolRunner& run);
// One listed rule, split at white space: the 8-field DROP/REJECT form or the
// 10-field "REJECT --reject-with <type>" form in chain "zte_fw_gms", for a
// decimal 32-bit UID in `uids`.
bool isGoogleFirewallRule(const std::vector<std::string>& fields, const UIDSet& uids);

// Every variant's map in order; a variant whose objects do not exist is
// skipped, other failures join as "ColorOS <variant>: ...", and the counts
// of all variants add up, also of one that failed part way.
RepairOutcome repairColorOSGoogleFirewall(const UIDSet& uids,
                                          uint64_t expected_tag = kColorOSFilterTag);
// Removes the entries of `uids` whose value is 1 from one variant's map,
// once the program and map are recognised; otherwise "未识别的厂商 BPF
// 程序或表结构，已跳过". Opening or reading a pinned object fails with the
// bare system error (an Errno record; "no such file or directory" for a
// missing object). Every descriptor it opened is closed on return.
RepairOutcome repairColorOSGoogleMap(std::string_view variant, const UIDSet& uids,
                                     uint64_t expected_tag = kColorOSFilterTag);

// The bpf system call and its uses here. Failures are the bare errno text
// with an Errno record and ErrnoCode's code.
base::Result<long> colorOSBPF(int command, void* attr, unsigned attr_size);
base::Result<base::UniqueFd> openPinnedColorOSBPF(const std::string& path);
base::Error colorOSBPFInfo(int fd, void* info, uint32_t info_len);

}  // namespace module
