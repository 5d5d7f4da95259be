// The subscription routes: list, add, show, edit, update (one or all),
// history, progress, cancel and removal. Routes that address one subscription resolve the
// {id} segment through subscriptionMetadata, which refuses groups that are
// not URL subscriptions; only the plain show reads any group. Downloads run
// under a budget derived from the subscription's own download time-out, on
// top of the wrapper's 600 s.
#include <utility>

#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/query.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/catalogops/subscription_ops.h"
#include "internal/subscription/edit.h"
#include "internal/subscription/errors.h"
#include "internal/subscription/progress.h"
#include "internal/subscription/update.h"
#include "internal/worker/scheduler.h"

namespace httpapi {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

Value IDObject(const std::string& id) { return Value::SortedObject({{"id", id}}); }

}  // namespace

void registerSubscriptionRoutes(Server& s) {
  s.route("GET /api/v1/subscriptions", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto summaries = s.catalogSummaries(ctx);
            if (!summaries.ok()) return summaries.error();
            Value::Array list;
            for (const catalog::GroupSummary& g : *summaries) list.push_back(ToJSON(g));
            return resourceSuccess("subscription.list", "订阅列表", Value(std::move(list)));
          });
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
  s.route("GET /api/v1/subscriptions/{id}", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            auto q = resourceQuery(r, {"private"});
            if (!q.ok()) return q.error();
            if (q->contains("private")) {
              std::string priv = base::url::Get(*q, "private");
              if (priv != "true" && priv != "false") return invalid("private 必须为 true 或 false");
              if (priv == "true") {
                auto meta = s.subscriptionMetadata(ctx, r);
                if (!meta.ok()) return meta.error();
                auto text = catalog::MarshalMetadata(*meta);
                if (!text.ok()) return text.error();
                return resourceSuccess("subscription.show", "订阅详情",
                                       Value::Raw(std::move(*text)));
              }
            }
            std::string id = r.PathValue("id");
            if (base::Error e = resourceGroupID(id, false); !e.ok()) return e;
            auto snapshots =
                catalog::Scan(ctx, s.options().CatalogRoot, s.options().ProgressDir,
                              catalog::ScanFilter{.type = "", .with_nodes = true, .group_id = id});
            if (!snapshots.ok()) return snapshots.error();
            if (snapshots->empty()) {
              return contract::NewError({.Status = contract::kExitFailure,
                                         .HTTPStatus = 404,
                                         .Code = "subscription.not_found",
                                         .Message = "订阅不存在",
                                         .Data = std::nullopt});
            }
            return resourceSuccess("subscription.show", "订阅详情", ToJSON(snapshots->front()));
          });
  s.route("PUT /api/v1/subscriptions/{id}", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            SubscriptionEdit body;
            if (base::Error e = resourceDecode(r, subscriptionEditRecord(body)); !e.ok()) return e;
            auto meta = s.subscriptionMetadata(ctx, r);
            if (!meta.ok()) return meta.error();
            auto [budget, cancel] = base::WithTimeout(
                ctx, resourceDownloadBudget(body.download_timeout.value_or(meta->timeout)));
            subscription::EditOptions edit;
            edit.Name = body.name;
            edit.URL = body.url;
            edit.UserAgent = body.user_agent;
            edit.HWID = body.hwid;
            edit.CustomHeaders = body.custom_headers;
            edit.AutoUpdate = body.auto_update;
            edit.UpdateInterval = body.update_interval;
            edit.UpdateViaProxy = body.update_via_proxy;
            edit.Include = body.include;
            edit.Exclude = body.exclude;
            edit.AllowInsecure = body.allow_insecure;
            edit.Timeout = body.download_timeout;
            subscription::EditOutcome out =
                subscriptionOperations().edit(budget, meta->id, s.options(), std::move(edit));
            cancel();
            if (!out.error.ok()) return out.error;
            return resourceSuccess("subscription.edited", "订阅设置已更新", ToJSON(out.result));
          });
  s.route("POST /api/v1/subscriptions/{id}/update", 600s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
            auto meta = s.subscriptionMetadata(ctx, r);
            if (!meta.ok()) return meta.error();
            auto [budget, cancel] = base::WithTimeout(ctx, resourceDownloadBudget(meta->timeout));
            subscription::Outcome out =
                subscriptionOperations().update(budget, meta->id, s.options());
            cancel();
            if (!out.error.ok()) return out.error;
            return resourceSuccess("subscription.updated", "订阅更新完成", ToJSON(out.result));
          });
  s.route("GET /api/v1/subscriptions/{id}/history", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto meta = s.subscriptionMetadata(ctx, r);
            if (!meta.ok()) return meta.error();
            auto records =
                subscription::LoadHistory(catalog::GroupDir(s.options().CatalogRoot, meta->id) +
                                          "/" + std::string(catalog::kHistoryFile));
            if (!records.ok()) return records.error();
            return resourceSuccess("subscription.history", "订阅更新历史",
                                   Value(std::move(*records)));
          });
  s.route("GET /api/v1/subscriptions/{id}/progress", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto meta = s.subscriptionMetadata(ctx, r);
            if (!meta.ok()) return meta.error();
            auto summary = catalog::ReadGroupSummary(ctx, s.options().CatalogRoot, meta->id,
                                                     s.options().ProgressDir);
            if (!summary.ok()) return summary.error();
            if (!summary->error.ok()) return summary->error;
            return resourceSuccess(
                "subscription.progress", "订阅更新进度",
                Value::SortedObject({{"id", meta->id}, {"progress", summary->summary.progress}}));
          });
  s.route(
      "POST /api/v1/subscriptions/{id}/cancel", 30s, false,
      [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
        if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
        auto meta = s.subscriptionMetadata(ctx, r);
        if (!meta.ok()) return meta.error();
        auto asked =
            subscription::RequestCancel(s.options().CatalogRoot, meta->id, s.options().ProgressDir);
        if (!asked.ok()) return asked.error();
        return resourceSuccess("subscription.cancelled", "已请求取消订阅更新", IDObject(meta->id));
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

SubscriptionOperations SubscriptionOperations::Defaults() {
  return {.update = module::UpdateSubscription, .edit = module::EditSubscription};
}

SubscriptionOperations& subscriptionOperations() {
  static SubscriptionOperations ops = SubscriptionOperations::Defaults();
  return ops;
}

Record subscriptionEditRecord(SubscriptionEdit& e) {
  return Record{"httpapi.resourceSubscriptionEdit",
                {
                    OptionalString("name", e.name),
                    OptionalString("url", e.url),
                    OptionalString("user_agent", e.user_agent),
                    OptionalString("hwid", e.hwid),
                    OptionalStringMap("custom_headers", e.custom_headers),
                    OptionalBool("auto_update", e.auto_update),
                    OptionalInt("update_interval", e.update_interval),
                    OptionalString("update_via_proxy", e.update_via_proxy),
                    OptionalString("include", e.include),
                    OptionalString("exclude", e.exclude),
                    OptionalBool("allow_insecure", e.allow_insecure),
                    OptionalInt("download_timeout", e.download_timeout),
                }};
}

std::chrono::seconds resourceDownloadBudget(int64_t timeout_seconds) {
  if (timeout_seconds <= 0) timeout_seconds = 60;
  if (timeout_seconds >= 240) return std::chrono::seconds(600);
  return std::chrono::seconds(2 * timeout_seconds + 120);
}

base::Result<catalog::Metadata> Server::subscriptionMetadata(const base::Context& ctx,
                                                             const Request& r) const {
  std::string id = r.PathValue("id");
  if (base::Error e = resourceGroupID(id, false); !e.ok()) return e;
  auto meta = catalog::PrivateMetadata(ctx, options_.CatalogRoot, id);
  if (!meta.ok()) return meta.error();
  if (meta->type != "subscription") {
    return subscription::NewError(
        {.Code = "subscription.read_only", .Message = "目标不是 URL 订阅", .Data = std::nullopt});
  }
  if (meta->id != id) {
    return subscription::NewError({.Code = "subscription.metadata_read_failed",
                                   .Message = "订阅元数据 ID 与分组不一致",
                                   .Data = std::nullopt});
  }
  return std::move(*meta);
}

}  // namespace httpapi
