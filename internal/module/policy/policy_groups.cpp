/*
 * Makes a member the saved default of a selector while keeping the core in agreement, whether it
 * runs or not. SelectPolicyGroup checks the arguments and holds the locks, selectLocked carries
 * out the steps under them, and updateSelectorDefault computes the new document without writing
 * it. That text is computed before the core or its cache is touched, so an unsuitable group or a
 * malformed configuration is refused with no side effect. The latency request changes no
 * configuration and therefore gets by with the lifecycle lock.
 */
#include "internal/module/policy/policy_groups.h"

#include <map>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/options/control_options.h"
#include "internal/module/policy/mode.h"
#include "internal/module/policy/policy_cache.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"

namespace module {

namespace json = base::json;

namespace {

// Takes the bare outcome and adds the prefix: "invalid" becomes the code "policy.invalid".
base::Error PolicyError(std::string_view outcome, std::string_view message) {
  return service::NewError(service::Error{
      .Code = "policy." + std::string(outcome), .Message = std::string(message), .Data = {}});
}

}  // namespace

base::Result<service::PolicySnapshot> ReadPolicyGroups(const base::Context& ctx,
                                                       const Options& opts) {
  return service::ReadPolicyGroups(ctx, networkControlOptions(opts));
}

// Splits "outbounds" into entries held as text, finds the one with the tag and re-encodes that one
// alone. A missing or null "outbounds" gives no entries and so ends in "policy.group_not_found".
base::Result<std::optional<std::string>> updateSelectorDefault(const json::Value& config,
                                                               std::string_view group,
                                                               std::string_view member) {
  std::vector<json::Value> entries;
  if (const json::Value* raw = config.Find("outbounds")) {
    // The member may be raw text or an already decoded value; going through text lets one path
    // serve both.
    auto list = json::Parse(raw->is_raw() ? raw->raw_text() : json::Write(*raw));
    if (!list.ok()) return list.error();
    if (!list->is_null() && !list->is_array()) {
      return json::TypeError(json::KindName(*list), "[]json.RawMessage", {});
    }
    if (list->is_array()) {
      // Each entry keeps its own text so that untouched entries are written back as they were.
      for (const json::Value& v : list->array())
        entries.push_back(json::Value::Raw(json::Write(v)));
    }
  }
  // Stays empty when the group is found but already defaults to `member`; `found` tells that case
  // apart from a missing group.
  std::optional<size_t> kept;
  json::Value kept_object;
  bool found = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The fields stay raw here, so setting "default" later leaves the text of the others alone.
    auto entry = json::Parse(entries[i].raw_text(), {.raw_members = true});
    if (!entry.ok()) return entry.error();
    std::string tag, type, current;
    // An absent field leaves `out` empty and is no error. A selector without "default" therefore
    // has an empty `current`, and naming a member counts as a change.
    auto text = [](const json::Value* v, std::string& out, const char* name) -> base::Error {
      if (v == nullptr) return {};
      auto parsed = json::Parse(v->is_raw() ? v->raw_text() : json::Write(*v));
      if (!parsed.ok()) return parsed.error();
      return json::ReadString(*parsed, out, {"outboundEntry", name});
    };
    if (!entry->is_object() && !entry->is_null()) {
      return json::TypeError(json::KindName(*entry), "outboundEntry", {});
    }
    for (auto [name, out] : {std::pair{"tag", &tag}, {"type", &type}, {"default", &current}}) {
      if (base::Error e = text(entry->Find(name), *out, name); !e.ok()) return e;
    }
    if (tag != group) continue;
    // The loop runs on after a match just to find a second one. The first match has its type
    // checked at once, so a selector followed by a urltest of the same tag gives "config_invalid",
    // while the reverse order gives "not_selectable".
    if (found) return PolicyError("config_invalid", "原生策略组标签重复");
    found = true;
    if (type != "selector") return PolicyError("not_selectable", "只有 Selector 支持手动选择");
    // Goes on instead of returning, so that a duplicate tag further down is still reported.
    if (current == member) continue;
    kept = i;
    kept_object = std::move(*entry);
  }
  if (!found) return PolicyError("group_not_found", "配置中没有这个策略组");
  if (!kept) return std::optional<std::string>();
  kept_object.Set("default", json::Value(std::string(member)));
  // The changed entry is written with its members sorted by name; the other entries keep their
  // order.
  entries[*kept] = json::Value::Raw(compactSortedObject(kept_object));
  // Works on a copy: the caller goes on using `config` for the cache clean-up.
  json::Value out = config;
  out.Set("outbounds", json::Value::Raw(json::Write(json::Value(std::move(entries)))));
  return std::optional<std::string>(documentText(out));
}

