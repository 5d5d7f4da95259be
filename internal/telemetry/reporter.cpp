/*
 * Keeps usage events in a state file and uploads them from a loop. RecordActive and RecordStart
 * append events through modify, and Run repeats a cycle of recording the day's activity, flushing
 * and sleeping until the next attempt or shortly after midnight in Shanghai. flush takes its batch
 * in one modify call, sends it outside, and settles the outcome in a second one, so an upload does
 * not hold up recording. The device id and classification live only in the reporter's memory. New
 * creates a reporter only when its layout, credentials and salt checks pass.
 */
#include "internal/telemetry/reporter.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/logfile/zone.h"
#include "internal/paths/paths.h"
#include "internal/telemetry/upload.h"

namespace telemetry {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 5> kStages = {"launch", "cgroup", "state", "ready", "mode"};
constexpr minutes kFailureWait{15};
constexpr minutes kResendWait{1};
constexpr hours kMaxServerDelay{24};

// Takes the count after the current failure has been added, so 1 is the first failure: 15 minutes,
// then 1 hour, then 6 hours for each further one.
nanoseconds Backoff(int64_t retry_count) {
  switch (retry_count) {
    case 1:
      return minutes(15);
    case 2:
      return hours(1);
    default:
      return hours(6);
  }
}

// 32-bit FNV-1a.
uint32_t Fnv1a(std::string_view a, std::string_view b) {
  uint32_t h = 2166136261u;
  for (std::string_view part : {a, b}) {
    // The bytes are read as unsigned so that values above 127 are not sign-extended, and the
    // product wraps modulo 2^32 as FNV-1a requires.
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return h;
}

base::Error UploadFailed(const base::Error& cause) {
  // A refused request has a status but no underlying error, so there may be nothing to wrap. Both
  // branches carry the same code, and callers can test for it alone.
  if (cause.ok()) return base::Error::New(std::string(kCodeUploadFailed), "统计暂时无法上传");
  return cause.Wrap("统计暂时无法上传", std::string(kCodeUploadFailed));
}

// The delay a 429 reply asks for: whole seconds or an HTTP date, at most 24 h.
nanoseconds RetryAfter(std::string_view value, const Time& now) {
  // Stays zero for a missing or unreadable value and for a date already past, which leaves the
  // back-off alone to decide. "3600" gives one hour and "100000" is cut to 86400 seconds.
  nanoseconds delay{0};
  base::Result<int64_t> secs = base::ParseInt(value, 10, 32);
  if (secs.ok() && secs.value() > 0) {
    delay = seconds(secs.value());
  } else if (std::optional<Time> at = ParseHTTPDate(value)) {
    delay = std::max(nanoseconds(0), at->Sub(now));
  }
  return std::min<nanoseconds>(delay, kMaxServerDelay);
}

}  // namespace

void WakeChannel::Notify() {
  {
    // The flag is kept under the mutex, so a notification sent while nobody waits is not lost: the
    // next WaitFor returns at once. Several before that count as one.
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

WakeChannel::Outcome WakeChannel::WaitFor(const base::Context& ctx, nanoseconds d) {
  // Registered before mu_ is taken, because the callback locks mu_ itself. That lock also keeps
  // the callback from firing between the Done check and the start of the wait, where its signal
  // would be missed.
  base::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  // A fixed point on the steady clock, so spurious wake-ups do not lengthen the wait and changes
  // of the wall clock do not move it.
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The end of the context goes before a pending notification, so shutdown is not delayed by
    // another cycle.
    if (ctx.Done()) return Outcome::kDone;
    if (pending_) {
      pending_ = false;
      return Outcome::kWoken;
    }
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      if (ctx.Done()) return Outcome::kDone;
      return Outcome::kElapsed;
    }
  }
}

Reporter::Reporter(Config config) : config_(std::move(config)) {}

StateFiles Reporter::files() const {
  StateFiles f{config_.state_path, config_.lock_path, config_.zone_offset};
  // Without a configured offset the device's own zone is looked up for each time asked about.
  if (!f.zone_offset) {
    f.zone_offset = [](int64_t unix_seconds) {
      return logfile::DeviceZone().Lookup(unix_seconds).seconds;
    };
  }
  return f;
}

void Reporter::Notify() { wake_.Notify(); }

base::Result<bool> Reporter::RecordActive(std::chrono::system_clock::time_point now) {
  const Time t = Time::FromSystem(now);
  const std::string day = ShanghaiDate(t);
  bool added = false;
  base::Error e = modify(files(), [&](state& s) -> base::Result<bool> {
    // One active event per Shanghai day and version: a second call on the same day adds nothing,
    // but after an update from 1.0 to 1.1 the same day is counted again.
    if (s.active_day == day && s.version == config_.version &&
        s.version_code == config_.version_code) {
      return false;
    }
    append(s, kEventActive, t, {}, config_.version, config_.version_code);
    s.active_day = day;
    s.version = config_.version;
    s.version_code = config_.version_code;
    added = true;
    return true;
  });
  // added is trusted only once modify has succeeded; an event that could not be saved is reported
  // as the error.
  if (!e.ok()) return e;
  return added;
}

base::Error Reporter::RecordStart(std::chrono::system_clock::time_point now, nanoseconds duration,
                                  std::string_view stage, bool success) {
  // Checked before the state file is touched and also for a successful start, although the stage
  // is stored only for a failed one.
  if (std::find(kStages.begin(), kStages.end(), stage) == kStages.end()) {
    return base::Error::New(std::string(kCodeInvalidStage), "无效的统计启动阶段");
  }
  properties props;
  props.result = success ? "success" : "failure";
  if (!success) props.failure_stage = std::string(stage);
  // A clock set back during the start can give a negative duration, which is recorded as 0.
  // Fractions of a millisecond are dropped.
  props.duration_ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  const Time t = Time::FromSystem(now);
  return modify(files(), [&](state& s) -> base::Result<bool> {
    append(s, kEventStart, t, props, config_.version, config_.version_code);
    return true;
  });
}

Reporter::SendResult Reporter::send(const base::Context& ctx, std::vector<event> batch,
                                    const Time& now) {
  // The id is read once and then kept for the life of the reporter. On failure it stays empty, so
  // nothing is sent and the next attempt reads it again.
  if (device_id_.empty()) {
    base::Result<std::string> id = readDeviceID(ctx, config_.probe);
    if (!id.ok()) return {id.error()};
    if (id.value().empty()) {
      return {base::Error::New(std::string(kCodeDeviceIDInvalid), "统计设备标识无效")};
    }
    device_id_ = id.value();
  }
  const compatibility& c = compatibility_;
  // The classification is optional: members still missing are probed again at each send, but an
  // empty one does not stop the upload.
  if (!ctx.Done() && (c.RootFramework.empty() || c.AndroidAPI.empty() || c.KernelSeries.empty() ||
                      c.Manufacturer.empty())) {
    compatibility_ = readCompatibility(ctx, compatibility_, config_.probe);
  }
  auto or_unknown = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
  base::json::Value events = base::json::Value::EmptyArray();
  // batch is this call's own copy, so the id and classes filled in here do not reach the pending
  // events in the state file. Empty classes go out as "unknown" while the cache keeps them empty
  // for the next probe.
  for (event& e : batch) {
    e.properties.distinct_id = device_id_;
    e.properties.root_framework = or_unknown(compatibility_.RootFramework);
    e.properties.android_api = or_unknown(compatibility_.AndroidAPI);
    e.properties.kernel_series = or_unknown(compatibility_.KernelSeries);
    e.properties.manufacturer = or_unknown(compatibility_.Manufacturer);
    // Parsing the encoded text back lets the event be embedded as a JSON object instead of a
    // quoted string.
    base::Result<base::json::Value> v = base::json::Parse(encodeEvent(e));
    if (!v.ok()) return {base::Error::New(std::string(kCodeEncode), "统计请求无法编码")};
    events.Push(std::move(v.value()));
  }
  std::vector<base::json::Member> body_members;
  body_members.push_back({"token", base::json::Value(config_.token)});
  body_members.push_back({"batch", std::move(events)});
  const std::string body =
      base::json::Write(base::json::Value(std::move(body_members)), {.escape_html = true});

  base::Result<UploadReply> reply = post(ctx, config_.endpoint, body, config_.upload);
  if (!reply.ok()) {
    // A request error keeps its own code; the other transport errors are folded into the general
    // upload failure.
    if (reply.error().Is(kCodeRequest)) return {reply.error()};
    return {UploadFailed(reply.error())};
  }
  const UploadReply& r = reply.value();
  // A 2xx reply whose body could not be read counts as failed, so the events stay pending and go
  // out again with the same uuids.
  if (r.status >= 200 && r.status <= 299 && r.body_error.ok()) return {};
  SendResult out{UploadFailed(r.body_error)};
  if (r.status == 429) out.delay = RetryAfter(r.retry_after, now);
  return out;
}

Reporter::FlushResult Reporter::flush(const base::Context& ctx, const Time& now) {
  FlushResult out;
  std::vector<event> batch;
  out.error = modify(files(), [&](state& s) -> base::Result<bool> {
    // Expired events are dropped even while a back-off is running, so they do not wait for the
    // next upload.
    bool changed = dropExpired(s, now);
    if (!s.pending.empty()) {
      // The batch is taken only when the attempt is due. Otherwise it stays empty and flush
      // returns below with the stored time as the next one.
      if (!(s.next_attempt > now)) batch = s.pending;
      out.next = s.next_attempt;
      return changed;
    }
    // With nothing pending an old back-off has no purpose; clearing it lets the next recorded
    // event go out without inheriting the delay.
    if (s.retry_count != 0 || !s.next_attempt.IsZero()) {
      s.retry_count = 0;
      s.next_attempt = Time{};
      changed = true;
    }
    return changed;
  });
  if (!out.error.ok() || batch.empty()) return out;

  SendResult sent = send(ctx, batch, now);
  // When the context has ended the outcome is not settled: the batch stays pending and the retry
  // count does not grow because of a shutdown.
  if (base::Error e = ctx.Err(); !e.ok()) {
    out.error = e;
    return out;
  }
  std::optional<Time> next;
  base::Error updated = modify(files(), [&](state& s) -> base::Result<bool> {
    if (!sent.error.ok()) {
      s.retry_count = std::min(s.retry_count + 1, kMaxRetryCount);
      // The longer wait wins. A first failure at 10:00 with a requested delay of one hour gives
      // 11:00, not 10:15; a requested delay of one minute still gives 10:15.
      s.next_attempt = now.Add(std::max(Backoff(s.retry_count), sent.delay));
      next = s.next_attempt;
      return true;
    }
    // Removes by uuid instead of clearing the list, because the state is read anew here and may
    // hold events recorded during the upload.
    std::set<std::string> uploaded;
    for (const event& e : batch) uploaded.insert(e.uuid);
    std::erase_if(s.pending, [&](const event& e) { return uploaded.count(e.uuid) > 0; });
    s.retry_count = 0;
    s.next_attempt = Time{};
    // Events recorded while the batch was in flight go a minute later.
    next = s.pending.empty() ? s.next_attempt : now.Add(kResendWait);
    return true;
  });
  out.next = next;
  // Both errors are kept: a failed send and a failed save of its outcome can happen in the same
  // cycle.
  out.error = base::Error::Join({sent.error, updated});
  return out;
}

WakeChannel::Outcome Reporter::Sleep(const base::Context& ctx, nanoseconds d, bool wakeable) {
  // An injected sleep receives a null channel when the wait must not be cut short.
  if (config_.clock.sleep) return config_.clock.sleep(ctx, d, wakeable ? &wake_ : nullptr);
  if (wakeable) return wake_.WaitFor(ctx, d);
  return ctx.SleepFor(d).ok() ? WakeChannel::Outcome::kElapsed : WakeChannel::Outcome::kDone;
}

void Reporter::Run(const base::Context& ctx, const std::function<bool()>& core_running,
                   const std::function<void()>& on_failure) {
  while (!ctx.Done()) {
    const Time now = Now();
    base::Error active;
    if (core_running && core_running()) {
      base::Result<bool> r = RecordActive(config_.clock.now());
      if (!r.ok()) active = r.error();
    }
    FlushResult flushed = flush(ctx, now);
    const bool failed = !active.ok() || !flushed.error.ok();
    std::optional<Time> next = flushed.next;
    if (failed) {
      // Not reported once the context has ended, since an interrupted cycle is no upload failure.
      if (on_failure && !ctx.Done()) on_failure();
      // A failed cycle waits at least 15 minutes, also when it recorded no
      // next attempt at all (a damaged or busy state file).
      if (!next || *next < now.Add(kFailureWait)) next = now.Add(kFailureWait);
    }
    // The offset spreads devices over the first five minutes of the day: a hash that leaves 125
    // means 00:02:05. It is stable while its inputs are, but changes once the device id becomes
    // known.
    const Time daily =
        NextShanghaiMidnight(now).Add(seconds(Fnv1a(config_.state_path, device_id_) % 300));
    const Time wake = next && *next <= daily ? *next : daily;
    // At least one second, so a next attempt that is already due cannot turn the loop into a busy
    // one.
    const nanoseconds d = std::max<nanoseconds>(wake.Sub(now), seconds(1));
    WakeChannel::Outcome o = Sleep(ctx, d, true);
    if (o == WakeChannel::Outcome::kDone) return;
    if (o == WakeChannel::Outcome::kWoken && failed) {
      // A wake-up does not cut a back-off short.
      const nanoseconds left = wake.Sub(Now());
      if (left > nanoseconds(0) && Sleep(ctx, left, false) == WakeChannel::Outcome::kDone) return;
    }
  }
}

bool ValidCredentials(std::string_view token, std::string_view base_url, std::string_view prefix) {
  // Leaves tokens of 4 to 256 characters. An empty prefix matches every token, which is why New
  // checks the prefix itself.
  if (token.size() <= 3 || token.size() >= 257 || !token.starts_with(prefix)) return false;
  // The explicit length covers the seven characters refused: space, tab, carriage return, line
  // feed, both quotes and the backslash.
  if (token.find_first_of(std::string_view(" \t\r\n\"'\\", 7)) != std::string_view::npos)
    return false;
  base::Result<base::url::URL> u = base::url::Parse(base_url);
  if (!u.ok()) return false;
  const base::url::URL& url = u.value();
  // Only a bare https origin passes, with at most one slash as its path, because New appends the
  // upload path to it.
  return url.scheme == "https" && !url.Hostname().empty() && !url.user &&
         (url.path.empty() || url.path == "/") && url.raw_query.empty() && !url.force_query &&
         url.fragment.empty() && url.opaque.empty();
}

bool ValidCredentials(std::string_view token, std::string_view base_url) {
  return ValidCredentials(token, base_url, Builtin().token_prefix);
}

std::pair<std::string, std::string> readVersion(const std::string& module_prop) {
  std::pair<std::string, std::string> out{"unknown", "unknown"};
  std::string text;
  if (base::Result<std::string> r = base::ReadFile(module_prop); r.ok()) {
    text = std::move(r.value());
  } else {
    return out;
  }
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the line as a whole is trimmed, so "version = 1" has the key "version " and is ignored.
    // When a key occurs twice the last valid value wins, and an invalid one leaves the earlier
    // value in place.
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "version") {
      bool ok = !value.empty() && value.size() <= 64 &&
                std::all_of(value.begin(), value.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == '_';
                });
      if (ok) out.first = std::string(value);
    } else if (key == "versionCode") {
      if (base::ParseUint(value, 10, 64).ok()) out.second = std::string(value);
    }
  }
  return out;
}

