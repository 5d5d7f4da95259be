// Why the proxy core failed, in one line a user can act on. The service life
// cycle returns coded lifecycleFailure values; a failed readiness probe is
// classified by readyFailure; and the core's own last words are taken from
// its log (what it wrote after a checkpoint taken just before a launch or a
// reload signal) or from its check output, as the first fatal line. Reading
// is bounded: at most kCoreLogScanBytes of the log and kConfigCheckOutputBytes
// of a check's output. Every fatal line is redacted before it is returned.
// Nothing here fails on its own: an unreadable, rotated or rewritten log
// simply yields no line. Pure functions and plain values; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace module {

// The coded failure of the service life cycle. Carried as the typed record
// of an Error whose text is the message alone and whose cause stays reachable
// (so a deadline, a cancellation or the force-kill sentinel are still found
// through it). The event log shows its code; the result envelope only its
// text.
struct lifecycleFailure {
  std::string code;
  std::string message;
};

base::Error newLifecycleFailure(std::string code, std::string message, base::Error cause = {});

// The code of the first lifecycleFailure in `err` (joins included, the
// outermost first), or empty.
std::string lifecycleFailureCode(const base::Error& err);

// The readiness wait's note that the core still reports the instance it had
// before a reload ("unchanged core instance").
const base::Error& errUnchangedCoreInstance();

// The classification of a failed control-API probe (or of none), with `err`
// as the cause: HTTP 401/403 "service.api_auth", other HTTP statuses
// "service.api_unavailable", cancellation "service.cancelled", deadline
// "service.api_timeout", a refused connection "service.api_refused", the API
// version "service.api_version", no instance "service.no_instance", the
// unchanged instance "service.instance_unchanged", anything else
// "service.api_unavailable" ("控制接口未返回可用状态").
base::Error readyFailure(const base::Error& err);
// The code and message that readyFailure gives.
lifecycleFailure classifyReadyFailure(const base::Error& err);

// The most a diagnosis reads of the core's log after a checkpoint.
inline constexpr int64_t kCoreLogScanBytes = 16384;
// The most a check's output keeps; the rest is read and dropped.
inline constexpr size_t kConfigCheckOutputBytes = 16384;

// The core log as it stood just before a launch or a reload signal: its
// identity, its size and its last (up to 64) bytes. Empty when the file could
// not be read (it does not exist yet, for instance).
struct coreLogCheckpoint {
  struct FileStatus {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
  };
  std::optional<FileStatus> status;
  std::string tail;

  // `cause`, or, when the same log grew since the checkpoint (same device and
  // inode, larger, the checkpoint's last bytes still in place) and its new
  // complete lines hold a fatal line, a "service.core_fatal" failure whose
  // message is that line, "；" and the cause's text, wrapping `cause`. A
  // cancellation is never turned into a core failure. Only the last
  // kCoreLogScanBytes of the new output are read.
  base::Error failure(const std::string& path, const base::Error& cause) const;
};

coreLogCheckpoint checkpointCoreLog(const std::string& path);

// The message of the first fatal line among the complete lines of `output`
// (redacted; empty when there is none): "FATAL[n] msg" gives "msg"; lines
// starting "FATAL ", "panic: " or "fatal error: " give the whole line; a
// "+0800 2024-05-01 10:00:00 FATAL msg" line gives "msg". A fatal line whose
// message redacts to nothing gives "" and ends the search.
std::string coreFailureLine(std::string_view output);

}  // namespace module
