// The outbound mode and policy-group routes: the mode and the groups read and
// changed, and a group's latency test. The selection takes no expensive
// slot, so it gets through while four expensive requests run.
#include <utility>

#include "internal/base/text.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/policy/mode.h"
#include "internal/module/policy/policy_groups.h"
#include "internal/service/errors.h"
#include "internal/service/policy.h"

namespace httpapi {

using base::json::Value;
using namespace std::chrono_literals;

void registerModePolicyRoutes(Server& s) {
  s.route("GET /api/v1/policy-groups", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            auto q = resourceQuery(r, {"source"});
            if (!q.ok()) return q.error();
            bool configured = q->contains("source");
            if (configured && base::url::Get(*q, "source") != "config")
              return invalid("策略组来源无效");
            auto snapshot = configured
                                ? service::ReadConfiguredPolicyGroups(ctx, s.controlOptions())
                                : module::ReadPolicyGroups(ctx, s.options());
            if (!snapshot.ok()) return snapshot.error();
            return resourceSuccess("policy.groups", "策略组快照", ToJSON(*snapshot));
          });
  s.route("GET /api/v1/mode", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto state = module::ReadMode(ctx, s.options());
            if (!state.ok()) return state.error();
            return resourceSuccess("mode.current", "当前出站模式", ToJSON(*state));
          });
  s.route("POST /api/v1/policy-groups/select", 120s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            std::optional<int64_t> started;
            std::string group, member;
            Record record{"httpapi.resourcePolicySelection",
                          {OptionalInt("core_started_at_millis", started),
                           StringMember("group_tag", group), StringMember("member_tag", member)}};
            if (base::Error e = resourceDecode(r, record); !e.ok()) return e;
            if (!started) {
              return service::NewError({.Code = "policy.invalid",
                                        .Message = "必须提供核心实例标识，停服时为 0",
                                        .Data = std::nullopt});
            }
            auto snapshot = module::SelectPolicyGroup(ctx, *started, group, member, s.options());
            if (!snapshot.ok()) return snapshot.error();
            return resourceSuccess("policy.selected", "策略组选择已确认", ToJSON(*snapshot));
          });
  s.route("POST /api/v1/policy-groups/delay", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            service::PolicyTarget target;
            Record record{"service.PolicyTarget",
                          {IntMember("core_started_at_millis", target.CoreStartedAtMillis),
                           StringMember("group_tag", target.GroupTag)}};
            if (base::Error e = resourceDecode(r, record); !e.ok()) return e;
            if (base::Error e = module::RequestPolicyDelay(ctx, target.CoreStartedAtMillis,
                                                           target.GroupTag, s.options());
                !e.ok()) {
              return e;
            }
            return resourceSuccess(
                "policy.delay_requested", "核心已接受策略组测速请求",
                Value(Value::Object{{"core_started_at_millis", target.CoreStartedAtMillis},
                                    {"group_tag", target.GroupTag}}));
          });
  s.route("PUT /api/v1/mode", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            std::string mode;
            if (base::Error e = resourceDecode(
                    r, Record{"httpapi.resourceModeChange", {StringMember("mode", mode)}});
                !e.ok()) {
              return e;
            }
            if (base::TrimSpace(mode).empty()) return invalid("出站模式不能为空");
            auto state = module::ApplyMode(ctx, mode, s.options());
            if (!state.ok()) return state.error();
            return resourceSuccess("mode.changed", "默认出站模式已保存", ToJSON(*state));
          });
}

}  // namespace httpapi
