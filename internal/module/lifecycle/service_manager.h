// The service manager: the single entry of every action on the proxy core,
// for the command line's "service" group, the HTTPS API's service routes and
// the boot entry. Every action but "status" runs under the lifecycle lock,
// taken by a single try; "status" reads the recorded state, the process
// table and the core's control API without any lock.
// "check" takes the lock itself (CheckService). The actions' work lives in
// service_actions.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"
#include "internal/service/status.h"

namespace module {

struct ServiceResult {
  std::string Action;  // the action performed (a toggle reports what it resolved to)
  service::Status Status;
};

// {"action", "status"}.
base::json::Value ToJSON(const ServiceResult& r);

// The result of `action` with the status read now (service::ReadStatus over
// networkControlOptions). A failed status read is returned as it is.
base::Result<ServiceResult> serviceResult(const base::Context& ctx, std::string_view action,
                                          const Options& opts);

// Runs one action. The action is trimmed and matched exactly (case matters);
// an unknown one fails with "未知服务操作: <action>".
base::Result<ServiceResult> ManageService(const base::Context& ctx, std::string_view action,
                                          const Options& opts);

}  // namespace module
