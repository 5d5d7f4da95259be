/*
 * Finds out from the kernel whether the egress interface is a Wi-Fi station and which SSID it is
 * associated with. ReadNetworkState takes the interface name from the route reader and passes it
 * to readWiFiNetwork, which consults sysfs first and then opens an nl80211 client for the
 * interface dump and the scan dump. RealNl80211 sends both dumps over one netlink socket, so they
 * run one after the other, and hands the answers to the parsers, which copy what they keep. The
 * context is checked again after blocking steps, so that its end is reported as such and not as a
 * socket failure.
 */
#include "internal/worker/nl80211.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/worker/netlink_route.h"
#include "internal/worker/nl_socket.h"

namespace worker {
namespace {

struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};

using GenlMessageFn = std::function<void(const nlmsghdr*)>;

// libnl passes back the pointer given to nl_socket_modify_cb, here the callback held by Dump.
// NL_OK lets the receive go on to the next message of the dump.
int OnGenlMessage(nl_msg* msg, void* arg) {
  (*static_cast<GenlMessageFn*>(arg))(nlmsg_hdr(msg));
  return NL_OK;
}

class RealNl80211 : public Nl80211Client {
 public:
  RealNl80211(NlSocket sock, int family) : sock_(std::move(sock)), family_(family) {}

  // Interrupts a waiting receive once `ctx` ends.
  void Bind(const base::Context& ctx) {
    // The callback holds the bare descriptor number, so the registration must end before the
    // socket closes; otherwise it could shut down an unrelated descriptor that had reused the
    // number.
    int fd = nl_socket_get_fd(sock_.get());
    done_ = ctx.OnDone([fd] { shutdown(fd, SHUT_RDWR); });
  }

  base::Result<std::vector<WiFiInterface>> Interfaces() override {
    std::vector<WiFiInterface> out;
    base::Error err = Dump(NL80211_CMD_GET_INTERFACE, nullptr, [&](const nlmsghdr* h) {
      if (auto i = ParseInterfaceMessage(h)) out.push_back(std::move(*i));
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<ScanEntry>> Scan(const WiFiInterface& iface) override {
    std::vector<ScanEntry> out;
    // The kernel picks the device of a scan dump by its interface index, so an entry from
    // Interfaces() has to be passed in.
    base::Error err = Dump(
        NL80211_CMD_GET_SCAN,
        [&](nl_msg* m) {
          nla_put_u32(m, NL80211_ATTR_IFINDEX, iface.index);
          if (!iface.mac.empty()) nla_put(m, NL80211_ATTR_MAC, iface.mac.size(), iface.mac.data());
        },
        [&](const nlmsghdr* h) {
          if (auto e = ParseScanMessage(h)) out.push_back(std::move(*e));
        });
    if (!err.ok()) return err;
    return out;
  }

 private:
  // Sends one dump request and runs fn on each valid answer before returning. The parsed results
  // therefore are complete when the error is ok, and callers drop a partial list when it is not.
  base::Error Dump(uint8_t cmd, const std::function<void(nl_msg*)>& fill, GenlMessageFn fn) {
    std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
    if (!msg) return base::Error::New("nl80211: out of memory");
    // Port and sequence number are left for nl_send_auto to fill in.
    genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, cmd, 0);
    if (fill) fill(msg.get());
    // A successful send returns a byte count, so a negative value is the failure test.
    if (int err = nl_send_auto(sock_.get(), msg.get()); err < 0) return NlError(err);
    nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, OnGenlMessage, &fn);
    int err = nl_recvmsgs_default(sock_.get());
    // fn is a parameter of this call, so its address must not stay registered in the socket after
    // the return.
    nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_DEFAULT, nullptr, nullptr);
    if (err < 0) return NlError(err);
    return {};
  }

  NlSocket sock_;
  int family_;
  base::DoneRegistration done_;  // declared last: stopped before the socket goes
};

// Copies by explicit length, because the bytes may contain NUL and the attribute's memory goes
// away with the message.
std::string AttrBytes(const nlattr* a) {
  return std::string(static_cast<const char*>(nla_data(a)), nla_len(a));
}

}  // namespace

base::Result<std::unique_ptr<Nl80211Client>> OpenNl80211(const base::Context& ctx) {
  NlSocket sock(nl_socket_alloc());
  if (!sock) return base::Error::New("nl80211: out of memory");
  if (int err = genl_connect(sock.get()); err < 0) return NlError(err);
  // A dump finishes with its own end message, so no separate acknowledgement is requested that
  // would be left to read.
  nl_socket_disable_auto_ack(sock.get());
  auto budget = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(kNlRequestBudget));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline -
                                                                      base::Context::Clock::now());
    // A deadline already passed gives zero or less, and a zero SO_RCVTIMEO means waiting without
    // limit; one microsecond makes the receive give up at once instead.
    if (left < budget) budget = std::max(left, std::chrono::microseconds(1));
  }
  // Splits microseconds into the two fields: 2500000 left becomes 2 s and 500000 us.
  timeval tv{.tv_sec = budget.count() / 1000000, .tv_usec = budget.count() % 1000000};
  if (setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::SyscallError("setsockopt", errno);
  }
  // Resolving exchanges messages with the kernel too, so the receive timeout has to be set before
  // it.
  int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return NlError(family).Wrap("resolve nl80211");
  auto client = std::make_unique<RealNl80211>(std::move(sock), family);
  client->Bind(ctx);
  return std::unique_ptr<Nl80211Client>(std::move(client));
}

