/*
 * Answers an export request in two stages: the archive is first written to a temporary file under
 * a time-out, then that file is reopened and served. The query is checked before a slot is taken,
 * and the slot before the disk is touched, so a refused request leaves nothing behind. Cleanup
 * hangs on local guards, which run in reverse order of declaration: the file is unlinked first,
 * then the slot is given back, then the context is cancelled. Moving a guard changes that order.
 */
#include "internal/httpapi/diagnostics_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/httpapi/file_serving.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/diagnostics/diagnostics.h"
#include "internal/paths/paths.h"

namespace httpapi {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At most 64 characters of ^[A-Za-z0-9.+_-]+$.
bool ValidManagerVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '+' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// At most 20 characters of ^[0-9]+$.
bool ValidManagerVersionCode(std::string_view v) {
  // The code is kept as text and never converted, so 20 digits cannot overflow anything here.
  if (v.empty() || v.size() > 20) return false;
  for (char c : v) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Removes the temporary file on every way out of the handler.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Error CloseFd(base::UniqueFd& fd, const std::string& path) {
  // Released before the close, so the UniqueFd cannot close the same number again later. EINTR
  // counts as closed, because Linux has freed the descriptor by then.
  int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return base::OsError("close", path, errno);
  return {};
}

}  // namespace

void exportDiagnostics(Server& s, const DiagnosticsHooks& hooks, ResponseWriter& w, Request& r) {
  auto query = resourceQuery(r, {"manager_version", "manager_version_code"});
  if (!query.ok()) {
    s.fail(w, r.ctx, query.error());
    return;
  }
  module::Options opts = s.options();
  // An empty value is treated like an absent one: the server's own option stays in place.
  if (std::string v = base::url::Get(*query, "manager_version"); !v.empty()) {
    if (!ValidManagerVersion(v)) {
      s.fail(w, r.ctx, invalid("管理器版本无效"));
      return;
    }
    opts.ManagerVersion = v;
  }
  if (std::string v = base::url::Get(*query, "manager_version_code"); !v.empty()) {
    if (!ValidManagerVersionCode(v)) {
      s.fail(w, r.ctx, invalid("管理器版本号无效"));
      return;
    }
    opts.ManagerVersionCode = v;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, hooks.timeout);
  struct EndContext {
    base::CancelFunc cancel;
    ~EndContext() { cancel(); }
  } end_context{cancel};
  if (!s.expensive().TryTake()) {
    s.fail(w, r.ctx, busy());
    return;
  }
  // Declared before the file's guard so that it runs after it: a free slot means the file is gone.
  struct GiveBack {
    Server& s;
    ~GiveBack() { s.expensive().Give(); }
  } give_back{s};

  const std::string dir = paths::New(opts.ModuleDir).APITempDir();
  if (base::Error e = base::MakeDirs(dir, 0700); !e.ok()) {
    s.fail(w, r.ctx, e);
    return;
  }
  auto temp = base::CreateTemp(dir, "diagnostics-*");
  if (!temp.ok()) {
    s.fail(w, r.ctx, temp.error());
    return;
  }
  RemoveOnExit remove{temp->path};

  // Every write checks the time-out first, so an expired export stops at
  // once instead of finishing a file nobody will receive.
  const std::string& path = temp->path;
  const int fd = temp->fd.get();
  // The hook is given no context, so it learns of the time-out only through the error this
  // returns.
  module::ByteSink sink = [&ctx = ctx, fd, &path](std::string_view data) -> base::Error {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    return base::WriteAll(fd, data, path);
  };
  base::Error archived =
      hooks.archive ? hooks.archive(sink, opts) : module::ExportDiagnostics(ctx, sink, opts);
  // Sync and close run even after a failed archive, and the join reports whichever of the three
  // failed.
  base::Error synced = base::SyncFile(fd, path);
  base::Error closed = CloseFd(temp->fd, path);
  if (base::Error e = base::Error::Join({archived, synced, closed}); !e.ok()) {
    // Judged under the export's own time-out, which is the request's.
    s.fail(w, ctx, e);
    return;
  }
  // The client is gone or the request has ended: nothing is written, and the guards clean up.
  if (!r.ctx.Err().ok()) return;

  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    s.fail(w, r.ctx, base::OsError("open", path, errno));
    return;
  }
  w.header().Set("Content-Disposition", "attachment; filename=\"Travolen_Diagnostics.tar.gz\"");
  w.header().Set("Content-Type", "application/gzip");
  // Sending gets 60 seconds of its own from here, apart from the time spent on the archive.
  w.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The descriptor is only lent: `file` must stay open until this returns.
  serveContent(w, r,
               {.fd = file.get(), .size = static_cast<uint64_t>(st.st_size), .modified = modified});
}

}  // namespace httpapi
