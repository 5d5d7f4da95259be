// The service status: what the command line prints after every service
// action and what the HTTPS API and its event feed return. It is derived from
// four sources in this order of authority: the recorded state (state and
// times), the process table (a recorded running core that is gone is
// "failed", a core that runs unrecorded is "starting"), the configuration
// (modes, the configured backend), and, only for "ready", the core's control
// API (live mode and figures, each used only when its read succeeds). Takes
// no lock and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/service/options.h"

namespace service {

struct Status {
  std::string State;
  std::string ConfiguredBackend;
  std::optional<std::string> ActiveBackend;  // only for a confirmed instance
  std::optional<int64_t> PID;                // the live core
  int64_t StartedAt = 0;
  int64_t CoreStartedAtMillis = 0;  // only for a confirmed instance
  int64_t ReadyAt = 0;
  int64_t UptimeSeconds = 0;
  std::string Error;
  std::string OutboundMode = "unknown";
  std::string ConfiguredOutboundMode;
  std::vector<std::string> AvailableOutboundModes;
  uint64_t MemoryBytes = 0;
  uint64_t ProcessCPUTicks = 0;
  uint64_t SystemCPUTicks = 0;
  int CPUCount = 1;
  int32_t ConnectionsIn = 0;
  int32_t ConnectionsOut = 0;
  int64_t UploadTotal = 0;
  int64_t DownloadTotal = 0;
  std::string WorkerState = "stopped";
  std::optional<int64_t> WorkerPID;

  bool operator==(const Status&) const = default;
};

// Every key, in the record's order; absent optionals as null.
base::json::Value ToJSON(const Status& s);

// The text of a recorded running core that has gone away unexplained.
inline constexpr std::string_view kProcessExited = "sing-box 进程已退出";

// Reads the status. A recorded state that cannot be read or is invalid, a
// mode list that cannot be read, and inbound settings that cannot be loaded
// are returned as they are; failures of the control API, the worker status
// and /proc only leave their figures at the defaults. Blocks for at most the
// options' request time-out on the control API. An ended `ctx` is the
// failure.
base::Result<Status> ReadStatus(const base::Context& ctx, ControlOptions opts);

}  // namespace service
