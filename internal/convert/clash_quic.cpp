#include "internal/convert/clash_outbounds.h"
#include "internal/sharelink/parse.h"

namespace convert::clash {

// A bandwidth in Mbps from Clash's "100", "100 Mbps", "1 Gbps", "500 Kbps"
// or "10 MBps": the case of the "b" tells bits from bytes, so "MBps" is
// eight times "Mbps".
std::optional<int64_t> Mbps(Fields& p, std::string_view key) {
  std::string text = p.Text(key);
  if (text.empty()) return std::nullopt;
  std::string_view s = base::TrimSpace(text);
  size_t digits = 0;
  while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.'))
    ++digits;
  std::string number(s.substr(0, digits));
  std::string_view written = base::TrimSpace(s.substr(digits));
  double per_bit = 1;
  if (written.size() >= 3 && base::ToLowerASCII(written.substr(written.size() - 3)) == "bps") {
    if (written[written.size() - 3] == 'B') per_bit = 8;
    written.remove_suffix(3);
    // "bps" alone is bits per second.
    if (written.empty()) written = "b";
  }
  std::string unit = base::ToLowerASCII(written);
  double scale = 0;
  if (unit.empty() || unit == "m") scale = 1;
  if (unit == "g") scale = 1000;
  if (unit == "k") scale = 0.001;
  if (unit == "t") scale = 1000000;
  if (unit == "b") scale = 0.000001;
  scale *= per_bit;
  char* end = nullptr;
  double value = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  if (scale == 0 || value < 0 || end != number.c_str() + number.size() || value * scale > 1e12) {
    p.Fault(key, "is not a bandwidth");
    return std::nullopt;
  }
  return static_cast<int64_t>(value * scale);
}

Value Hysteria(Fields& p) {
  Obj o = Server(p);
  // The core reads "up"/"down" texts such as "100 Mbps" itself; bare numbers
  // and the older "up-speed"/"down-speed" are Mbps.
  for (std::string_view dir : {"up", "down"}) {
    std::string text = p.Text(dir);
    std::string key(dir);
    if (!text.empty() && text.find_first_not_of("0123456789") != std::string::npos) {
      o.Add(key, Value(text));
    } else if (!text.empty()) {
      o.Int(key + "_mbps", p.Integer(dir));
    } else {
      o.Int(key + "_mbps", p.Integer(key + "-speed"));
    }
  }
  o.Text("obfs", p.Text("obfs"));
  o.Text("auth", p.Text("auth"));
  // "auth_str" is the older spelling, still written by subscriptions.
  std::string auth_str = p.Text("auth-str");
  if (auth_str.empty()) auth_str = p.Text("auth_str");
  o.Text("auth_str", std::move(auth_str));
  o.Int("recv_window_conn", p.Integer("recv-window-conn"));
  o.Int("recv_window", p.Integer("recv-window"));
  o.True("disable_mtu_discovery", p.On("disable_mtu_discovery"));
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

bool HysteriaExpressible(const Y& p) {
  std::string_view protocol = ScalarOf(DirectMember(p, "protocol"));
  return protocol.empty() || protocol == "udp";
}

Value Hysteria2(Fields& p) {
  Obj o = Server(p);
  std::vector<std::string> ports;
  if (!sharelink::AppendPortRanges(p.Text("ports"), ports)) p.Fault("ports", "is not a port list");
  o.List("server_ports", ports);
  if (std::optional<int64_t> hop = p.Integer("hop-interval"); hop.has_value() && *hop > 0) {
    o.Add("hop_interval", Value(base::FormatDuration(std::chrono::seconds(*hop))));
  }
  o.Int("up_mbps", Mbps(p, "up"));
  o.Int("down_mbps", Mbps(p, "down"));
  // The core refuses an obfuscation type it does not know, a password
  // without a type and a type without its password, and with them the whole
  // configuration that holds the node. Documents write the type in any case;
  // it is stored in the core's spelling.
  std::string obfs = p.Text("obfs");
  const std::string_view core_obfs = sharelink::Hysteria2ObfsType(obfs);
  if (obfs.empty()) {
    if (!p.Text("obfs-password").empty()) p.Fault("obfs-password", "is given without \"obfs\"");
  } else if (core_obfs.empty()) {
    p.Fault("obfs", "names an unsupported type " + base::Quote(obfs));
  } else if (std::string password = p.Text("obfs-password"); password.empty()) {
    p.Fault("obfs-password", "is missing for obfs " + base::Quote(obfs));
  } else {
    o.Add("obfs",
          Obj().Add("type", Value(std::string(core_obfs))).Add("password", Value(password)).Done());
  }
  std::string password = p.Text("password");
  if (password.empty()) password = p.Text("auth");
  o.Text("password", std::move(password));
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

Value TUIC(Fields& p) {
  Obj o = Server(p);
  o.Add("uuid", Value(Required(p, "uuid")));
  o.Text("password", p.Text("password"));
  o.Text("congestion_control", p.Text("congestion-controller"));
  o.Text("udp_relay_mode", p.Text("udp-relay-mode"));
  o.True("udp_over_stream", p.On("udp-over-stream"));
  o.True("zero_rtt_handshake", p.On("reduce-rtt"));
  if (std::optional<int64_t> ms = p.Integer("heartbeat-interval"); ms.has_value() && *ms > 0) {
    o.Add("heartbeat", Value(base::FormatDuration(std::chrono::milliseconds(*ms))));
  }
  o.Maybe("tls", TLS(p, TLSMode::kQUIC));
  return o.Done();
}

bool TUICExpressible(const Y& p) {
  // Version 4 authenticates with a token alone; the core speaks version 5.
  return !ScalarOf(DirectMember(p, "uuid")).empty() || ScalarOf(DirectMember(p, "token")).empty();
}

Value AnyTLS(Fields& p) {
  Obj o = Server(p);
  o.Add("password", Value(Required(p, "password")));
  for (auto [from, to] : {std::pair<std::string_view, std::string>{"idle-session-check-interval",
                                                                   "idle_session_check_interval"},
                          {"idle-session-timeout", "idle_session_timeout"}}) {
    if (std::optional<int64_t> s = p.Integer(from); s.has_value() && *s > 0) {
      o.Add(to, Value(base::FormatDuration(std::chrono::seconds(*s))));
    }
  }
  o.Int("min_idle_session", p.Integer("min-idle-session"));
  o.Maybe("tls", TLS(p, TLSMode::kAlways));
  return o.Done();
}

}  // namespace convert::clash
