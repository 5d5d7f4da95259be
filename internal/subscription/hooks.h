// Seams of the subscription engine for tests that must see a stage as it is
// reached, or make a metadata save or a history write fail. The defaults call
// the real thing. Not to be changed while an update runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/catalog/metadata.h"
#include "internal/fetch/fetch.h"

namespace subscription {

struct Hooks {
  // Runs after every progress write of an update (also with an empty
  // progress directory), with the stage and its message.
  std::function<void(std::string_view stage, std::string_view message)> after_progress;
  // Saves a group's meta.json (catalog::SaveMetadataAtomicLocked).
  std::function<base::Error(const std::string& path, const catalog::Metadata& m)> save_metadata;
  // Replaces a small state file (history.jsonl, the progress file, the
  // cancel marker) with `bytes`: an atomic 0600 write.
  std::function<base::Error(const std::string& path, std::string_view bytes)> write_file;
  // The downloader's seams (trust store, dialling).
  fetch::Hooks fetch;
};

// The package's hooks, filled with the defaults.
Hooks& hooks();
// Puts the defaults back.
void resetHooks();

}  // namespace subscription
