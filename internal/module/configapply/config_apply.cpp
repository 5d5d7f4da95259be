#include "internal/module/configapply/config_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/config/module_config.h"
#include "internal/inbound/build.h"
#include "internal/inbound/config.h"
#include "internal/module/configapply/config_candidates.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/configapply/network_enforce.h"
#include "internal/module/configapply/policy_references.h"
#include "internal/module/core/lifecycle_lock.h"
#include "internal/module/core/service_operations.h"
#include "internal/module/core/service_state.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/control_options.h"
#include "internal/module/options/ensure_worker.h"
#include "internal/module/options/errors.h"
#include "internal/paths/paths.h"
#include "internal/service/mode.h"
#include "internal/worker/process.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

constexpr std::string_view kRepairRefused = "无法确认旧 sing-box 实例，拒绝修复运行中的入站配置";

bool hasFamily(std::string_view target, std::string_view family) {
  return target == family || (target.size() > family.size() && target.starts_with(family) &&
                              target[family.size()] == '/');
}

// The candidate beside the target: removed when the apply ends unless the
// switch made it the target.
struct candidateFile {
  std::string path;
  bool kept = false;
  ~candidateFile() {
    if (!path.empty() && !kept) ::unlink(path.c_str());
  }
};

base::Error writeCandidate(candidateFile& candidate, const std::string& target_path,
                           std::string_view bytes) {
  auto tmp =
      base::CreateTemp(paths::Dir(target_path), base::OrphanablePrefix(kCandidatePrefix) + "*");
  if (!tmp.ok()) return tmp.error();
  candidate.path = tmp->path;
  if (base::Error err = tmp->fd.Close(tmp->path); !err.ok()) return err;
  auto fd = base::OpenFile(candidate.path, O_WRONLY | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  if (base::Error err = base::WriteAll(fd->get(), bytes, candidate.path); !err.ok()) return err;
  if (::fchmod(fd->get(), 0600) != 0) return base::OsError("chmod", candidate.path, errno);
  // The candidate becomes the target by a rename: its bytes must be on disk
  // before the rename can be.
  if (base::Error err = base::SyncFile(fd->get(), candidate.path); !err.ok()) return err;
  return fd->Close(candidate.path);
}

base::Error readRouteRules(const Value& v, std::vector<routeOutboundUse>& out,
                           const json::Field& at);

base::Error readRouteRule(const Value& v, routeOutboundUse& rule, const json::Field& at) {
  return json::ReadObject(
      v,
      {{"outbound",
        [&](const Value& x) {
          return json::ReadString(x, rule.outbound, at.Member("routeOutboundUse", "outbound"));
        }},
       {"rules",
        [&](const Value& x) {
          return readRouteRules(x, rule.rules, at.Member("routeOutboundUse", "rules"));
        }}},
      false, "module.routeOutboundUse", at);
}

base::Error readRouteRules(const Value& v, std::vector<routeOutboundUse>& out,
                           const json::Field& at) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return json::TypeError(json::KindName(v), "[]module.routeOutboundUse", at);
  base::Error first;
  for (size_t i = 0; i < v.array().size(); i++) {
    routeOutboundUse rule;
    base::Error err = readRouteRule(v.array()[i], rule, at.Element(i));
    if (!err.ok() && first.ok()) first = err;
    out.push_back(std::move(rule));
  }
  return first;
}

// The failure of a step after the transaction opened, undone by the full
// rollback.
base::Error fullRollback(configApplyTransaction& tx, const base::Error& cause,
                         const Options& opts) {
  return rollbackConfigApply(tx, cause, configRestoreCore(), opts);
}

// The failure of a step before any runtime step, undone on disk only.
base::Error filesRollback(configApplyTransaction& tx, const base::Error& cause) {
  return base::Error::Join({cause, tx.rollback()});
}

struct changeAssessment {
  bool changed = true;
  bool backend_changed = false;
  bool repair = false;
  std::string confirmed_backend;
};

