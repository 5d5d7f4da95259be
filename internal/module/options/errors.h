// Sentinel failures of the module's operations that other layers recognise by
// identity through any wrapping and joining: the stale revision of a
// configuration edit and the proxy core that had to be killed. Test with
// err.Is(module::ErrConfigConflict()). Header-only so that the result envelope
// can recognise them without linking the module package.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace module {

inline constexpr std::string_view kCodeConfigConflict = "config.conflict";
inline constexpr std::string_view kCodeCoreForceKilled = "service.core_force_killed";

// A configuration edit named an expected revision that no longer matches the
// file: someone else saved in between.
inline const base::Error& ErrConfigConflict() {
  static const base::Error e =
      base::Error::New(std::string(kCodeConfigConflict), "配置已被修改，请重新加载后再保存");
  return e;
}

// The proxy core did not end after SIGTERM and was killed, so its own
// clean-up of the inbound and the routing rules is unconfirmed.
inline const base::Error& ErrCoreForceKilled() {
  static const base::Error e =
      base::Error::New(std::string(kCodeCoreForceKilled),
                       "sing-box 已强制终止，无法确认入站及路由清理，请重启设备后重试");
  return e;
}

}  // namespace module
