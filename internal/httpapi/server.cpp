#include "internal/httpapi/server.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpapi/result.h"
#include "internal/module/options/activity.h"
#include "internal/paths/paths.h"

namespace httpapi {
namespace {

constexpr std::string_view kInfoPattern = "GET /api/v1/info";
constexpr std::string_view kProvisionPattern = "POST /api/v1/auth/provision";
constexpr std::string_view kProvisionPath = "/api/v1/auth/provision";

// Compares in time that depends only on the lengths, never on where the
// texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool CredentialKey(std::string_view key) {
  std::string lower = base::ToLowerASCII(key);
  return lower == "token" || lower == "secret" || lower == "access_token";
}

bool OriginAccepted(const std::string& origin, const std::string& listen) {
  auto u = base::url::Parse(origin);
  if (!u.ok()) return false;
  return u->scheme == "https" && u->opaque.empty() && !u->omit_host && u->host == listen &&
         !u->user && u->path.empty() && u->raw_query.empty() && !u->force_query &&
         u->fragment.empty() && origin.find('#') == std::string::npos;
}

// The thread count of this process, for the stack figure. The link count
// of /proc/self/task is two more than the number of threads and costs one
// stat, where /proc/self/status has the kernel format every field.
uint64_t ThreadCount() {
  struct stat st {};
  if (::stat("/proc/self/task", &st) == 0 && st.st_nlink > 2)
    return static_cast<uint64_t>(st.st_nlink) - 2;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      auto n = base::ParseUint(base::TrimSpace(std::string_view(line).substr(8)));
      if (n.ok()) return *n;
    }
  }
  return 1;
}

// The default thread stack size is set once at start-up and never changes.
size_t DefaultStackBytes() {
  static const size_t bytes = [] {
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return stack;
  }();
  return bytes;
}

// The memory figures of info. mallinfo2 walks every arena under its lock,
// and each connection thread allocates in an arena of its own, so on a busy
// keep-alive connection asking it per request was a sixth of the server's
// work: the figures are taken at most every kMemorySampleAge, and with them
// the whole answer's data, which nothing else in it changes. A figure a few
// milliseconds old serves the app's display as well.
constexpr std::chrono::milliseconds kMemorySampleAge{50};

base::json::Value MemoryFigures() {
  struct mallinfo2 m = mallinfo2();
  // The allocator's own accounting: bytes in use (arena and mapped chunks),
  // free bytes it keeps for reuse, and the releasable top of the heap that
  // trimming returns to the system.
  uint64_t alloc = m.uordblks + m.hblkhd;
  size_t stack = DefaultStackBytes();
  return base::json::Value::SortedObject({
      {"heap_alloc_bytes", alloc},
      {"heap_inuse_bytes", alloc + static_cast<uint64_t>(m.fordblks)},
      {"heap_released_bytes", static_cast<uint64_t>(m.keepcost)},
      {"stack_inuse_bytes", static_cast<uint64_t>(stack) * ThreadCount()},
  });
}

}  // namespace

