#include "internal/worker/scheduler.h"

#include <malloc.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/metadata.h"
#include "internal/catalog/query.h"
#include "internal/config/module_config.h"
#include "internal/fetch/errors.h"
#include "internal/fetch/trust.h"
#include "internal/subscription/errors.h"
#include "internal/worker/group_update.h"
#include "internal/worker/memory.h"

namespace worker {
namespace {

using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

constexpr seconds kPermanentBase{900}, kPermanentCap{21600};
constexpr seconds kTransientBase{60}, kTransientCap{3600};
constexpr int64_t kIdleWakeSeconds = 86400;

int64_t Unix(SysTime t) { return catalog::UnixSeconds(t); }

// A one-shot timer on a timerfd, so that it waits in the same poll as the
// wakes and the context.
class SystemTimer : public Timer {
 public:
  SystemTimer(clockid_t clock, std::chrono::nanoseconds d)
      : ch_(base::UniqueFd(::timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK))) {
    if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds(1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    (void)::timerfd_settime(ch_.fd(), 0, &spec, nullptr);
  }
  const Channel& C() const override { return ch_; }
  bool Stop() override {
    itimerspec cur{};
    if (::timerfd_gettime(ch_.fd(), &cur) != 0) return false;
    bool pending = cur.it_value.tv_sec != 0 || cur.it_value.tv_nsec != 0;
    itimerspec off{};
    (void)::timerfd_settime(ch_.fd(), 0, &off, nullptr);
    return pending;
  }

 private:
  Channel ch_;
};

Logger StderrLogger() {
  return [](std::string_view line) {
    (void)base::WriteAll(2, std::string(line) + "\n", "standard error");
  };
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

base::json::Value ToJSON(const Summary& s) {
  base::json::Value::Array updated(s.Updated.begin(), s.Updated.end());
  base::json::Value::Array failed(s.Failed.begin(), s.Failed.end());
  base::json::Value v = base::json::Value::EmptyObject();
  v.Set("updated", base::json::Value(std::move(updated)));
  v.Set("failed", base::json::Value(std::move(failed)));
  v.Set("nearest", base::json::Value(static_cast<long long>(s.Nearest)));
  return v;
}

std::chrono::seconds backoffDelay(bool transient, int n) {
  const seconds base = transient ? kTransientBase : kPermanentBase;
  const seconds cap = transient ? kTransientCap : kPermanentCap;
  seconds d = base;
  for (int i = 1; i < n; i++) {
    if (d > cap / 2) return cap;
    d *= 2;
  }
  return std::min(d, cap);
}

bool classifyWorkerError(const base::Error& err) {
  if (err.ok()) return false;
  if (err.Is(base::kCodeCanceled) || err.Is(base::kCodeDeadlineExceeded)) return true;
  // The download client's own time-out is a network time-out.
  if (err.Is(fetch::kCodeTimeout)) return true;
  if (const auto* no = err.As<base::Errno>(); no != nullptr && no->value == ETIMEDOUT) return true;
  const auto* se = err.As<subscription::Error>();
  if (se == nullptr) return false;
  if (se->Code == "subscription.busy" || se->Code == "subscription.runtime_sync_failed")
    return true;
  if (se->Code != "subscription.convert_failed" || !se->Data || !se->Data->is_object())
    return false;
  const base::json::Value* cause = se->Data->Find("cause");
  if (cause == nullptr || !cause->is_string()) return false;
  std::string lower = base::ToLowerASCII(cause->as_string());
  return Contains(lower, "request failed") || Contains(lower, "timeout") ||
         Contains(lower, "connection") || Contains(lower, "dns") || Contains(lower, "http ");
}

base::Result<int64_t> NextUpdate(const base::Context& ctx, const std::string& root, SysTime t) {
  auto s = catalog::Schedule(ctx, root, Unix(t));
  if (!s.ok()) return s.error();
  return s->earliest;
}

base::Result<ScheduleOutcome> subscriptionSchedule(const base::Context& ctx,
                                                   const std::string& root, int64_t now,
                                                   RetryMap& retries) {
  auto s = catalog::Schedule(ctx, root, now);
  if (!s.ok()) return s.error();
  std::erase_if(retries, [&](const auto& r) { return s->at.count(r.first) == 0; });
  ScheduleOutcome out{.nearest = s->earliest, .due = s->due, .at = s->at};
  if (retries.empty()) {
    std::sort(out.due.begin(), out.due.end());
    return out;
  }
  out.nearest = 0;
  out.due.clear();
  for (const auto& [id, at] : out.at) {  // a std::map walks ids in byte order
    auto r = retries.find(id);
    int64_t t = r != retries.end() ? r->second.epoch : at;
    if (out.nearest == 0 || t < out.nearest) out.nearest = t;
    if (now >= t) out.due.push_back(id);
  }
  return out;
}

DueOutcome runDue(const base::Context& ctx, SysTime now, const Logger& logger, RetryMap& retries,
                  const Options& o) {
  DueOutcome out;
  auto s = subscriptionSchedule(ctx, o.Root, Unix(now), retries);
  if (!s.ok()) {
    out.error = s.error();
    return out;
  }
  out.nearest = s->nearest;
  // The pass's downloads share one trust store, released when the pass ends.
  const base::Context pass = fetch::WithTrustCache(ctx);
  const UpdateGroupFunc& update = o.UpdateGroup ? o.UpdateGroup : UpdateGroupFunc(UpdateGroup);
  for (const std::string& id : s->due) {
    if (ctx.Done()) {
      out.error = ctx.Err();
      return out;
    }
    logWorker(logger, "INFO", "subscription.update", "started", "自动更新到期订阅: " + id);
    subscription::Outcome got = update(pass, id, o, now, logger);
    if (!got.error.ok()) {
      out.failed.push_back(id);
      auto r = retries.find(id);
      int n = (r == retries.end() || r->second.attempt == INT_MAX) ? 1 : r->second.attempt + 1;
      seconds delay = backoffDelay(classifyWorkerError(got.error), n);
      retries[id] = subscriptionRetry{.attempt = n, .epoch = Unix(o.Now()) + delay.count()};
      logWorker(logger, "ERROR", "subscription.update", "failed",
                "订阅更新失败: " + id + ": " + got.error.ToString());
      continue;
    }
    retries.erase(id);
    out.updated.push_back(id);
    logWorker(logger, "INFO", "subscription.update", "success",
              "订阅更新完成: " + id + "，节点 " + std::to_string(got.result.node_count) +
                  "，运行时状态 " + got.result.runtime_sync_state);
  }
  return out;
}

std::unique_ptr<Timer> newClockTimer(clockid_t clock, std::chrono::nanoseconds d) {
  return std::make_unique<SystemTimer>(clock, d);
}

std::unique_ptr<Timer> newTimer(std::chrono::nanoseconds d, const Options& o) {
  if (o.NewTimer) return o.NewTimer(d);
  return hooks().clock_timer(kSleepClock, d);
}

void stopTimer(Timer* t) {
  if (t == nullptr) return;
  if (!t->Stop()) (void)t->C().TryReceive();
}

base::Error Run(const base::Context& ctx, const Channel& wake, Logger logger, const Options& o) {
  if (base::Error e = validateOptions(o); !e.ok()) return e;
  if (!logger) logger = StderrLogger();
  auto loop = base::WithCancel(ctx);

  std::thread telemetry;
  if (o.Telemetry) {
    telemetry = std::thread([&, runner = o.Telemetry, lctx = loop.ctx] {
      runner->Run(lctx, o.CoreRunning, [&] {
        logWorker(logger, "WARN", "telemetry.upload", "waiting", "设备统计暂未完成，将稍后重试");
      });
    });
  }
  logWorker(logger, "INFO", "worker.run", "started", "后台 Worker 已启动");

  RetryMap retries;
  int failures = 0;
  bool watching = false;
  std::thread watcher;
  base::CancelFunc stop_watcher;
  auto finish = [&]() -> base::Error {
    stop_watcher();
    loop.cancel();
    if (telemetry.joinable()) telemetry.join();
    if (watcher.joinable()) watcher.join();
    return {};
  };

  for (;;) {
    base::Error pass;
    bool wanted = false;
    if (o.NetworkWatchEnabled && o.NetworkEvaluate) {
      auto settings = config::LoadModule(o.ModuleConfig);
      if (settings.ok()) {
        wanted = settings->WiFi.Enabled;
      } else {
        pass = settings.error();
      }
    }
    if (wanted != watching) {
      if (watching) {
        stop_watcher();
        watcher.join();
      }
      if (wanted) {
        auto w = base::WithCancel(loop.ctx);
        stop_watcher = w.cancel;
        auto run_watcher = hooks().run_network_watcher;
        watcher = std::thread([&logger, &o, w, run_watcher] {
          if (run_watcher) run_watcher(w.ctx, logger, o);
          w.cancel();
        });
      }
      watching = wanted;
    }

    SysTime now = o.Now();
    if (pass.ok()) pass = runDue(loop.ctx, now, logger, retries, o).error;
    int64_t next = 0;
    if (pass.ok()) {
      now = o.Now();
      auto s = subscriptionSchedule(loop.ctx, o.Root, Unix(now), retries);
      if (s.ok()) {
        next = s->nearest;
      } else {
        pass = s.error();
      }
    }
    if (ctx.Done()) return finish();
    if (!pass.ok()) {
      logWorker(logger, "ERROR", "subscription.schedule", "failed",
                "读取订阅调度失败: " + pass.ToString());
      failures = failures == INT_MAX ? 1 : failures + 1;
      next = Unix(now) + backoffDelay(classifyWorkerError(pass), failures).count();
    } else {
      failures = 0;
    }
    if (next == 0) {
      if (!watching && !o.Telemetry && o.APIConfig.empty()) {
        logWorker(logger, "INFO", "worker.run", "stopped", "没有启用自动更新的订阅，Worker 退出");
        return finish();
      }
      next = Unix(now) + kIdleWakeSeconds;
    }
    ReturnFreedMemory();

    std::unique_ptr<Timer> timer = newTimer(seconds(std::max<int64_t>(1, next - Unix(now))), o);
    int which = WaitAny(ctx, {timer->C().fd(), wake.fd()});
    if (which == 0) {
      (void)timer->C().TryReceive();
      continue;
    }
    if (which == 1) {
      (void)wake.TryReceive();
      if (o.Telemetry) o.Telemetry->Notify();
      stopTimer(timer.get());
      continue;
    }
    stopTimer(timer.get());
    logWorker(logger, "INFO", "worker.run", "stopped", "后台 Worker 已停止");
    return finish();
  }
}

}  // namespace worker
