/*
 * Keeps an API server running from a settings file, and lets a caller wait until that server
 * answers. Supervisor::Run is one loop that polls the retry timer, the wake channel, the server's
 * exit and the context's end, and turns these events into Reload, HandleExit or the final stop.
 * The server function runs on a thread owned by RunningServer, which hands its result over under a
 * mutex and then signals the loop. Timer, back-off delay and last reported text are touched only
 * by the thread in Run, so they need no lock. A server is joined before its successor is created.
 */
#include "internal/httpapi/host.h"

#include <poll.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/contract/contract.h"
#include "internal/httpapi/probe.h"
#include "internal/httpapi/server.h"
#include "internal/worker/scheduler.h"

namespace httpapi {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kLongRun = std::chrono::seconds(30);

// One server run on a thread of its own; only its exit and its cancel
// function cross to the supervisor.
class RunningServer {
 public:
  RunningServer(const base::Context& parent, const ServerFunc& serve, apiconfig::Config config,
                SteadyClock::time_point started, std::shared_ptr<worker::Channel> exited)
      : config_(std::move(config)), started_(started), exited_(std::move(exited)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    // Started in the constructor body, when mu_ and result_ exist although they are declared after
    // thread_. The thread uses this object's members, so the object must stay in place until the
    // join.
    thread_ = std::thread([this, ctx = ctx, serve] {
      base::Error result = serve(ctx, config_);
      {
        std::lock_guard lock(mu_);
        result_ = std::move(result);
      }
      // Sent after the result is stored, so a supervisor woken by it finds the result present.
      exited_->Send();
    });
  }
  // After Stop the thread is no longer joinable, and the join is skipped.
  ~RunningServer() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  int exit_fd() const { return exited_->fd(); }
  bool Exited() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // Cancels the server and waits for its result.
  base::Error Stop() {
    cancel_();
    // The join guarantees that result_ has a value. Stop may run once per object, as a second join
    // would throw.
    thread_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }
  const apiconfig::Config& config() const { return config_; }
  SteadyClock::time_point started() const { return started_; }

 private:
  const apiconfig::Config config_;
  const SteadyClock::time_point started_;
  std::shared_ptr<worker::Channel> exited_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<base::Error> result_;
};

class Supervisor {
 public:
  Supervisor(const base::Context& ctx, const std::string& path, const ErrorReporter& report,
             const ServerFunc& serve, const HostHooks& hooks)
      : ctx_(ctx), path_(path), report_(report), serve_(serve), hooks_(hooks) {}
  ~Supervisor() { Disarm(); }

  base::Error Run(const worker::Channel& wake) {
    // A zero delay sends the first load down the same path as a retry.
    Arm(std::chrono::nanoseconds(0));
    bool wake_open = true;
    for (;;) {
      // poll ignores negative descriptors and reports no events for them, so an absent timer, wake
      // or server needs no separate case.
      pollfd fds[4] = {
          {timer_ ? timer_->C().fd() : -1, POLLIN, 0},
          {wake_open ? wake.fd() : -1, POLLIN, 0},
          {server_ ? server_->exit_fd() : -1, POLLIN, 0},
          {ctx_.DoneFd(), POLLIN, 0},
      };
      int n = ::poll(fds, 4, -1);
      if (n < 0 && errno == EINTR) continue;
      // Looked at before the context, so that a server that has already ended still delivers its
      // result when both happen together.
      if (server_ && fds[2].revents != 0) {
        base::Error result = server_->Stop();
        HandleExit(result);
        if (!ctx_.Err().ok()) return result;
        continue;
      }
      if (!ctx_.Err().ok()) break;
      bool fire = false;
      if (fds[1].revents != 0) {
        // Received before the hang-up is considered, so a wake still in the channel counts.
        if (wake.TryReceive()) {
          fire = true;
        } else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          // A hung-up descriptor stays ready; polling it further would spin the loop.
          wake_open = false;
        }
      }
      if (timer_ && fds[0].revents != 0) {
        (void)timer_->C().TryReceive();
        fire = true;
      }
      if (!fire) continue;
      if (std::optional<base::Error> done = Reload(); done) return *done;
    }
    Disarm();
    if (!server_) return {};
    base::Error result = server_->Stop();
    server_.reset();
    return result;
  }

 private:
  SteadyClock::time_point Now() const { return hooks_.now ? hooks_.now() : SteadyClock::now(); }

