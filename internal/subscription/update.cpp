#include "internal/subscription/update.h"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/lock.h"
#include "internal/catalog/transaction.h"
#include "internal/convert/convert.h"
#include "internal/fetch/fetch.h"
#include "internal/fetch/proxy.h"
#include "internal/fetch/redirect.h"
#include "internal/provider/diagnostic.h"
#include "internal/provider/filter.h"
#include "internal/provider/write.h"
#include "internal/subscription/hooks.h"
#include "internal/subscription/progress.h"

namespace subscription {

using base::json::Value;
using catalog::Metadata;

Hooks& hooks() {
  static Hooks h = [] {
    Hooks d;
    d.save_metadata = catalog::SaveMetadataAtomicLocked;
    d.write_file = [](const std::string& path, std::string_view bytes) {
      return provider::WriteAtomic(path, bytes, 0600);
    };
    return d;
  }();
  return h;
}

void resetHooks() {
  hooks().after_progress = nullptr;
  hooks().fetch = fetch::Hooks();
  hooks().save_metadata = catalog::SaveMetadataAtomicLocked;
  hooks().write_file = [](const std::string& path, std::string_view bytes) {
    return provider::WriteAtomic(path, bytes, 0600);
  };
}

Value ToJSON(const Result& r) {
  Value::Object o;
  o.push_back({"group_id", Value(r.group_id)});
  o.push_back({"node_count", Value(static_cast<long long>(r.node_count))});
  o.push_back({"revision", Value(static_cast<long long>(r.revision))});
  o.push_back({"not_modified", Value(r.not_modified)});
  o.push_back({"structure_changed", Value(r.structure_changed)});
  o.push_back({"used_proxy", Value(r.used_proxy)});
  o.push_back({"persisted", Value(r.persisted)});
  o.push_back({"runtime_synced", Value(r.runtime_synced)});
  o.push_back({"runtime_sync_state", Value(r.runtime_sync_state)});
  o.push_back({"runtime_sync_pending", Value(r.runtime_sync_pending)});
  return Value(std::move(o));
}

base::Error newError(std::string code, std::string message, std::optional<Value> data) {
  return NewError({std::move(code), std::move(message), std::move(data)});
}

base::Error causeError(std::string code, std::string message, const base::Error& cause) {
  return newError(std::move(code), std::move(message), Value(cause.ToString()));
}

base::Error ValidateSettings(const Metadata& m) {
  if (m.update_interval < 900) {
    return newError("subscription.interval_too_short", "更新周期不能少于 15 分钟");
  }
  if (m.update_via_proxy != "auto" && m.update_via_proxy != "never" &&
      m.update_via_proxy != "always") {
    return newError("subscription.proxy_mode_invalid", "订阅更新代理模式无效");
  }
  if (m.timeout <= 0) return newError("subscription.timeout_invalid", "下载超时必须大于 0");
  return {};
}

bool isRuntimeSyncError(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.rfind(kRuntimeSyncFailedText, 0) == 0 || t.rfind(kPersistedEffectFailedText, 0) == 0;
}

void scheduleMetadata(Metadata& m, catalog::Time now) {
  if (m.auto_update) {
    catalog::ScheduleAt(m, now);
  } else {
    m.next_update_epoch = 0;
    m.next_update_at.clear();
  }
}

void applyResponseMetadata(Metadata& m, const fetch::ResponseMeta& resp) {
  if (resp.status_code > 0) m.last_status_code = resp.status_code;
  if (!resp.profile_title.empty()) m.profile_title = resp.profile_title;
  if (!resp.profile_web_page_url.empty()) m.profile_web_page_url = resp.profile_web_page_url;
  if (!resp.content_disposition.empty()) m.content_disposition = resp.content_disposition;
  if (!resp.file_name.empty()) m.file_name = resp.file_name;
  if (resp.usage) {
    m.usage = Value::Raw(fetch::UsageJSON(*resp.usage));
  } else if (!resp.not_modified) {
    m.usage = Value();
  }
  m.last_diagnostics = resp.diagnostics;
  if (resp.update_interval && m.interval_source != "user" && *resp.update_interval >= 900) {
    m.update_interval = *resp.update_interval;
    m.interval_source = "profile";
  }
}

bool sameSettings(const Metadata& a, const Metadata& b) {
  return a.schema == b.schema && a.id == b.id && a.name == b.name && a.type == b.type &&
         a.url == b.url && a.user_agent == b.user_agent && a.hwid == b.hwid &&
         a.custom_headers == b.custom_headers && a.auto_update == b.auto_update &&
         a.update_interval == b.update_interval && a.interval_source == b.interval_source &&
         a.update_via_proxy == b.update_via_proxy && a.include == b.include &&
         a.exclude == b.exclude && a.allow_insecure == b.allow_insecure && a.timeout == b.timeout &&
         a.revision == b.revision;
}

std::string metadataPath(std::string_view root, std::string_view id) {
  return catalog::JoinPath(catalog::GroupDir(root, id), catalog::kMetaFile);
}

namespace {

constexpr char kBusyMessage[] = "订阅或 Catalog 正在被其他进程使用";
constexpr char kRecoveryMessage[] = "恢复未完成订阅事务失败";
constexpr char kMetadataReadMessage[] = "读取订阅元数据失败";
constexpr char kCancelledMessage[] = "订阅更新已取消";
constexpr char kProgressWriteMessage[] = "订阅状态写入失败";
constexpr std::string_view kCodeProgressWrite = "subscription.progress_write";

// The proxy a download of `url` goes through: the one given, else the one
// that the environment names for that URL (HTTP_PROXY or HTTPS_PROXY, unless
// NO_PROXY exempts it), else none. A URL that does not parse is downloaded
// by no one.
std::string downloadProxy(const std::string& given, const std::string& url) {
  if (!given.empty()) return given;
  base::Result<base::url::URL> target = base::url::Parse(url);
  if (!target.ok()) return "";
  auto from_environment = fetch::ProxyFromEnvironment(hooks().fetch.getenv, *target);
  if (!from_environment.ok() || !*from_environment) return "";
  return (*from_environment)->String();
}

// The members an update may not see changed between its snapshot and its
// commit: the settings, the revision and the conditional values.
bool sameUpdateSnapshot(const Metadata& a, const Metadata& b) {
  return sameSettings(a, b) && a.etag == b.etag && a.last_modified == b.last_modified;
}

Value diagnosticsJSON(const std::vector<provider::Diagnostic>& list) {
  Value::Array a;
  for (const provider::Diagnostic& d : list) a.push_back(provider::ToJSON(d));
  return a.empty() ? Value::EmptyArray() : Value(std::move(a));
}

// One update's working state: the options, the group's paths, the locks it
// holds, the snapshot taken before the download and what the download said.
class Updater {
 public:
  Updater(const base::Context& ctx, UpdateOptions opts)
      : ctx_(ctx), watch_ctx_(ctx), opts_(std::move(opts)) {}
  ~Updater() {
    finishing_cancel_();
    if (watch_stop_) watch_stop_();
    if (update_lock_) releaseLock(lock_dir_, *update_lock_);
  }

