// The checks and budgets that the resource routes share (the routes
// themselves are registered by Server::registerResources). Every refusal
// here is `invalid` (400 "usage.invalid") with a fixed text, made before any
// operation runs, so a refused request changes nothing on disk.
//
// Route files, one per resource family with its reads and writes together:
// resources.cpp (service, catalog, nodes; the shared checks and the
// registration), resources_mode_policy.cpp (outbound mode, policy groups),
// resources_subscriptions.cpp (subscriptions), resources_config.cpp
// (configuration, network, app policy, eBPF, logs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/httpapi/request.h"
#include "internal/httpapi/result.h"
#include "internal/module/options/options.h"
#include "internal/subscription/edit.h"
#include "internal/subscription/update.h"

namespace httpapi {

class Server;

// The route families of the other resource files, each added by
// Server::registerResources.
void registerModePolicyRoutes(Server& s);
void registerSubscriptionRoutes(Server& s);
void registerConfigRoutes(Server& s);

inline constexpr std::string_view kGroupIDMessage = "分组 ID 无效";
inline constexpr std::string_view kNodeTagMessage = "节点标签不能为空";

// The success envelope of a resource route.
inline base::Result<contract::Result> resourceSuccess(std::string code, std::string message,
                                                      base::json::Value data) {
  return contract::Success(std::move(code), std::move(message), std::move(data));
}

// A group id as a path segment of the catalog: not "staging", no "..", an
// ASCII letter or digit first, then ASCII letters, digits, "-", "." and "_".
// Empty only when `allow_empty`. Refusal: kGroupIDMessage.
base::Error resourceGroupID(std::string_view id, bool allow_empty);

// The group id rule without the empty allowance, then a node tag that is
// not blank (kNodeTagMessage).
base::Error resourceNodeTarget(std::string_view group_id, std::string_view node_tag);

// The query key "group_id" alone (absent reads as empty, which is allowed).
base::Result<std::string> resourceGroupQuery(const Request& r);

struct NodeQuery {
  std::string group_id;
  std::string node_tag;
};
// The query keys "group_id" and "node_tag", under resourceNodeTarget.
base::Result<NodeQuery> resourceNodeQuery(const Request& r);

// How long a subscription download may take for a download time-out of
// `timeout_seconds`: twice the time-out plus two minutes, at most ten
// minutes; a time-out of 0 or less counts as 60 s.
std::chrono::seconds resourceDownloadBudget(int64_t timeout_seconds);

// The body of "POST /api/v1/subscriptions" and "PUT
// /api/v1/subscriptions/{id}": every member optional, and whether it was
// given matters (an absent setting is left as it is).
struct SubscriptionEdit {
  std::optional<std::string> name, url, user_agent, hwid;
  std::optional<std::map<std::string, std::string>> custom_headers;
  std::optional<bool> auto_update;
  std::optional<int64_t> update_interval;
  std::optional<std::string> update_via_proxy, include, exclude;
  std::optional<bool> allow_insecure;
  std::optional<int64_t> download_timeout;
};
Record subscriptionEditRecord(SubscriptionEdit& e);

// The subscription operations that the routes hand a download budget to.
// The defaults are the module's; tests wrap them to see the context they get.
struct SubscriptionOperations {
  std::function<subscription::Outcome(const base::Context&, std::string_view,
                                      const module::Options&)>
      update;
  std::function<subscription::EditOutcome(const base::Context&, std::string_view,
                                          const module::Options&, subscription::EditOptions)>
      edit;
  static SubscriptionOperations Defaults();
};
SubscriptionOperations& subscriptionOperations();

// The query key "target" alone, not empty ("配置目标不能为空") and known to
// the configuration layer ("配置目标无效"); the target as received.
base::Result<std::string> configTarget(const Request& r, const module::Options& opts);

// Members of request records: each fills `out` from a member of that name
// (the Optional forms also record that the member was present). A value of
// another kind fails, which the body reader answers with its strict text.
base::json::MemberReader StringMember(std::string_view name, std::string& out);
base::json::MemberReader BoolMember(std::string_view name, bool& out);
base::json::MemberReader IntMember(std::string_view name, int64_t& out);
base::json::MemberReader OptionalString(std::string_view name, std::optional<std::string>& out);
base::json::MemberReader OptionalBool(std::string_view name, std::optional<bool>& out);
base::json::MemberReader OptionalInt(std::string_view name, std::optional<int64_t>& out);
base::json::MemberReader OptionalStringMap(std::string_view name,
                                           std::optional<std::map<std::string, std::string>>& out);

}  // namespace httpapi