  void Arm(std::chrono::nanoseconds d) {
    Disarm();
    timer_ = hooks_.new_timer ? hooks_.new_timer(d) : worker::newTimer(d, worker::Options{});
  }
  void Disarm() {
    if (timer_) worker::stopTimer(timer_.get());
    timer_.reset();
  }
  void Backoff() {
    // Arms the current delay, then doubles it for the next failure: 16 s is followed by 30 s, not
    // 32 s.
    Arm(delay_);
    delay_ = std::min(delay_ * 2, kMaxDelay);
  }
  void ResetBackoff() {
    delay_ = kFirstDelay;
    // Forgetting the text lets the same failure be reported again after a recovery.
    last_.clear();
  }
  void ReportOnce(const base::Error& e) {
    std::string text = e.ToString();
    if (text != last_) report_(e);
    last_ = std::move(text);
  }

  // After the server's function returned `result`.
  void HandleExit(const base::Error& result) {
    // Read first, since the reset destroys the server.
    SteadyClock::time_point started = server_->started();
    server_.reset();
    if (!ctx_.Err().ok()) return;
    // Comes before the report, so that a failure after a long run is reported even with the same
    // text as the last one.
    if (Now() - started >= kLongRun) ResetBackoff();
    ReportOnce(result.ok() ? base::Error::New(std::string(kHostExitedUnexpectedly)) : result);
    Backoff();
  }

  // A timer tick or a wake. A value: the supervisor ends with it.
  std::optional<base::Error> Reload() {
    // A wake thus replaces the pending retry instead of adding to it.
    Disarm();
    if (!ctx_.Err().ok()) return std::nullopt;
    auto config = hooks_.load ? hooks_.load(path_) : apiconfig::Load(path_);
    if (!config.ok()) {
      ReportOnce(config.error());
      Backoff();
      return std::nullopt;
    }
    // The server may have ended since the poll, for instance during the load. That counts as an
    // exit, with report and back-off, not as a settings change.
    if (server_ && server_->Exited()) {
      base::Error result = server_->Stop();
      HandleExit(result);
      if (!ctx_.Err().ok()) return result;
      // Drops the retry HandleExit has just armed, because a new server is started below. The
      // doubled delay remains.
      Disarm();
    }
    if (server_ && server_->config() == *config) {
      ResetBackoff();
      return std::nullopt;
    }
    if (server_) {
      base::Error result = server_->Stop();
      server_.reset();
      if (!ctx_.Err().ok()) return result;
      // Reported without the repeat check, as the reset that follows forgets the last text anyway.
      if (!result.ok()) report_(result);
      ResetBackoff();
    }
    if (!ctx_.Err().ok()) return std::nullopt;
    auto exited = worker::Channel::New();
    if (!exited.ok()) {
      // Out of descriptors: a later try may find one.
      ReportOnce(exited.error());
      Backoff();
      return std::nullopt;
    }
    server_ = std::make_unique<RunningServer>(ctx_, serve_, *config, Now(), *exited);
    return std::nullopt;
  }

  // The references point at runAPIHost's arguments, which must outlive the supervisor.
  const base::Context& ctx_;
  const std::string& path_;
  const ErrorReporter& report_;
  const ServerFunc& serve_;
  const HostHooks& hooks_;
  std::unique_ptr<worker::Timer> timer_;
  std::chrono::nanoseconds delay_ = kFirstDelay;
  std::string last_;
  std::unique_ptr<RunningServer> server_;
};

}  // namespace

base::Error runAPIHost(const base::Context& ctx, const std::string& path,
                       const worker::Channel& wake, const ErrorReporter& report,
                       const ServerFunc& serve, const HostHooks& hooks) {
  Supervisor supervisor(ctx, path, report, serve, hooks);
  return supervisor.Run(wake);
}

ServerFunc runAPIServer(module::Options opts) {
  // The options are kept in the function object, so each restart builds a fresh Server from the
  // same ones.
  return [opts = std::move(opts)](const base::Context& ctx,
                                  const apiconfig::Config& config) -> base::Error {
    auto server = Server::New(config, opts);
    if (!server.ok()) return server.error();
    return (*server)->Serve(ctx);
  };
}

base::Result<base::json::Value> waitAPI(const base::Context& ctx, const std::string& path) {
  auto config = apiconfig::Load(path);
  if (!config.ok()) return config.error();
  for (;;) {
    // Settings are read once, so later changes to the file are not noticed here. At least one
    // probe is made, even when ctx has already ended.
    auto probed = Probe(ctx, *config);
    if (probed.ok()) return std::move(*probed);
    if (!ctx.SleepFor(std::chrono::milliseconds(100)).ok()) break;
  }
  return contract::NewError({.Status = 0,
                             .HTTPStatus = 0,
                             .Code = "api.unavailable",
                             .Message = "模块管理接口未在限定时间内就绪",
                             .Data = std::nullopt});
}

}  // namespace httpapi
