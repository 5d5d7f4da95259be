// The one atomic write of configuration files that the module owns: the
// effective runtime configuration, the apply journal and the defaults the
// mode and policy commands save. A reader sees the old or the new file,
// never a mixture, and a power cut after it returns keeps the new file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace module {

// Replaces `path` with `bytes` at permission `perm`: the directory is created
// (0700) when missing, a temporary ".config-journal-<random>" beside the
// target is written and flushed, renamed over the target, and the directory
// is flushed. The temporary file is removed on every failure path; each
// step's failure is returned as it is.
base::Error writeConfigAtomic(const std::string& path, std::string_view bytes, mode_t perm);
// The same replacement with the bytes made in pieces by `produce`, for a
// file too large to hold whole in memory: the same steps in the same order,
// the flush and the rename only after `produce` succeeded.
base::Error writeConfigAtomicPieces(
    const std::string& path, mode_t perm,
    const std::function<base::Error(const base::PieceWriter& write)>& produce);

}  // namespace module
