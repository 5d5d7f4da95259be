// The configuration apply and validation routes.
#include <utility>

#include "internal/base/text.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/configapply/config_apply.h"

namespace httpapi {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// saveConfig and validateConfig.
base::Result<contract::Result> applyConfigContent(Server& s, const base::Context& ctx, Request& r,
                                                  bool validate) {
  auto target = configTarget(r, s.options());
  if (!target.ok()) return target.error();
  std::string revision;
  std::optional<std::string> content;
  Record record{"httpapi.resourceConfigContent",
                {StringMember("revision", revision), OptionalString("content", content)}};
  if (base::Error e = decodeRequestLimit(r, record, kBodyLimit); !e.ok()) return e;
  if (base::TrimSpace(revision).empty() || !content) {
    return invalid("必须提供读取时的 revision 与 content 字符串");
  }
  auto applied =
      module::ApplyConfigContent(ctx, *target, *content, validate, revision, s.options());
  if (!applied.ok()) return applied.error();
  return resourceSuccess(validate ? "config.validate" : "config.apply", "配置检查通过",
                         Value::SortedObject({{"target", *target}, {"revision", *applied}}));
}

}  // namespace

void registerConfigApplyRoutes(Server& s) {
  s.route("PUT /api/v1/config", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, false);
  });
  s.route("POST /api/v1/config/validate", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, true);
  });
}

}  // namespace httpapi