namespace {

// The state check of a selection: live, the ready instance the caller saw;
// configuration only, a stopped or failed service with no core process.
bool selectionModeHolds(int64_t started, const service::RecordedState& state, const Options& opts) {
  // "ready" alone is not enough: after a restart the state is ready again but carries another
  // start time.
  if (started > 0) return state.State == "ready" && state.CoreStartedAtMillis == started;
  if (state.State != "stopped" && state.State != "failed") return false;
  // The recorded state can say stopped while a core process is still there, so the process is
  // looked up as well; 0 means none was found.
  return serviceOperations().find_process(opts.SingBoxPath, 0) == 0;
}

// The configured group `group` resolves `member` to a node or outbound of a
// known type.
bool configuredMemberResolves(const service::PolicySnapshot& snapshot, std::string_view group,
                              std::string_view member) {
  for (const serviceapi::Group& g : snapshot.Groups) {
    if (g.tag != group) continue;
    for (const serviceapi::GroupItem& item : g.items) {
      // A member can be listed in the group and still have an empty type when nothing defines it;
      // such a member is refused like one that is not listed.
      if (item.tag == member && !item.type.empty()) return true;
    }
    return false;
  }
  return false;
}

// The caller must hold the configuration-apply locks throughout. Each failure returns at once, and
// the steps that change something come after those that only check.
base::Result<service::PolicySnapshot> selectLocked(const base::Context& ctx, int64_t started,
                                                   const std::string& group,
                                                   const std::string& member,
                                                   const std::string& config_path,
                                                   const Options& opts) {
  // Read under the locks, so the answer still holds when the later steps act on it.
  service::StateRead read = ReadServiceState(opts.StateFile);
  if (!read.err.ok()) return read.err;
  if (!selectionModeHolds(started, read.state, opts)) {
    return PolicyError("core_changed", "服务状态已变化，请刷新后再试");
  }
  auto text = base::ReadFile(config_path);
  if (!text.ok()) return text.error();
  auto config = configObject(*text);
  if (!config.ok()) return config.error();
  // An unchanged default does not end the operation: the running core may have another member
  // selected, or the cache may remember one.
  auto rewritten = updateSelectorDefault(*config, group, member);
  if (!rewritten.ok()) return rewritten.error();

  service::PolicySnapshot snapshot;
  if (started == 0) {
    auto configured = service::ReadConfiguredPolicyGroups(ctx, networkControlOptions(opts));
    if (!configured.ok()) return configured.error();
    if (!configuredMemberResolves(*configured, group, member)) {
      return PolicyError("member_not_found", "配置中没有这个可用成员");
    }
    // A choice the stopped core remembers would win over the new default at
    // its next start; it goes before the default is written, so a failure
    // here leaves the configuration as it was.
    if (base::Error err = clearConflictingPolicyCache(*config, opts.SingBoxDir, group, member);
        !err.ok()) {
      return err;
    }
    snapshot = std::move(*configured);
  } else {
    // A switch that fails or cannot be confirmed returns here, before the save, so the
    // configuration keeps its old default.
    auto live =
        service::SelectPolicyGroup(ctx, started, group, member, networkControlOptions(opts));
    if (!live.ok()) return live.error();
    snapshot = std::move(*live);
  }

  if (rewritten->has_value()) {
    if (base::Error err = writeConfigAtomic(config_path, **rewritten, 0600); !err.ok()) {
      // With no core involved the file error says it all. After a live switch the caller has to
      // learn that the core already uses the new member.
      if (started == 0) return err;
      return PolicyError("persist_failed", "核心已切换，但未能保存默认节点");
    }
  }
  // The snapshot was taken before the save and may still show the old default, so the new one is
  // filled in by hand.
  for (serviceapi::Group& g : snapshot.Groups) {
    if (g.tag == group) {
      g.configured_default = member;
      break;
    }
  }
  return snapshot;
}

// The lifecycle lock, waiting until ctx ends, and the recovery of an
// interrupted configuration transaction; a failed recovery frees the lock.
base::Result<std::unique_ptr<lifecycleLock>> lockPolicyOperation(const base::Context& ctx,
                                                                 const Options& opts) {
  auto held = lockLifecycle(ctx, opts.StateFile, true, opts.LogDir);
  if (!held.ok()) return held.error();
  // On success the lock passes to the caller, who must release it.
  if (base::Error err = serviceOperations().recover_config_apply(ctx, opts); !err.ok()) {
    (*held)->release();
    return err;
  }
  return held;
}

}  // namespace

base::Result<service::PolicySnapshot> SelectPolicyGroup(const base::Context& ctx,
                                                        int64_t core_started_at_millis,
                                                        const std::string& group,
                                                        const std::string& member,
                                                        const Options& opts) {
  // Trimming serves the blank check alone; the tags are used as given, so " S" does not match a
  // group "S".
  if (base::TrimSpace(group).empty() || base::TrimSpace(member).empty() ||
      core_started_at_millis < 0) {
    return PolicyError("invalid", "必须提供策略组和成员标签");
  }
  const std::string config_path = paths::Join(opts.SingBoxDir, "config.json");
  auto locks = lockConfigApply(ctx, config_path, false, opts);
  if (!locks.ok()) return locks.error();
  // The result is stored before the release, so the locks cover every return path of selectLocked,
  // failures included.
  auto out =
      selectLocked(ctx, core_started_at_millis, group, member, config_path, locks.value().opts);
  locks.value().release();
  return out;
}

base::Error RequestPolicyDelay(const base::Context& ctx, int64_t core_started_at_millis,
                               const std::string& group, const Options& opts) {
  auto held = lockPolicyOperation(ctx, opts);
  if (!held.ok()) return held.error();
  base::Error err =
      service::RequestPolicyDelay(ctx, core_started_at_millis, group, networkControlOptions(opts));
  (*held)->release();
  return err;
}

}  // namespace module
