#include "internal/module/policy/mode.h"

#include <algorithm>
#include <map>

#include "internal/base/file.h"
#include "internal/config/modes.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/config_journal.h"
#include "internal/module/configapply/config_locks.h"
#include "internal/module/configapply/config_write.h"
#include "internal/module/configapply/network.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/control_options.h"
#include "internal/paths/paths.h"
#include "internal/service/errors.h"

namespace module {

namespace json = base::json;

namespace {

// A member of a configuration as an object of raw members: absent and null
// give a new empty object.
base::Result<json::Value> memberObject(const json::Value& parent, std::string_view key) {
  const json::Value* member = parent.Find(key);
  if (member == nullptr || member->is_null() ||
      (member->is_raw() && member->raw_text() == "null")) {
    return json::Value::EmptyObject();
  }
  auto parsed = json::Parse(member->is_raw() ? member->raw_text() : json::Write(*member),
                            {.refuse_duplicate_names = true, .raw_members = true});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object())
    return json::TypeError(json::KindName(*parsed), "map[string]json.RawMessage", {});
  return parsed;
}

// The data of "mode.runtime_sync_failed"; keys sorted.
json::Value syncFailureData(const std::string& mode, const NetworkEvaluation& eval,
                            const base::Error& cause) {
  std::map<std::string, json::Value> data;
  data.emplace("mode", mode);
  data.emplace("persisted", true);
  data.emplace("runtime_synced", false);
  data.emplace("desired_mode", eval.DesiredMode);
  data.emplace("runtime_mode", eval.RuntimeMode);
  data.emplace("cause", cause.ToString());
  return json::Value::SortedObject(std::move(data));
}

// What the failed network step knew. A step that hands its evaluation along
// with its failure is believed; otherwise the desired mode is evaluated again
// and the core asked for its mode, both on a best-effort basis.
NetworkEvaluation failedEvaluation(const base::Context& ctx, const base::Error& err,
                                   const Options& opts) {
  if (const NetworkEvaluation* carried = err.As<NetworkEvaluation>()) return *carried;
  NetworkEvaluation eval;
  if (auto desired = configuredNetwork(ctx, opts); desired.ok()) eval = *desired;
  eval.RuntimeMode.clear();
  if (auto running = service::ReadRuntimeMode(ctx, networkControlOptions(opts)); running.ok()) {
    eval.RuntimeMode = *running;
  }
  return eval;
}

// The runtime step's failure as the caller sees it: the new default stays
// saved, and the data say what the network step had reached.
base::Error syncFailure(const base::Context& ctx, const std::string& mode, const base::Error& cause,
                        const Options& opts) {
  NetworkEvaluation eval = failedEvaluation(ctx, cause, opts);
  return service::NewError({.Code = "mode.runtime_sync_failed",
                            .Message = "默认模式已保存，但运行时同步失败: " + cause.ToString(),
                            .Data = syncFailureData(mode, eval, cause)});
}

bool coreRunning(const std::string& core_path) {
  return serviceOperations().find_process(core_path, 0) > 0;
}

// A new default written inside a configuration transaction, so that a
// rollback, or the recovery after a killed process, puts the old default
// back together with the runtime configuration and the core's mode: a
// recorded mode is then always one that the restored file declares.
// A failure before the core's configuration is touched (the policy's mode
// could not be set, the network could not be read) keeps the new default,
// as the next evaluation applies it again; a failure once the core is being
// reloaded rolls the whole change back.
base::Result<service::ModeState> saveDefaultMode(const base::Context& ctx, const std::string& mode,
                                                 const std::string& path,
                                                 std::string_view rewritten, service::ModeState out,
                                                 const Options& opts, bool& persisted) {
  auto opened = beginConfigApply(path, opts, coreRunning);
  if (!opened.ok()) return opened.error();
  configApplyTransaction& tx = *opened;
  auto files_rollback = [&tx](const base::Error& cause) {
    return base::Error::Join({cause, tx.rollback()});
  };
  auto full_rollback = [&tx, &opts](const base::Error& cause) {
    return rollbackConfigApply(tx, cause, configRestoreCore(), opts);
  };
  if (base::Error err = writeConfigAtomic(path, rewritten, 0600); !err.ok())
    return files_rollback(err);
  reachConfigStep("renamed");
  if (base::Error err = tx.setPhase(kPhaseStaticReplaced); !err.ok())
    return files_rollback(err.Rewrap("记录配置应用阶段失败: " + err.ToString()));

  auto commit = [&]() -> base::Error {
    if (base::Error err = tx.commit(); !err.ok())
      return full_rollback(err.Rewrap("提交配置事务失败: " + err.ToString()));
    persisted = true;
    return {};
  };
  if (!tx.journal.WasRunning) {
    if (base::Error err = commit(); !err.ok()) return err;
    return out;
  }

  auto current = service::ReadRuntimeMode(ctx, networkControlOptions(opts));
  if (!current.ok()) {
    if (base::Error err = commit(); !err.ok()) return err;
    return syncFailure(ctx, mode, current.error(), opts);
  }
  tx.journal.Mode = *current;
  tx.journal.Action = std::string(kActionMode);
  if (base::Error err = tx.setPhase(kPhaseModeStarted); !err.ok()) return files_rollback(err);
  reachConfigStep(kPhaseModeStarted);

  auto reload_step = [&tx](const base::Context& c, const Options& o) -> base::Error {
    tx.journal.Action = std::string(kActionReload);
    if (o.networkEvaluation) tx.journal.Mode = o.networkEvaluation->RuntimeMode;
    if (base::Error err = tx.setPhase(kPhaseReloadStarted); !err.ok()) return err;
    reachConfigStep(kPhaseReloadStarted);
    return serviceOperations().reload(c, o);
  };
  // The network policy decides the running mode: on a network it bypasses,
  // the core stays on Direct whatever the saved default.
  auto network = serviceOperations().apply_configured_network(ctx, reload_step, opts);
  if (!network.ok()) {
    if (tx.journal.Phase == kPhaseReloadStarted) return full_rollback(network.error());
    if (base::Error err = commit(); !err.ok()) return err;
    return syncFailure(ctx, mode, network.error(), opts);
  }
  if (base::Error err = commit(); !err.ok()) return err;
  out.RuntimeMode = network->RuntimeMode;
  return out;
}

// ApplyMode under its locks; `persisted` turns true once the file holds the
// requested default for good.
base::Result<service::ModeState> applyModeLocked(const base::Context& ctx, const std::string& mode,
                                                 const Options& opts, bool& persisted) {
  const std::string path = paths::Join(opts.SingBoxDir, "config.json");
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto modes = config::ParseModes(*text);
  if (!modes.ok()) return modes.error();
  if (std::find(modes->Available.begin(), modes->Available.end(), mode) == modes->Available.end()) {
    return service::NewError({.Code = "mode.invalid",
                              .Message = "配置中不存在出站模式: " + mode,
                              .Data = config::ToJSON(*modes)});
  }
  if (mode != modes->Mode) {
    auto rewritten = replaceDefaultMode(*text, mode);
    if (!rewritten.ok()) return rewritten.error();
    // The list is read again from the new text: a new default that the rules
    // do not name moves to the front.
    auto fresh = config::ParseModes(*rewritten);
    if (!fresh.ok()) return fresh.error();
    return saveDefaultMode(
        ctx, mode, path, *rewritten,
        service::ModeState{.Mode = mode, .RuntimeMode = "", .Available = fresh->Available}, opts,
        persisted);
  }
  persisted = true;
  service::ModeState out{.Mode = mode, .RuntimeMode = "", .Available = modes->Available};
  if (!coreRunning(opts.SingBoxPath)) return out;
  auto network = serviceOperations().apply_configured_network(ctx, reloadNetworkConfig, opts);
  if (!network.ok()) return syncFailure(ctx, mode, network.error(), opts);
  out.RuntimeMode = network->RuntimeMode;
  return out;
}

}  // namespace

