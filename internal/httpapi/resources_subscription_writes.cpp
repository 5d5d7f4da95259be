// The subscription add, removal and update-all routes.
#include <utility>

#include "internal/base/text.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/catalogops/subscription_ops.h"
#include "internal/worker/scheduler.h"

namespace httpapi {

using base::json::Value;
using namespace std::chrono_literals;

void registerSubscriptionWriteRoutes(Server& s) {
  s.route("POST /api/v1/subscriptions", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            SubscriptionEdit b;
            if (base::Error e = resourceDecode(r, subscriptionEditRecord(b)); !e.ok()) return e;
            if (!b.url || base::TrimSpace(*b.url).empty()) return invalid("订阅 URL 不能为空");
            module::SubscriptionRequest req;
            req.options = s.options();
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
            subscription::Outcome out = module::AddSubscription(budget, req);
            cancel();
            if (!out.error.ok()) return out.error;
            return resourceSuccess("subscription.added", "订阅已添加", ToJSON(out.result));
          });
  s.route("DELETE /api/v1/subscriptions/{id}", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyBody(r); !e.ok()) return e;
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto meta = s.subscriptionMetadata(ctx, r);
            if (!meta.ok()) return meta.error();
            if (base::Error e = module::RemoveSubscription(ctx, meta->id, s.options()); !e.ok())
              return e;
            return resourceSuccess("subscription.removed", "订阅已删除",
                                   Value::SortedObject({{"id", meta->id}}));
          });
  s.route("POST /api/v1/subscriptions/update-all", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
            module::UpdateAllOutcome out = module::UpdateAllSubscriptions(ctx, s.options());
            if (!out.error.ok()) return out.error;
            return resourceSuccess("subscription.updated_all", "全部订阅更新完成",
                                   ToJSON(out.summary));
          });
}

}  // namespace httpapi
