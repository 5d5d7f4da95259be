#include "internal/catalog/lock.h"

#include <openssl/evp.h>

#include "internal/base/text.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/transaction.h"
#include "internal/paths/paths.h"

namespace catalog {
namespace {

std::string Sha256Prefix(std::string_view a, std::string_view name) {
  std::string input(a);
  input.push_back('\0');
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

HeldLocks& HeldLocks::operator=(HeldLocks&& other) noexcept {
  if (this != &other) {
    Release();
    locks_ = std::move(other.locks_);
    other.locks_.clear();
  }
  return *this;
}

void HeldLocks::Release() {
  // A release failure leaves nothing to do: the descriptor is closed either
  // way, and closing drops the lock.
  while (!locks_.empty()) {
    (void)locks_.back()->Release();
    locks_.pop_back();
  }
}

void HeldLocks::Adopt(HeldLocks other) {
  for (auto& l : other.locks_) locks_.push_back(std::move(l));
  other.locks_.clear();
}

base::Result<std::string> catalogLockPath(std::string_view root, std::string_view lock_name) {
  if (base::TrimSpace(root).empty()) return base::Error::New("Catalog 根目录不能为空");
  base::Result<std::string> abs = paths::Abs(root);
  if (!abs.ok()) return abs.error();
  const std::string& a = *abs;
  std::string base_name = a.substr(a.find_last_of('/') + 1);
  if (base_name.empty() || base_name == "." || base_name == "/") base_name = "catalog";
  return paths::Join(paths::Dir(a),
                     "." + base_name + ".travolen-" + Sha256Prefix(a, lock_name) + ".lock");
}

base::Result<HeldLocks> acquireFileLock(const base::Context& ctx, const std::string& root,
                                        std::string_view lock_name) {
  base::Result<std::string> path = catalogLockPath(root, lock_name);
  if (!path.ok()) return path.error();
  auto lock = processlock::Acquire(ctx, *path);
  if (!lock.ok()) return lock.error();
  HeldLocks held;
  held.locks_.push_back(std::move(lock).value());
  return held;
}

base::Result<HeldLocks> Acquire(const base::Context& ctx, const std::string& root,
                                std::string_view id) {
  if (!isValidGroupID(id)) return base::Error::New("非法 Catalog 分组 ID: " + std::string(id));
  return acquireFileLock(ctx, root, "group-" + std::string(id));
}

base::Result<HeldLocks> AcquireRoot(const base::Context& ctx, const std::string& root) {
  return acquireFileLock(ctx, root, kRootLockName);
}

base::Result<HeldLocks> acquireCatalogRootAndRecover(const base::Context& ctx,
                                                     const std::string& root) {
  base::Result<HeldLocks> held = AcquireRoot(ctx, root);
  if (!held.ok()) return held.error();
  if (base::Error e = RecoverLocked(root); !e.ok()) return e;  // held releases on return
  return held;
}

base::Result<HeldLocks> acquireCatalogMutation(const base::Context& ctx, const std::string& root,
                                               std::string_view id) {
  base::Result<HeldLocks> group = Acquire(ctx, root, id);
  if (!group.ok()) return group.error();
  base::Result<HeldLocks> root_lock = acquireCatalogRootAndRecover(ctx, root);
  if (!root_lock.ok()) return root_lock.error();
  HeldLocks both = std::move(group).value();
  both.Adopt(std::move(root_lock).value());
  return both;
}

}  // namespace catalog