  Outcome Run();

 private:
  Outcome fail(base::Error e) { return {Result{}, std::move(e)}; }
  // Removes the progress file and the marker, then fails.
  Outcome failCleared(base::Error e) {
    (void)clearStaleProgress(opts_.ProgressDir, opts_.GroupID);
    return fail(std::move(e));
  }
  base::Error conflict(const Metadata& current) {
    Value::Object data;
    data.push_back({"actual_revision", Value(static_cast<long long>(current.revision))});
    data.push_back({"expected_revision", Value(static_cast<long long>(snapshot_.revision))});
    data.push_back({"group_id", Value(opts_.GroupID)});
    return newError("subscription.conflict", "订阅在更新期间发生变化，已放弃提交",
                    Value(std::move(data)));
  }
  // The root lock with recovery and the current meta.json, unchanged since
  // the snapshot, for the commits and the recordings. On failure the progress
  // file and marker are already removed and the lock released.
  struct Locked {
    catalog::HeldLocks root;
    Metadata current;
  };
  base::Result<Locked> lockUnchanged(const base::Context& ctx);
  // Progress; a write failure is recorded.
  std::optional<Outcome> progress(std::string_view stage, std::string_view message);
  // Tells the caller's stage listener, if any.
  void announce(std::string_view stage, std::string_view message, int attempt,
                std::string_view proxy);
  // The download with the proxy choice and the direct retry.
  fetch::Outcome download();
  Outcome record(std::string code, std::string message, const base::Error& cause);
  // The recording with the root lock held (by `root`, released before return).
  Outcome recordLocked(catalog::HeldLocks root, Metadata current, std::string code,
                       std::string message, const base::Error& cause);
  Outcome commitNotModified();
  // The result of a commit that wrote `m`, history append failure included.
  Outcome committed(const Metadata& m, bool not_modified, bool structure_changed,
                    const base::Error& appended) {
    Result r{.group_id = opts_.GroupID,
             .node_count = m.node_count,
             .revision = m.revision,
             .not_modified = not_modified,
             .structure_changed = structure_changed,
             .used_proxy = used_proxy_,
             .persisted = true,
             .runtime_synced = false,
             .runtime_sync_state = "not_running",
             .runtime_sync_pending = m.runtime_sync_pending};
    if (!appended.ok()) return historyFailed(std::move(r), appended);
    return {std::move(r), {}};
  }
  int64_t durationSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                            opts_.Now)
        .count();
  }
  bool isCancelled() const { return cancelled(watch_ctx_, opts_.ProgressDir, opts_.GroupID); }
  // The context of the steps after the last cancel point. There a cancel
  // request no longer ends the update, which would throw away nodes already
  // downloaded and checked; the caller's deadline still bounds the waits.
  base::Context finishingContext() {
    const base::Context detached = base::Detached(ctx_);
    std::optional<base::Context::Clock::time_point> deadline = ctx_.Deadline();
    base::WithCancelResult c =
        deadline ? base::WithDeadline(detached, *deadline) : base::WithCancel(detached);
    finishing_cancel_ = c.cancel;
    return c.ctx;
  }
  Outcome historyFailed(Result r, const base::Error& append) {
    Value::Object data;
    data.push_back({"cause", Value(append.ToString())});
    data.push_back({"persisted", Value(true)});
    return {std::move(r), newError("subscription.history_write_failed", "订阅历史写入失败",
                                   Value(std::move(data)))};
  }

