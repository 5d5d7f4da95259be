// The one atomic write of configuration files that the module owns: the
// effective runtime configuration, the apply journal and the defaults the
// mode and policy commands save. A reader sees the old or the new file,
// never a mixture, and a power cut after it returns keeps the new file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace module {

// Replaces `path` with `bytes` at permission `perm`: the directory is created
// (0700) when missing, a temporary ".config-journal-<random>" beside the
// target is written and flushed, renamed over the target, and the directory
// is flushed. The temporary file is removed on every failure path; each
// step's failure is returned as it is.
base::Error writeConfigAtomic(const std::string& path, std::string_view bytes, mode_t perm);

}  // namespace module
