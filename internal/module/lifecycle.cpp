#include "internal/module/lifecycle.h"

#include "internal/base/text.h"
#include "internal/module/control_options.h"

namespace module {

base::json::Value ToJSON(const ServiceResult& r) {
  return base::json::Value(base::json::Value::Object{{"action", r.Action}, {"status", service::ToJSON(r.Status)}});
}

base::Result<ServiceResult> serviceResult(const base::Context& ctx, std::string_view action, const Options& opts) {
  auto status = service::ReadStatus(ctx, networkControlOptions(opts));
  if (!status.ok()) return status.error();
  return ServiceResult{std::string(action), std::move(status).value()};
}

base::Result<ServiceResult> ManageService(const base::Context& ctx, std::string_view action, const Options& opts) {
  std::string verb(base::TrimSpace(action));
  if (verb == "status") return serviceResult(ctx, verb, opts);
  for (std::string_view known : {"check", "start", "stop", "restart", "reload", "toggle"}) {
    if (verb == known) return base::Error::New("服务操作暂不可用: " + verb);
  }
  return base::Error::New("未知服务操作: " + verb);
}

}  // namespace module