  base::Context ctx_;
  base::Context watch_ctx_;
  UpdateOptions opts_;
  std::string group_dir_;
  std::string meta_path_;
  std::string lock_dir_;
  catalog::HeldLocks group_lock_;
  std::unique_ptr<processlock::Lock> update_lock_;
  std::function<void()> watch_stop_;
  base::CancelFunc finishing_cancel_;  // releases finishingContext()'s timer
  Metadata snapshot_;
  Metadata working_;
  fetch::ResponseMeta response_;
  // The download's findings and the conversion's, once the body has been
  // converted, bounded.
  std::optional<std::vector<provider::Diagnostic>> findings_;
  bool used_proxy_ = false;
};

base::Result<Updater::Locked> Updater::lockUnchanged(const base::Context& ctx) {
  auto failure = [&](base::Error e) {
    (void)clearStaleProgress(opts_.ProgressDir, opts_.GroupID);
    return e;
  };
  auto root = catalog::AcquireRoot(ctx, opts_.Root);
  if (!root.ok()) return failure(causeError("subscription.busy", kBusyMessage, root.error()));
  if (base::Error e = catalog::RecoverLocked(opts_.Root); !e.ok()) {
    return failure(causeError("subscription.recovery_failed", kRecoveryMessage, e));
  }
  auto current = catalog::LoadMetadataLocked(meta_path_, opts_.GroupID);
  if (!current.ok()) {
    return failure(
        causeError("subscription.metadata_read_failed", kMetadataReadMessage, current.error()));
  }
  if (!sameUpdateSnapshot(*current, snapshot_)) return failure(conflict(*current));
  return Locked{std::move(*root), std::move(*current)};
}

void Updater::announce(std::string_view stage, std::string_view message, int attempt,
                       std::string_view proxy) {
  if (!opts_.OnStage) return;
  opts_.OnStage(Stage{.group_id = opts_.GroupID,
                      .group_name = working_.name,
                      .stage = stage,
                      .message = message,
                      .attempt = attempt,
                      .proxy_url = proxy});
}

