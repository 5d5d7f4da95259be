// The resource routes over module operations that are not there yet: the
// configuration apply and validation, the mode change, the policy-group
// selection and latency test, and the subscription add, removal and
// update-all. This file is not built: once those operations exist, list it
// in httpapi_lib and call registerPendingResources(*this) at the end of
// Server::registerResources. The operation calls follow the declared forms
// (context first, a copy of the options last); adjust a call where the
// operation's result type came out differently.
#include <utility>

#include "internal/base/text.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/config_apply.h"
#include "internal/module/mode.h"
#include "internal/module/policy_groups.h"
#include "internal/module/subscription_ops.h"
#include "internal/service/errors.h"
#include "internal/service/policy.h"
#include "internal/worker/scheduler.h"

namespace httpapi {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

base::Result<contract::Result> Done(std::string code, std::string message, Value data) {
  return contract::Success(std::move(code), std::move(message), std::move(data));
}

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
  return Done(validate ? "config.validate" : "config.apply", "配置检查通过",
              Value::SortedObject({{"target", *target}, {"revision", *applied}}));
}

}  // namespace

void registerPendingResources(Server& s) {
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
            return Done("policy.selected", "策略组选择已确认", ToJSON(*snapshot));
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
            return Done("policy.delay_requested", "核心已接受策略组测速请求",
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
            return Done("mode.changed", "默认出站模式已保存", ToJSON(*state));
          });
  s.route("POST /api/v1/subscriptions", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            SubscriptionEdit b;
            if (base::Error e = resourceDecode(r, subscriptionEditRecord(b)); !e.ok()) return e;
            if (!b.url || base::TrimSpace(*b.url).empty()) return invalid("订阅 URL 不能为空");
            module::SubscriptionRequest req;
            req.Options = s.options();
            req.AutoUpdate = true;
            req.UpdateInterval = 86400;
            req.IntervalSource = "user";
            req.UpdateViaProxy = "auto";
            req.Timeout = 60;
            req.Name = b.name.value_or("");
            req.URL = *b.url;
            req.UserAgent = b.user_agent.value_or("");
            req.HWID = b.hwid.value_or("");
            req.CustomHeaders = b.custom_headers.value_or(std::map<std::string, std::string>{});
            req.AutoUpdate = b.auto_update.value_or(req.AutoUpdate);
            req.UpdateInterval = b.update_interval.value_or(req.UpdateInterval);
            req.UpdateViaProxy = b.update_via_proxy.value_or(req.UpdateViaProxy);
            req.Include = b.include.value_or("");
            req.Exclude = b.exclude.value_or("");
            req.AllowInsecure = b.allow_insecure.value_or(false);
            req.Timeout = b.download_timeout.value_or(req.Timeout);
            auto [budget, cancel] = base::WithTimeout(ctx, resourceDownloadBudget(req.Timeout));
            subscription::Outcome out = module::AddSubscription(budget, std::move(req));
            cancel();
            if (!out.error.ok()) return out.error;
            return Done("subscription.added", "订阅已添加", ToJSON(out.result));
          });
  s.route(
      "DELETE /api/v1/subscriptions/{id}", 120s, true,
      [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
        if (base::Error e = resourceEmptyBody(r); !e.ok()) return e;
        if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
        auto meta = s.subscriptionMetadata(ctx, r);
        if (!meta.ok()) return meta.error();
        if (base::Error e = module::RemoveSubscription(ctx, meta->id, s.options()); !e.ok())
          return e;
        return Done("subscription.removed", "订阅已删除", Value::SortedObject({{"id", meta->id}}));
      });
  s.route("POST /api/v1/subscriptions/update-all", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
            auto summary = module::UpdateAllSubscriptions(ctx, s.options());
            if (!summary.ok()) return summary.error();
            return Done("subscription.updated_all", "全部订阅更新完成", ToJSON(*summary));
          });
  s.route("PUT /api/v1/config", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, false);
  });
  s.route("POST /api/v1/config/validate", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, true);
  });
}

}  // namespace httpapi