bool SlotPool::TryTake() {
  int n = used_.load();
  while (n < capacity_) {
    if (used_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void SlotPool::Give() { used_.fetch_sub(1); }

ModuleVersion readModuleVersion(const std::string& path) {
  ModuleVersion out;
  auto text = base::ReadFile(path, 1 << 20);
  if (!text.ok()) return out;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (key == "version") out.version = std::string(value);
    if (key == "versionCode") out.version_code = std::string(value);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

Server::Server(apiconfig::Config config, module::Options options, ServerHooks hooks)
    : options_(std::move(options)), config_(std::move(config)), hooks_(std::move(hooks)) {}

Server::~Server() {
  stop_events_();
  waitEvents();
}

base::Result<std::unique_ptr<Server>> Server::New(apiconfig::Config config, module::Options options,
                                                  ServerHooks hooks) {
  if (base::Error e = config.Validate(); !e.ok()) return e;
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1) {
    ERR_clear_error();
    return base::Error::New("read random instance id: openssl failure");
  }
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(options), std::move(hooks)));
  static const char* kDigits = "0123456789abcdef";
  for (unsigned char b : id) {
    s->instance_.push_back(kDigits[b >> 4]);
    s->instance_.push_back(kDigits[b & 15]);
  }
  auto [lifetime, cancel] = base::WithCancel(base::Context::Background());
  s->lifetime_ = lifetime;
  s->stop_events_ = cancel;
  s->options_.TransferContext = lifetime;
  ModuleVersion v = readModuleVersion(paths::New(s->options_.ModuleDir).ModuleProp());
  s->version_ = v.version;
  s->version_code_ = v.version_code;
  s->pid_ = ::getpid();
  s->bearer_ = "Bearer " + s->config_.Secret;
  Server* self = s.get();
  s->route(std::string(kInfoPattern), std::chrono::seconds(5), false,
           [self](const base::Context& ctx, Request& r) { return self->info(ctx, r); });
  registerAndroid(*s, s->hooks_.android);
  s->registerResources();
  s->handle(std::string(kEventsPattern),
            [self](ResponseWriter& w, Request& r) { self->streamEvents(w, r); });
  s->handle(std::string(kDiagnosticsPattern), [self](ResponseWriter& w, Request& r) {
    exportDiagnostics(*self, self->hooks_.diagnostics, w, r);
  });
  s->handle("/", [self](ResponseWriter& w, Request& r) { self->unmatched(w, r); });
  return s;
}

void Server::handle(std::string pattern, Handler handler) {
  // Patterns are the program's own; a clash is a programming error that
  // the route tables' tests catch.
  base::Error e = mux_.Register(std::move(pattern), std::move(handler));
  (void)e;
}

void Server::route(std::string pattern, std::chrono::nanoseconds timeout, bool expensive,
                   routeHandler handler) {
  bool write = pattern.rfind("GET ", 0) != 0;
  registerRoute(std::move(pattern), timeout, write, expensive, std::move(handler));
}

void Server::registerRoute(std::string pattern, std::chrono::nanoseconds timeout, bool write,
                           bool expensive, routeHandler handler) {
  bool records = pattern != kInfoPattern && pattern != kProvisionPattern &&
                 pattern.find("/android/") == std::string::npos;
  timeout = std::min<std::chrono::nanoseconds>(timeout, kMaxRouteTimeout);
  handle(pattern, [this, timeout, write, expensive, records, handler = std::move(handler)](
                      ResponseWriter& w, Request& r) {
    if (write && !write_slots_.TryTake()) {
      fail(w, r.ctx, busy());
      return;
    }
    if (expensive && !expensive_.TryTake()) {
      fail(w, r.ctx, busy());
      if (write) write_slots_.Give();
      return;
    }
    auto give_back = [&] {
      if (expensive) expensive_.Give();
      if (write) write_slots_.Give();
    };
    if (base::Error gone = r.ctx.Err(); !gone.ok()) {
      fail(w, r.ctx, gone);
      give_back();
      return;
    }
    // A write runs to its end even when its client leaves; it still ends
    // with its time-out and, for downloads, with the Server's lifetime.
    base::Context base_ctx = write ? base::Detached(r.ctx) : r.ctx;
    auto [ctx, cancel] = base::WithTimeout(base_ctx, timeout);
    base::Result<contract::Result> result = handler(ctx, r);
    if (!result.ok()) {
      fail(w, ctx, result.error());
    } else {
      if (records) module::RecordActivity(ctx, false, options_);
      writeResult(w, 200, *result);
    }
    cancel();
    give_back();
  });
}

void Server::fail(ResponseWriter& w, const base::Context& ctx, const base::Error& err) {
  contract::Outcome out = contract::Failure(ctx, err);
  writeResult(w, failureStatus(out.result.Code, err), out.result);
}

void Server::Answer(ResponseWriter& w, int status, std::string code, std::string message) {
  writeResult(w, status,
              contract::Result{.Schema = 1,
                               .OK = false,
                               .Code = std::move(code),
                               .Message = std::move(message),
                               .Data = std::nullopt});
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (r.host != config_.Listen) {
    Answer(w, 403, "api.host_invalid", "管理接口 Host 无效");
    return;
  }
  std::vector<std::string> origins = r.header.Values("Origin");
  if (origins.size() > 1) {
    Answer(w, 403, "api.origin_invalid", "此网页不能访问管理接口");
    return;
  }
  if (origins.size() == 1 && !origins[0].empty()) {
    if (!OriginAccepted(origins[0], config_.Listen)) {
      Answer(w, 403, "api.origin_invalid", "此网页不能访问管理接口");
      return;
    }
    w.header().Set("Access-Control-Allow-Origin", origins[0]);
    w.header().Set("Vary", "Origin");
  }
  auto query = base::url::ParseQueryStrict(r.raw_query);
  if (!query.ok()) {
    Answer(w, 400, "api.query_invalid", "查询参数无效");
    return;
  }
  for (const auto& [key, values] : *query) {
    if (values.size() > 1 || CredentialKey(key)) {
      Answer(w, 400, "api.query_invalid", "查询参数无效，凭据只能通过 Authorization 传递");
      return;
    }
  }
  if (r.method == "POST" && r.path == kProvisionPath) {
    bool origin = false;
    for (const std::string& o : origins) origin = origin || !o.empty();
    if (origin || !query->empty() || r.header.Has("Authorization")) {
      Answer(w, 403, "api.provision_invalid", "自动连接请求无效");
      return;
    }
  } else {
    std::vector<std::string> auth = r.header.Values("Authorization");
    if (auth.size() != 1 || !ConstantTimeEqual(auth[0], bearer_)) {
      w.header().Set("WWW-Authenticate", "Bearer");
      Answer(w, 401, "api.unauthorized", "需要有效的管理接口凭据");
      return;
    }
  }
  if (r.method == "HEAD") {
    unmatched(w, r);
    return;
  }
  {
    std::unique_lock lock(admission_mu_);
    if (stopping_.load()) {
      lock.unlock();
      Answer(w, 503, "api.stopping", "后台管理服务正在停止");
      return;
    }
    in_flight_++;
  }
  std::optional<Router::Match> match = mux_.Lookup(r.method, r.raw_path);
  if (match) {
    r.path_values = std::move(match->values);
    (*match->handler)(w, r);
  } else {
    unmatched(w, r);
  }
  std::lock_guard lock(admission_mu_);
  in_flight_--;
  in_flight_cv_.notify_all();
}

void Server::unmatched(ResponseWriter& w, Request& r) {
  std::string allow;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::optional<Router::Match> m = mux_.Lookup(method, r.raw_path);
    if (m && !m->pattern.empty() && m->pattern != "/")
      allow += (allow.empty() ? "" : ", ") + std::string(method);
  }
  if (!allow.empty()) {
    w.header().Set("Allow", allow);
    Answer(w, 405, "api.method_not_allowed", "此接口不支持该请求方法");
    return;
  }
  Answer(w, 404, "api.not_found", "管理接口不存在");
}