std::optional<Outcome> Updater::progress(std::string_view stage, std::string_view message) {
  base::Error e = writeProgress(opts_.ProgressDir, opts_.GroupID, stage, message);
  if (hooks().after_progress) hooks().after_progress(stage, message);
  if (stage == "download") {
    announce(stage, message, 1, downloadProxy(opts_.ProxyURL, working_.url));
  } else {
    announce(stage, message, 0, {});
  }
  if (!e.ok()) return record("subscription.progress_write_failed", kProgressWriteMessage, e);
  return std::nullopt;
}

fetch::Outcome Updater::download() {
  // A direct attempt after a failed proxied one verifies against the same
  // trust store.
  base::Context ctx = fetch::WithTrustCache(watch_ctx_);
  base::CancelFunc cancel;
  base::DoneRegistration transfer_done;
  if (opts_.TransferContext) {
    auto child = base::WithCancel(ctx);
    ctx = child.ctx;
    cancel = child.cancel;
    transfer_done = opts_.TransferContext->OnDone([cancel] { cancel(); });
  }
  fetch::Request req{.url = working_.url,
                     .user_agent = working_.user_agent,
                     .hwid = working_.hwid,
                     .custom_headers = working_.custom_headers,
                     .etag = working_.etag,
                     .last_modified = working_.last_modified,
                     .proxy_url = opts_.ProxyURL,
                     .allow_insecure = working_.allow_insecure,
                     .timeout = std::chrono::seconds(working_.timeout)};
  fetch::Outcome first = fetch::Subscription(ctx, req, hooks().fetch);
  if (!first.error.ok() && opts_.FallbackDirect && !opts_.ProxyURL.empty() && !isCancelled() &&
      first.error.As<fetch::RedirectError>() == nullptr) {
    base::Error written =
        writeProgress(opts_.ProgressDir, opts_.GroupID, "download", "代理下载失败，正在尝试直连");
    if (hooks().after_progress) hooks().after_progress("download", "代理下载失败，正在尝试直连");
    announce("download", "代理下载失败，正在尝试直连", 2, downloadProxy("", working_.url));
    if (!written.ok()) {
      first.error = written.Rewrap("subscription progress state write failed",
                                   std::string(kCodeProgressWrite));
      return first;
    }
    req.proxy_url.clear();
    used_proxy_ = false;
    return fetch::Subscription(ctx, req, hooks().fetch);
  }
  used_proxy_ = !opts_.ProxyURL.empty();
  return first;
}

Outcome Updater::record(std::string code, std::string message, const base::Error& cause) {
  // A cancelled update is still recorded: the wait for the root lock is
  // bounded apart from the update's own context.
  auto bounded = base::WithTimeout(base::Detached(ctx_), std::chrono::seconds(5));
  auto locked = lockUnchanged(bounded.ctx);
  bounded.cancel();
  if (!locked.ok()) return fail(locked.error());
  return recordLocked(std::move(locked->root), std::move(locked->current), std::move(code),
                      std::move(message), cause);
}

Outcome Updater::recordLocked(catalog::HeldLocks root, Metadata current, std::string code,
                              std::string message, const base::Error& cause) {
  applyResponseMetadata(current, response_);
  // A failure after the conversion keeps what it found: a document whose
  // every node was refused is the failure the user most needs them for.
  if (findings_) current.last_diagnostics = *findings_;
  current.last_attempt_at = formatTime(opts_.Now);
  if (!(current.runtime_sync_pending && isRuntimeSyncError(current.last_error))) {
    current.last_error = message;
  }
  scheduleMetadata(current, opts_.Now);
  current.updated_at = current.last_attempt_at;
  base::Error saved = hooks().save_metadata(meta_path_, current);
  HistoryRecord rec{{"at", Value(formatTime(opts_.Now))},
                    {"code", Value(code)},
                    {"duration_seconds", Value(static_cast<long long>(durationSeconds()))},
                    {"message", Value(message)},
                    {"ok", Value(false)}};
  base::Error appended = appendHistoryChecked(group_dir_, std::move(rec));
  (void)clearStaleProgress(opts_.ProgressDir, opts_.GroupID);
  root.Release();

  std::string causes;
  for (const base::Error* e : {&cause, static_cast<const base::Error*>(&saved),
                               static_cast<const base::Error*>(&appended)}) {
    if (e->ok()) continue;
    if (!causes.empty()) causes += "\n";
    causes += e->ToString();
  }
  std::map<std::string, Value> data{
      {"cause", Value(causes)},
      {"original_code", Value(code)},
      {"persisted", Value(opts_.PersistedBeforeUpdate)},
      {"status_code", Value(static_cast<long long>(response_.status_code))}};
  if (!saved.ok()) {
    code = "metadata.write_failed";
    message = "订阅元数据写入失败";
  } else if (!appended.ok()) {
    code = "subscription.history_write_failed";
    message = "订阅历史写入失败";
  }
  return fail(newError(std::move(code), std::move(message), Value::SortedObject(std::move(data))));
}

