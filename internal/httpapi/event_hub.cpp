/*
 * Keeps streaming clients supplied with the newest message of each event name. One thread polls
 * for cancellation, a wake-up descriptor, inotify changes and the event source's queue; file
 * changes become topic bits, gather for a short while and then ask the source for a refresh.
 * Messages come in through emitAt, which checks them against the current epoch and recorded state,
 * stores them and queues them on the subscribers of their topic. The client list and the newest
 * messages share mu_. An emit that leaves no client cancels the context, which ends the thread.
 */
#include "internal/httpapi/event_hub.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/base/text.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/core_feed.h"
#include "internal/httpapi/inotify_watcher.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/logfile/logfile.h"

namespace httpapi {

// Splits at commas and ORs the bits, so a repeated name is harmless. An empty value selects every
// topic, but an empty piece is refused: "status," leaves "" after its comma and fails.
base::Result<unsigned> parseTopics(std::string_view value) {
  if (value.empty()) return kTopicAll;
  unsigned topics = 0;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    if (piece == "status") {
      topics |= kTopicStatus;
    } else if (piece == "groups") {
      topics |= kTopicGroups;
    } else if (piece == "subscriptions") {
      topics |= kTopicSubscriptions;
    } else {
      return invalid(std::string(kTopicsMessage));
    }
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return topics;
}

namespace {

// Works on the text alone and follows no links. Trailing slashes survive lexical normalisation, so
// they are stripped here, down to a lone "/": "/run/x/../y/" becomes "/run/y".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string dirOf(const std::string& p) {
  std::string c = cleanPath(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  std::string c = cleanPath(p);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

// The rest of `path` below `dir`, or nullopt when it is not below it.
std::optional<std::string> below(const std::string& dir, const std::string& path) {
  // The slash at the end of the prefix keeps "/a/bc" from counting as below "/a/b". The directory
  // itself is not below itself either.
  std::string prefix = dir == "/" ? "/" : dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

// Maps one changed path to the topics it can affect, 0 for none. The first match wins, so the
// exact paths come before the looser rules for what lies below the progress and catalog
// directories.
unsigned changedTopics(const module::Options& o, const std::string& changed, unsigned ops) {
  if ((ops & (kOpCreate | kOpWrite | kOpRemove | kOpRename)) == 0) return 0;
  std::string name = baseOf(changed);
  // Applies before any path is compared, so hidden names and lock files count nowhere. It also
  // covers unset options: dirOf turns an empty path into ".", which a changed path reaching the
  // comparisons can no longer equal.
  if (name.starts_with(".") || name.ends_with(".lock")) return 0;
  std::string p = cleanPath(changed);
  auto is = [&](const std::string& candidate) {
    return !candidate.empty() && p == cleanPath(candidate);
  };
  constexpr unsigned kStatusGroups = kTopicStatus | kTopicGroups;
  constexpr unsigned kGroupsSubs = kTopicGroups | kTopicSubscriptions;
  // The directory holding the file matches as well, since its own creation or removal affects the
  // file. Other files in that directory do not match.
  if (is(o.StateFile) || is(dirOf(o.StateFile))) return kStatusGroups;
  if (is(o.ModuleConfig) || is(dirOf(o.ModuleConfig))) return kTopicStatus;
  if (is(o.InboundConfig) || is(dirOf(o.InboundConfig))) return kTopicStatus;
  if (is(o.SingBoxDir) ||
      (!o.SingBoxDir.empty() && p == cleanPath(o.SingBoxDir + "/config.json"))) {
    return kStatusGroups;
  }
  if (is(o.ProgressDir)) return kTopicSubscriptions;
  if (is(o.CatalogRoot) || is(dirOf(o.CatalogRoot))) return kGroupsSubs;
  if (!o.ProgressDir.empty()) {
    // Direct children only; anything deeper in the progress directory is ignored.
    if (auto rest = below(cleanPath(o.ProgressDir), p);
        rest && rest->find('/') == std::string::npos) {
      return kTopicSubscriptions;
    }
  }
  if (!o.CatalogRoot.empty()) {
    if (auto rest = below(cleanPath(o.CatalogRoot), p)) {
      // With a catalog root of /c, /c/x counts as an entry and /c/x/meta.json as its description.
      // /c/x/y/meta.json leaves the tail "y/meta.json" and gives 0, as does everything under
      // /c/staging.
      size_t slash = rest->find('/');
      std::string first = rest->substr(0, slash);
      if (first != "staging" && !first.starts_with(".")) {
        if (slash == std::string::npos) return kGroupsSubs;
        std::string tail = rest->substr(slash + 1);
        if (tail == "meta.json" || tail == "provider.json") return kGroupsSubs;
      }
    }
  }
  return 0;
}

// Returns false with nothing queued once kStreamQueue messages wait. The caller decides what a
// full queue means: emitAt drops the client, replay leaves the message unseen.
bool eventSubscriber::offer(const eventMessage& m) {
  {
    std::lock_guard lock(mu);
    if (messages.size() >= kStreamQueue) return false;
    messages.push_back(m);
  }
  cv.notify_all();
  return true;
}

// Only marks the subscriber as done; messages already queued stay in the queue.
void eventSubscriber::drop() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

void eventSubscriber::poke() { drop(); }

eventHub::eventHub(Server& server, const base::Context& parent, eventSourceFactory source)
    : server_(server), source_(std::move(source)) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The order matters: cancelling makes the loop return, and the descriptor may be closed only after
// the join, because the loop polls it until then.
eventHub::~eventHub() {
  cancel_();
  join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void eventHub::start() {
  std::lock_guard lock(runner_mu_);
  // A thread that has ended but was not joined is still joinable, so start does nothing until join
  // has run.
  if (runner_.joinable()) return;
  runner_ = std::thread([this] { run(); });
}

void eventHub::join() {
  std::lock_guard lock(runner_mu_);
  if (runner_.joinable()) runner_.join();
}

void eventHub::emitAt(unsigned topic, const std::string& name, int schema, bool ok,
                      const std::string& code, const std::string& message,
                      const std::optional<base::json::Value>& data, uint64_t epoch) {
  contract::Result r;
  r.Schema = schema;
  r.OK = ok;
  r.Code = code;
  r.Message = message;
  r.Data = data;
  eventMessage m{topic, name, contract::Encode(r), epoch};
  // An oversized answer is replaced by a small error answer under the same name and epoch, so
  // subscribers learn of it instead of hearing nothing.
  if (m.content.size() > kMaxEventBytes) {
    m.content =
        contract::Encode(contract::Result{1, false, std::string(kEventTooLargeCode),
                                          std::string(kEventTooLargeMessage), std::nullopt});
  }
  // Done before mu_ is taken, because the check may have to look at and read the state file.
  if (!validEvent(m.topic, m.name, m.content, m.epoch)) return;
  std::lock_guard lock(mu_);
  std::optional<eventMessage> previous;
  if (auto it = latest_.find(name); it != latest_.end()) previous = it->second;
  latest_[name] = m;
  // A repeat with equal epoch and content goes only to clients that have not had this name yet.
  // The same content under a new epoch goes to every subscriber of the topic.
  bool same = previous && previous->epoch == m.epoch && previous->content == m.content;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto& c = *it;
    if ((c->topics & topic) == 0 || (same && c->seen.count(name) > 0)) {
      ++it;
      continue;
    }
    if (c->offer(m)) {
      c->seen.insert(name);
      ++it;
    } else {
      // A client that cannot keep up is ended rather than left with a gap. `c` refers to the
      // list's element, so drop must come before erase.
      c->drop();
      it = clients_.erase(it);
    }
  }
  if (clients_.empty()) cancel_();
}

// Subscription messages are tied to no epoch. Others must carry the current one and, where
// native() holds a state, the state file must still read the same. The epoch is compared again at
// the end because it can move during that read.
bool eventHub::validEvent(unsigned topic, const std::string&, const std::string&, uint64_t at) {
  if (topic == kTopicSubscriptions) return true;
  if (at != epoch.load()) return false;
  std::shared_ptr<const service::RecordedState> want = native();
  if (!want) return true;
  auto now = readNative();
  return now.ok() && *now == *want && at == epoch.load();
}

base::Result<service::RecordedState> eventHub::readNative() {
  return state_cache_.read(server_.options().StateFile);
}

// Removes stored messages whose topic shares no bit with `keep`. The next emit of a removed name
// has nothing to compare with, so it is sent even to clients that have had identical content.
void eventHub::forgetLatest(unsigned keep) {
  std::lock_guard lock(mu_);
  std::erase_if(latest_, [&](const auto& entry) { return (entry.second.topic & keep) == 0; });
}

namespace {

// The file's information after following links; nullopt with errno set when
// the lookup fails.
std::optional<eventFileInfo> lookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return eventFileInfo{
      .has_ids = st.st_ino != 0,
      .dev = static_cast<uint64_t>(st.st_dev),
      .ino = static_cast<uint64_t>(st.st_ino),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      .size = static_cast<int64_t>(st.st_size),
      .mode = static_cast<unsigned>(st.st_mode),
  };
}

}  // namespace

// A missing file or one without ids equals nothing, not even another such, so an unknown file
// never passes for an unchanged one.
bool sameEventFile(const std::optional<eventFileInfo>& a, const std::optional<eventFileInfo>& b) {
  return a && b && a->has_ids && b->has_ids && a->dev == b->dev && a->ino == b->ino &&
         a->mtime_ns == b->mtime_ns && a->size == b->size && a->mode == b->mode;
}

// Returns the cached state while the file's information is unchanged. Otherwise it reads between
// two lookups and caches only when both agree. A file that does not exist is an empty state, not
// an error.
base::Result<service::RecordedState> eventStateCache::read(const std::string& path,
                                                           const Reader& reader) {
  std::lock_guard lock(mu_);
  std::optional<eventFileInfo> first = lookUp(path);
  if (!first) {
    int err = errno;
    info_.reset();
    if (err == ENOENT) return service::RecordedState{};
    return base::OsError("stat", path, err);
  }
  if (sameEventFile(first, info_)) return state_;
  // Cleared before the read, so that any failure below leaves no cache entry and the next call
  // reads again.
  info_.reset();
  if (!first->has_ids) return base::Error::New(std::string(kStateFileUnknown));
  service::StateRead got = reader(path);
  if (!got.err.ok()) return got.err;
  std::optional<eventFileInfo> second = lookUp(path);
  if (!second) return base::OsError("stat", path, errno);
  // The file changed while it was read, so the state could belong to either content; it is neither
  // cached nor returned.
  if (!sameEventFile(first, second)) return base::Error::New(std::string(kStateFileChanged));
  info_ = second;
  state_ = got.state;
  return got.state;
}

unsigned eventHub::interests() {
  std::lock_guard lock(mu_);
  unsigned all = 0;
  for (const auto& c : clients_) all |= c->topics;
  return all;
}

unsigned eventHub::missingTopics() {
  std::lock_guard lock(mu_);
  unsigned wanted = 0;
  for (const auto& c : clients_) wanted |= c->topics;
  unsigned have = 0;
  for (const auto& [name, m] : latest_) have |= m.topic;
  unsigned missing = wanted & ~have;
  // Another message may carry the status bit under a different name, which would hide the gap in
  // the mask. The message named "status" is therefore looked for itself.
  if ((wanted & kTopicStatus) != 0 && latest_.count("status") == 0) missing |= kTopicStatus;
  return missing;
}

void eventHub::replay() {
  std::lock_guard lock(mu_);
  for (const auto& c : clients_) {
    for (const auto& [name, m] : latest_) {
      if ((c->topics & m.topic) == 0 || c->seen.count(name) > 0) continue;
      // A message that does not fit stays unmarked, so a later replay or emit can still deliver
      // it. Unlike emitAt, this does not end the client.
      if (c->offer(m)) c->seen.insert(name);
    }
  }
}

void eventHub::wake() {
  // The descriptor adds up what is written, so several wakes before the loop reads it merge into
  // one round.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void eventHub::run() {
  base::Error err;
  auto watcher = inotifyWatcher::New();
  if (!watcher.ok()) {
    err = watcher.error();
  } else {
    err = runEvents(**watcher);
  }
  // An error after cancellation is part of an ordinary end and is not logged.
  if (!err.ok() && !ctx_.Done()) {
    logfile::Entry e;
    e.Level = "ERROR";
    e.Component = "api";
    e.Event = "api.events";
    e.Result = "failed";
    e.ErrorCode = "api.events_unavailable";
    e.Message = "文件事件监听失败: " + err.ToString();
    (void)logfile::AppendEntry(server_.options().WorkerLogFile, e);
  }
  // Also needed when the loop failed by itself: the context has ended before finish releases those
  // in waitDone.
  cancel_();
  finish();
}

// Can be repeated: directories already watched are skipped, and missing ones are passed over until
// a later call finds them. Parents are watched too, so that the creation of a file or directory in
// them is noticed.
base::Error eventHub::watchDirectories(inotifyWatcher& w) {
  const module::Options& o = server_.options();
  auto dir = [](const std::string& p) { return std::filesystem::path(p).parent_path().string(); };
  std::vector<std::string> candidates = {o.ModuleDir,   dir(o.ModuleConfig), dir(o.InboundConfig),
                                         o.SingBoxDir,  dir(o.StateFile),    dir(o.CatalogRoot),
                                         o.CatalogRoot, o.ProgressDir};
  if (!o.CatalogRoot.empty()) {
    // With the error code given, a catalog root that cannot be opened yields no entries instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(o.CatalogRoot, ec)) {
      std::string name = entry.path().filename().string();
      if (name == "staging" || name.starts_with(".")) continue;
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
        candidates.push_back(entry.path().string());
    }
  }
  for (const auto& c : candidates) {
    if (c.empty() || w.Watching(c)) continue;
    struct stat st {};
    // lstat does not follow a final link, so a path that is itself a link is not taken for a
    // directory.
    if (::lstat(c.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::OsError("lstat", c, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (base::Error e = w.Add(c); !e.ok()) return e;
  }
  return {};
}

base::Error eventHub::runEvents(inotifyWatcher& watcher) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned kStatusGroups = kTopicStatus | kTopicGroups;
  // The watches stand before the first sync and refresh, so a change made while those run is still
  // reported.
  if (base::Error e = watchDirectories(watcher); !e.ok()) return e;
  // Far in the future while nothing waits to be sent (a time point rather
  // than an optional: the compiler cannot follow an optional through this
  // loop and warns of a read before the write).
  constexpr Clock::time_point kIdle = Clock::time_point::max();
  Clock::time_point debounce = kIdle;
  unsigned pending = 0;
  bool rewatch = false;
  std::unique_ptr<eventSource> source =
      source_ ? source_(*this) : std::make_unique<coreFeed>(*this, server_);
  // Declared after `source` and so destroyed before it: every return closes the source while it
  // still exists.
  struct Closer {
    eventSource& source;
    ~Closer() { source.close(); }
  } closer{*source};
  auto refresh = [&](unsigned topics) {
    if (topics != 0) source->refresh(topics);
  };
  source->sync();
  refresh(interests());
  auto tick = Clock::now() + std::chrono::seconds(1);
  auto arm = [&] {
    // Only the first change sets the deadline. Later ones join it without moving it, so steady
    // writing cannot put off the refresh for ever.
    if (debounce == kIdle) debounce = Clock::now() + kDebounce;
  };
  for (;;) {
    auto next = tick;
    next = std::min(next, debounce);
    if (auto window = source->groupWindow()) next = std::min(next, *window);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd fds[4] = {{ctx_.DoneFd(), POLLIN, 0},
                     {wake_fd_, POLLIN, 0},
                     {watcher.fd(), POLLIN, 0},
                     {source->queueFd(), POLLIN, 0}};
    // The cast cuts fractions off, so 2.7 ms would become 2 and wake too early; adding 1 waits 3.
    // A deadline already past gives 0. The one-second tick keeps the value small.
    int n = ::poll(fds, 4, wait < 0 ? 0 : static_cast<int>(wait) + 1);
    // An interrupted poll goes on to the deadlines below; the n > 0 tests keep it from reading
    // results that were not filled in.
    if (n < 0 && errno != EINTR) return base::SyscallError("poll", errno);
    if (ctx_.Done()) return {};
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
      if (source->sync()) refresh(interests() & kStatusGroups);
      // Fetches only what clients want and nobody has stored yet; replay then hands the stored
      // messages to those who lack them.
      refresh(missingTopics());
      replay();
    }
    bool overflow = injected_overflow_.exchange(false);
    if (n > 0 && (fds[2].revents & POLLNVAL)) return base::Error::New(std::string(kWatcherClosed));
    if (n > 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) {
      auto changes = watcher.Read(overflow);
      if (!changes.ok()) return changes.error();
      for (const auto& c : *changes) {
        unsigned topics = changedTopics(server_.options(), c.path, c.ops);
        if (topics == 0) continue;
        pending |= topics & interests();
        // A name that came or went may be a directory, so the watches are renewed even when no
        // client wants the topic. A plain write sets no deadline unless a client is interested.
        if (c.ops & (kOpCreate | kOpRemove | kOpRename)) rewatch = true;
        if (pending != 0 || rewatch) arm();
      }
    }
    // Which changes were lost is unknown, so every wanted topic is refreshed and the directories
    // are gone through again.
    if (overflow) {
      pending |= interests();
      rewatch = true;
      arm();
    }
    auto now = Clock::now();
    if (now >= debounce) {
      if (rewatch) {
        // Renewed before the refresh, so that changes in a new directory are reported from before
        // its content is read.
        if (base::Error e = watchDirectories(watcher); !e.ok()) return e;
      }
      if (pending & kTopicGroups) source->invalidateConfiguredGroups();
      bool changed = source->sync();
      // The interests are asked for again, since clients may have come or gone while the changes
      // gathered.
      refresh(interests() & (pending | (changed ? kStatusGroups : 0)));
      pending = 0;
      rewatch = false;
      debounce = kIdle;
    }
    if (now >= tick) {
      if (source->sync()) refresh(interests() & kStatusGroups);
      // Counted from now, not from the old tick, so a slow round is not followed by a burst of
      // overdue ones.
      tick = now + std::chrono::seconds(1);
    }
    // Asked for again because the source has been called since the poll and its window may differ.
    if (auto window = source->groupWindow(); window && Clock::now() >= *window)
      source->flushGroups();
    if (n > 0 && (fds[3].revents & POLLIN)) {
      // Called once a round; if the descriptor is still readable, the next poll returns at once,
      // and the other work gets its turn in between.
      if (source->consumeNext()) refresh(interests() & kStatusGroups);
    }
  }
}

void eventHub::finish() {
  {
    // Set under the lock, so a waiter cannot test the flag, miss the notification and then sleep.
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

// True at once when the thread has already finished, false when `until` passes first. It does not
// join the thread.
bool eventHub::waitDone(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_until(lock, until, [&] { return done_; });
}

}  // namespace httpapi