base::Result<changeAssessment> assessInbound(const base::Context& ctx, const std::string& current,
                                             std::string_view stored, const std::string& section,
                                             const Options& opts) {
  changeAssessment a;
  auto before = inbound::Parse(current);
  if (!before.ok() && !section.empty()) return before.error();
  auto after = inbound::Parse(stored);
  if (!after.ok()) return after.error();
  const bool running = serviceOperations().process_running(opts.SingBoxPath);
  if (before.ok()) {
    auto old_content = inbound::EffectiveContent(*before);
    if (!old_content.ok()) return old_content.error();
    auto new_content = inbound::EffectiveContent(*after);
    if (!new_content.ok()) return new_content.error();
    a.changed = *old_content != *new_content;
    a.backend_changed = before->Backend != after->Backend;
    if (running) {
      service::StateRead state = ReadServiceState(opts.StateFile);
      if (!state.err.ok()) return state.err;
      if (!state.state.ActiveBackend.empty()) {
        a.backend_changed = state.state.ActiveBackend != after->Backend;
        a.changed = a.changed || a.backend_changed;
      }
    }
    return a;
  }
  a.repair = true;
  a.changed = true;
  if (running) {
    auto confirmed = confirmedConfigBackend(ctx, opts);
    if (!confirmed.ok()) return confirmed.error();
    a.confirmed_backend = *confirmed;
    a.backend_changed = *confirmed != after->Backend;
  }
  return a;
}

}  // namespace

ConfigApplyHooks ConfigApplyHooks::Defaults() {
  return {.wake_worker = [](const Options& opts) { return worker::Wake(workerOptions(opts)); }};
}

ConfigApplyHooks& configApplyHooks() {
  static ConfigApplyHooks hooks = ConfigApplyHooks::Defaults();
  return hooks;
}

void logConfigApply(bool validate_only, const base::Error& err, const Options& opts) {
  if (validate_only) {
    logOperation("config", "config.validate", "配置校验", false, err, opts);
  } else {
    logOperation("config", "config.apply", "配置保存", false, err, opts);
  }
}

base::Result<std::string> confirmedConfigBackend(const base::Context& ctx, const Options& opts) {
  service::StateRead read = ReadServiceState(opts.StateFile);
  if (!read.err.ok()) return read.err;
  const service::RecordedState& s = read.state;
  const bool known_backend = s.ActiveBackend == "ebpf" || s.ActiveBackend == "tun";
  if (s.State != "ready" || s.PID <= 0 || s.CoreStartedAtMillis <= 0 || !known_backend ||
      serviceOperations().find_process(opts.SingBoxPath, s.PID) != s.PID) {
    return base::Error::New(std::string(kRepairRefused));
  }
  auto started = serviceOperations().started_at_millis(ctx, opts);
  if (!started.ok())
    return started.error().Rewrap("确认旧 sing-box 实例失败: " + started.error().ToString());
  if (*started != s.CoreStartedAtMillis) {
    return base::Error::New("sing-box 启动身份与记录不一致，拒绝修复运行中的入站配置");
  }
  return s.ActiveBackend;
}

base::Error rollbackAfterCommitFailure(configApplyTransaction& tx, const base::Error& cause,
                                       const Options& opts) {
  return fullRollback(tx, cause.Rewrap("提交配置事务失败: " + cause.ToString()), opts);
}

std::string removedRouteGroup(const std::vector<routeOutboundUse>& rules,
                              const std::vector<std::string>& removed) {
  for (const routeOutboundUse& rule : rules) {
    if (std::find(removed.begin(), removed.end(), rule.outbound) != removed.end())
      return rule.outbound;
    if (std::string hit = removedRouteGroup(rule.rules, removed); !hit.empty()) return hit;
  }
  return "";
}

base::Error validateRemovedRouteGroups(std::string_view current, std::string_view merged) {
  auto before = configObject(current);
  if (!before.ok()) return before.error();
  auto after = configObject(merged);
  if (!after.ok()) return after.error();
  auto old_refs = readPolicyReferences(*before);
  if (!old_refs.ok()) return old_refs.error();
  auto new_refs = readPolicyReferences(*after);
  if (!new_refs.ok()) return new_refs.error();
  std::vector<std::string> removed;
  for (const PolicyReference& r : *old_refs) {
    if (r.Tag.empty() || (r.Type != "selector" && r.Type != "urltest" && r.Type != "loadbalance"))
      continue;
    const bool kept = std::any_of(new_refs->begin(), new_refs->end(),
                                  [&](const PolicyReference& n) { return n.Tag == r.Tag; });
    if (!kept) removed.push_back(r.Tag);
  }
  if (removed.empty()) return {};
  const Value* route_raw = before->Find("route");
  if (route_raw == nullptr) return {};
  auto route = decodedValue(*route_raw);
  if (!route.ok()) return route.error();
  std::string final_outbound;
  std::vector<routeOutboundUse> rules;
  const json::Field at{.path = "route"};
  base::Error err = json::ReadObject(
      *route,
      {{"final",
        [&](const Value& x) {
          return json::ReadString(x, final_outbound, at.Member("routeUse", "final"));
        }},
       {"rules",
        [&](const Value& x) { return readRouteRules(x, rules, at.Member("routeUse", "rules")); }}},
      false, "module.routeUse", at);
  if (!err.ok()) return err;
  std::string offender;
  if (std::find(removed.begin(), removed.end(), final_outbound) != removed.end()) {
    offender = final_outbound;
  } else {
    offender = removedRouteGroup(rules, removed);
  }
  if (offender.empty()) return {};
  return base::Error::New("路由规则或默认出站仍引用策略组 " + base::Quote(offender) +
                          "，请先修改引用");
}