base::Result<service::ModeState> ReadMode(const base::Context& ctx, const Options& opts) {
  return service::ReadMode(ctx, networkControlOptions(opts));
}

std::string compactSortedObject(const json::Value& object) {
  std::map<std::string, json::Value> sorted;
  for (const json::Member& m : object.object()) sorted.emplace(m.key, m.value);
  return json::Write(json::Value::SortedObject(std::move(sorted)));
}

base::Result<std::string> replaceDefaultMode(std::string_view config, std::string_view mode) {
  auto top = configObject(config);
  if (!top.ok()) return top.error();
  auto experimental = memberObject(*top, "experimental");
  if (!experimental.ok()) return experimental.error();
  auto clash_api = memberObject(*experimental, "clash_api");
  if (!clash_api.ok()) return clash_api.error();
  clash_api->Set("default_mode", json::Value(std::string(mode)));
  experimental->Set("clash_api", json::Value::Raw(compactSortedObject(*clash_api)));
  top->Set("experimental", json::Value::Raw(compactSortedObject(*experimental)));
  return documentText(*top);
}

base::Result<service::ModeState> ApplyMode(const base::Context& ctx, const std::string& mode,
                                           const Options& opts) {
  bool persisted = false;
  auto locked = [&]() -> base::Result<service::ModeState> {
    auto locks = lockModeConfig(ctx, opts);
    if (!locks.ok()) return locks.error();
    auto applied = applyModeLocked(ctx, mode, locks.value().opts, persisted);
    locks.value().release();
    return applied;
  };
  base::Result<service::ModeState> out = locked();
  logOperation("mode", "mode.apply", "出站模式切换", persisted,
               out.ok() ? base::Error() : out.error(), opts);
  return out;
}

}  // namespace module