base::Result<contract::Result> Server::info(const base::Context&, Request&) {
  std::lock_guard lock(info_mu_);
  auto now = std::chrono::steady_clock::now();
  if (!info_data_ || now - info_taken_ >= kMemorySampleAge) {
    base::json::Value capabilities =
        base::json::Value::Array{"module", "catalog", "subscriptions", "offline_delay", "events"};
    info_data_ = base::json::Value::SortedObject({
        {"api_version", 1},
        {"capabilities", capabilities},
        {"instance_id", instance_},
        {"memory", MemoryFigures()},
        {"pid", static_cast<long long>(pid_)},
        {"platform", "android"},
        {"version", version_},
        {"version_code", version_code_},
    });
    info_taken_ = now;
  }
  return contract::Success("api.info", "模块管理接口", *info_data_);
}

base::Error Server::Serve(const base::Context& ctx) {
  if (served_) return base::Error::New("api server: already served");
  served_ = true;
  auto engine = Engine::Listen(config_.Listen, hooks_.limits);
  if (!engine.ok()) return engine.error();
  auto tls = config_.ServerTLS();
  if (!tls.ok()) return tls.error();  // the engine closes its listener

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> serve_result;
  bool ctx_done = false;
  (*engine)->Start(
      *tls, [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); },
      [&](base::Error e) {
        std::lock_guard lock(mu);
        serve_result = std::move(e);
        cv.notify_all();
      });
  {
    base::DoneRegistration reg = ctx.OnDone([&] {
      std::lock_guard lock(mu);
      ctx_done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ctx_done || serve_result.has_value(); });
    lock.unlock();
    reg.Stop();
  }

  {
    std::lock_guard lock(admission_mu_);
    stopping_.store(true);
  }
  stop_events_();
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(hooks_.shutdown_budget);
  base::Error shutdown = (*engine)->Shutdown(deadline);
  if (!shutdown.ok()) (*engine)->Close();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return serve_result.has_value(); });
  }
  {
    std::unique_lock lock(admission_mu_);
    in_flight_cv_.wait(lock, [&] { return in_flight_ == 0; });
  }
  waitEvents();
  base::Error served = *serve_result;
  if (served.ToString() == kServerClosed) return shutdown;
  return base::Error::Join({shutdown, served});
}

}  // namespace httpapi
