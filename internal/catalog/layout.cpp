#include "internal/catalog/layout.h"

#include <cassert>
#include <system_error>

namespace catalog {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool isValidGroupID(std::string_view id) {
  if (id.empty() || !IsAlnum(id.front())) return false;
  for (char c : id) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return id != kStagingDir && id.find("..") == std::string_view::npos;
}

bool isGroupDir(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  std::filesystem::file_status st = entry.symlink_status(ec);
  if (ec || st.type() != std::filesystem::file_type::directory) return false;
  return isValidGroupID(entry.path().filename().native());
}

std::string GroupDir(std::string_view root, std::string_view id) {
  assert(isValidGroupID(id));
  return JoinPath(root, id);
}

std::optional<std::string> ProgressPath(std::string_view progress_dir, std::string_view id) {
  if (!isValidGroupID(id)) return std::nullopt;
  return JoinPath(progress_dir, std::string(id) + ".progress.json");
}

std::string UpdateLockDir(std::string_view root, std::string_view id) {
  return JoinPath(JoinPath(JoinPath(root, kStagingDir), "locks"), std::string(id) + ".lock");
}

}  // namespace catalog
