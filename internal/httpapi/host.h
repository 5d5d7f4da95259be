// Hosting the API server inside the background worker, and waiting for it
// from the command line.
//
// runAPIHost keeps one server alive: it loads the settings at once and on
// every wake, starts the server with them, restarts it only when they
// changed, and after a failed load or an exit of the server tries again
// after a back-off of 1, 2, 4, ... 30 s (back to 1 s after a server that ran
// for 30 s, or after a good reload). Each failure is reported, the same
// text only once in a row, so a host that cannot come up writes one log
// line, not one per retry. A failed load never stops a running server. At
// most one server runs: the old one is cancelled and waited for before a
// new one starts. A wake channel that hangs up is no longer listened to;
// the timer still drives retries.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/apiconfig/apiconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"
#include "internal/worker/channel.h"
#include "internal/worker/options.h"

namespace httpapi {

// Serves with `config` until ctx ends; the error that ended it.
using ServerFunc =
    std::function<base::Error(const base::Context& ctx, const apiconfig::Config& config)>;
using ErrorReporter = std::function<void(const base::Error&)>;

inline constexpr std::string_view kHostExitedUnexpectedly = "模块管理接口意外退出";

struct HostHooks {
  // The retry timer. None: system timers.
  worker::TimerFactory new_timer;
  // When a server started, for the 30 s rule. None: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Reads the settings. None: apiconfig::Load.
  std::function<base::Result<apiconfig::Config>(const std::string& path)> load;
};

// Supervises until ctx ends; then stops a running server and returns its
// result (none when no server ran).
base::Error runAPIHost(const base::Context& ctx, const std::string& path,
                       const worker::Channel& wake, const ErrorReporter& report,
                       const ServerFunc& serve, const HostHooks& hooks = {});

// A ServerFunc that builds a Server from the settings and a copy of `opts`
// and serves it.
ServerFunc runAPIServer(module::Options opts);

// Loads the settings (their failure as it is), then probes the host every
// 100 ms until it answers (the "api.info" data) or ctx ends: then the
// contract failure "api.unavailable" "模块管理接口未在限定时间内就绪".
base::Result<base::json::Value> waitAPI(const base::Context& ctx, const std::string& path);

}  // namespace httpapi
