// The Android routes of the API host, which reach Android through the
// platform helper (internal/androidplatform):
//
//   POST /api/v1/auth/provision     hands the host's connection record to the
//                                   management app; no bearer secret (the
//                                   admission's own rules), one at a time,
//                                   and after each attempt a pause before the
//                                   next is accepted: 3, 6, 12, 24, 30, 30 s
//                                   after failures, 30 s after a success
//   GET  /api/v1/android/apps       the installed apps; the helper writes the
//                                   icons into the icon cache; one helper run
//                                   at a time, the next request waits its turn
//   GET  /api/v1/android/icons/{k}  one cached icon, served as a static file
//
// Icons are opened without following links and without blocking on a
// special file; only a regular file of 1 to 256 KiB is served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/androidplatform/client.h"

namespace httpapi {

class Server;

inline constexpr int64_t kMaxIconBytes = 256 * 1024;

struct AndroidHooks {
  // None: a Client of the layout's bin/android-platform.dex.
  std::shared_ptr<const androidplatform::Querier> platform;
  // The clock of the provisioning pause. None: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Registers the three routes on `s`.
void registerAndroid(Server& s, AndroidHooks hooks);

}  // namespace httpapi
