#include "internal/provider/write.h"

#include "internal/base/file.h"

namespace provider {

base::Error WriteAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  base::AtomicWriteOptions options;
  options.mode = perm;
  options.temp_pattern = base::OrphanablePrefix(kTempPrefix) + "*" + std::string(kTempSuffix);
  return base::WriteFileAtomic(path, bytes, options);
}

void RemoveOrphanedTemps(const std::string& dir) {
  base::RemoveOrphans(dir, kTempPrefix, kTempSuffix);
}

}  // namespace provider
