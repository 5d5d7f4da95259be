/*
 * Runs the platform helper for provisioning and app lists, wraps its answers in the API envelope,
 * and serves icon files the helper left in the cache. The two helper routes share one
 * AndroidState, kept alive by their closures. Provisioning turns a second caller away at once,
 * while app listing queues it. The icon route keeps no state and reads the directory that the app
 * route passes to the helper. The Server is captured as a raw pointer, so it must outlive the
 * registered handlers.
 */
#include "internal/httpapi/android.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/httpapi/file_serving.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/paths/paths.h"

namespace httpapi {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kProvisionTimeout{15};
constexpr std::chrono::seconds kAppsTimeout{45};
constexpr std::chrono::seconds kProvisionFirstBackoff{3};
constexpr std::chrono::seconds kProvisionMaxBackoff{30};
constexpr std::chrono::seconds kProvisionAfterSuccess{30};

// ^[a-f0-9]{64}$
bool ValidIconKey(std::string_view key) {
  // No slash or dot gets through, so ReadIcon can join the key into a path without leaving the
  // cache directory.
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error IconFailure(int status, std::string code, std::string message) {
  return contract::NewError(
      {.Status = status == 400 ? contract::kExitUsage : contract::kExitFailure,
       .HTTPStatus = status,
       .Code = std::move(code),
       .Message = std::move(message),
       .Data = std::nullopt});
}

// One app query at a time; the others wait for their turn within their own
// context.
class Turn {
 public:
  // An empty error means the caller holds the turn and must call Give; after an error it must not.
  base::Error Take(const base::Context& ctx) {
    // The callback takes mu_ before notifying, so a cancellation cannot slip in between a waiter's
    // check and its sleep and be lost.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    // Tests busy_, not the context: a turn that is free is taken even if the context has just
    // ended.
    if (busy_) {
      // The lock is dropped before Stop because the callback needs mu_; a Stop that waits for a
      // running callback would deadlock.
      lock.unlock();
      reg.Stop();
      return ctx.Err();
    }
    busy_ = true;
    lock.unlock();
    reg.Stop();
    return {};
  }
  void Give() {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

struct AndroidState {
  AndroidHooks hooks;
  Turn app_turn;
  std::mutex provision_mu;
  SteadyClock::time_point provision_after{};  // guarded by provision_mu
  // Also guarded by provision_mu; zero before the first failure and after a success.
  std::chrono::nanoseconds provision_backoff{0};

  SteadyClock::time_point Now() const { return hooks.now ? hooks.now() : SteadyClock::now(); }
};

base::Result<contract::Result> Provision(Server& s, AndroidState& st, const base::Context& ctx,
                                         Request& r) {
  // Held for the whole helper run, so a concurrent request gets busy instead of starting a second
  // run.
  std::unique_lock lock(st.provision_mu, std::try_to_lock);
  if (!lock.owns_lock()) return busy();
  if (st.Now() < st.provision_after) return busy();
  // Refusals from here down to the query return before provision_after changes, so a bad request
  // costs no pause.
  if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
  if (r.has_body()) {  // chunked: a length not known, so not zero
    if (base::Error e = decodeRequestLimit(r, Record{"struct {}", {}}, 1024); !e.ok()) return e;
  }
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto [query_ctx, cancel] = base::WithTimeout(ctx, kProvisionTimeout);
  auto answer = st.hooks.platform->Query(
      query_ctx,
      {.Operation = "provision", .IconCache = "", .Connection = s.config().connection()});
  cancel();
  std::chrono::nanoseconds wait;
  if (!answer.ok()) {
    // From zero, max(0, 3) gives 3 s; doubling then gives 6, 12 and 24, and 48 is cut to 30.
    st.provision_backoff = std::min<std::chrono::nanoseconds>(
        std::max<std::chrono::nanoseconds>(st.provision_backoff * 2, kProvisionFirstBackoff),
        kProvisionMaxBackoff);
    wait = st.provision_backoff;
  } else {
    st.provision_backoff = std::chrono::nanoseconds(0);
    wait = kProvisionAfterSuccess;
  }
  // Reads the clock again, so the pause counts from the end of the attempt, not its start.
  st.provision_after = st.Now() + wait;
  lock.unlock();
  if (!answer.ok()) return answer.error();
  return contract::Success("api.provisioned", "连接资料已交付到官方管理器",
                           base::json::Value::Object{{"delivered", true}});
}

base::Result<contract::Result> Apps(Server& s, AndroidState& st, const base::Context& ctx,
                                    Request& r) {
  if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
  const std::string cache = paths::New(s.options().ModuleDir).AndroidIcons();
  if (base::Error e = base::MakeDirs(cache, 0700); !e.ok()) return e;
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  if (base::Error e = st.app_turn.Take(ctx); !e.ok()) return e;
  // No return may be added between Take and Give, or later requests would wait until their
  // contexts end.
  auto answer = st.hooks.platform->Query(
      ctx, {.Operation = "apps", .IconCache = cache, .Connection = std::nullopt});
  st.app_turn.Give();
  if (!answer.ok()) return answer.error();
  // The helper always sends its list; an answer without one is no answer.
  if (answer->empty()) return androidplatform::InvalidOutput();
  return contract::Success("android.apps", "Android 应用", base::json::Value::Raw(*answer));
}

void ReadIcon(Server& s, ResponseWriter& w, Request& r) {
  const std::string key = r.PathValue("key");
  auto query = resourceQuery(r, {});
  if (!query.ok() || !ValidIconKey(key)) {
    s.fail(w, r.ctx, invalid("图标资源标识无效"));
    return;
  }
  const std::string path = paths::New(s.options().ModuleDir).AndroidIcons() + "/" + key + ".png";
  // No link is followed, and a special file put there cannot block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      s.fail(w, r.ctx,
             IconFailure(404, "android.icon.not_found", "图标缓存不存在，请刷新应用清单"));
    } else if (err == ELOOP) {
      s.fail(w, r.ctx, invalid("图标缓存无效"));
    } else {
      s.fail(w, r.ctx, base::OsError("open", path, err));
    }
    return;
  }
  base::UniqueFd file(fd);
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the one served.
  // Directories and FIFOs can be opened but fail here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      st.st_size > kMaxIconBytes) {
    s.fail(w, r.ctx, invalid("图标缓存无效"));
    return;
  }
  w.header().Set("Content-Type", "image/png");
  w.header().Set("Cache-Control", "private, max-age=604800, immutable");
  // The tag is the key, not a hash taken here: a changed file under the same key would still be
  // answered as unmodified.
  w.header().Set("ETag", "\"" + key + "\"");
  // Real time even when hooks.now is set; that clock governs only the provisioning pause.
  w.SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(15));
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  serveContent(w, r, {.fd = fd, .size = static_cast<uint64_t>(st.st_size), .modified = modified});
}

}  // namespace

void registerAndroid(Server& s, AndroidHooks hooks) {
  auto st = std::make_shared<AndroidState>();
  if (!hooks.platform) {
    hooks.platform = std::make_shared<androidplatform::Client>(
        paths::New(s.options().ModuleDir).AndroidPlatformDEX());
  }
  st->hooks = std::move(hooks);
  Server* self = &s;
  s.registerRoute(
      "POST /api/v1/auth/provision", kProvisionTimeout, false, false,
      [self, st](const base::Context& ctx, Request& r) { return Provision(*self, *st, ctx, r); });
  s.registerRoute(
      "GET /api/v1/android/apps", kAppsTimeout, false, false,
      [self, st](const base::Context& ctx, Request& r) { return Apps(*self, *st, ctx, r); });
  // Uses handle, not registerRoute, because ReadIcon writes its own response instead of returning
  // a Result.
  s.handle("GET /api/v1/android/icons/{key}",
           [self](ResponseWriter& w, Request& r) { ReadIcon(*self, w, r); });
}

}  // namespace httpapi
