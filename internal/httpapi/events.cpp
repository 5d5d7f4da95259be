// The event stream's handler on the Server, and the Server's side of the hub's
// life: made by the first stream, waited for when the server stops.
#include "internal/base/url.h"
#include "internal/httpapi/event_hub.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"

namespace httpapi {

namespace {
constexpr auto kHeartbeat = std::chrono::seconds(10);
constexpr auto kWriteBudget = std::chrono::seconds(10);
}  // namespace

std::shared_ptr<eventHub> Server::events() {
  std::lock_guard lock(eventMu_);
  return hub_;
}

void Server::waitEvents() {
  std::shared_ptr<eventHub> hub;
  {
    std::lock_guard lock(eventMu_);
    hub = hub_;
  }
  // Joined rather than waited for: the run task's thread must be gone, not
  // merely done, before the server counts as stopped.
  if (hub) hub->join();
}

void Server::streamEvents(ResponseWriter& w, Request& r) {
  auto topics = parseTopics(base::url::Get(base::url::ParseQuery(r.raw_query), "topics"));
  if (!topics.ok()) return fail(w, r.ctx, topics.error());
  if (!w.canStream()) return fail(w, r.ctx, invalid(std::string(kNoFlushMessage)));

  auto sub = std::make_shared<eventSubscriber>();
  sub->topics = *topics;
  std::shared_ptr<eventHub> hub;
  bool first = false;
  bool full = false;
  {
    std::unique_lock events_lock(eventMu_);
    if (stopping_.load()) {
      events_lock.unlock();
      return fail(w, r.ctx, busy());
    }
    if (hub_) {
      std::unique_lock hub_lock(hub_->mu_);
      if (hub_->ctx_.Done()) {
        hub_lock.unlock();
        hub_->join();
        hub_.reset();
      }
    }
    if (!hub_) hub_ = std::make_shared<eventHub>(*this, lifetime_, hooks_.event_source);
    hub = hub_;
    std::lock_guard hub_lock(hub->mu_);
    full = hub->clients_.size() >= kMaxStreams;
    if (!full) {
      first = hub->clients_.empty();
      hub->clients_.insert(sub);
      // Started under the locks, so that a stop that finds the hub also
      // finds its thread to join.
      if (first) hub->start();
    }
  }
  if (full) return fail(w, r.ctx, busy());
  hub->wake();

  base::DoneRegistration hub_done = hub->ctx_.OnDone([sub] { sub->drop(); });
  base::DoneRegistration client_gone = r.ctx.OnDone([sub] { sub->drop(); });
  struct Leave {
    std::shared_ptr<eventHub> hub;
    std::shared_ptr<eventSubscriber> sub;
    ~Leave() {
      {
        std::lock_guard lock(hub->mu_);
        hub->clients_.erase(sub);
        if (hub->clients_.empty()) hub->cancel_();
      }
      hub->wake();
    }
  } leave{hub, sub};

  w.header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().Set("X-Accel-Buffering", "no");
  w.header().Set("Connection", "keep-alive");
  w.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteBudget);
  if (!w.StartStream(200) || !w.WriteStream(": connected\n\n")) return;

  auto heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
  for (;;) {
    std::optional<eventMessage> m;
    {
      std::unique_lock lock(sub->mu);
      sub->cv.wait_until(lock, heartbeat, [&] { return sub->done || !sub->messages.empty(); });
      if (sub->done) return;
      if (!sub->messages.empty()) {
        m = std::move(sub->messages.front());
        sub->messages.pop_front();
      }
    }
    if (m) {
      if (!hub->validEvent(m->topic, m->name, m->content, m->epoch)) continue;
      w.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteBudget);
      if (!w.WriteStream("event: " + m->name + "\ndata: " + m->content + "\n\n")) return;
      continue;
    }
    if (std::chrono::steady_clock::now() >= heartbeat) {
      w.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteBudget);
      if (!w.WriteStream(": heartbeat\n\n")) return;
      heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
    }
  }
}

}  // namespace httpapi
