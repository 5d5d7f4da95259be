// The module's subscription operations for the command line and the API:
// add, update, edit, update all and remove URL subscription groups. Groups
// are created, renamed and deleted under the catalog-change lock with the
// consistency checks and the runtime transaction of catalog_change.h; every
// download runs through the worker's group update with worker options built
// from the module options, so a user's download and a scheduled one behave
// alike (the commit guard, the catalog synchronisation, the recorded state).
// Each operation writes one line of the operation log when it ends, after
// its locks are released.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/module/options/options.h"
#include "internal/subscription/edit.h"
#include "internal/subscription/update.h"
#include "internal/worker/scheduler.h"

namespace module {

// The input of AddSubscription.
struct SubscriptionRequest {
  Options options;
  std::string Name;  // blank: the URL's host name
  std::string URL;   // required
  std::string UserAgent;
  std::string HWID;
  std::map<std::string, std::string> CustomHeaders;
  bool AutoUpdate = false;
  int64_t UpdateInterval = 0;  // seconds
  std::string IntervalSource;
  std::string UpdateViaProxy;
  std::string Include;
  std::string Exclude;
  bool AllowInsecure = false;
  int64_t Timeout = 0;  // seconds
};

// Checks the request (a URL blank after trimming fails with the plain "订阅
// URL 不能为空", then the settings check), creates the group under the
// catalog-change lock and runs its first update. Once the group exists a
// failed download still reports "persisted" true with the new id, and its
// failure data names the kept group ("group_id", "group_name"), so that the
// caller updates it instead of adding a second "name (2)".
subscription::Outcome AddSubscription(const base::Context& ctx, const SubscriptionRequest& req);

// `err` with "group_id" and "group_name" (when known) added to its failure
// data, when it is a subscription Error whose data is a map; else unchanged.
base::Error keptGroupFailure(const base::Error& err, const std::string& id,
                             const std::string& name);

// One update of the group `reference` names (an id or a unique name). A
// resolution failure comes back unchanged with the empty result.
subscription::Outcome UpdateSubscription(const base::Context& ctx, std::string_view reference,
                                         const Options& opts);

// Applies `edit` (its settings and Now; the rest is filled here) to the
// group `reference` names. A rename runs under the catalog-change lock and is
// refused while the user's configuration refers to the old provider; a
// download setting change updates the group afterwards.
subscription::EditOutcome EditSubscription(const base::Context& ctx, std::string_view reference,
                                           const Options& opts, subscription::EditOptions edit);

// Updates every subscription group, one after another. The error is the
// first failure (a failure does not stop the loop); Nearest stays 0. A
// catalog without a root yet has no groups.
struct UpdateAllOutcome {
  worker::Summary summary;
  base::Error error;
};
UpdateAllOutcome UpdateAllSubscriptions(const base::Context& ctx, const Options& opts);

// Deletes a subscription group under the catalog-change lock, refused while
// the user's configuration still needs its provider; reloads a running core.
// Anything but a URL subscription fails with the plain "目标不是 URL 订阅".
base::Error RemoveSubscription(const base::Context& ctx, std::string_view reference,
                               const Options& opts);

// The host of a URL without port and IPv6 brackets.
base::Result<std::string> hostName(std::string_view url);

}  // namespace module