Outcome Updater::commitNotModified() {
  auto locked = lockUnchanged(watch_ctx_);
  if (!locked.ok()) return fail(locked.error());
  catalog::HeldLocks root = std::move(locked->root);
  Metadata m = std::move(locked->current);
  applyResponseMetadata(m, response_);
  if (!response_.etag.empty()) m.etag = response_.etag;
  if (!response_.last_modified.empty()) m.last_modified = response_.last_modified;
  m.last_attempt_at = m.last_success_at = formatTime(opts_.Now);
  if (!(m.runtime_sync_pending && isRuntimeSyncError(m.last_error))) m.last_error.clear();
  if (!opts_.CoreRunning) m.runtime_sync_state = "not_running";
  scheduleMetadata(m, opts_.Now);
  m.updated_at = m.last_attempt_at;
  if (base::Error e = hooks().save_metadata(meta_path_, m); !e.ok()) {
    root.Release();
    return failCleared(causeError("metadata.commit_failed", "订阅元数据提交失败", e));
  }
  root.Release();
  HistoryRecord rec{{"at", Value(formatTime(opts_.Now))},
                    {"code", Value("subscription.not_modified")},
                    {"node_count", Value(static_cast<long long>(m.node_count))},
                    {"ok", Value(true)},
                    {"revision", Value(static_cast<long long>(m.revision))}};
  base::Error appended = appendHistoryChecked(group_dir_, std::move(rec));
  (void)clearStaleProgress(opts_.ProgressDir, opts_.GroupID);
  return committed(m, true, false, appended);
}