base::Result<std::string> applyConfigLocked(const base::Context& ctx, std::string_view target,
                                            const std::string& target_path,
                                            std::string_view content, bool validate_only,
                                            std::string_view expected_revision,
                                            const Options& opts) {
  const bool inbound_family = hasFamily(target, "inbound");
  const bool module_family = hasFamily(target, "module");
  const std::string section = configSection(target);

  std::string current;
  if (!section.empty() || !expected_revision.empty() || inbound_family) {
    auto read = base::ReadFile(target_path);
    if (!read.ok()) return read.error();
    current = std::move(*read);
  }
  if (!section.empty() && (inbound_family || module_family)) {
    auto object = configObject(content);
    if (!object.ok()) return object.error();
    const Value* member = object->Find(section);
    bool present = member != nullptr;
    if (present && member->is_raw()) present = base::TrimSpace(member->raw_text()) != "null";
    if (present && member->is_null()) present = false;
    if (!present) return base::Error::New("配置分区必需，不能删除或设置为 null");
  }
  // A whole document is stored as given: the caller's bytes serve every
  // step, so a large document is held once.
  std::string_view to_store = content;
  std::string revision;
  std::optional<ConfigEdit> merged;
  if (section.empty()) {
    auto checked = wholeDocumentRevision(current, content, expected_revision);
    if (!checked.ok()) return checked.error();
    revision = std::move(*checked);
  } else {
    auto edit = prepareConfigEdit(current, content, section, expected_revision);
    if (!edit.ok()) return edit.error();
    merged = std::move(*edit);
    to_store = merged->content;
    revision = merged->revision;
  }
  if (target == "singbox/outbounds") {
    if (base::Error err = validateRemovedRouteGroups(current, to_store); !err.ok()) return err;
  }

  candidateFile candidate;
  if (base::Error err = writeCandidate(candidate, target_path, to_store); !err.ok()) return err;

  config::ModuleConfig new_module;
  if (inbound_family) {
    if (base::Error err = validateInboundTree(ctx, candidate.path, to_store, section, opts);
        !err.ok()) {
      return err;
    }
  } else if (module_family) {
    auto parsed = config::ParseModule(to_store);
    if (!parsed.ok()) return parsed.error();
    new_module = std::move(*parsed);
  } else if (hasFamily(target, "singbox") && !section.empty()) {
    // The merged document is the one just written: the trial takes it from
    // memory rather than reading the candidate back.
    auto object = configObject(to_store);
    base::Error err =
        object.ok() ? validateSingBoxTree(ctx, candidate.path, to_store, std::move(*object), opts)
                    : validateSingBoxTree(ctx, candidate.path, opts);
    if (!err.ok()) return err;
  } else {
    if (base::Error err = validateConfig(ctx, target, candidate.path, to_store, opts); !err.ok())
      return err;
  }
  if (validate_only) return revision;

  changeAssessment change;
  Options tx_opts = opts;
  if (module_family) {
    auto old_module = config::LoadModule(target_path);
    change.changed = !old_module.ok() || !old_module->WiFi.Equal(new_module.WiFi);
  } else if (inbound_family) {
    auto assessed = assessInbound(ctx, current, to_store, section, opts);
    if (!assessed.ok()) return assessed.error();
    change = *assessed;
    if (change.repair) tx_opts.InboundConfig = candidate.path;
  }

  auto opened = beginConfigApply(target_path, tx_opts, serviceOperations().process_running);
  if (!opened.ok()) return opened.error();
  configApplyTransaction& tx = *opened;
  if (change.repair && tx.journal.WasRunning &&
      (change.confirmed_backend.empty() || change.confirmed_backend != tx.journal.Backend)) {
    return filesRollback(tx, base::Error::New(std::string(kRepairRefused)));
  }
  if (!change.changed) tx.journal.Action = std::string(kActionNone);
  if (change.backend_changed && tx.journal.WasRunning)
    tx.journal.Action = std::string(kActionSwitch);
  if (base::Error err = tx.writeJournal(); !err.ok()) return filesRollback(tx, err);
  reachConfigStep("action");

  const bool runtime_step = tx.journal.WasRunning && change.changed;
  if (tx.journal.Action == kActionSwitch) {
    if (base::Error err = tx.setPhase(kPhaseSwitchStarted); !err.ok())
      return filesRollback(tx, err);
    if (base::Error err = serviceOperations().stop(opts); !err.ok())
      return fullRollback(tx, err, opts);
    reachConfigStep("stopped");
  }
  if (base::Error err = base::Rename(candidate.path, target_path); !err.ok())
    return fullRollback(tx, err, opts);
  candidate.kept = true;
  (void)base::SyncDir(paths::Dir(target_path));
  reachConfigStep("renamed");
  if (base::Error err = tx.setPhase(kPhaseStaticReplaced); !err.ok()) {
    return fullRollback(tx, err.Rewrap("记录配置应用阶段失败: " + err.ToString()), opts);
  }

  if (runtime_step) {
    const bool switching = tx.journal.Action == kActionSwitch;
    auto reload_step = [&tx, switching](const base::Context& c, const Options& o) -> base::Error {
      if (tx.journal.Action == kActionMode) tx.journal.Action = std::string(kActionReload);
      if (o.networkEvaluation) tx.journal.Mode = o.networkEvaluation->RuntimeMode;
      if (base::Error err = tx.setPhase(kPhaseReloadStarted); !err.ok()) return err;
      return switching ? serviceOperations().start(c, o) : serviceOperations().reload(c, o);
    };
    auto applied = [&](const base::Error& err) {
      return fullRollback(tx, err.Rewrap("配置应用失败: " + err.ToString()), opts);
    };
    if (module_family) {
      auto mode = service::ReadRuntimeMode(ctx, networkControlOptions(opts));
      if (!mode.ok()) return fullRollback(tx, mode.error(), opts);
      tx.journal.Mode = *mode;
      tx.journal.Action = std::string(kActionMode);
      if (base::Error err = tx.setPhase(kPhaseModeStarted); !err.ok())
        return fullRollback(tx, err, opts);
      NetworkOutcome out = applyConfiguredNetwork(ctx, reload_step, opts);
      if (!out.error.ok()) return applied(out.error);
    } else {
      if (base::Error err = reload_step(ctx, opts); !err.ok()) return applied(err);
    }
    reachConfigStep("runtime_done");
  }

  if (module_family && runtime_step) {
    auto stored = ReadConfig(target, opts);
    if (!stored.ok()) return rollbackAfterCommitFailure(tx, stored.error(), opts);
    revision = (*stored)["revision"];
  }
  if (base::Error err = tx.commit(); !err.ok()) {
    if (runtime_step) return rollbackAfterCommitFailure(tx, err, opts);
    return filesRollback(tx, err.Rewrap("提交配置事务失败: " + err.ToString()));
  }
  if (module_family) (void)configApplyHooks().wake_worker(opts);
  return revision;
}

