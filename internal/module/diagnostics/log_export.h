// Writing the diagnostics archive to a file the user names ("logs export"),
// often in a shared download directory. The target is replaced in one
// rename: a reader, and the target after any failure, sees either its old
// content or the complete new archive, never a part.
//
//   lstat target            (no link followed; only a regular file may be replaced)
//   mkdir -p its directory  (0700)
//   <dir>/.diagnostics-N    (created exclusively, 0600)
//   archive, flush          (ExportDiagnostics into the open file)
//   owner and mode          (on the open descriptor: the target's, or 0600 for a new one)
//   close, rename over the target
//
// The owner and mode go on the open descriptor, never on a path: root
// following a link swapped in under the temporary name would otherwise give
// some other file away. The temporary file is removed on every failure.
// Takes no lock; two exports to one target each use their own temporary file
// and the later rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/diagnostics/archive.h"
#include "internal/module/options/options.h"

namespace module {

// A blank target.
inline constexpr std::string_view kCodeExportPathEmpty = "diagnostics.path_empty";
// The target exists and is not a regular file.
inline constexpr std::string_view kCodeExportTargetNotFile = "diagnostics.target_not_file";

// The steps of ExportLogs that a test makes fail. The defaults are the real
// thing; descriptors belong to ExportLogs.
struct ExportSteps {
  std::function<base::Error(const base::Context& ctx, const ByteSink& out, const Options& opts)>
      archive;                                                      // ExportDiagnostics
  std::function<base::Error(int fd, std::string_view name)> sync;   // base::SyncFile
  std::function<base::Error(int fd, std::string_view name)> close;  // close(2)
  std::function<base::Error(int fd, std::string_view name, uid_t, gid_t)> chown;  // fchown(2)
  std::function<base::Error(int fd, std::string_view name, mode_t)> chmod;        // fchmod(2)
  std::function<base::Error(const std::string& from, const std::string& to)> rename;

  // Every step set to the real one.
  static ExportSteps Real();
};

// Writes the diagnostics archive of `opts` to `target` (used exactly as
// given unless it is blank after trimming: kCodeExportPathEmpty,
// "诊断包路径不能为空"). An existing target that is not a regular file (a link
// too, wherever it points) fails with kCodeExportTargetNotFile
// ("诊断包目标不是普通文件") and is left alone; an existing regular file keeps
// its owner, group and permission bits (not set-id or sticky bits); a new
// one is 0600 in a directory created 0700. Other failures are the step's own
// error (the archive's, flush and close joined). Blocks on the disk only;
// `ctx` ending stops the archive with its Err() and leaves the target alone.
base::Error ExportLogs(const base::Context& ctx, const std::string& target, const Options& opts,
                       const ExportSteps& steps = ExportSteps::Real());

}  // namespace module
