#include "internal/config/editor.h"

namespace config {

base::Result<std::unique_ptr<Editor>> Lock(const base::Context& ctx, const std::string& file) {
  auto lock = processlock::Acquire(ctx, file + ".lock");
  if (!lock.ok()) return lock.error();
  return std::make_unique<Editor>(std::move(*lock));
}

}  // namespace config
