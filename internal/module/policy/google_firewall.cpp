/*
 * Removes vendor blocks that keep Google apps off the network: iptables rules on some brands,
 * entries of pinned BPF maps on ColorOS 16. repairGoogleConnectivity drives it: check that the
 * module is active, read the brand and ROM, wait out the delay, check again, resolve the app UIDs,
 * then take one of the two paths. Both paths change only what they have recognised, by the exact
 * shape of a rule or by the program's tag and the map's layout. Their RepairOutcome keeps the
 * count of removals even when an error ends the work early, and the driver writes at most one
 * event from it.
 */
#include "internal/module/policy/google_firewall.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/inbound/packages.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/paths/paths.h"

namespace module {
namespace {

constexpr std::string_view kChain = "zte_fw_gms";
constexpr std::string_view kEvent = "module.google_firewall";

// The bpf commands and object types the repair relies on.
constexpr int kBPFMapLookupElem = 1;
constexpr int kBPFMapDeleteElem = 3;
constexpr int kBPFObjGet = 7;
constexpr int kBPFObjGetInfoByFD = 15;
constexpr uint32_t kProgTypeSocketFilter = 1;
constexpr uint32_t kMapTypeHash = 1;

// The errno value stays in the error as a record, which is what IsErrno looks for when callers
// tell ENOENT from real failures.
base::Error ErrnoError(int errnum) {
  return base::Error::WithRecord(base::Errno{errnum}, std::string(base::ErrnoCode(errnum)),
                                 base::ErrnoText(errnum));
}

bool IsErrno(const base::Error& e, int errnum) {
  const base::Errno* n = e.As<base::Errno>();
  return n != nullptr && n->value == errnum;
}

base::Error Unrecognised() { return base::Error::New("未识别的厂商 BPF 程序或表结构，已跳过"); }

// Copying the bytes avoids an unaligned or aliased read; the value is taken in the host's byte
// order, as the kernel wrote it.
uint32_t U32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Go's strings.Fields: runs of Unicode white space separate the fields.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (size_t i = 0; i < line.size();) {
    base::utf8::Rune r = base::utf8::Decode(line, i);
    if (base::IsSpace(r.rune)) {
      if (!field.empty()) out.push_back(std::move(field));
      field.clear();
    } else {
      field.append(line.substr(i, r.size));
    }
    i += r.size;
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The tool's trimmed output, or nothing when the run failed.
std::optional<std::string> Output(const ToolRunner& run, std::string_view tool,
                                  const std::vector<std::string>& args) {
  auto out = run(tool, args);
  if (!out.ok()) return std::nullopt;
  return Trimmed(*out);
}

bool ToolMissing(const base::Error& e) {
  return e.Is(base::kCodeNotFound) || e.Is(base::kCodeExecNotFound);
}

// Only ENOENT counts as absent. With another lstat failure the marker is taken as present, which
// stops the repair. A dangling symlink also counts as present.
bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

base::Result<long> colorOSBPF(int command, void* attr, unsigned attr_size) {
  long r = ::syscall(SYS_bpf, command, attr, attr_size);
  if (r < 0) return ErrnoError(errno);
  return r;
}

// The object-get attribute begins with a 64-bit path pointer, so passing just those eight bytes is
// enough; the kernel treats the rest as zero. The returned UniqueFd owns the descriptor.
base::Result<base::UniqueFd> openPinnedColorOSBPF(const std::string& path) {
  uint64_t attr = reinterpret_cast<uintptr_t>(path.c_str());
  auto fd = colorOSBPF(kBPFObjGet, &attr, sizeof attr);
  if (!fd.ok()) return fd.error();
  return base::UniqueFd(static_cast<int>(*fd));
}

// The caller's buffer is input as well as output: for a program, the kernel reads the map id slot
// from it before filling it in.
base::Error colorOSBPFInfo(int fd, void* info, uint32_t info_len) {
  struct {
    uint32_t bpf_fd;
    uint32_t info_len;
    uint64_t info;
  } attr{static_cast<uint32_t>(fd), info_len, reinterpret_cast<uintptr_t>(info)};
  // Padding here would shift the fields that the kernel reads by offset.
  static_assert(sizeof attr == 16);
  auto r = colorOSBPF(kBPFObjGetInfoByFD, &attr, sizeof attr);
  return r.ok() ? base::Error() : r.error();
}

// Active means that neither marker exists and the module's executable can be reached.
bool googleFirewallModuleActive(const std::string& module_dir) {
  for (const char* marker : {"disable", "remove"}) {
    if (!Absent(paths::Join(module_dir, marker))) return false;
  }
  struct stat st;
  return ::stat(paths::New(module_dir).Executable().c_str(), &st) == 0;
}

bool colorOS16GoogleFirewall(std::string_view brand, std::string_view rom_version) {
  std::string b = base::ToLowerASCII(base::TrimSpace(brand));
  std::string_view v = base::TrimSpace(rom_version);
  // The dot matters: "V16" and "V16.0.1" match, while "V160" does not.
  return (b == "oneplus" || b == "oppo") && (v == "V16" || v.starts_with("V16."));
}

bool googleFirewallBrand(std::string_view brand) {
  std::string b = base::ToLowerASCII(base::TrimSpace(brand));
  return b == "zte" || b == "nubia" || b == "redmagic";
}

// The runner holds its own copy of the context, so a timeout placed on that context bounds its
// runs. Standard output is returned only after a clean exit; otherwise the exit error comes back,
// with the trimmed standard error appended when there is some.
ToolRunner systemToolRunner(const base::Context& ctx, std::string dir) {
  return [ctx, dir = std::move(dir)](
             std::string_view tool,
             const std::vector<std::string>& args) -> base::Result<std::string> {
    base::RunOptions o;
    o.argv.push_back(paths::Join(dir, tool));
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::Run(ctx, o);
    if (!r.ok()) return r.error();
    base::Error failed = base::ExitError(r->status);
    if (failed.ok()) return std::move(r->std_out);
    std::string_view std_err = base::TrimSpace(r->std_err);
    if (std_err.empty()) return failed;
    return failed.Rewrap(failed.ToString() + ": " + std::string(std_err));
  };
}

// Reads the switches that must hold before the maps are touched. Output gives nullopt for a failed
// command, which differs from every expected text, so an unreadable setting means no repair.
bool canRepairColorOSGoogle(const base::Context& ctx) {
  ToolRunner run = systemToolRunner(ctx);
  if (Output(run, "am", {"get-current-user"}) != "0") return false;
  if (Output(run, "settings", {"--user", "0", "get", "secure", "google_restric_info"}) != "1") {
    return false;
  }
  for (const char* key :
       {"oplus_user_change_gms_network_control", "oplus_comm_trafficmonitor_gms_network_control"}) {
    auto value = Output(run, "settings", {"get", "global", key});
    // The settings tool prints "null" for a key that is not set, so an unset switch passes just
    // like "0".
    if (value != "null" && value != "0") return false;
  }
  return true;
}

// Accepts a rule only in two shapes: eight fields, as in "-A zte_fw_gms -m owner --uid-owner 10123
// -j DROP" (or a bare REJECT), and ten, where REJECT is followed by --reject-with and its type. An
// extra match or a negation changes the count or the positions, so such a rule is left alone.
bool isGoogleFirewallRule(const std::vector<std::string>& f, const UIDSet& uids) {
  if (f.size() != 8 && f.size() != 10) return false;
  if (f[0] != "-A" || f[1] != kChain || f[2] != "-m" || f[3] != "owner" || f[4] != "--uid-owner" ||
      f[6] != "-j") {
    return false;
  }
  if (f.size() == 8 && f[7] != "DROP" && f[7] != "REJECT") return false;
  if (f.size() == 10 && (f[7] != "REJECT" || f[8] != "--reject-with" || f[9].starts_with("-"))) {
    return false;
  }
  // A UID range such as "10000-10100" is not a plain number and is refused, since deleting it
  // would also affect other apps.
  auto uid = base::ParseUint(f[5], 10, 32);
  return uid.ok() && uids.contains(static_cast<uint32_t>(*uid));
}

RepairOutcome repairGoogleFirewall(const UIDSet& uids, const ToolRunner& run) {
  RepairOutcome out;
  std::vector<base::Error> failures;
  for (const char* tool : {"iptables", "ip6tables"}) {
    // "-w 2" waits up to two seconds for the xtables lock instead of failing at once when another
    // program holds it.
    auto listing = run(tool, {"-w", "2", "-t", "filter", "-S"});
    if (!listing.ok()) {
      // A device without this tool has no rules to repair through it, so that is not recorded as a
      // failure.
      if (ToolMissing(listing.error())) continue;
      failures.push_back(listing.error().Rewrap(std::string(tool) +
                                                ": 读取规则失败: " + listing.error().ToString()));
      continue;
    }
    for (std::string_view line : base::Split(*listing, '\n')) {
      std::vector<std::string> fields = Fields(line);
      if (!isGoogleFirewallRule(fields, uids)) continue;
      std::vector<std::string> args{"-w", "2", "-t", "filter", "-D"};
      // Dropping the leading "-A" leaves the chain and the rule's own fields, which is what -D
      // expects. Deletion by content removes one matching rule per run, so a rule listed twice is
      // deleted by two runs.
      args.insert(args.end(), fields.begin() + 1, fields.end());
      auto deleted = run(tool, args);
      if (!deleted.ok()) {
        failures.push_back(deleted.error().Rewrap(
            std::string(tool) + ": 删除匹配规则失败: " + deleted.error().ToString()));
        // One failed deletion ends the work on this tool's listing; the other tool still gets its
        // turn.
        break;
      }
      ++out.removed;
    }
  }
  out.error = base::Error::Join(std::move(failures));
  return out;
}

// Nothing is deleted until the pinned program and map have been identified together. A missing pin
// comes back as ENOENT, which the caller reads as "this variant is not on the device".
RepairOutcome repairColorOSGoogleMap(std::string_view variant, const UIDSet& uids,
                                     uint64_t expected_tag) {
  const std::string v(variant);
  auto prog = openPinnedColorOSBPF(std::string(kBPFFSDir) + "/prog_oplus-netd_skfilter_reject_" +
                                   v + "_uid");
  if (!prog.ok()) return {0, prog.error()};
  auto map = openPinnedColorOSBPF(std::string(kBPFFSDir) + "/map_oplus-netd_app_" + v +
                                  "_socket_uid_limit_map");
  if (!map.ok()) return {0, map.error()};

  // The map's type, id, key size and value size.
  std::array<uint8_t, 16> map_info{};
  if (base::Error e = colorOSBPFInfo(map->get(), map_info.data(), map_info.size()); !e.ok()) {
    return {0, e};
  }
  // The program's information up to its map ids: the kernel writes the
  // first map id into the one slot offered and the real count beside it.
  std::array<uint8_t, 64> prog_info{};
  uint32_t first_map_id = 0;
  const uint32_t one = 1;
  const uint64_t slot = reinterpret_cast<uintptr_t>(&first_map_id);
  // Offsets 52 and 56 hold the count and the address of the map id array. The other bytes stay
  // zero, so no instruction dump is requested.
  std::memcpy(prog_info.data() + 52, &one, sizeof one);
  std::memcpy(prog_info.data() + 56, &slot, sizeof slot);
  if (base::Error e = colorOSBPFInfo(prog->get(), prog_info.data(), prog_info.size()); !e.ok()) {
    return {0, e};
  }
  uint64_t tag = 0;
  // The tag's eight bytes start at offset 8 and are read with the lowest byte first: 01 followed
  // by seven zero bytes gives 1.
  for (int i = 7; i >= 0; --i) tag = (tag << 8) | prog_info[8 + i];
  // The program must use exactly one map, and its id must equal that of the pinned map; otherwise
  // deletions could hit an unrelated table. The value size check also protects the lookup below,
  // where the kernel writes that many bytes into a 4-byte variable.
  const bool recognised = U32At(prog_info.data()) == kProgTypeSocketFilter && tag == expected_tag &&
                          U32At(prog_info.data() + 52) == 1 &&
                          first_map_id == U32At(map_info.data() + 4) &&
                          U32At(map_info.data()) == kMapTypeHash &&
                          U32At(map_info.data() + 8) == 4 && U32At(map_info.data() + 12) == 4;
  if (!recognised) return {0, Unrecognised()};

  struct {
    uint32_t map_fd;
    uint32_t pad;
    uint64_t key;
    uint64_t value;
  } attr{};
  static_assert(sizeof attr == 24);
  RepairOutcome out;
  for (uint32_t uid : uids) {
    uint32_t key = uid;
    uint32_t value = 0;
    attr = {static_cast<uint32_t>(map->get()), 0, reinterpret_cast<uintptr_t>(&key),
            reinterpret_cast<uintptr_t>(&value)};
    auto found = colorOSBPF(kBPFMapLookupElem, &attr, sizeof attr);
    if (!found.ok()) {
      // No entry for this UID means nothing blocks it here.
      if (IsErrno(found.error(), ENOENT)) continue;
      out.error = found.error();
      // Returning out keeps the number of entries already deleted beside the error.
      return out;
    }
    // Only the value 1 is treated as a block; an entry with another value stays in the map.
    if (value != 1) continue;
    // The delete command takes no value pointer, and the kernel rejects an attribute whose unused
    // fields are not zero.
    attr.value = 0;
    auto deleted = colorOSBPF(kBPFMapDeleteElem, &attr, sizeof attr);
    if (!deleted.ok()) {
      // The entry vanished between lookup and deletion, so it is not counted as removed here.
      if (IsErrno(deleted.error(), ENOENT)) continue;
      out.error = deleted.error();
      return out;
    }
    ++out.removed;
  }
  return out;
}

RepairOutcome repairColorOSGoogleFirewall(const UIDSet& uids, uint64_t expected_tag) {
  RepairOutcome out;
  std::vector<base::Error> failures;
  for (const char* variant : {"wlan", "qcom", "mtk"}) {
    RepairOutcome one = repairColorOSGoogleMap(variant, uids, expected_tag);
    // Added before the error is looked at, so that a variant that failed halfway still contributes
    // its deletions.
    out.removed += one.removed;
    // ENOENT marks a variant that this device does not have; other errors are collected and the
    // next variant is still tried.
    if (one.error.ok() || IsErrno(one.error, ENOENT)) continue;
    failures.push_back(
        one.error.Rewrap("ColorOS " + std::string(variant) + ": " + one.error.ToString()));
  }
  out.error = base::Error::Join(std::move(failures));
  return out;
}

void repairGoogleConnectivity(const base::Context& ctx, std::chrono::nanoseconds delay,
                              const Options& opts, uint64_t colorOS_tag) {
  if (!googleFirewallModuleActive(opts.ModuleDir)) return;
  std::optional<std::string> brand, rom;
  {
    // The two property reads share one time limit of their own, separate from the delay and the
    // repair.
    auto bounded = base::WithTimeout(ctx, kGooglePropertyBound);
    ToolRunner run = systemToolRunner(bounded.ctx);
    if (auto out = run("getprop", {"ro.product.brand"}); out.ok()) brand = std::move(*out);
    if (auto out = run("getprop", {"ro.build.version.oplusrom"}); out.ok()) rom = std::move(*out);
    bounded.cancel();
  }
  // Both properties are needed for the ColorOS path. If only the ROM version is unreadable, the
  // brand can still select the iptables path.
  const bool colorOS = brand && rom && colorOS16GoogleFirewall(*brand, *rom);
  if (!brand) return;
  if (!colorOS && !googleFirewallBrand(*brand)) return;
  if (delay > std::chrono::nanoseconds::zero()) {
    if (!ctx.SleepFor(delay).ok()) return;
  }
  // The module may have been disabled or removed during the delay, so its state is checked again
  // before anything is changed.
  if (!ctx.Err().ok() || !googleFirewallModuleActive(opts.ModuleDir)) return;

  // The limit starts after the delay, so the waiting does not use up the time for the repair.
  auto bounded = base::WithTimeout(ctx, kGoogleRepairBound);
  std::vector<std::string> packages{"com.google.android.gms", "com.android.vending"};
  if (colorOS) packages.emplace_back("com.google.android.configupdater");
  // Without a reliable UID list the repair stops with a warning, because both paths choose what to
  // delete by UID.
  auto uids = inbound::ResolveExclusivePackageUIDs(bounded.ctx, 0, packages);
  if (!uids.ok()) {
    logEvent("WARN", "service", kEvent, "failed", "无法确认 Google 应用 UID，未修改防火墙", opts);
    bounded.cancel();
    return;
  }
  if (uids->empty()) {
    bounded.cancel();
    return;
  }
  RepairOutcome outcome;
  if (colorOS) {
    if (!canRepairColorOSGoogle(bounded.ctx)) {
      bounded.cancel();
      return;
    }
    outcome = repairColorOSGoogleFirewall(*uids, colorOS_tag);
  } else {
    outcome = repairGoogleFirewall(*uids, systemToolRunner(bounded.ctx));
  }
  bounded.cancel();
  if (!outcome.error.ok()) {
    logEvent("WARN", "service", kEvent, "failed",
             "Google 联网修复未完全应用，已移除 " + std::to_string(outcome.removed) +
                 " 项匹配拦截: " + outcome.error.ToString(),
             opts);
  } else if (outcome.removed > 0) {
    logEvent("INFO", "service", kEvent, "success",
             "已移除 " + std::to_string(outcome.removed) + " 项厂商 Google 联网拦截", opts);
  }
}

void RepairGoogleConnectivity(const base::Context& ctx, std::chrono::nanoseconds delay,
                              const Options& opts) {
  repairGoogleConnectivity(ctx, delay, opts, kColorOSFilterTag);
}

void RepairGoogleConnectivityAtBoot(const base::Context& ctx, const Options& opts) {
  RepairGoogleConnectivity(ctx, kBootGoogleRepairDelay, opts);
}

}  // namespace module
