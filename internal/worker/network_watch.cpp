/*
 * Turns kernel netlink messages into evaluations of the current network. One thread runs the event
 * source, restarting it with growing waits, and raises a flag for changes; the loop in
 * runNetworkWatcher turns the flag into a deadline that later changes push back, and at the
 * deadline starts another thread that reads the state and calls the policy callback. The flag and
 * the finished result are shared under one mutex, while the timer and the last evaluated state
 * belong to the loop's thread. When the context ends, both threads are joined before the function
 * returns.
 */
#include "internal/worker/network_watch.h"

#include <linux/rtnetlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "internal/worker/nl80211.h"
#include "internal/worker/nl_socket.h"

namespace worker {
namespace {

using Clock = base::Context::Clock;

// Reads whatever arrived on `fd` without parsing it: any message is a change.
base::Error Drain(int fd) {
  // A datagram longer than the buffer is cut off by recv, which does no harm because the content
  // is not looked at. MSG_DONTWAIT makes an empty queue show up as EAGAIN, the normal way out of
  // the loop.
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n < 0 && errno == ENOBUFS) return {};  // overrun: still just "changed"
    if (n == 0) return base::Error::New("netlink socket closed");
    return base::SyscallError("recv", errno);
  }
}

// Waits on the sockets and the context; notify once per wake-up with data.
base::Error Watch(const base::Context& ctx, const std::vector<std::pair<int, std::string>>& fds,
                  const std::function<void()>& notify) {
  // Both callers subscribe their sockets before this first notify, so a change missed while no
  // source was running still leads to a fresh read.
  notify();
  for (;;) {
    std::vector<pollfd> p;
    for (auto& [fd, _] : fds) p.push_back({.fd = fd, .events = POLLIN});
    // poll has no timeout, so the context's descriptor is what wakes it at cancellation. It goes
    // last so that p[i] and fds[i] stay the same socket in the loop below.
    p.push_back({.fd = ctx.DoneFd(), .events = POLLIN});
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("poll", errno);
    }
    if (!ctx.Err().ok()) return {};
    bool changed = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any bit counts, not just POLLIN: an overrun or socket error sets POLLERR, and recv in
      // Drain then tells which it was.
      if (!p[i].revents) continue;
      if (base::Error e = Drain(fds[i].first); !e.ok()) return e.Wrap(fds[i].second);
      changed = true;
    }
    if (changed) notify();
  }
}

base::Result<NlSocket> RoutingSocket() {
  NlSocket s(nl_socket_alloc());
  if (!s) return base::Error::New("netlink: out of memory");
  nl_socket_disable_seq_check(s.get());
  if (int e = nl_connect(s.get(), NETLINK_ROUTE); e < 0) return NlError(e);
  // The group list is variadic and ends at the 0, which must stay last.
  if (int e = nl_socket_add_memberships(s.get(), RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
      e < 0) {
    return NlError(e).Wrap("订阅路由变化");
  }
  if (int e = nl_socket_add_memberships(s.get(), RTNLGRP_LINK, 0); e < 0) {
    return NlError(e).Wrap("订阅链路变化");
  }
  if (int e = nl_socket_add_memberships(s.get(), RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, 0);
      e < 0) {
    return NlError(e).Wrap("订阅地址变化");
  }
  return s;
}

}  // namespace

void NetworkReadFailures::record(const WatchLog& log, const std::string& context,
                                 const base::Error& err) {
  // A different context or text starts a new run at 1, so errors that alternate are logged at each
  // switch.
  std::string k = context + '\0' + err.ToString();
  if (k != key) {
    key = k;
    count = 0;
  }
  ++count;
  if (count == 1 || count % 100 == 0) {
    log("ERROR", "network.read", "failed",
        context + ": " + err.ToString() + " (连续 " + std::to_string(count) + " 次)");
  }
}

void NetworkReadFailures::recovered(const WatchLog& log) {
  // A single failure has already been logged, so its end needs no line.
  if (count > 1) {
    log("INFO", "network.read", "recovered",
        "Android 网络状态读取已恢复，期间抑制 " + std::to_string(count - 1) + " 条重复错误");
  }
  key.clear();
  count = 0;
}

std::string Fingerprint(const NetworkState& s) {
  // Adding '\0' as a char appends a real NUL, where the literal "\0" would append nothing; SSID
  // "a" on interface "bc" would then equal "ab" on "c".
  return s.NetworkType + '\0' + s.SSID + '\0' + s.ActiveInterface;
}

base::Error routingEventSource(const base::Context& ctx, const std::function<void()>& notify) {
  auto s = RoutingSocket();
  if (!s.ok()) return s.error();
  base::Error e = Watch(ctx, {{nl_socket_get_fd(s->get()), "网络事件监听失败"}}, notify);
  // Once the context has ended, an error from Watch is dropped, since the end was asked for.
  return ctx.Err().ok() ? e : base::Error();
}

