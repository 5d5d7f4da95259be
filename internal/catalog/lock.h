// The catalog's cross-process locks. Every process that touches the catalog
// (one-shot commands, the worker, the API host inside the worker) serialises
// through lock files kept beside the catalog root, never inside it, so that a
// group directory holds nothing but the group's own files: "root" guards the
// whole catalog and "group-<id>" one group. A mutation takes its group lock,
// then the root lock, and releases them root first; queries take only the
// root lock; nobody takes a group lock while holding the root lock. Taking
// the root lock for any catalog operation first finishes or undoes every
// interrupted transaction (RecoverLocked, transaction.h), so nothing ever
// reads a half-changed group. Locks are not re-entrant, also within one
// process: each acquisition opens its lock file anew.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/processlock/processlock.h"

namespace catalog {

inline constexpr std::string_view kRootLockName = "root";

// Held catalog locks. Release() frees them in the reverse order of taking;
// calling it again, or destroying the object afterwards, does nothing more.
// Move-only.
class HeldLocks {
 public:
  HeldLocks() = default;
  HeldLocks(HeldLocks&&) noexcept = default;
  HeldLocks& operator=(HeldLocks&& other) noexcept;
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  ~HeldLocks() { Release(); }

  void Release();
  bool held() const { return !locks_.empty(); }

  // Takes over `other`'s locks as the later ones (released first).
  void Adopt(HeldLocks other);

 private:
  friend base::Result<HeldLocks> acquireFileLock(const base::Context&, const std::string&,
                                                 std::string_view);
  std::vector<std::unique_ptr<processlock::Lock>> locks_;  // in order of taking
};

// The lock file of `lock_name` for `root`: the root is cleaned and made
// absolute (A), and the file is ".<base>.travolen-<16 hex>.lock" in A's
// parent directory, where the digits are the first 8 bytes of SHA-256 over
// A, a zero byte and the lock name, and <base> is A's last element
// ("catalog" for "/"). Fails with "Catalog 根目录不能为空" for a blank root.
base::Result<std::string> catalogLockPath(std::string_view root, std::string_view lock_name);

// catalogLockPath, then the waiting lock on that file (polling every 25 ms
// until `ctx` ends, whose error is then the failure).
base::Result<HeldLocks> acquireFileLock(const base::Context& ctx, const std::string& root,
                                        std::string_view lock_name);

// The lock of one group ("group-<id>"). Does not recover. Fails with
// "非法 Catalog 分组 ID: <id>" for an id that is not a valid group id.
base::Result<HeldLocks> Acquire(const base::Context& ctx, const std::string& root,
                                std::string_view id);

// The root lock alone. Callers outside the catalog follow it with
// RecoverLocked and release the lock when that fails.
base::Result<HeldLocks> AcquireRoot(const base::Context& ctx, const std::string& root);

// AcquireRoot, then RecoverLocked; when the recovery fails the lock is
// released and the recovery's error returned. Every query starts with it.
base::Result<HeldLocks> acquireCatalogRootAndRecover(const base::Context& ctx,
                                                     const std::string& root);

// The group lock of `id`, then the root lock with recovery; on a failure of
// the second the group lock is released. The result releases root, then
// group. Every group mutation starts with it.
base::Result<HeldLocks> acquireCatalogMutation(const base::Context& ctx, const std::string& root,
                                               std::string_view id);

}  // namespace catalog
