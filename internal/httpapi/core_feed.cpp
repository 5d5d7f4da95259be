#include "internal/httpapi/core_feed.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/server.h"
#include "internal/service/options.h"
#include "internal/service/policy.h"

namespace httpapi {
namespace {

constexpr unsigned kStatusGroups = kTopicStatus | kTopicGroups;
constexpr auto kReadyBudget = std::chrono::seconds(1);
constexpr auto kRefreshBudget = std::chrono::seconds(3);
constexpr auto kStatusInterval = std::chrono::seconds(1);

// What a failed or unreadable state file resets the feed to: nothing at all,
// unlike the "stopped" record a missing file reads as.
service::RecordedState zeroState() { return service::RecordedState{.Schema = 0, .State = ""}; }

}  // namespace

bool eventProcessMatches(const std::string& path, int64_t pid, const service::ProcTable& table) {
  if (pid <= 0 || pid == table.self() || path.empty()) return false;
  // The recorded pid is tried first and wins when it runs the executable;
  // only a pid that does not leads on to the rest of the table, and then the
  // answer is no whatever else is found.
  return service::FindProcess(path, pid, table) == pid;
}

coreFeed::coreFeed(eventHub& hub, const Server& server)
    : hub_(hub), server_(server), saved_(zeroState()), revision_(base::NewUUID()) {
  queue_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

coreFeed::~coreFeed() {
  close();
  if (queue_fd_ >= 0) ::close(queue_fd_);
}

void coreFeed::close() {
  stopStream();
  clearGroupWindow();
}

void coreFeed::invalidateConfiguredGroups() { revision_ = base::NewUUID(); }

void coreFeed::stopStream() {
  if (!stream_.joinable()) return;
  stream_cancel_();
  {
    // Under the lock, so that a producer between its check and its wait
    // cannot miss the wake-up.
    std::lock_guard lock(queue_mu_);
  }
  queue_cv_.notify_all();
  stream_.join();
}

bool coreFeed::put(const base::Context& ctx, coreEvent event) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return queue_.size() < kFeedQueue || ctx.Done(); });
  if (ctx.Done()) return false;
  queue_.push_back(std::move(event));
  uint64_t one = 1;
  (void)!::write(queue_fd_, &one, sizeof one);
  return true;
}

bool coreFeed::consumeNext() {
  std::optional<coreEvent> event;
  {
    std::lock_guard lock(queue_mu_);
    uint64_t count;
    (void)!::read(queue_fd_, &count, sizeof count);
    if (queue_.empty()) return false;
    event = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) {
      uint64_t one = 1;
      (void)!::write(queue_fd_, &one, sizeof one);
    }
  }
  queue_cv_.notify_all();
  return consume(*event);
}

void coreFeed::reset(const service::RecordedState& state) {
  stopStream();
  clearGroupWindow();
  identity_ = 0;
  generation_++;
  groups_.clear();
  groups_received_ = false;
  status_read_ = false;
  saved_ = state;
  hub_.epoch.fetch_add(1);
  hub_.setNative(state);
  hub_.forgetLatest(kTopicSubscriptions);
}

void coreFeed::unavailable(std::string_view message) {
  hub_.emitAt(kTopicStatus, "traffic", 1, true, "api.runtime_status", std::string(message),
              base::json::Value::SortedObject({{"available", false}}), hub_.epoch.load());
}

void coreFeed::start(serviceapi::Client client) {
  auto [ctx, cancel] = base::WithCancel(hub_.context());
  stream_cancel_ = cancel;
  uint64_t generation = generation_;
  stream_ = std::thread(
      [this, client = std::move(client), ctx = ctx, cancel = cancel, generation]() mutable {
        // The first subscription to end, for whatever reason, ends the other two.
        auto ended = [&](base::Error err) {
          if (ctx.Done()) return;
          if (err.ok()) err = base::Error::New("EOF");
          put(ctx, coreEvent{.generation = generation, .error = err});
          cancel();
        };
        std::thread status([&] {
          ended(client.SubscribeStatus(
              ctx, kStatusInterval, [&](const serviceapi::Status& s) -> base::Error {
                if (!put(ctx, coreEvent{.generation = generation, .status = s})) return ctx.Err();
                return {};
              }));
        });
        std::thread groups([&] {
          ended(client.SubscribeGroups(
              ctx, [&](const std::vector<serviceapi::Group>& g) -> base::Error {
                if (!put(ctx, coreEvent{.generation = generation, .groups = g})) return ctx.Err();
                return {};
              }));
        });
        std::thread mode([&] {
          ended(client.SubscribeClashMode(ctx, [&](const std::string& m) -> base::Error {
            if (!put(ctx, coreEvent{.generation = generation, .mode = m})) return ctx.Err();
            return {};
          }));
        });
        status.join();
        groups.join();
        mode.join();
        (void)client.Close();
      });
}