base::Error defaultNetworkEventSource(const base::Context& ctx,
                                      const std::function<void()>& notify) {
  NlSocket g(nl_socket_alloc());
  if (!g) return base::Error::New("netlink: out of memory").Wrap("打开 Wi-Fi 事件接口");
  nl_socket_disable_seq_check(g.get());
  if (int e = genl_connect(g.get()); e < 0) return NlError(e).Wrap("打开 Wi-Fi 事件接口");
  // The lookups below wait for kernel replies; this bounds each receive, so a missing reply cannot
  // block the source beyond the reach of cancellation.
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  if (setsockopt(nl_socket_get_fd(g.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::SyscallError("setsockopt", errno);
  }
  if (int family = genl_ctrl_resolve(g.get(), "nl80211"); family < 0) {
    return NlError(family).Wrap("读取 Wi-Fi 事件族");
  }
  int joined = 0;
  for (const char* group : {"mlme", "config"}) {
    int id = genl_ctrl_resolve_grp(g.get(), "nl80211", group);
    // One group is enough to go on, so a missing one is skipped here and the source fails below if
    // neither was joined.
    if (id < 0) continue;
    if (int e = nl_socket_add_membership(g.get(), id); e < 0) return NlError(e);
    ++joined;
  }
  if (joined == 0) return base::Error::New("内核未提供 Wi-Fi 连接事件");
  // A zero timeval switches the receive timeout off again; from here on Watch waits in poll.
  tv = {};
  if (setsockopt(nl_socket_get_fd(g.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::SyscallError("setsockopt", errno);
  }
  auto r = RoutingSocket();
  if (!r.ok()) return r.error();
  base::Error e = Watch(ctx,
                        {{nl_socket_get_fd(g.get()), "网络事件监听失败"},
                         {nl_socket_get_fd(r->get()), "网络事件监听失败"}},
                        notify);
  return ctx.Err().ok() ? e : base::Error();
}

void runNetworkEventSource(const base::Context& ctx, const NetworkEventSource& source,
                           const std::function<void()>& notify, const WatchLog& log,
                           const WatchClock& clock) {
  constexpr auto kMaxDelay = std::chrono::seconds(30);
  Clock::duration delay = std::chrono::seconds(1);
  for (;;) {
    Clock::time_point started = clock.now();
    base::Error err = source(ctx, notify);
    if (!ctx.Err().ok()) return;
    log("ERROR", "network.watch", "failed",
        err.ok() ? std::string("Android 网络事件监听意外结束")
                 : "监听 Android 网络事件失败: " + err.ToString());
    // The run is measured before the sleep and without it, so a 30 s wait does not pass for a
    // healthy run.
    Clock::duration wait =
        clock.now() - started >= kMaxDelay ? Clock::duration(std::chrono::seconds(1)) : delay;
    // A replaced sleep may report ok although the context has ended, hence the second test.
    if (!clock.sleep(ctx, wait).ok() || !ctx.Err().ok()) return;
    delay = std::min<Clock::duration>(wait * 2, kMaxDelay);
  }
}

namespace {

// What the evaluation thread hands back to the loop. With read_err set, state is left empty;
// skipped means that the callback was not called because the state matched the last evaluated one.
struct EvaluationResult {
  NetworkState state;
  base::Error read_err;
  base::Error evaluate_err;
  bool skipped = false;
};

EvaluationResult readAndEvaluateNetworkState(const base::Context& ctx,
                                             const NetworkStateReader& reader,
                                             const std::optional<NetworkState>& last,
                                             const NetworkEvaluate& evaluate) {
  // The read and the callback have separate limits, 3 s and 90 s, both under the caller's context,
  // so a slow read takes nothing from the policy's time and cancellation reaches both.
  base::WithCancelResult read_ctx = base::WithTimeout(ctx, std::chrono::seconds(3));
  base::Result<NetworkState> state = reader(read_ctx.ctx);
  read_ctx.cancel();
  if (!state.ok()) return {.read_err = state.error()};
  if (last && Fingerprint(*last) == Fingerprint(*state)) return {.state = *state, .skipped = true};
  // Without a callback the state still counts as evaluated: the loop stores it as last.
  if (!evaluate) return {.state = *state};
  base::WithCancelResult eval_ctx = base::WithTimeout(ctx, std::chrono::seconds(90));
  base::Error err = evaluate(eval_ctx.ctx, state->NetworkType, state->SSID);
  eval_ctx.cancel();
  return {.state = *state, .evaluate_err = err};
}

bool IsCancellation(const base::Error& e) {
  return e.Is(base::CanceledError()) || e.Is("context.canceled");
}

}  // namespace

void runNetworkWatcher(const base::Context& ctx, const NetworkWatch& watch) {
  const Clock::duration debounce = watch.debounce.count() > 0
                                       ? Clock::duration(watch.debounce)
                                       : Clock::duration(std::chrono::seconds(1));
  NetworkStateReader reader = watch.reader ? watch.reader : NetworkStateReader(ReadNetworkState);
  NetworkEventSource source =
      watch.source ? watch.source : NetworkEventSource(defaultNetworkEventSource);

  std::mutex mu;
  std::condition_variable cv;
  bool event = false;
  std::optional<EvaluationResult> result;
  // The lock matters although nothing is changed under it: the loop tests the context and goes to
  // sleep while holding mu, so a notify without it could fall between the two and be lost.
  base::DoneRegistration wake = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  base::WithCancelResult source_ctx = base::WithCancel(ctx);
  std::thread source_task([&] {
    runNetworkEventSource(
        source_ctx.ctx, source,
        [&] {
          std::lock_guard lock(mu);
          event = true;
          cv.notify_all();
        },
        watch.log, watch.clock);
  });

  // No evaluation is due while the timer stands at kIdle (a time point
  // rather than an optional: the compiler cannot follow an optional through
  // this loop and warns of a read before the write).
  constexpr Clock::time_point kIdle = Clock::time_point::max();
  Clock::time_point timer = kIdle;
  bool in_flight = false, pending = false;
  std::optional<NetworkState> last;
  NetworkReadFailures failures;
  base::CancelFunc eval_cancel;
  std::thread eval_task;

  // Must be called with mu released, from the loop's thread. The old thread is joined first
  // because assigning to a joinable std::thread terminates the program; the join is short, as that
  // thread has delivered its result and has just its cancel left.
  auto start = [&] {
    if (in_flight) {
      pending = true;
      return;
    }
    pending = false;
    in_flight = true;
    if (eval_task.joinable()) eval_task.join();
    base::WithCancelResult eval_ctx = base::WithCancel(ctx);
    eval_cancel = eval_ctx.cancel;
    eval_task = std::thread([&, c = eval_ctx, copy = last] {
      EvaluationResult r = readAndEvaluateNetworkState(c.ctx, reader, copy, watch.evaluate);
      {
        std::lock_guard lock(mu);
        result = std::move(r);
        cv.notify_all();
      }
      c.cancel();
    });
  };

  start();
  std::unique_lock lock(mu);
  for (;;) {
    if (!ctx.Err().ok()) break;
    // A finished result is taken before events and the timer, so in_flight and last are up to date
    // when the next start is decided.
    if (result) {
      EvaluationResult r = std::move(*result);
      result.reset();
      in_flight = false;
      eval_cancel = {};
      lock.unlock();
      if (!IsCancellation(r.read_err) && !IsCancellation(r.evaluate_err)) {
        if (!r.read_err.ok()) {
          if (r.read_err.Is(ErrNetworkNotReady())) {
            watch.log("INFO", "network.read", "waiting", "网络尚未就绪：等待 Android 默认路由");
          } else {
            failures.record(watch.log, "确认 Android 网络状态失败", r.read_err);
          }
        } else {
          failures.recovered(watch.log);
        }
        if (!r.evaluate_err.ok()) {
          watch.log("ERROR", "network.policy", "failed",
                    "网络策略评估失败 (network_type=" + r.state.NetworkType +
                        "): " + r.evaluate_err.ToString());
        }
        // After a failure last keeps its old value, so the next event tries the same network again
        // instead of skipping it.
        if (r.read_err.ok() && r.evaluate_err.ok() && !r.skipped) last = r.state;
      }
      if (pending) start();
      lock.lock();
      continue;
    }
    if (event) {
      event = false;
      // The new quiet period ends in a start of its own. A pending evaluation left standing would
      // run as soon as the current one ends, before the network has settled.
      pending = false;
      timer = watch.clock.now() + debounce;
      continue;
    }
    if (timer != kIdle && watch.clock.now() >= timer) {
      timer = kIdle;
      lock.unlock();
      start();
      lock.lock();
      continue;
    }
    if (timer != kIdle) {
      watch.clock.wait_until(lock, cv, timer);
    } else {
      cv.wait(lock);
    }
  }
  // Both threads take mu to deliver, so joining them with the lock held could deadlock.
  lock.unlock();
  eval_cancel();
  source_ctx.cancel();
  if (eval_task.joinable()) eval_task.join();
  source_task.join();
}

}  // namespace worker

namespace worker {

void runNetworkWatcher(const base::Context& ctx, const Logger& logger, const Options& o) {
  // The clock is not set here and stays at its default, real time.
  NetworkWatch watch;
  watch.reader = o.NetworkStateReader;
  watch.source = o.NetworkEventSource;
  watch.evaluate = o.NetworkEvaluate;
  watch.log = [logger](std::string_view level, std::string_view event, std::string_view result,
                       const std::string& message) {
    logWorker(logger, level, event, result, message);
  };
  // Rounded up, so that a positive interval never becomes the 1 s default.
  watch.debounce = std::chrono::ceil<std::chrono::milliseconds>(o.NetworkDebounceInterval);
  runNetworkWatcher(ctx, watch);
}

}  // namespace worker
