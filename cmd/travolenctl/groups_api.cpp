// The "api" group: setting up the HTTPS management API's credentials,
// probing the host and handing out its connection. Only root may read or
// create the settings, and that is checked before the verb is looked at, so
// an unprivileged caller learns nothing about which verbs exist.
#include <unistd.h>

#include <map>
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/apiconfig/apiconfig.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/host.h"
#include "internal/httpapi/probe.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/paths/paths.h"

namespace travolenctl {
namespace {

constexpr char kUsage[] = "用法: travolenctl api init|start|status|access";

// The probe's data with "state" and "listen" set, all keys sorted.
base::json::Value StatusData(const std::optional<base::json::Value>& probed,
                             const std::string& listen) {
  std::map<std::string, base::json::Value> members;
  if (probed && probed->is_object()) {
    for (const auto& m : probed->object()) members[m.key] = m.value;
  }
  members["state"] = probed ? "ready" : "unavailable";
  members["listen"] = listen;
  return base::json::Value::SortedObject(std::move(members));
}

}  // namespace

base::Error Cli::Api(const base::Context& ctx, const Args& args) {
  // The usage text is no secret: asking for it needs no root.
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  if (args.size() != 1) return UsageError(kUsage);
  if (::geteuid() != 0) {
    return contract::NewError({.Status = contract::kExitFailure,
                               .HTTPStatus = 0,
                               .Code = "api.root_required",
                               .Message = "管理接口设置只能由 Root 读取和操作",
                               .Data = std::nullopt});
  }
  const std::string path = paths::New(options.ModuleDir).APIConfig();
  const std::string& verb = args[0];
  if (verb == "init") {
    auto config = apiconfig::Initialize(ctx, path);
    if (!config.ok()) return config.error();
    PrintSuccess("api.initialized", "管理接口凭据已初始化",
                 base::json::Value::SortedObject({{"listen", config->Listen}}));
    return {};
  }
  if (verb == "status") {
    auto config = apiconfig::Load(path);
    if (!config.ok()) return config.error();
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
    auto probed = httpapi::Probe(probe_ctx, *config);
    cancel();
    // A host that does not answer is a state to report, not a failure.
    std::optional<base::json::Value> data;
    if (probed.ok()) data = std::move(*probed);
    PrintSuccess("api.status", "模块管理接口状态", StatusData(data, config->Listen));
    return {};
  }
  if (verb == "access") {
    auto config = apiconfig::Load(path);
    if (!config.ok()) return config.error();
    PrintSuccess("api.access", "管理接口连接信息", apiconfig::ToJSON(config->connection()));
    return {};
  }
  if (verb == "start") {
    auto config = apiconfig::Load(path);
    if (!config.ok()) return config.error();
    // The host runs inside the worker: make sure one runs (a running one is
    // woken and reloads the settings), then wait until the host answers.
    if (base::Error e = module::EnsureWorker(ctx, options); !e.ok()) return e;
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(6));
    auto info = httpapi::waitAPI(wait_ctx, path);
    cancel();
    if (!info.ok()) return info.error();
    PrintSuccess("api.started", "模块管理接口已就绪", std::move(*info));
    return {};
  }
  return UsageError(kUsage);
}

}  // namespace travolenctl
