// The least of the core's cache-file store that the system needs: open an
// existing file (never creating it) under the store's own file lock, read a
// key from a top-level or nested bucket, and delete one key in a
// copy-on-write transaction. The file is outside input: every offset read
// from it is checked, and a damaged file gives an error, never a crash.
//
// File format: fixed-size pages; pages 0 and 1 are meta pages (the valid one
// with the higher transaction id is current); buckets are B+trees of branch
// and leaf pages; a small bucket lives inline in its parent's leaf value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace boltdb {

inline constexpr std::string_view kCodeInvalid = "boltdb.invalid";
inline constexpr std::string_view kCodeTimeout = "boltdb.timeout";

struct OpenOptions {
  // How long to wait for the store's exclusive file lock.
  std::chrono::milliseconds lock_timeout{1000};
};

class Store {
 public:
  // Opens `path` for reading and writing without creating it and without
  // following a symbolic link; only a regular file is accepted. Takes an
  // exclusive flock, retried until `lock_timeout` (then kCodeTimeout), and
  // validates the meta pages (kCodeInvalid). A zero-length file is a store
  // that was never initialised: it opens as a store without buckets and is
  // left as it is. The descriptor is close-on-exec.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   const OpenOptions& opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The value stored under `key` in the bucket reached through `bucket_path`
  // (names from the top level down); nullopt when a bucket or the key is
  // missing or the key names a bucket.
  base::Result<std::optional<std::string>> Get(const std::vector<std::string>& bucket_path,
                                               const std::string& key);

  // Deletes `key` (a plain value, not a bucket) from that bucket in one
  // committed transaction; whether it existed (nothing is written if not).
  // The tree is left as the format's own writers leave it, so that they can
  // keep writing to it: branch keys follow a changed first key, a node that
  // falls below a quarter page or to too few keys merges into a sibling, an
  // empty one leaves its parent, and a root branch with one child gives way
  // to it; every page given up is in the new freelist. Data pages reach the
  // disk before the new meta page does.
  base::Result<bool> Delete(const std::vector<std::string>& bucket_path, const std::string& key);

  // Releases the lock and closes the file; idempotent.
  base::Error Close();

  // Test seam: called between the data pages' flush and the meta write.
  void set_before_meta_hook(std::function<void()> f) { before_meta_ = std::move(f); }

 private:
  Store() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::function<void()> before_meta_;
};

}  // namespace boltdb
