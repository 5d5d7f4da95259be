#include "internal/provider/write.h"

#include "internal/base/file.h"

namespace provider {

base::Error WriteAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  base::AtomicWriteOptions options;
  options.mode = perm;
  options.temp_pattern = ".travolen-*.tmp";
  return base::WriteFileAtomic(path, bytes, options);
}

}  // namespace provider
