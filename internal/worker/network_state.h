// What the phone's network looks like to the module: the kind of network the
// default route leaves through and, on Wi-Fi, the network's name. The network
// policy decides from it whether traffic is proxied. A reader is any function
// that produces one under a context; a network that is still coming up is not
// an error of the reader but a state to wait out, so every such failure wraps
// ErrNetworkNotReady and callers tell it apart by identity.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace worker {

inline constexpr std::string_view kCodeNetworkNotReady = "network.not_ready";

struct NetworkState {
  std::string NetworkType;      // "wifi" or "not_wifi"
  std::string SSID;             // empty unless Wi-Fi
  std::string ActiveInterface;  // the interface the default route leaves through

  bool operator==(const NetworkState&) const = default;
};

// Reads the current network state; honours `ctx` and may block until it ends.
using NetworkStateReader = std::function<base::Result<NetworkState>(const base::Context& ctx)>;

// Blocks, calls notify for every network change, returns ok when `ctx` ends
// and an error when it can no longer watch.
using NetworkEventSource =
    std::function<base::Error(const base::Context& ctx, const std::function<void()>& notify)>;

// The shared not-ready value, "Android 网络尚未就绪". Test with
// err.Is(worker::ErrNetworkNotReady()).
inline const base::Error& ErrNetworkNotReady() {
  static const base::Error e =
      base::Error::New(std::string(kCodeNetworkNotReady), "Android 网络尚未就绪");
  return e;
}

// A not-ready failure with `detail`: "Android 网络尚未就绪: <detail>", still
// recognised as ErrNetworkNotReady.
inline base::Error NetworkNotReady(std::string_view detail) {
  return ErrNetworkNotReady().Rewrap(ErrNetworkNotReady().ToString() + ": " + std::string(detail));
}

}  // namespace worker
