// The editor lock of a configuration file. Every writer of module.json, the
// inbound settings and the core's main configuration takes it on the file
// first and releases it after its write, so two edits of one file never
// interleave. Readers take nothing: writers replace files atomically. The
// lock lives on "<file>.lock" beside the file, shared between processes.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/processlock/processlock.h"

namespace config {

// A held editor lock. Released once, by Release() or by destruction.
class Editor {
 public:
  explicit Editor(std::unique_ptr<processlock::Lock> lock) : lock_(std::move(lock)) {}
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Frees the lock; later calls return the first outcome.
  base::Error Release() { return lock_->Release(); }
  // The lock file's path ("<file>.lock").
  const std::string& path() const { return lock_->path(); }

 private:
  std::unique_ptr<processlock::Lock> lock_;
};

// Takes the editor lock of `file`, waiting until it is free or `ctx` ends
// (then the context's error). Blocks; honours ctx.
base::Result<std::unique_ptr<Editor>> Lock(const base::Context& ctx, const std::string& file);

}  // namespace config
