// Anonymous usage statistics of the installed module. Every process of the
// module records events ("module_active" once per UTC+8 day and module
// version, "service_start_result" for every start of the core) into the
// state file of state.h; only the background worker's upload loop (Run)
// sends them, in batches, to the analytics service, with a back-off after
// failures and at least once a day. There is no opt-out: a reporter exists
// exactly when the module runs from its installed directory and the build
// carries well-formed credentials (build_settings.h); otherwise New gives
// null and the callers do nothing.
//
// Thread-safety: RecordActive, RecordStart and Notify may be called from any
// thread; Run runs on one thread and alone owns the device id and the
// compatibility cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fetch/fetch.h"
#include "internal/telemetry/build_settings.h"
#include "internal/telemetry/device.h"
#include "internal/telemetry/state.h"
#include "internal/telemetry/timefmt.h"

namespace telemetry {

inline constexpr std::string_view kCodeInvalidStage = "telemetry.invalid_stage";
inline constexpr std::string_view kCodeEncode = "telemetry.encode";
inline constexpr std::string_view kCodeRequest = "telemetry.request";
inline constexpr std::string_view kCodeUploadFailed = "telemetry.upload_failed";

inline constexpr std::chrono::seconds kUploadTimeout{5};
inline constexpr size_t kMaxReplyBytes = 4096;

// A wake-up slot that holds at most one pending wake; Notify never blocks.
class WakeChannel {
 public:
  enum class Outcome { kElapsed, kWoken, kDone };
  void Notify();
  // Waits `d`, for a pending wake (consumed) or for ctx to end.
  Outcome WaitFor(const base::Context& ctx, std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The clock of the upload loop.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Sleeps `d`; with a channel, a wake-up ends the sleep early (kWoken).
  std::function<WakeChannel::Outcome(const base::Context&, std::chrono::nanoseconds, WakeChannel*)>
      sleep;  // null: real
};

// Everything a reporter works with, for the constructor.
struct Config {
  std::string state_path;
  std::string lock_path;
  std::string token;
  std::string endpoint;  // the batch endpoint, "<base>/batch/"
  std::string version = "unknown";
  std::string version_code = "unknown";
  fetch::Hooks upload;  // dialling, proxies from the environment, trust store
  Clock clock;
  DeviceProbe probe;  // tool runner and salt of identify and inspect
  std::function<int32_t(int64_t unix_seconds)> zone_offset;  // null: the device's zone
};

class Reporter {
 public:
  explicit Reporter(Config config);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Wakes this process's upload loop without blocking; a pending wake-up
  // absorbs this one.
  void Notify();

  // The upload loop; returns when ctx ends. `core_running` (may be null)
  // makes each cycle record the day's activity while the core runs;
  // `on_failure` (may be null) is called after a failed cycle.
  void Run(const base::Context& ctx, const std::function<bool()>& core_running,
           const std::function<void()>& on_failure);

  // Records "module_active" unless one was recorded for the UTC+8 day of
  // `now` and this module version; whether one was added. Fails as modify.
  base::Result<bool> RecordActive(std::chrono::system_clock::time_point now);

  // Records "service_start_result" for a start that ended at `now` after
  // `duration` at `stage` ("launch", "cgroup", "state", "ready", "mode"; the
  // stage is kept only for a failure). Another stage fails with
  // "无效的统计启动阶段" (kCodeInvalidStage) before anything is recorded. Does
  // not wake the upload loop.
  base::Error RecordStart(std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds duration, std::string_view stage, bool success);

  const Config& config() const { return config_; }

  // One flush of the loop: the next attempt it reports (none when nothing
  // is pending) and the failure.
  struct FlushResult {
    std::optional<Time> next;
    base::Error error;
  };
  FlushResult flush(const base::Context& ctx, const Time& now);

 private:
  struct SendResult {
    base::Error error;
    std::chrono::nanoseconds delay{0};  // what the service asked to wait
  };
  SendResult send(const base::Context& ctx, std::vector<event> batch, const Time& now);
  StateFiles files() const;
  WakeChannel::Outcome Sleep(const base::Context& ctx, std::chrono::nanoseconds d, bool wakeable);
  Time Now() const { return Time::FromSystem(config_.clock.now()); }

  const Config config_;
  WakeChannel wake_;
  std::string device_id_;        // Run's thread only
  compatibility compatibility_;  // Run's thread only
};

// Whether the token (4 to 256 characters, starting with `prefix`, no blank,
// tab, CR, LF, quote, apostrophe or backslash) and the base URL (https, a
// host, no user info, path "" or "/", no query or fragment) are well formed.
bool ValidCredentials(std::string_view token, std::string_view base_url, std::string_view prefix);
// The same with this build's prefix.
bool ValidCredentials(std::string_view token, std::string_view base_url);

// The module version texts of "module.prop" ("unknown" when missing or
// malformed): {version, versionCode}.
std::pair<std::string, std::string> readVersion(const std::string& module_prop);

// The reporter of this process, or null: null unless `module_dir` is the
// installed module directory byte for byte and `settings` are well formed.
// Reads module.prop for the version texts; never fails.
std::shared_ptr<Reporter> New(std::string_view module_dir, std::string_view dev_root,
                              const BuildSettings& settings);
std::shared_ptr<Reporter> New(std::string_view module_dir, std::string_view dev_root);

}  // namespace telemetry
