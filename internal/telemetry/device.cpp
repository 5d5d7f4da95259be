/*
 * Derives the device description that goes out with uploaded events: a salted hash of the Android
 * ID and four coarse classes. Both paths run a tool through the probe's run function, check the
 * context again afterwards and hand the output to a pure parser, so the parsers can be tested
 * without a device. readDeviceID reports failure as an error, because no event can be attributed
 * without an id. readCompatibility instead leaves a failed member empty, which marks it for
 * another try, while "unknown" is a final answer that is not probed again.
 */
#include "internal/telemetry/device.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "internal/base/text.h"

namespace telemetry {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A base-10 integer within [lo, hi], an optional sign allowed.
std::optional<int64_t> Int(std::string_view s, int64_t lo, int64_t hi) {
  // Text that does not parse and numbers outside the range both end as nullopt, so callers need
  // one test only.
  base::Result<int64_t> v = base::ParseInt(s, 10, 64);
  if (!v.ok() || v.value() < lo || v.value() > hi) return std::nullopt;
  return v.value();
}

// True for a dangling symbolic link too, since the link itself is examined; an lstat error of
// whatever kind counts as absent.
bool Lstat(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Counts the markers instead of stopping at the first, so leftovers of two frameworks give
// "multiple" rather than a wrong name. The result is never empty, so readCompatibility does not
// ask again once it is stored.
std::string RootFramework(const DeviceProbe& probe) {
  static const std::array<std::pair<const char*, const char*>, 3> kMarkers = {{
      {"/data/adb/ksud", "kernelsu"},
      {"/data/adb/apd", "apatch"},
      {"/data/adb/magisk/busybox", "magisk"},
  }};
  std::string found;
  int count = 0;
  for (const auto& [path, name] : kMarkers) {
    if (probe.exists ? probe.exists(path) : Lstat(path)) {
      found = name;
      ++count;
    }
  }
  if (count == 0) return "unknown";
  return count == 1 ? found : "multiple";
}

}  // namespace

base::Result<std::string> hashDeviceID(std::string_view raw, std::string_view salt) {
  std::string_view id = base::TrimSpace(raw);
  auto invalid = [] {
    return base::Error::New(std::string(kCodeDeviceIDInvalid), "统计设备标识无效");
  };
  if (id.empty() || id.size() > 16) return invalid();
  // Checking each character before parsing keeps signs and an "0x" prefix out, whatever ParseUint
  // itself would accept.
  for (char c : id) {
    if (!IsHexDigit(c)) return invalid();
  }
  base::Result<uint64_t> n = base::ParseUint(id, 16, 64);
  if (!n.ok() || n.value() == 0) return invalid();
  static const char* kHex = "0123456789abcdef";
  std::string text(salt);
  // Writes the number back as sixteen digits, highest four bits first, so "ABC" is hashed as
  // 0000000000000abc and letter case or dropped leading zeros cannot split one device into two
  // ids.
  for (int shift = 60; shift >= 0; shift -= 4) text += kHex[(n.value() >> shift) & 15];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Result<std::string> readDeviceID(const base::Context& ctx, const DeviceProbe& probe) {
  base::WithCancelResult limit = base::WithTimeout(ctx, kProbeTimeout);
  if (base::Error e = limit.ctx.Err(); !e.ok()) return e;
  base::Result<base::RunResult> r = probe.run(
      limit.ctx, {.argv = {"/system/bin/settings", "--user", "0", "get", "secure", "android_id"},
                  .max_output_bytes = 4096});
  // Tested before the tool's own result, so that a run cut off by the limit is reported as the
  // context's error and not as an unavailable id.
  if (base::Error e = limit.ctx.Err(); !e.ok()) return e;
  if (!r.ok() || !r.value().status.Success()) {
    return base::Error::New(std::string(kCodeDeviceIDUnavailable), "统计设备标识暂不可读取");
  }
  return hashDeviceID(r.value().std_out, probe.salt);
}

std::string readSystemValue(const base::Context& ctx,
                            const std::function<std::string(std::string_view)>& parse,
                            const std::string& path, const std::vector<std::string>& args,
                            const DeviceProbe& probe) {
  if (ctx.Done()) return "";
  base::RunOptions opts{.argv = {path}, .max_output_bytes = 4096};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  base::Result<base::RunResult> r = probe.run(ctx, opts);
  if (ctx.Done() || !r.ok() || !r.value().status.Success()) return "";
  return parse(r.value().std_out);
}

compatibility readCompatibility(const base::Context& ctx, const compatibility& current,
                                const DeviceProbe& probe) {
  base::WithCancelResult limit = base::WithTimeout(ctx, kProbeTimeout);
  compatibility out = current;
  // Needs no tool and so does not depend on the time left. The tools below share what remains of
  // the limit, in this order: one that hangs leaves the later ones empty.
  if (out.RootFramework.empty()) out.RootFramework = RootFramework(probe);
  if (out.AndroidAPI.empty()) {
    out.AndroidAPI = readSystemValue(limit.ctx, androidAPI, "/system/bin/getprop",
                                     {"ro.build.version.sdk"}, probe);
  }
  if (out.KernelSeries.empty()) {
    out.KernelSeries = readSystemValue(limit.ctx, kernelSeries, "/system/bin/uname", {"-r"}, probe);
  }
  if (out.Manufacturer.empty()) {
    out.Manufacturer = readSystemValue(limit.ctx, manufacturer, "/system/bin/getprop",
                                       {"ro.product.manufacturer"}, probe);
  }
  return out;
}

std::string androidAPI(std::string_view output) {
  // Printing the parsed number normalises the answer: "034" becomes "34".
  std::optional<int64_t> v = Int(base::TrimSpace(output), 1, 255);
  return v ? std::to_string(*v) : "unknown";
}

std::string kernelSeries(std::string_view output) {
  std::string_view release = base::TrimSpace(output);
  size_t dot = release.find('.');
  if (dot == std::string_view::npos) return "unknown";
  std::string_view major = release.substr(0, dot);
  std::string_view rest = release.substr(dot + 1);
  // For "5.10.198-android12-9" rest is "10.198-android12-9" and minor "10". Without a second dot
  // the whole rest is taken, so "5.10-rc1" fails the number check below.
  std::string_view minor = rest.substr(0, rest.find('.'));
  if (!Int(major, 0, 255) || !Int(minor, 0, 255)) return "unknown";
  return std::string(major) + "." + std::string(minor);
}

std::string manufacturer(std::string_view output) {
  std::string maker = base::ToLowerASCII(base::TrimSpace(output));
  if (maker.empty()) return "unknown";
  static const std::array<std::pair<std::vector<const char*>, const char*>, 9> kRules = {{
      {{"oneplus"}, "oneplus"},
      {{"xiaomi", "redmi", "poco"}, "xiaomi"},
      {{"samsung"}, "samsung"},
      {{"google"}, "google"},
      {{"huawei"}, "huawei"},
      {{"honor"}, "honor"},
      {{"oppo"}, "oppo"},
      {{"vivo"}, "vivo"},
      {{"realme"}, "realme"},
  }};
  // Matches by substring and the first rule wins, so "oneplus technology" gives oneplus, and the
  // sub-brands redmi and poco fall under xiaomi.
  for (const auto& [needles, result] : kRules) {
    for (const char* n : needles) {
      if (maker.find(n) != std::string::npos) return result;
    }
  }
  return "other";
}

}  // namespace telemetry