Outcome Updater::Run() {
  if (base::TrimSpace(opts_.Root).empty() || base::TrimSpace(opts_.GroupID).empty()) {
    return fail(newError("subscription.invalid_target", "订阅目录或分组为空"));
  }
  if (!catalog::isValidGroupID(opts_.GroupID)) {
    return fail(newError("subscription.invalid_group", "订阅分组 ID 无效"));
  }
  if (opts_.Now == catalog::Time{}) {
    opts_.Now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now());
  }
  group_dir_ = catalog::GroupDir(opts_.Root, opts_.GroupID);
  meta_path_ = metadataPath(opts_.Root, opts_.GroupID);
  lock_dir_ = updateLockDir(opts_.Root, opts_.GroupID);

  auto group = catalog::Acquire(ctx_, opts_.Root, opts_.GroupID);
  if (!group.ok()) return fail(causeError("subscription.busy", kBusyMessage, group.error()));
  group_lock_ = std::move(*group);
  {
    auto root = catalog::AcquireRoot(ctx_, opts_.Root);
    if (!root.ok()) return fail(causeError("subscription.busy", kBusyMessage, root.error()));
    if (base::Error e = catalog::RecoverLocked(opts_.Root); !e.ok()) {
      return fail(causeError("subscription.recovery_failed", kRecoveryMessage, e));
    }
    auto meta = catalog::LoadMetadataLocked(meta_path_, opts_.GroupID);
    if (!meta.ok()) {
      return fail(
          causeError("subscription.metadata_read_failed", kMetadataReadMessage, meta.error()));
    }
    if (meta->type != catalog::kTypeSubscription || base::TrimSpace(meta->url).empty()) {
      return fail(newError("subscription.invalid_target", "目标不是有效的 URL 订阅"));
    }
    if (base::Error e = ValidateSettings(*meta); !e.ok()) return fail(e);
    if (opts_.UseLocalProxy && opts_.ProxyURL.empty()) {
      if (meta->update_via_proxy == "auto") {
        opts_.ProxyURL = kLocalProxyURL;
        opts_.FallbackDirect = true;
      } else if (meta->update_via_proxy == "always") {
        opts_.ProxyURL = kLocalProxyURL;
      }
    }
    snapshot_ = std::move(*meta);
  }

  const std::string staging = catalog::JoinPath(opts_.Root, catalog::kStagingDir);
  if (base::Error e = base::MakeDirs(staging, 0700); !e.ok()) {
    return fail(causeError("subscription.stage_failed", "创建订阅临时目录失败", e));
  }
  auto lock = acquireLock(lock_dir_);
  if (!lock.ok()) return fail(newError("subscription.busy", "订阅已经有更新任务正在执行"));
  update_lock_ = std::move(*lock);
  if (base::Error e = cleanupStaleSubscriptionStages(staging, opts_.GroupID); !e.ok()) {
    return fail(causeError("subscription.recovery_failed", "恢复订阅临时状态失败", e));
  }
  if (!opts_.ProgressDir.empty()) {
    if (base::Error e = base::MakeDirs(opts_.ProgressDir, 0700); !e.ok()) {
      return fail(causeError("subscription.stage_failed", "订阅状态目录不可写", e));
    }
    if (base::Error e = clearStaleProgress(opts_.ProgressDir, opts_.GroupID); !e.ok()) {
      return fail(causeError("subscription.recovery_failed", "清理订阅进度状态失败", e));
    }
  }
  if (base::Error e = provider::WriteAtomic(catalog::JoinPath(lock_dir_, "pid"),
                                            std::to_string(::getpid()) + "\n", 0600);
      !e.ok()) {
    return fail(causeError("subscription.stage_failed", kProgressWriteMessage, e));
  }

  CancelWatch watch = watchCancellation(ctx_, opts_.ProgressDir, opts_.GroupID);
  watch_ctx_ = watch.ctx;
  watch_stop_ = watch.stop;
  if (isCancelled()) return failCleared(newError("subscription.cancelled", kCancelledMessage));

  working_ = snapshot_;
  if (auto o = progress("download", "正在下载订阅")) return std::move(*o);
  fetch::Outcome got = download();
  response_ = got.result.meta;
  if (!got.error.ok()) {
    if (got.error.Is(base::kCodeCanceled) || isCancelled()) {
      return record("subscription.cancelled", kCancelledMessage, got.error);
    }
    if (got.error.As<fetch::RedirectError>() != nullptr) {
      return record("subscription.redirect_rejected", "订阅重定向被拒绝", got.error);
    }
    if (got.error.Is(kCodeProgressWrite)) {
      return record("subscription.progress_write_failed", kProgressWriteMessage, got.error);
    }
    return record("subscription.convert_failed", "订阅下载或转换失败", got.error);
  }
  applyResponseMetadata(working_, response_);
  if (response_.not_modified) return commitNotModified();

  if (auto o = progress("convert", "正在转换订阅节点")) return std::move(*o);
  convert::Conversion conv =
      convert::Content(watch_ctx_, got.result.content, working_.allow_insecure);
  got.result.content = std::string();  // the body can be large; the nodes are all we keep
  working_.last_diagnostics.insert(working_.last_diagnostics.end(), conv.diagnostics.begin(),
                                   conv.diagnostics.end());
  working_.last_diagnostics = provider::BoundDiagnostics(std::move(working_.last_diagnostics));
  findings_ = working_.last_diagnostics;
  if (!conv.ok()) {
    if (isCancelled()) return record("subscription.cancelled", kCancelledMessage, conv.error);
    return record("subscription.convert_failed", "订阅下载、转换或校验失败", conv.error);
  }
  auto filtered = provider::Filter(conv.nodes, working_.include, working_.exclude);
  if (!filtered.ok() || filtered->empty()) {
    return record("provider.empty", "订阅中没有可用节点",
                  filtered.ok() ? base::Error::New("订阅中没有可用节点") : filtered.error());
  }
  if (auto o = progress("validate", "正在校验节点配置")) return std::move(*o);
  auto provider_bytes = provider::Marshal(watch_ctx_, *filtered);
  if (!provider_bytes.ok()) {
    // The encoding stops on the ended context: that is the cancel, not nodes
    // that failed their check.
    if (provider_bytes.error().Is(base::kCodeCanceled) || isCancelled()) {
      return record("subscription.cancelled", kCancelledMessage, provider_bytes.error());
    }
    return record("provider.invalid", "节点配置校验失败", provider_bytes.error());
  }
  if (isCancelled()) {
    return record("subscription.cancelled", kCancelledMessage,
                  base::Error::New("subscription update cancelled"));
  }
  const base::Context finishing = finishingContext();
  int64_t old_count = 0;
  {
    auto old =
        provider::LoadAllowEmpty(finishing, catalog::JoinPath(group_dir_, catalog::kProviderFile));
    if (old.ok()) {
      old_count = static_cast<int64_t>(old->outbounds.size() + old->endpoints.size());
    } else if (!old.error().Is(base::kCodeNotFound)) {
      return record("provider.read_failed", "读取旧节点配置失败", old.error());
    }
  }
  working_.node_count =
      static_cast<int64_t>(filtered->outbounds.size() + filtered->endpoints.size());
  working_.etag = response_.etag;
  working_.last_modified = response_.last_modified;
  working_.revision += 1;
  working_.last_attempt_at = working_.last_success_at = formatTime(opts_.Now);
  if (!opts_.CoreRunning) working_.runtime_sync_state = "not_running";
  if (!(working_.runtime_sync_pending && isRuntimeSyncError(working_.last_error))) {
    working_.last_error.clear();
  }
  working_.runtime_sync_pending = working_.runtime_sync_pending || opts_.CoreRunning;
  scheduleMetadata(working_, opts_.Now);
  working_.updated_at = working_.last_attempt_at;
  if (auto o = progress("apply", "正在应用订阅更新")) return std::move(*o);

  auto locked = lockUnchanged(finishing);
  if (!locked.ok()) return fail(locked.error());
  catalog::HeldLocks root = std::move(locked->root);
  const Metadata* current = &locked->current;
  if (current->runtime_sync_pending != snapshot_.runtime_sync_pending ||
      current->runtime_sync_state != snapshot_.runtime_sync_state ||
      current->last_error != snapshot_.last_error) {
    working_.runtime_sync_state = current->runtime_sync_state;
    working_.last_error = current->last_error;
  }
  working_.runtime_sync_pending =
      working_.runtime_sync_pending || current->runtime_sync_pending || opts_.CoreRunning;
  auto meta_bytes = catalog::MarshalMetadata(working_);
  if (!meta_bytes.ok()) {
    root.Release();
    return record("metadata.write_failed", "订阅元数据编码失败", meta_bytes.error());
  }
  ReleaseFunc release;
  if (opts_.GuardProviderCommit) {
    auto guarded = opts_.GuardProviderCommit(opts_.GroupID, *filtered);
    if (!guarded.ok()) {
      const Error* refusal = guarded.error().As<Error>();
      if (refusal != nullptr && refusal->Code != "subscription.busy") {
        return recordLocked(std::move(root), locked->current, refusal->Code, refusal->Message,
                            guarded.error());
      }
      root.Release();
      return failCleared(guarded.error());
    }
    release = std::move(*guarded);
  }
  base::Error commit_error =
      catalog::CommitPairLocked(opts_.Root, group_dir_, *provider_bytes, *meta_bytes);
  if (release) release();
  if (!commit_error.ok()) {
    root.Release();
    return record("subscription.commit_failed", "订阅 Provider 与元数据提交失败", commit_error);
  }
  root.Release();
  HistoryRecord rec{{"at", Value(formatTime(opts_.Now))},
                    {"code", Value("subscription.updated")},
                    {"diagnostics", diagnosticsJSON(working_.last_diagnostics)},
                    {"duration_seconds", Value(static_cast<long long>(durationSeconds()))},
                    {"node_count", Value(static_cast<long long>(working_.node_count))},
                    {"ok", Value(true)},
                    {"revision", Value(static_cast<long long>(working_.revision))}};
  base::Error appended = appendHistoryChecked(group_dir_, std::move(rec));
  (void)clearStaleProgress(opts_.ProgressDir, opts_.GroupID);
  return committed(working_, false, (old_count > 0) != (working_.node_count > 0), appended);
}

}  // namespace

Outcome Update(const base::Context& ctx, UpdateOptions opts) {
  Updater u(ctx, std::move(opts));
  return u.Run();
}

}  // namespace subscription
