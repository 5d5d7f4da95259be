// The atomic file write that the catalog and the system's small state files
// use: the bytes go to a fresh temporary file ".travolen-<random>.tmp" beside
// the target (mode 0600 at creation, then the requested bits), are flushed to
// the storage device, and the file is renamed over the target. A reader sees
// the old or the new content, never a mixture; a failure leaves the target as
// it was and no temporary file behind. The directory itself is not flushed.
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

}  // namespace provider