bool coreFeed::sync() {
  if ((hub_.interests() & kStatusGroups) == 0) {
    if (streaming() || identity_ != 0) reset(saved_);
    return false;
  }
  auto state = hub_.readNative();
  if (!state.ok()) {
    if (!hub_.native() || saved_ != zeroState() || streaming()) {
      reset(zeroState());
      return true;
    }
    return false;
  }
  const module::Options& options = server_.options();
  int64_t candidate = 0;
  if (state->State == "ready" && state->CoreStartedAtMillis > 0 &&
      eventProcessMatches(options.SingBoxPath, state->PID)) {
    candidate = state->CoreStartedAtMillis;
  }
  bool changed = !(*state == saved_ && hub_.native() && candidate == identity_);
  if (*state != saved_ || !hub_.native() || (identity_ != 0 && candidate != identity_))
    reset(*state);
  if (candidate != identity_) {
    service::ControlOptions control = service::Normalize(server_.controlOptions());
    auto client = serviceapi::Client::New(control.ServiceAddress, control.ServiceSecret);
    if (!client.ok()) return changed;
    auto [ctx, cancel] = base::WithTimeout(hub_.context(), kReadyBudget);
    auto ready = client->Ready(ctx);
    cancel();
    if (!ready.ok() || *ready != candidate) {
      (void)client->Close();
      return changed;
    }
    auto again = hub_.readNative();
    if (!again.ok() || *again != *state || hub_.context().Done()) {
      (void)client->Close();
      return changed;
    }
    reset(*state);
    identity_ = candidate;
    unavailable(kCoreCalibrating);
    start(std::move(*client));
    return true;
  }
  if (changed && candidate == 0) unavailable(kCoreNotRunning);
  return changed;
}

bool coreFeed::consume(const coreEvent& event) {
  if (event.generation != generation_ || identity_ == 0) return false;
  auto state = hub_.readNative();
  if (!state.ok() || *state != saved_) return sync();
  if (event.error) {
    reset(*state);
    unavailable(kCoreUnavailable);
    return true;
  }
  if (event.mode) {
    if (status_read_) {
      status_.OutboundMode = event.mode->empty() ? "unknown" : *event.mode;
      hub_.emitAt(kTopicStatus, "status", 1, true, "service.status", "服务状态",
                  service::ToJSON(status_), hub_.epoch.load());
    }
  } else if (event.status) {
    const serviceapi::Status& core = *event.status;
    status_.MemoryBytes = core.memory;
    status_.ConnectionsIn = core.connections_in;
    status_.ConnectionsOut = core.connections_out;
    status_.UploadTotal = core.uplink_total;
    status_.DownloadTotal = core.downlink_total;
    service::CPUTicks cpu = service::CPUUsage(saved_.PID);
    status_.ProcessCPUTicks = cpu.process;
    status_.SystemCPUTicks = cpu.system;
    status_.CPUCount = cpu.count;
    hub_.emitAt(kTopicStatus, "traffic", 1, true, "api.runtime_status", std::string(kCoreLive),
                base::json::Value::SortedObject({
                    {"available", true},
                    {"started_at_millis", identity_},
                    {"status", serviceapi::ToJSON(core)},
                    {"process_cpu_ticks", cpu.process},
                    {"system_cpu_ticks", cpu.system},
                    {"cpu_count", static_cast<long long>(cpu.count)},
                }),
                hub_.epoch.load());
  } else if (event.groups) {
    groups_ = *event.groups;
    groups_received_ = true;
    if (!window_) window_ = std::chrono::steady_clock::now() + kGroupWindow;
  }
  return false;
}

