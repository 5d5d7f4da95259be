// The core feed: what the event hub sends. It lives inside the hub's run task
// and answers two questions on every sync. Is the recorded service state still
// the one the events were computed from? Every change of it resets the feed
// and raises the hub's epoch, so status and group events computed before are
// never delivered. Is there a running core instance to follow? Only when the
// state says "ready", the recorded pid really runs the core executable and the
// core's control API confirms the same start time does the feed open its three
// subscriptions (status every second, groups, clash mode) and turn their
// messages into "traffic", "status" and "groups" events. Group lists are
// gathered in 250 ms windows, the last list of a window winning.
//
// Only the hub's run task calls the feed; the subscription tasks reach it
// solely through its bounded queue, and a reset stops and waits for them, so
// no event of an old generation is produced after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpapi/event_hub.h"
#include "internal/service/process.h"
#include "internal/service/state.h"
#include "internal/service/status.h"
#include "internal/serviceapi/client.h"
#include "internal/serviceapi/records.h"

namespace httpapi {

class Server;

inline constexpr std::chrono::milliseconds kGroupWindow{250};
inline constexpr size_t kFeedQueue = 8;

inline constexpr std::string_view kCoreCalibrating = "核心控制接口正在校准";
inline constexpr std::string_view kCoreNotRunning = "核心未运行";
inline constexpr std::string_view kCoreUnavailable = "核心控制接口暂不可用";
inline constexpr std::string_view kCoreLive = "核心实时状态";

// Whether process `pid` runs the executable at `path` (both cleaned; the
// kernel's " (deleted)" mark ignored). False for pid 0 or less, the caller's
// own pid and an empty path. The command line's first argument stands in for
// the executable link only when reading the link was refused for lack of
// permission and the process runs with real uid 0, so no other user's process
// passes for the core by the name it gave itself.
bool eventProcessMatches(const std::string& path, int64_t pid,
                         const service::ProcTable& table = {});

// One message of the core subscriptions; exactly one of the last four is set.
struct coreEvent {
  uint64_t generation = 0;
  std::optional<serviceapi::Status> status;
  std::optional<std::vector<serviceapi::Group>> groups;
  std::optional<std::string> mode;
  std::optional<base::Error> error;
};

class coreFeed : public eventSource {
 public:
  // `hub` and `server` must outlive the feed. Draws the first configuration
  // revision.
  coreFeed(eventHub& hub, const Server& server);
  ~coreFeed() override;
  coreFeed(const coreFeed&) = delete;
  coreFeed& operator=(const coreFeed&) = delete;

  bool sync() override;
  void refresh(unsigned topics) override;
  void invalidateConfiguredGroups() override;
  int queueFd() const override { return queue_fd_; }
  bool consumeNext() override;
  std::optional<std::chrono::steady_clock::time_point> groupWindow() const override {
    return window_;
  }
  void flushGroups() override;
  void close() override;

  // Whether the queued event was acted on; what the loop refreshes after.
  bool consume(const coreEvent& event);
  void publishGroups(uint64_t epoch);
  const std::string& configRevision() const { return revision_; }
  int64_t identity() const { return identity_; }

 private:
  void reset(const service::RecordedState& state);
  void unavailable(std::string_view message);
  void start(serviceapi::Client client);
  void stopStream();
  void clearGroupWindow() { window_.reset(); }
  bool streaming() const { return stream_.joinable(); }
  // Waits for room in the queue or the end of `ctx`; false when it ended.
  bool put(const base::Context& ctx, coreEvent event);
  void emitFailure(unsigned topic, const std::string& name, const base::Context& ctx,
                   const base::Error& err, uint64_t epoch);

  eventHub& hub_;
  const Server& server_;
  // The queue, filled by the subscription tasks; the descriptor is readable
  // while events wait.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<coreEvent> queue_;
  int queue_fd_ = -1;
  // The running subscriptions; not joinable when none run.
  base::CancelFunc stream_cancel_;
  std::thread stream_;
  int64_t identity_ = 0;  // confirmed core instance (start time, Unix ms); 0: none
  uint64_t generation_ = 0;
  service::RecordedState saved_;
  std::vector<serviceapi::Group> groups_;
  bool groups_received_ = false;
  std::string revision_;
  service::Status status_;
  bool status_read_ = false;
  std::optional<std::chrono::steady_clock::time_point> window_;  // open group window's expiry
};

}  // namespace httpapi