std::optional<WiFiInterface> ParseInterfaceMessage(const nlmsghdr* msg) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  // No policy is passed, so attribute lengths are not checked here; the numeric reads below test
  // for 4 bytes themselves. A missing or shorter number leaves the field at 0.
  if (genlmsg_parse(const_cast<nlmsghdr*>(msg), 0, tb, NL80211_ATTR_MAX, nullptr) < 0) {
    return std::nullopt;
  }
  if (!tb[NL80211_ATTR_IFNAME]) return std::nullopt;
  WiFiInterface i;
  i.name = nla_get_string(tb[NL80211_ATTR_IFNAME]);
  if (tb[NL80211_ATTR_IFINDEX] && nla_len(tb[NL80211_ATTR_IFINDEX]) >= 4) {
    i.index = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
  }
  if (tb[NL80211_ATTR_IFTYPE] && nla_len(tb[NL80211_ATTR_IFTYPE]) >= 4) {
    i.type = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
  }
  if (tb[NL80211_ATTR_MAC]) i.mac = AttrBytes(tb[NL80211_ATTR_MAC]);
  return i;
}

std::optional<ScanEntry> ParseScanMessage(const nlmsghdr* msg) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (genlmsg_parse(const_cast<nlmsghdr*>(msg), 0, tb, NL80211_ATTR_MAX, nullptr) < 0 ||
      !tb[NL80211_ATTR_BSS]) {
    return std::nullopt;
  }
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) {
    return std::nullopt;
  }
  ScanEntry e;
  // The presence of the status attribute decides; its value is not read.
  e.associated = bss[NL80211_BSS_STATUS] != nullptr;
  if (bss[NL80211_BSS_INFORMATION_ELEMENTS])
    e.ies = AttrBytes(bss[NL80211_BSS_INFORMATION_ELEMENTS]);
  return e;
}

// Walks id, length, body triples. For the bytes 01 01 82 00 03 "net", the element at 0 has id 1
// and length 1, so pos moves to 3; there id 0 with length 3 ends exactly at the size of 8 and
// "net" is returned. An SSID of length zero gives an empty string, not nullopt.
std::optional<std::string> SSIDElement(std::string_view ies) {
  size_t pos = 0;
  while (pos + 2 <= ies.size()) {
    auto id = static_cast<uint8_t>(ies[pos]);
    // Going through uint8_t keeps a length of 128 or more from turning negative where char is
    // signed.
    size_t len = static_cast<uint8_t>(ies[pos + 1]);
    if (pos + 2 + len > ies.size()) return std::nullopt;
    if (id == 0) return std::string(ies.substr(pos + 2, len));
    pos += 2 + len;
  }
  return std::nullopt;
}

base::Result<NetworkState> readWiFiNetwork(const base::Context& ctx, const std::string& iface,
                                           const WiFiHooks& hooks) {
  std::string phy = hooks.sysfs_net + "/" + iface + "/phy80211";
  struct stat st {};
  if (stat(phy.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      base::Error err = ctx.Err();
      if (!err.ok()) return err;
      return NetworkState{.NetworkType = "not_wifi", .ActiveInterface = iface};
    }
    return base::OsError("stat", phy, e).Wrap("读取出口接口类型失败");
  }

  auto client = hooks.open(ctx);
  if (!client.ok()) return client.error().Wrap("打开 Wi-Fi 状态接口失败");
  auto ifaces = (*client)->Interfaces();
  // Tested before the result: the context's end shuts the socket down, and the failure that
  // follows should carry the context's error.
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  if (!ifaces.ok()) return ifaces.error().Wrap("读取 Wi-Fi 接口失败");

  for (const WiFiInterface& w : *ifaces) {
    if (w.name != iface) continue;
    if (w.type != kIfTypeStation) {
      return NetworkState{.NetworkType = "not_wifi", .ActiveInterface = iface};
    }
    auto entries = (*client)->Scan(w);
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    if (!entries.ok()) return entries.error().Wrap("读取实际出口 Wi-Fi 名称失败");
    for (const ScanEntry& entry : *entries) {
      if (!entry.associated) continue;
      // A missing SSID element and an empty one both become "", which is still a "wifi" result
      // here; getNetworkStateWith turns it into not ready.
      std::string ssid = base::utf8::ToValid(SSIDElement(entry.ies).value_or(""));
      return NetworkState{.NetworkType = "wifi", .SSID = std::move(ssid), .ActiveInterface = iface};
    }
    return NetworkNotReady("无线出口尚未关联");
  }
  return NetworkNotReady("无线出口接口尚不可读");
}

base::Result<NetworkState> getNetworkStateWith(const base::Context& ctx, const WiFiReader& wifi,
                                               const RouteReader& route) {
  auto egress = route(ctx);
  if (!egress.ok()) return egress.error();
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto state = wifi(ctx, *egress);
  if (!state.ok()) return state.error();
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  if (state->NetworkType == "wifi" && state->SSID.empty()) {
    return NetworkNotReady("Wi-Fi 名称尚不可读");
  }
  // The interface name comes from the route reader, whatever name the Wi-Fi reader put into its
  // state.
  return NetworkState{
      .NetworkType = state->NetworkType, .SSID = state->SSID, .ActiveInterface = *egress};
}

base::Result<NetworkState> ReadNetworkState(const base::Context& ctx) {
  return getNetworkStateWith(
      ctx,
      [](const base::Context& c, const std::string& iface) { return readWiFiNetwork(c, iface); },
      readActiveNetworkInterface);
}

}  // namespace worker