void coreFeed::flushGroups() {
  clearGroupWindow();
  if (identity_ != 0) publishGroups(hub_.epoch.load());
}

void coreFeed::publishGroups(uint64_t epoch) {
  if (!groups_received_ || identity_ == 0 || (hub_.interests() & kTopicGroups) == 0) return;
  service::PolicySnapshot snapshot{.Groups = groups_,
                                   .Live = true,
                                   .CoreStartedAtMillis = identity_,
                                   .ConfigRevision = revision_};
  hub_.emitAt(kTopicGroups, "groups", 1, true, "policy.groups", "策略组快照",
              service::ToJSON(snapshot), epoch);
}

void coreFeed::emitFailure(unsigned topic, const std::string& name, const base::Context& ctx,
                           const base::Error& err, uint64_t epoch) {
  contract::Result r = contract::Failure(ctx, err).result;
  hub_.emitAt(topic, name, r.Schema, r.OK, r.Code, r.Message, r.Data, epoch);
}

void coreFeed::refresh(unsigned topics) {
  const uint64_t epoch = hub_.epoch.load();
  const module::Options& options = server_.options();
  service::ControlOptions control = server_.controlOptions();
  if (topics & kTopicStatus) {
    auto [ctx, cancel] = base::WithTimeout(hub_.context(), kRefreshBudget);
    // Judged by the recorded pid alone: a refresh never scans the process
    // table.
    service::ControlOptions by_pid = control;
    by_pid.SingBoxPath.clear();
    auto status = service::ReadStatus(ctx, by_pid);
    status_read_ = status.ok();
    if (!status.ok()) {
      emitFailure(kTopicStatus, "status", ctx, status.error(), epoch);
    } else {
      status_ = *status;
      if (status_.PID && !eventProcessMatches(options.SingBoxPath, *status_.PID)) {
        status_.PID.reset();
        status_.ProcessCPUTicks = 0;
        const std::string& s = status_.State;
        if (s == "preparing" || s == "starting" || s == "ready" || s == "stopping") {
          status_.State = "failed";
          if (status_.Error.empty()) status_.Error = std::string(service::kProcessExited);
        }
      }
      if (identity_ == 0) {
        status_.ActiveBackend.reset();
        status_.CoreStartedAtMillis = 0;
        status_.MemoryBytes = 0;
        status_.ConnectionsIn = 0;
        status_.ConnectionsOut = 0;
        status_.UploadTotal = 0;
        status_.DownloadTotal = 0;
        if (status_.State != "stopped") status_.OutboundMode = "unknown";
      }
      hub_.emitAt(kTopicStatus, "status", 1, true, "service.status", "服务状态",
                  service::ToJSON(status_), epoch);
    }
    cancel();
  }
  if (topics & kTopicGroups) {
    if (identity_ > 0) {
      publishGroups(epoch);
    } else {
      auto [ctx, cancel] = base::WithTimeout(hub_.context(), kRefreshBudget);
      auto snapshot = service::ReadConfiguredPolicyGroups(ctx, control);
      if (!snapshot.ok()) {
        emitFailure(kTopicGroups, "groups", ctx, snapshot.error(), epoch);
      } else {
        snapshot->ConfigRevision = revision_;
        hub_.emitAt(kTopicGroups, "groups", 1, true, "policy.groups", "策略组快照",
                    service::ToJSON(*snapshot), epoch);
      }
      cancel();
    }
  }
  if (topics & kTopicSubscriptions) {
    auto [ctx, cancel] = base::WithTimeout(hub_.context(), kRefreshBudget);
    auto summaries = server_.catalogSummaries(ctx);
    // Subscription events are never stale: whatever the epoch is now.
    if (!summaries.ok()) {
      emitFailure(kTopicSubscriptions, "subscriptions", ctx, summaries.error(), hub_.epoch.load());
    } else {
      base::json::Value::Array list;
      for (const auto& s : *summaries) list.push_back(catalog::ToJSON(s));
      hub_.emitAt(kTopicSubscriptions, "subscriptions", 1, true, "subscription.list", "订阅状态",
                  base::json::Value(std::move(list)), hub_.epoch.load());
    }
    cancel();
  }
}

}  // namespace httpapi
