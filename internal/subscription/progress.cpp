#include "internal/subscription/progress.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/metadata.h"
#include "internal/provider/write.h"
#include "internal/subscription/errors.h"
#include "internal/subscription/hooks.h"

namespace subscription {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Removes `path`; a missing file is no failure.
base::Error removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::OsError("remove", path, errno);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::OsError("remove", path, ec.value());
  return {};
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
void cutUTF8(std::string& s, size_t n) {
  if (s.size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Shortens a record whose line would pass the reader's limit: trailing
// diagnostics go first (meta.json keeps the full list), then long texts are
// cut, so one noisy update can never make the whole history unreadable.
std::string encodeHistoryLine(HistoryRecord record) {
  const size_t limit = kHistoryMaxLine - 1;
  std::string line = base::json::Write(Value::SortedObject(record));
  if (line.size() <= limit) return line;
  if (auto it = record.find("diagnostics"); it != record.end() && it->second.is_array()) {
    auto& list = it->second.array();
    while (!list.empty() && line.size() > limit) {
      // Drop enough entries at once to fit, judged by the mean entry size.
      size_t excess = line.size() - limit;
      size_t mean = std::max<size_t>(1, (line.size() - 2) / (list.size() + 1));
      size_t drop = std::min(list.size(), std::max<size_t>(1, excess / mean));
      list.resize(list.size() - drop);
      line = base::json::Write(Value::SortedObject(record));
    }
    if (list.empty()) it->second = Value::EmptyArray();
    line = base::json::Write(Value::SortedObject(record));
  }
  for (const char* key : {"cause", "message"}) {
    auto it = record.find(key);
    if (it == record.end() || !it->second.is_string()) continue;
    while (line.size() > limit && !it->second.as_string().empty()) {
      std::string text = it->second.as_string();
      size_t excess = line.size() - limit;
      cutUTF8(text, text.size() > excess ? text.size() - excess : 0);
      it->second = Value(std::move(text));
      line = base::json::Write(Value::SortedObject(record));
    }
  }
  return line;
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
  return catalog::FormatEpochUTC(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
      (t.time_since_epoch() % std::chrono::seconds(1) < std::chrono::seconds(0) ? 1 : 0));
}

std::string progressFile(std::string_view progress_dir, std::string_view id) {
  return catalog::JoinPath(progress_dir, std::string(id) + ".progress.json");
}

std::string cancelFile(std::string_view progress_dir, std::string_view id) {
  return catalog::JoinPath(progress_dir, std::string(id) + ".cancel");
}

base::Error writeProgress(const std::string& progress_dir, std::string_view id,
                          std::string_view stage, std::string_view message) {
  if (progress_dir.empty()) return {};
  if (base::Error e = base::MakeDirs(progress_dir, 0700); !e.ok()) return e;
  // An update killed in the middle of a write leaves its temporary file; the
  // directory is swept here because nothing else ever writes to it.
  provider::RemoveOrphanedTemps(progress_dir);
  Value::Object o;
  o.push_back({"group_id", Value(id)});
  o.push_back({"message", Value(message)});
  o.push_back({"schema", Value(1)});
  o.push_back({"stage", Value(stage)});
  o.push_back({"updated_at", Value(formatTime(std::chrono::system_clock::now()))});
  return hooks().write_file(progressFile(progress_dir, id),
                            base::json::Write(Value(std::move(o))) + "\n");
}

base::Error clearStaleProgress(const std::string& progress_dir, std::string_view id) {
  if (progress_dir.empty()) return {};
  base::Error first = removeIfExists(progressFile(progress_dir, id));
  base::Error second = removeIfExists(cancelFile(progress_dir, id));
  return first.ok() ? second : first;
}

std::string updateLockDir(std::string_view root, std::string_view id) {
  return catalog::UpdateLockDir(root, id);
}

base::Result<std::unique_ptr<processlock::Lock>> acquireLock(const std::string& lock_dir) {
  if (base::Error e = base::MakeDirs(fs::path(lock_dir).parent_path().string(), 0700); !e.ok()) {
    return e;
  }
  auto lock = processlock::TryAcquire(lock_dir + ".flock");
  if (!lock.ok()) return lock.error();
  base::Error made = removeTree(lock_dir);
  if (made.ok()) {
    int rc;
    do {
      rc = ::mkdir(lock_dir.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) made = base::OsError("mkdir", lock_dir, errno);
  }
  if (!made.ok()) {
    (void)(*lock)->Release();
    return made;
  }
  return std::move(*lock);
}

void releaseLock(const std::string& lock_dir, processlock::Lock& lock) {
  (void)removeTree(lock_dir);
  (void)lock.Release();
}

base::Result<bool> lockActive(const std::string& lock_dir) {
  auto lock = processlock::TryAcquire(lock_dir + ".flock");
  if (!lock.ok()) {
    if (lock.error().Is(processlock::ErrBusy())) return true;
    return lock.error();
  }
  if (base::Error e = (*lock)->Release(); !e.ok()) return e;
  return false;
}

bool lockReady(const std::string& lock_dir) { return exists(catalog::JoinPath(lock_dir, "pid")); }

base::Result<bool> RequestCancel(const std::string& root, std::string_view id,
                                 const std::string& progress_dir) {
  if (base::TrimSpace(root).empty() || !catalog::isValidGroupID(id)) {
    return NewError({"subscription.invalid_target", "订阅目录或分组无效", std::nullopt});
  }
  if (base::TrimSpace(progress_dir).empty()) return base::Error::New("订阅进度目录不能为空");
  const std::string lock_dir = updateLockDir(root, id);
  auto active = lockActive(lock_dir);
  if (!active.ok()) return active.error();
  const std::string marker = cancelFile(progress_dir, id);
  if (!*active || !lockReady(lock_dir)) {
    (void)removeIfExists(marker);
    return false;
  }
  if (base::Error e = base::MakeDirs(progress_dir, 0700); !e.ok()) return e;
  if (base::Error e = hooks().write_file(marker, "1\n"); !e.ok()) return e;
  return true;
}

CancelWatch watchCancellation(const base::Context& ctx, const std::string& progress_dir,
                              std::string_view id) {
  if (progress_dir.empty()) return {ctx, [] {}};
  auto child = base::WithCancel(ctx);
  std::string marker = cancelFile(progress_dir, id);
  auto watcher = std::make_shared<std::thread>([c = child.ctx, cancel = child.cancel, marker] {
    for (;;) {
      if (exists(marker)) {
        cancel();
        return;
      }
      if (!c.SleepFor(kCancelPoll).ok()) return;
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return {child.ctx, [cancel = child.cancel, watcher, once] {
            std::call_once(*once, [&] {
              cancel();
              watcher->join();
            });
          }};
}

bool cancelled(const base::Context& ctx, const std::string& progress_dir, std::string_view id) {
  if (ctx.Done()) return true;
  if (progress_dir.empty()) return false;
  return exists(cancelFile(progress_dir, id));
}

base::Error cleanupStaleSubscriptionStages(const std::string& staging_dir, std::string_view id) {
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::OsError("open", staging_dir, ec.value());
  }
  const std::string prefix = std::string(id) + ".";
  std::vector<std::string> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::OsError("readdirent", staging_dir, ec.value());
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec) && !it->is_symlink(dir_ec)) stale.push_back(it->path().string());
  }
  for (const std::string& path : stale) {
    if (base::Error e = removeTree(path); !e.ok()) return e;
  }
  return {};
}

base::Error appendHistoryChecked(const std::string& group_dir, HistoryRecord record) {
  const std::string path = catalog::JoinPath(group_dir, catalog::kHistoryFile);
  std::string content;
  if (auto read = base::ReadFile(path); read.ok()) {
    content = std::move(*read);
  } else if (!read.error().Is(base::kCodeNotFound)) {
    return read.error();
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  std::vector<std::string_view> lines;
  if (!content.empty()) lines = base::Split(content, '\n');
  const std::string added = encodeHistoryLine(std::move(record));
  lines.push_back(added);
  size_t first = lines.size() > kHistoryLimit ? lines.size() - kHistoryLimit : 0;
  size_t total = 0;
  for (size_t i = first; i < lines.size(); ++i) total += lines[i].size() + 1;
  while (total > kHistoryMaxLine && first + 1 < lines.size()) total -= lines[first++].size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return hooks().write_file(path, out);
}

base::Result<std::vector<Value>> LoadHistory(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read.ok()) {
    if (read.error().Is(base::kCodeNotFound)) return std::vector<Value>{};
    return read.error();
  }
  const std::string& content = *read;
  std::vector<Value> records;
  for (size_t start = 0; start < content.size();) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    if (end - start + (nl == std::string::npos ? 0 : 1) > kHistoryMaxLine) {
      return base::Error::New("订阅历史中有一行超过 64 KiB");
    }
    std::string_view line(content.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    start = end + 1;
    if (line.empty()) continue;
    if (!base::json::Valid(line)) return base::Error::New("订阅历史包含无效 JSON");
    records.push_back(Value::Raw(std::string(line)));
  }
  return records;
}

}  // namespace subscription
