// The HTTPS management API host. New builds a Server from the API settings
// and a copy of the module options; Serve listens with TLS on the settings'
// loopback address until its context ends, then stops in order: new
// requests are answered 503, the Server's lifetime context ends (cancelling
// downloads started by requests), idle connections close and running ones
// finish within a budget, after which every connection is dropped; Serve
// returns once every admitted request has returned.
//
// Every request passes the admission first, in this order: Host equal to the
// listen address, at most one acceptable Origin, a readable query without
// credentials or repeated keys, the provisioning exception, the bearer
// secret, HEAD (never routed), and the stop. Routes registered through
// `route` then run inside the wrapper: write and expensive slots taken
// without waiting (409 when full), a time-out of at most 600 s, writes
// detached from the client, activity recorded after success, and every
// failure turned into its envelope and status.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/apiconfig/apiconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/query.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/android.h"
#include "internal/httpapi/diagnostics_download.h"
#include "internal/httpapi/engine.h"
#include "internal/httpapi/event_hub.h"
#include "internal/httpapi/request.h"
#include "internal/httpapi/router.h"
#include "internal/module/options/options.h"
#include "internal/service/options.h"

namespace httpapi {

// A JSON route: the Result is sent with 200, an error as its failure
// envelope.
using routeHandler = std::function<base::Result<contract::Result>(const base::Context&, Request&)>;

inline constexpr std::chrono::seconds kMaxRouteTimeout{600};

// A counting semaphore that is only ever taken without waiting.
class SlotPool {
 public:
  explicit SlotPool(int capacity) : capacity_(capacity) {}
  bool TryTake();
  void Give();
  int used() const { return used_.load(); }

 private:
  const int capacity_;
  std::atomic<int> used_{0};
};

// Replaceable parts of a Server, for tests.
struct ServerHooks {
  EngineLimits limits{};
  // How long the graceful stop may take before every connection is dropped.
  std::chrono::nanoseconds shutdown_budget = std::chrono::seconds(615);
  // What computes the live events; none: the core feed.
  eventSourceFactory event_source;
  // The platform helper and the provisioning clock of the Android routes.
  AndroidHooks android;
  // The archive writer and time-out of the diagnostics download.
  DiagnosticsHooks diagnostics;
};

inline constexpr std::string_view kEventsPattern = "GET /api/v1/events";

class Server {
 public:
  // Validates `config` (its error as it is), draws the instance id, reads
  // module.prop and registers the info route and the catch-all. `options`'
  // TransferContext becomes the Server's lifetime.
  static base::Result<std::unique_ptr<Server>> New(apiconfig::Config config,
                                                   module::Options options, ServerHooks hooks = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx ends or serving fails, then stops as described above.
  // A listen or TLS failure returns at once. Call at most once.
  base::Error Serve(const base::Context& ctx);

  // Admission, then dispatch.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Registration, before Serve. `route` makes every pattern not starting
  // with "GET " a write; registerRoute takes the write flag as given; a
  // time-out above 600 s is cut to 600 s. `handle` registers a handler that
  // gets no slots, time-out or activity record and writes its own answer.
  void route(std::string pattern, std::chrono::nanoseconds timeout, bool expensive,
             routeHandler handler);
  void registerRoute(std::string pattern, std::chrono::nanoseconds timeout, bool write,
                     bool expensive, routeHandler handler);
  void handle(std::string pattern, Handler handler);

  // 405 with Allow when the path exists under another method, else 404.
  void unmatched(ResponseWriter& w, Request& r);
  // The "api.info" answer.
  base::Result<contract::Result> info(const base::Context& ctx, Request& r);
  // Writes the failure envelope of `err` that happened under `ctx`.
  void fail(ResponseWriter& w, const base::Context& ctx, const base::Error& err);

  // The resource routes: service, catalog, policy groups, nodes, mode,
  // subscriptions, configuration, network, app policy, eBPF and logs.
  void registerResources();
  // The complete metadata of the URL subscription that the request's {id}
  // names; see resources.h for its refusals.
  base::Result<catalog::Metadata> subscriptionMetadata(const base::Context& ctx,
                                                       const Request& r) const;
  // The service package's options for the routes that call it directly.
  service::ControlOptions controlOptions() const;

  const std::string& instance() const { return instance_; }
  const std::string& version() const { return version_; }
  const std::string& versionCode() const { return version_code_; }
  const module::Options& options() const { return options_; }
  const apiconfig::Config& config() const { return config_; }
  SlotPool& writeSlots() { return write_slots_; }
  SlotPool& expensive() { return expensive_; }

  // The summary of every catalog group of every type, in catalog order, with
  // the progress of running updates; the scan's error as it is.
  base::Result<std::vector<catalog::GroupSummary>> catalogSummaries(const base::Context& ctx) const;

  // "GET /api/v1/events": a server-sent event stream of the asked topics.
  void streamEvents(ResponseWriter& w, Request& r);
  // The running event hub, if any (for tests and the feed).
  std::shared_ptr<eventHub> events();

 private:
  Server(apiconfig::Config config, module::Options options, ServerHooks hooks);
  void Answer(ResponseWriter& w, int status, std::string code, std::string message);

  module::Options options_;
  apiconfig::Config config_;
  Router mux_;
  std::string instance_;
  std::string version_ = "unknown";
  std::string version_code_ = "unknown";
  std::string bearer_;  // the Authorization value that admits: "Bearer " and the secret
  pid_t pid_ = 0;       // of the process serving, which never changes
  // The data of the last info answer and when it was made (see info).
  std::mutex info_mu_;
  std::optional<base::json::Value> info_data_;  // guarded by info_mu_
  std::chrono::steady_clock::time_point info_taken_;
  SlotPool expensive_{4};
  SlotPool write_slots_{8};
  SlotPool app_slots_{1};
  std::atomic<bool> stopping_{false};
  std::mutex admission_mu_;
  std::condition_variable in_flight_cv_;
  int in_flight_ = 0;  // guarded by admission_mu_
  base::Context lifetime_ = base::Context::Background();
  base::CancelFunc stop_events_;
  ServerHooks hooks_;
  bool served_ = false;
  std::mutex eventMu_;
  std::shared_ptr<eventHub> hub_;  // guarded by eventMu_
  // Waits until the current hub's run has finished.
  void waitEvents();
};

// "version" and "versionCode" of a module.prop file, "unknown" for what
// cannot be read.
struct ModuleVersion {
  std::string version = "unknown";
  std::string version_code = "unknown";
};
ModuleVersion readModuleVersion(const std::string& path);

}  // namespace httpapi
