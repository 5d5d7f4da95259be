#include "internal/module/diagnostics/core_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/logfile/redact.h"
#include "internal/serviceapi/errors.h"

namespace module {
namespace {

constexpr int64_t kCheckpointTailBytes = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches "[+-]dddd dddd-dd-dd dd:dd:dd FATAL (.+)" over a whole line and
// returns the captured message.
std::optional<std::string_view> ZonedFatal(std::string_view line) {
  static constexpr std::string_view kShape = "+dddd dddd-dd-dd dd:dd:dd FATAL ";
  if (line.size() <= kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char want = kShape[i], got = line[i];
    if (want == '+') {
      if (got != '+' && got != '-') return std::nullopt;
    } else if (want == 'd') {
      if (!IsDigit(got)) return std::nullopt;
    } else if (got != want) {
      return std::nullopt;
    }
  }
  return line.substr(kShape.size());
}

// Reads exactly `n` bytes at `offset`.
base::Result<std::string> ReadAt(int fd, int64_t offset, int64_t n, const std::string& path) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r =
        ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

}  // namespace

base::Error newLifecycleFailure(std::string code, std::string message, base::Error cause) {
  std::string c = code;
  std::string m = message;
  return base::Error::WithRecord(lifecycleFailure{std::move(code), std::move(message)},
                                 std::move(c), std::move(m), std::move(cause));
}

std::string lifecycleFailureCode(const base::Error& err) {
  const lifecycleFailure* f = err.As<lifecycleFailure>();
  return f ? f->code : std::string();
}

const base::Error& errUnchangedCoreInstance() {
  static const base::Error e = base::Error::New("unchanged core instance");
  return e;
}

lifecycleFailure classifyReadyFailure(const base::Error& err) {
  if (const serviceapi::HTTPError* h = err.As<serviceapi::HTTPError>()) {
    std::string message = "控制接口返回 HTTP " + std::to_string(h->status);
    if (h->status == 401 || h->status == 403) return {"service.api_auth", message + "（认证失败）"};
    return {"service.api_unavailable", message};
  }
  if (err.Is(base::kCodeCanceled)) return {"service.cancelled", "已取消就绪检查"};
  if (err.Is(base::kCodeDeadlineExceeded)) return {"service.api_timeout", "控制接口请求超时"};
  if (serviceapi::IsConnectionRefused(err)) return {"service.api_refused", "控制接口拒绝连接"};
  if (err.Is(serviceapi::ErrAPIVersionTooOld())) return {"service.api_version", err.ToString()};
  if (err.Is(serviceapi::ErrNoActiveInstance()))
    return {"service.no_instance", "控制接口尚未报告活动内核"};
  if (err.Is(errUnchangedCoreInstance()))
    return {"service.instance_unchanged", "控制接口仍报告重载前的内核实例"};
  return {"service.api_unavailable", "控制接口未返回可用状态"};
}

base::Error readyFailure(const base::Error& err) {
  lifecycleFailure f = classifyReadyFailure(err);
  return newLifecycleFailure(std::move(f.code), std::move(f.message), err);
}

coreLogCheckpoint checkpointCoreLog(const std::string& path) {
  coreLogCheckpoint cp;
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd.ok()) return cp;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return cp;
  int64_t n = std::min<int64_t>(st.st_size, kCheckpointTailBytes);
  auto tail = ReadAt(fd->get(), st.st_size - n, n, path);
  if (!tail.ok() || static_cast<int64_t>(tail->size()) != n) return cp;
  cp.status = coreLogCheckpoint::FileStatus{st.st_dev, st.st_ino, st.st_size};
  cp.tail = std::move(*tail);
  return cp;
}

base::Error coreLogCheckpoint::failure(const std::string& path, const base::Error& cause) const {
  if (!status || cause.Is(base::kCodeCanceled)) return cause;
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd.ok()) return cause;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return cause;
  if (st.st_dev != status->dev || st.st_ino != status->ino || st.st_size <= status->size)
    return cause;
  // A log rewritten in place no longer ends its old part with the bytes seen
  // at the checkpoint; its new bytes are not the core's latest words.
  auto old_tail = ReadAt(fd->get(), status->size - static_cast<int64_t>(tail.size()),
                         static_cast<int64_t>(tail.size()), path);
  if (!old_tail.ok() || *old_tail != tail) return cause;
  int64_t start = std::max<int64_t>(status->size, st.st_size - kCoreLogScanBytes);
  auto fresh = ReadAt(fd->get(), start, st.st_size - start, path);
  if (!fresh.ok()) return cause;
  std::string_view rest = *fresh;
  if (start > status->size || (!tail.empty() && tail.back() != '\n')) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string line = coreFailureLine(rest);
  if (line.empty()) return cause;
  return newLifecycleFailure("service.core_fatal", line + "；" + cause.ToString(), cause);
}

std::string coreFailureLine(std::string_view output) {
  size_t last = output.rfind('\n');
  if (last == std::string_view::npos) return "";
  std::string text = logfile::RedactText(output.substr(0, last + 1));
  std::string_view all = text;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = base::TrimSpace(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.size() > 4 && line.starts_with("FATAL") && line.size() > 5 && line[5] == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos) return logfile::RedactMessage(line.substr(close + 1));
    }
    if ((line.size() >= 6 && line.starts_with("FATAL ")) ||
        (line.size() >= 7 && line.starts_with("panic: ")) ||
        (line.size() >= 13 && line.starts_with("fatal error: "))) {
      return logfile::RedactMessage(line);
    }
    if (auto message = ZonedFatal(line)) return logfile::RedactMessage(*message);
  }
  return "";
}

}  // namespace module
