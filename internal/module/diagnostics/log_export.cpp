/*
 * Builds the archive in a temporary file beside the target and renames it into place, so nothing
 * is written to the target path until the earlier steps have succeeded. ExportLogs sets the order:
 * the TargetInfo read before any file is created decides, once the archive is flushed, which owner
 * and mode the new file gets. Archiving, flushing, closing, metadata changes and the rename go
 * through ExportSteps and can be replaced by the caller, while inspecting the target and creating
 * the directory and temporary file are direct calls.
 */
#include "internal/module/diagnostics/log_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/module/diagnostics/diagnostics.h"

namespace module {
namespace {

struct TargetInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// The target as it stands, without following a final link; nullopt when it
// does not exist.
base::Result<std::optional<TargetInfo>> InspectTarget(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    // ENOENT also covers a missing parent directory, which ExportLogs creates afterwards. A path
    // that runs through a regular file gives ENOTDIR instead and ends the export here.
    if (errno == ENOENT) return std::optional<TargetInfo>();
    return base::OsError("lstat", target, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Error::New(std::string(kCodeExportTargetNotFile), "诊断包目标不是普通文件");
  }
  return std::optional<TargetInfo>(TargetInfo{st.st_uid, st.st_gid, st.st_mode});
}

// The directory part of the target exactly as written, so the temporary file
// lands where the kernel will resolve the target (a lexical clean could step
// over ".." differently than a link in the path does).
std::string TargetDir(const std::string& target) {
  // "out/diag.tar.gz" gives "out" and "diag.tar.gz" gives ".". "/diag.tar.gz" needs its own case,
  // because substr(0, 0) would be an empty path instead of the root.
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return target.substr(0, slash);
}

// A new archive is private to root; a replaced one keeps what its owner had.
base::Error ApplyTargetMetadata(const ExportSteps& steps, int fd, const std::string& tmp,
                                const std::optional<TargetInfo>& target) {
  if (!target) return steps.chmod(fd, tmp, 0600);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::OsError("stat", tmp, errno);
  // Skipping the call when both ids match lets a process replace its own file without the
  // privilege to change owners.
  if (st.st_uid != target->uid || st.st_gid != target->gid) {
    if (base::Error e = steps.chown(fd, tmp, target->uid, target->gid); !e.ok()) return e;
  }
  // The mode comes after the owner, so wider permissions are granted only once the file has its
  // final owner. The mask drops the file type and the special bits: 04644 becomes 0644.
  return steps.chmod(fd, tmp, target->mode & 0777);
}

}  // namespace

ExportSteps ExportSteps::Real() {
  ExportSteps s;
  s.archive = [](const base::Context& ctx, const ByteSink& out, const Options& opts) {
    return ExportDiagnostics(ctx, out, opts);
  };
  s.sync = base::SyncFile;
  s.close = [](int fd, std::string_view name) { return base::UniqueFd(fd).Close(name); };
  s.chown = [](int fd, std::string_view name, uid_t uid, gid_t gid) {
    int rc;
    do {
      rc = ::fchown(fd, uid, gid);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? base::Error() : base::OsError("chown", name, errno);
  };
  s.chmod = [](int fd, std::string_view name, mode_t mode) {
    return ::fchmod(fd, mode) == 0 ? base::Error() : base::OsError("chmod", name, errno);
  };
  s.rename = base::Rename;
  return s;
}

base::Error ExportLogs(const base::Context& ctx, const std::string& target, const Options& opts,
                       const ExportSteps& steps) {
  if (base::TrimSpace(target).empty()) {
    return base::Error::New(std::string(kCodeExportPathEmpty), "诊断包路径不能为空");
  }
  auto existing = InspectTarget(target);
  if (!existing.ok()) return existing.error();
  const std::string dir = TargetDir(target);
  if (base::Error e = base::MakeDirs(dir, 0700); !e.ok()) return e;
  auto created = base::CreateTemp(dir, ".diagnostics-*");
  if (!created.ok()) return created.error();
  base::TempFile tmp = std::move(created).value();

  bool renamed = false;
  // Holds references, so the destructor sees the value that renamed has at scope exit, and each
  // early return below removes the file. It is declared after tmp and therefore destroyed first,
  // while the path string still exists.
  struct Remover {
    const std::string& path;
    const bool& renamed;
    ~Remover() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remover{tmp.path, renamed};

  const int fd = tmp.fd.get();
  // Gives up tmp's ownership before closing, so the descriptor is not closed a second time when
  // tmp is destroyed. Each path below calls this once, and fd must not be used afterwards.
  auto close_fd = [&]() { return steps.close(tmp.fd.release(), tmp.path); };
  base::Error archived = steps.archive(
      ctx, [fd, &tmp](std::string_view data) { return base::WriteAll(fd, data, tmp.path); }, opts);
  // Runs even when archiving failed, so that the joined error can report both failures together
  // with that of the close.
  base::Error flushed = steps.sync(fd, tmp.path);
  if (!archived.ok() || !flushed.ok()) return base::Error::Join({archived, flushed, close_fd()});
  if (base::Error e = ApplyTargetMetadata(steps, fd, tmp.path, existing.value()); !e.ok()) {
    (void)close_fd();
    return e;
  }
  // A delayed write error may surface only at close, so the result has to be known before the
  // rename replaces the old archive.
  if (base::Error e = close_fd(); !e.ok()) return e;
  if (base::Error e = steps.rename(tmp.path, target); !e.ok()) return e;
  renamed = true;
  return {};
}

}  // namespace module
