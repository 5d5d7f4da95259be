// The atomic file write that the catalog and the system's small state files
// use: the bytes go to a fresh temporary file ".travolen-<pid>-<random>.tmp"
// beside the target (mode 0600 at creation, then the requested bits), are
// flushed to the storage device, and the file is renamed over the target. A
// reader sees the old or the new content, never a mixture; a failure leaves
// the target as it was and no temporary file behind. The directory itself is
// not flushed. Only a writer killed mid-write leaves its temporary file; the
// pid in its name lets a later writer tell it from one still being written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace provider {

// Replaces `path` with `bytes`, creating missing directories (0700). The file
// ends with exactly `perm` (not subject to the umask). The first failing
// step's error is returned ("mkdir ...", "open ...", "write ...: no space left
// on device", "sync ...", "close ...", "rename ..."), with base's os.* codes.
base::Error WriteAtomic(const std::string& path, std::string_view bytes, mode_t perm);

// The temporary file's name: kTempPrefix, the writer's pid, "-", a random
// number and kTempSuffix.
inline constexpr std::string_view kTempPrefix = ".travolen-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// Removes the temporary files in `dir` whose writer no longer lives (best
// effort, nothing reported).
void RemoveOrphanedTemps(const std::string& dir);

}  // namespace provider
