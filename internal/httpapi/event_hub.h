// Live events of the management API: "GET /api/v1/events" streams
// server-sent events to at most 8 clients, fanned out by one hub per server.
// The hub lives while streams are connected; what it sends comes from an
// event source (the core feed) driven by the hub's own run task. Identical
// content is sent once per epoch, stale status and group events are held
// back, and a slow stream is dropped rather than ever blocking a producer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options.h"

namespace httpapi {

class Server;

// Topics as a bit set.
inline constexpr unsigned kTopicStatus = 1;
inline constexpr unsigned kTopicGroups = 2;
inline constexpr unsigned kTopicSubscriptions = 4;
inline constexpr unsigned kTopicAll = 7;

inline constexpr size_t kMaxStreams = 8;
inline constexpr size_t kStreamQueue = 8;
inline constexpr size_t kMaxEventBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kTopicsMessage = "事件主题只能为 status、groups、subscriptions";
inline constexpr std::string_view kNoFlushMessage = "此连接不支持实时输出";
inline constexpr std::string_view kEventTooLargeCode = "api.event_too_large";
inline constexpr std::string_view kEventTooLargeMessage = "事件过大，请通过列表接口读取";

// The topic set of a "topics" query value: empty means all; otherwise a
// comma-separated list of exactly "status", "groups" and "subscriptions"
// (nothing trimmed, no empty piece), else the 400 "usage.invalid" refusal.
base::Result<unsigned> parseTopics(std::string_view value);

// File operations as the watcher reports them.
inline constexpr unsigned kOpCreate = 1;
inline constexpr unsigned kOpWrite = 2;
inline constexpr unsigned kOpRemove = 4;
inline constexpr unsigned kOpRename = 8;
inline constexpr unsigned kOpAttrib = 16;

// The topics a change of `path` makes stale, by the module's paths in
// `options`. Attribute changes, dot files and ".lock" files count for
// nothing.
unsigned changedTopics(const module::Options& options, const std::string& path, unsigned ops);

struct eventMessage {
  unsigned topic = 0;
  std::string name;
  std::string content;  // the envelope's compact JSON
  uint64_t epoch = 0;
};

// One connected stream.
struct eventSubscriber {
  unsigned topics = kTopicAll;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<eventMessage> messages;  // at most kStreamQueue; guarded by mu
  bool done = false;                  // the hub dropped the stream; guarded by mu
  std::set<std::string> seen;         // guarded by the hub's mutex

  // Without waiting; false when the queue is full.
  bool offer(const eventMessage& m);
  void drop();
  void poke();
};

class eventHub;
class inotifyWatcher;

// File changes are gathered this long after the first before anything is
// read again; later changes do not extend the window.
inline constexpr std::chrono::milliseconds kDebounce{100};

// What computes the hub's events (the core feed). Every call comes from the
// hub's run task.
class eventSource {
 public:
  virtual ~eventSource() = default;
  // Computes and emits the events of `topics`.
  virtual void refresh(unsigned topics) = 0;
  // Once a second.
  virtual void tick() {}
};
using eventSourceFactory = std::function<std::unique_ptr<eventSource>(eventHub&)>;

class eventHub {
 public:
  eventHub(Server& server, const base::Context& parent, eventSourceFactory source);
  ~eventHub();

  // Sends an envelope of `topic` under `name`, computed at `epoch`, to every
  // interested stream; an envelope over 4 MiB becomes the fixed
  // "api.event_too_large" one.
  void emitAt(unsigned topic, const std::string& name, int schema, bool ok, const std::string& code,
              const std::string& message, const std::optional<base::json::Value>& data, uint64_t epoch);
  bool validEvent(unsigned topic, const std::string& name, const std::string& content, uint64_t epoch) const;
  // The union of the connected streams' topics.
  unsigned interests();
  // Interesting topics that have no latest event yet ("traffic" alone does
  // not count for status).
  unsigned missingTopics();
  // Queues every latest event a stream has not seen yet.
  void replay();
  // The run task: the event loop until the hub's context ends.
  void run();
  void wake();
  // Whether the run has finished.
  bool finished() { return waitDone(std::chrono::steady_clock::now()); }
  // Makes the next watcher read report a lost-event overflow (tests).
  void injectOverflow() {
    injected_overflow_ = true;
    wake();
  }

  std::atomic<uint64_t> epoch{0};

 private:
  friend class Server;
  base::Error runEvents(inotifyWatcher& watcher);
  base::Error watchDirectories(inotifyWatcher& watcher);
  void finish();
  bool waitDone(std::chrono::steady_clock::time_point until);

  Server& server_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  eventSourceFactory source_;
  std::mutex mu_;
  std::set<std::shared_ptr<eventSubscriber>> clients_;
  std::map<std::string, eventMessage> latest_;
  int wake_fd_ = -1;  // an eventfd: pending wakes fold into one
  std::atomic<bool> injected_overflow_{false};
  // done: the run has finished
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool started_ = false;
};

}  // namespace httpapi
