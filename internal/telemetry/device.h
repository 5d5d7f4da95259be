// How the device is described to the analytics service without revealing
// it: the Android ID turned into a salted SHA-256 (the distinct id of every
// uploaded event), and a coarse classification of the root framework, the
// Android API level, the kernel series and the manufacturer. Both run
// Android's tools at their absolute paths under a 2 s limit and are called
// only from the upload loop; nothing of them is ever written to disk.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace telemetry {

inline constexpr std::chrono::seconds kProbeTimeout{2};

inline constexpr std::string_view kCodeDeviceIDUnavailable = "telemetry.device_id_unavailable";
inline constexpr std::string_view kCodeDeviceIDInvalid = "telemetry.device_id_invalid";

// The cached classification; an empty member is not known yet.
struct compatibility {
  std::string RootFramework;  // kernelsu, apatch, magisk, multiple, unknown
  std::string AndroidAPI;     // 1..255 or unknown
  std::string KernelSeries;   // major.minor or unknown
  std::string Manufacturer;   // a maker class, other or unknown
  bool operator==(const compatibility&) const = default;
};

// The outside steps of the probes.
struct DeviceProbe {
  std::function<base::Result<base::RunResult>(const base::Context&, const base::RunOptions&)> run =
      base::Run;
  // Whether anything exists at the path (without following a final link).
  std::function<bool(const std::string&)> exists;  // null: lstat
  std::string salt;                                // salt of the device-id hash
};

// The device id: 64 lower-case hex digits of SHA-256 over the salt and the
// Android ID as 16 lower-case hex digits. The trimmed output must be 1 to 16
// hex digits (either case) of a non-zero number; otherwise "统计设备标识无效"
// (kCodeDeviceIDInvalid).
base::Result<std::string> hashDeviceID(std::string_view raw, std::string_view salt);

// Runs "/system/bin/settings --user 0 get secure android_id" under a 2 s
// limit and hashes its output. Fails with the context's error when the limit
// or ctx ends first, "统计设备标识暂不可读取" (kCodeDeviceIDUnavailable) when the
// tool cannot run or fails, else as hashDeviceID.
base::Result<std::string> readDeviceID(const base::Context& ctx, const DeviceProbe& probe);

// Runs the tool and returns parse(standard output), or "" when ctx has ended
// (before or after the run) or the tool failed.
std::string readSystemValue(const base::Context& ctx,
                            const std::function<std::string(std::string_view)>& parse,
                            const std::string& path, const std::vector<std::string>& args,
                            const DeviceProbe& probe);

// `current` with its empty members probed, all under one 2 s limit: a tool
// that fails or runs out of time leaves its member empty (probed again next
// time), an answer that does not parse gives "unknown". Never fails.
compatibility readCompatibility(const base::Context& ctx, const compatibility& current,
                                const DeviceProbe& probe);

// The parsers of the tools' answers.
std::string androidAPI(std::string_view output);
std::string kernelSeries(std::string_view output);
std::string manufacturer(std::string_view output);

}  // namespace telemetry
