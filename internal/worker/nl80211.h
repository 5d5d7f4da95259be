// The Wi-Fi side of the network state: whether the egress interface is a
// wireless station and, when it is, the name of the network it is associated
// with. The kernel's wireless interface (nl80211 over generic netlink) sits
// behind Nl80211Client so that the reading rules can be exercised without
// Wi-Fi hardware; the message parsers are public for the same reason.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/worker/network_state.h"

namespace worker {

inline constexpr uint32_t kIfTypeStation = 2;

// One wireless interface of the interface dump.
struct WiFiInterface {
  uint32_t index = 0;
  std::string name;
  uint32_t type = 0;
  std::string mac;  // 6 bytes, or empty when the kernel gave none

  bool operator==(const WiFiInterface&) const = default;
};

// One entry of a scan dump: whether the station is associated with it, and
// its information elements as sent.
struct ScanEntry {
  bool associated = false;
  std::string ies;

  bool operator==(const ScanEntry&) const = default;
};

// A connection to nl80211. Each call blocks until the kernel answers, the
// client's deadline passes or the context it was opened under ends.
class Nl80211Client {
 public:
  virtual ~Nl80211Client() = default;
  virtual base::Result<std::vector<WiFiInterface>> Interfaces() = 0;
  virtual base::Result<std::vector<ScanEntry>> Scan(const WiFiInterface& iface) = 0;
};

// Opens the real client under `ctx`: its requests wait at most 3 s or until
// the context's deadline, and the context's end interrupts a waiting request.
base::Result<std::unique_ptr<Nl80211Client>> OpenNl80211(const base::Context& ctx);

// Parsers of single nl80211 answers; nullopt for a message that is not one.
std::optional<WiFiInterface> ParseInterfaceMessage(const nlmsghdr* msg);
std::optional<ScanEntry> ParseScanMessage(const nlmsghdr* msg);
// The SSID element (id 0) of `ies`, or nullopt when there is none or the
// elements are cut short before it.
std::optional<std::string> SSIDElement(std::string_view ies);

struct WiFiHooks {
  std::string sysfs_net = "/sys/class/net";
  std::function<base::Result<std::unique_ptr<Nl80211Client>>(const base::Context&)> open =
      OpenNl80211;
};

// The state of egress `iface`: "not_wifi" without asking nl80211 when sysfs
// shows no wireless device for it or nl80211 lists it as no station; "wifi"
// and the associated network's SSID (invalid UTF-8 bytes as U+FFFD)
// otherwise. Not ready: "无线出口尚未关联", "无线出口接口尚不可读". Other
// failures: "读取出口接口类型失败: …", "打开 Wi-Fi 状态接口失败: …", "读取 Wi-Fi
// 接口失败: …", "读取实际出口 Wi-Fi 名称失败: …"; the context's end gives its error.
base::Result<NetworkState> readWiFiNetwork(const base::Context& ctx, const std::string& iface,
                                           const WiFiHooks& hooks = {});

using WiFiReader =
    std::function<base::Result<NetworkState>(const base::Context&, const std::string& iface)>;
using RouteReader = std::function<base::Result<std::string>(const base::Context&)>;

// The egress from `route`, then its Wi-Fi state from `wifi`; failures of
// either as they are, the context's end as its error, and a Wi-Fi network
// without a name as not ready ("Wi-Fi 名称尚不可读").
base::Result<NetworkState> getNetworkStateWith(const base::Context& ctx, const WiFiReader& wifi,
                                               const RouteReader& route);

// The phone's network state from the kernel: getNetworkStateWith over
// readWiFiNetwork and readActiveNetworkInterface.
base::Result<NetworkState> ReadNetworkState(const base::Context& ctx);

}  // namespace worker