base::Result<std::string> ApplyConfigContent(const base::Context& ctx, std::string_view target,
                                             std::string_view content, bool validate_only,
                                             std::string_view expected_revision,
                                             const Options& opts) {
  auto run = [&]() -> base::Result<std::string> {
    auto path = ResolveConfig(target, opts);
    if (!path.ok()) return path.error();
    if (target.starts_with("runtime/")) return base::Error::New("运行时配置只读");
    if (base::Error err = base::MakeDirs(paths::Dir(*path), 0700); !err.ok()) return err;
    if (base::Error err = opts.validate(); !err.ok()) return err;
    auto locks = lockConfigApply(ctx, *path, validate_only, opts);
    if (!locks.ok()) return locks.error();
    auto result = applyConfigLocked(ctx, target, *path, content, validate_only, expected_revision,
                                    locks->opts);
    locks->release();
    return result;
  };
  auto result = run();
  logConfigApply(validate_only, result.ok() ? base::Error() : result.error(), opts);
  return result;
}

base::Result<std::string> ApplyConfig(const base::Context& ctx, std::string_view target,
                                      const std::string& content_path, bool validate_only,
                                      std::string_view expected_revision, const Options& opts) {
  auto early = [&]() -> base::Error {
    auto path = ResolveConfig(target, opts);
    if (!path.ok()) return path.error();
    if (target.starts_with("runtime/")) return base::Error::New("运行时配置只读");
    return {};
  }();
  std::string content;
  if (early.ok()) {
    auto read = base::ReadFile(content_path);
    if (read.ok()) {
      content = std::move(*read);
    } else {
      early = read.error().Rewrap("配置内容文件不存在: " + read.error().ToString());
    }
  }
  if (!early.ok()) {
    logConfigApply(validate_only, early, opts);
    return early;
  }
  return ApplyConfigContent(ctx, target, content, validate_only, expected_revision, opts);
}

}  // namespace module
