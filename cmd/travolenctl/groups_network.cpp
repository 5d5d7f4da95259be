// The "network" group: the saved Wi-Fi list and the evaluation of the Wi-Fi
// policy for a given network, enforced on the running core.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/worker/wifi.h"

namespace travolenctl {

base::Error Cli::Network(const base::Context& ctx, const Args& args) {
  auto flags = NewFlagSet("network");
  auto* type = flags->String("type", "not_wifi", "网络类型");
  auto* ssid = flags->String("ssid", "", "当前 WiFi SSID");
  if (HelpRequested(args, flags.get())) return base::ErrHelp();
  if (args.empty()) return base::Error::New("缺少 network 操作: evaluate | wifi-list");
  const std::string& verb = args[0];
  if (verb == "wifi-list") {
    if (args.size() > 1) return base::Error::New("network wifi-list 不接受参数");
    auto ssids = worker::SavedWiFiNetworks(ctx);
    if (!ssids.ok()) return ssids.error();
    base::json::Value data = base::json::Value::EmptyObject();
    data.Set("ssids", base::json::Value(base::json::Value::Array(ssids->begin(), ssids->end())));
    PrintSuccess("network.wifi_list", "已保存 Wi-Fi", std::move(data));
    return {};
  }
  if (base::Error e = flags->Parse(Args(args.begin() + 1, args.end())); !e.ok()) return e;
  if (flags->NArg() > 0) return base::Error::New("network evaluate 不接受位置参数");
  if (verb != "evaluate") return base::Error::New("未知 network 操作 " + base::Quote(verb));
  module::NetworkOutcome out = module::EvaluateNetwork(ctx, *type, *ssid, options);
  if (!out.error.ok()) return out.error;
  PrintSuccess("network.evaluated", out.evaluation.Reason, module::ToJSON(out.evaluation));
  return {};
}

}  // namespace travolenctl