// The salt is a fixed text of letters and colons ending in a colon; a
// build without one (or with a malformed one) gets no reporter, so that no
// device id is ever hashed without it.
static bool ValidSalt(std::string_view salt) {
  // The length is part of the check, so a cut-off salt is refused as well as one with digits or
  // spaces.
  return salt.size() == 19 && salt.back() == ':' &&
         std::all_of(salt.begin(), salt.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':';
         });
}

std::shared_ptr<Reporter> New(std::string_view module_dir, std::string_view dev_root,
                              const BuildSettings& settings) {
  const paths::Layout layout{std::string(module_dir), std::string(dev_root)};
  // Callers must expect null, which stands for a program without telemetry. The prefix has to be
  // four characters ending in an underscore, which also rules out the empty prefix of an unset
  // build.
  if (!layout.IsLive() ||
      !ValidCredentials(settings.token, settings.base_url, settings.token_prefix) ||
      settings.token_prefix.size() != 4 || settings.token_prefix.back() != '_' ||
      !ValidSalt(settings.salt)) {
    return nullptr;
  }
  Config c;
  c.state_path = layout.TelemetryState();
  c.lock_path = layout.TelemetryLock();
  c.token = settings.token;
  std::string base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With the trailing slashes removed, a base URL with or without one yields the same endpoint.
  c.endpoint = base + "/batch/";
  std::tie(c.version, c.version_code) = readVersion(layout.ModuleProp());
  c.probe.salt = settings.salt;
  return std::make_shared<Reporter>(std::move(c));
}

std::shared_ptr<Reporter> New(std::string_view module_dir, std::string_view dev_root) {
  return New(module_dir, dev_root, Builtin());
}

}  // namespace telemetry
