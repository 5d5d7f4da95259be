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
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"
#include "internal/service/state.h"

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
inline constexpr std::string_view kWatcherClosed = "文件监听已关闭";

// What computes the hub's events: the core feed (core_feed.h) unless a test
// puts another in its place. Every call comes from the hub's run task.
class eventSource {
 public:
  virtual ~eventSource() = default;
  // Checks the recorded state; true when the picture changed and status and
  // groups must be computed again.
  virtual bool sync() { return false; }
  // Computes and emits the events of `topics`.
  virtual void refresh(unsigned topics) = 0;
  // A file change touched the groups: the configured groups are new.
  virtual void invalidateConfiguredGroups() {}
  // Readable while events of the source's own wait; -1 for none.
  virtual int queueFd() const { return -1; }
  // Takes one waiting event; true when status and groups must be computed
  // again.
  virtual bool consumeNext() { return false; }
  // When the open group window closes; none while closed.
  virtual std::optional<std::chrono::steady_clock::time_point> groupWindow() const {
    return std::nullopt;
  }
  // The group window closed.
  virtual void flushGroups() {}
  // The hub's loop ends.
  virtual void close() {}
};
using eventSourceFactory = std::function<std::unique_ptr<eventSource>(eventHub&)>;

// Two lookups name the same unchanged file only when both exist, both carry
// device and inode numbers, and device, inode, modification time, size and
// mode agree.
struct eventFileInfo {
  bool has_ids = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  unsigned mode = 0;
};
bool sameEventFile(const std::optional<eventFileInfo>& a, const std::optional<eventFileInfo>& b);

inline constexpr std::string_view kStateFileUnknown = "无法确认服务状态文件身份";
inline constexpr std::string_view kStateFileChanged = "读取期间服务状态文件已变化";

// The recorded state parsed again only when the file's identity, time, size
// or mode changed. Used by the run task and by every stream's validity check.
class eventStateCache {
 public:
  using Reader = std::function<service::StateRead(const std::string&)>;
  // A missing file reads as "stopped" (and is not cached); a lookup error, a
  // file without identity ("无法确认服务状态文件身份"), the reader's error, or
  // a file replaced during the read ("读取期间服务状态文件已变化") fail.
  base::Result<service::RecordedState> read(const std::string& path,
                                            const Reader& reader = service::ReadRecordedState);

 private:
  std::mutex mu_;
  std::optional<eventFileInfo> info_;
  service::RecordedState state_;
};

class eventHub {
 public:
  eventHub(Server& server, const base::Context& parent, eventSourceFactory source);
  ~eventHub();

  // Sends an envelope of `topic` under `name`, computed at `epoch`, to every
  // interested stream; an envelope over 4 MiB becomes the fixed
  // "api.event_too_large" one.
  void emitAt(unsigned topic, const std::string& name, int schema, bool ok, const std::string& code,
              const std::string& message, const std::optional<base::json::Value>& data,
              uint64_t epoch);
  // Subscriptions always; status and groups only at the current epoch and,
  // once the feed has synchronised, while the state file still says the same.
  bool validEvent(unsigned topic, const std::string& name, const std::string& content,
                  uint64_t epoch);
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

  // The recorded state through the hub's cache.
  base::Result<service::RecordedState> readNative();
  // The state the feed last synchronised to; none at first.
  std::shared_ptr<const service::RecordedState> native() const { return native_.load(); }
  void setNative(const service::RecordedState& state) {
    native_.store(std::make_shared<const service::RecordedState>(state));
  }
  // Forgets the latest events of every topic but `keep`.
  void forgetLatest(unsigned keep);
  const base::Context& context() const { return ctx_; }
  Server& server() { return server_; }

  // Raised by every feed reset; events computed at another epoch are stale.
  std::atomic<uint64_t> epoch{0};

 private:
  friend class Server;
  // Starts the run task on the hub's own thread; at most once.
  void start();
  // Waits until the run task's thread is gone, its exit work included: the
  // crypto library frees a thread's own state only when the thread ends,
  // and a process that ends first loses track of it.
  void join();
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
  std::atomic<std::shared_ptr<const service::RecordedState>> native_;
  eventStateCache state_cache_;
  // done: the run has finished
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // The run task's thread; joined, never detached.
  std::mutex runner_mu_;
  std::thread runner_;  // guarded by runner_mu_
};

}  // namespace httpapi
