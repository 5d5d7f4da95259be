// The readiness probe of the API host: one authenticated "GET /api/v1/info"
// over TLS pinned to the settings' certificate, bounded to 1 s, accepted only
// when the answer is the host's own info envelope with an instance id and a
// process id. Each call builds and closes its own connection.
#pragma once

#include "internal/apiconfig/apiconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace httpapi {

inline constexpr std::string_view kProbeNotReady = "管理接口尚未就绪或凭据不匹配";
inline constexpr std::string_view kProbeNoIdentity = "管理接口没有返回有效的就绪身份";

// The info answer's data object. Failures: Validate's error; a transport
// failure as it is (refused, TLS or pin mismatch, the 1 s time-out or ctx's
// end); kProbeNotReady for a status other than 200 (redirects are not
// followed); kProbeNoIdentity for any other answer. None carries a code.
base::Result<base::json::Value> Probe(const base::Context& ctx, const apiconfig::Config& config);

}  // namespace httpapi
