#include "internal/module/configapply/config_write.h"

#include "internal/base/file.h"

namespace module {

base::Error writeConfigAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  return base::WriteFileAtomic(path, bytes,
                               {.mode = perm,
                                .dir_mode = 0700,
                                .make_dirs = true,
                                .temp_pattern = ".config-journal-*",
                                .sync_dir = true});
}

}  // namespace module
