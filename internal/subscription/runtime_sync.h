// What happened after a committed update: whether the committed nodes have
// reached the running core ("applied"), could not reach it ("failed", still
// pending), or there is no core to reach ("not_running"). The recorders write
// it into the group's meta.json (and, where it matters, its history) under
// the group lock and then the root lock, waiting for both until the context
// ends; a running update of the group holds the group lock, so they wait for
// it. MarkPersistedError marks a failure that follows an earlier persisted
// change of the same operation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/metadata.h"
#include "internal/subscription/progress.h"

namespace subscription {

// Sync failed: pending, "failed", last_error the failure text (": <cause>"
// when there is a cause), history "subscription.runtime_sync_failed".
base::Error RecordRuntimeSyncFailure(const base::Context& ctx, const std::string& root,
                                     std::string_view id, const base::Error& cause,
                                     catalog::Time at);
// A local step after the commit failed: pending as given, "failed" when
// pending else "not_running", history "subscription.persisted_effect_failed".
base::Error RecordPersistedEffectFailure(const base::Context& ctx, const std::string& root,
                                         std::string_view id, bool pending,
                                         const base::Error& cause, catalog::Time at);
// Sync succeeded: not pending, "applied", no last_error; a history record
// "subscription.runtime_sync_applied" only after a pending sync failure.
base::Error RecordRuntimeSyncSuccess(const base::Context& ctx, const std::string& root,
                                     std::string_view id, catalog::Time at);
// No core runs: runtime_sync_state "not_running"; nothing else changes and
// no history is written.
base::Error RecordRuntimeSyncNotRunning(const base::Context& ctx, const std::string& root,
                                        std::string_view id, catalog::Time at);

// The common writer: stores pending, last error and state when any of them
// differs (updated_at = `at` unless `at` is the epoch), then appends
// `record`. Failures: "订阅目录或分组无效" (a plain error), and the lock,
// recovery, read, save and append errors as they are.
base::Error updateRuntimeMetadata(const base::Context& ctx, const std::string& root,
                                  std::string_view id, bool pending, const std::string& last_error,
                                  const std::string& state, std::optional<HistoryRecord> record,
                                  catalog::Time at);

// No error stays none; an error without a subscription Error stays as it
// is; otherwise a new standalone Error with the first record's code and
// message and data {"persisted": true, ...the old map's members} (or the old
// data under "cause" when it is not a map).
base::Error MarkPersistedError(const base::Error& err);

}  // namespace subscription
