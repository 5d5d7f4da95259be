#include "internal/module/configapply/config_write.h"

#include "internal/base/file.h"

namespace module {

namespace {

base::AtomicWriteOptions configWriteOptions(mode_t perm) {
  return {.mode = perm,
          .dir_mode = 0700,
          .make_dirs = true,
          .temp_pattern = ".config-journal-*",
          .sync_dir = true};
}

}  // namespace

base::Error writeConfigAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  return base::WriteFileAtomic(path, bytes, configWriteOptions(perm));
}

base::Error writeConfigAtomicPieces(
    const std::string& path, mode_t perm,
    const std::function<base::Error(const base::PieceWriter& write)>& produce) {
  return base::WriteFileAtomicPieces(path, produce, configWriteOptions(perm));
}

}  // namespace module
