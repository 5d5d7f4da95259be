// The per-app policy of the inbound settings in the form people read and
// edit it: which apps the managed inbound leaves out (blacklist) or takes in
// (whitelist), changed one verb at a time.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/inbound/config.h"
#include "internal/module/options/options.h"

namespace module {

struct AppPolicy {
  bool Enabled = false;
  std::string Mode;
  std::string ProxyApps;   // entries joined with ","
  std::string BypassApps;  // entries joined with ","
  bool operator==(const AppPolicy&) const = default;
};

base::json::Value ToJSON(const AppPolicy& p);

AppPolicy appPolicy(const inbound::AppPolicy& p);

// Reads the inbound settings at `path` (their own failures as they are).
base::Result<AppPolicy> LoadAppPolicy(const std::string& path);

// Applies one verb ("add", "remove", "mode", "enable", "disable") to `policy`.
base::Error applyAppVerb(inbound::AppPolicy& policy, std::string_view verb,
                         std::string_view argument);

// The section document {"app": {...}} that an edit of the policy stores, the
// policy's members in its record's order: enabled, mode, proxy_apps,
// bypass_apps.
std::string appSectionDocument(const inbound::AppPolicy& policy);

// Applies one verb to the stored policy as an apply of "inbound/app" under
// the apply's locks (lifecycle lock waiting until ctx ends, recovery, editor
// locks), so the change is validated, journaled and reaches a running core.
// Returns the new display form. Failures: the options' blank paths, the
// locks', the settings' read and validation errors, applyAppVerb's, and the
// apply's. Every outcome leaves one "app-policy.update" event-log line,
// written after the locks are released.
base::Result<AppPolicy> UpdateApp(const base::Context& ctx, std::string_view verb,
                                  std::string_view argument, const Options& opts);

}  // namespace module
