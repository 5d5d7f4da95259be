// The start preparation: the proxy core never runs on the user's own main
// configuration but on an effective runtime configuration written before
// every start, reload and check. It holds every top-level member of the
// user's config.json (sorted, re-indented, inner content untouched), the one
// managed inbound built from the inbound settings appended to "inbounds", and
// one provider per catalog group with nodes appended to "providers". All
// checks run before anything is written, so a refused preparation leaves the
// previous file as it was. The callers hold the editor locks of the module
// settings, the inbound settings and the main configuration; the catalog's
// root lock is taken and released inside the catalog reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/runtime.h"
#include "internal/module/configapply/network.h"
#include "internal/module/options/options.h"

namespace module {

// A prepared start: what the core's check, start and reload need.
struct preparedConfig {
  catalog::RuntimeResult Runtime;
  std::string ConfigPath;  // RuntimeDir/config.json
  std::string Backend;     // "ebpf" or "tun"
  // The evaluation the build was based on; always set by Prepare.
  std::shared_ptr<const NetworkEvaluation> Network;
};

// Validates the options, the inbound settings and the main configuration
// against each other and the catalog, decides the DNS bypass from the network
// policy, builds the managed inbound and writes RuntimeDir/config.json. Logs
// one WARN line per per-app reference that is not installed. Blocks while the
// package service tool and the network reader run, both under `ctx`. The
// first failure is returned as it is and nothing is written.
base::Result<preparedConfig> Prepare(const base::Context& ctx, const Options& opts);
// As Prepare, for a caller that holds the main configuration in memory:
// `main_config` is configObject of the bytes of SingBoxDir/config.json, and
// the file is not read again.
base::Result<preparedConfig> Prepare(const base::Context& ctx, const Options& opts,
                                     base::json::Value main_config);

// Merges the main configuration SingBoxDir/config.json with `inbounds` and
// `providers` and writes the result to `target` (0600) with
// writeConfigAtomicPieces. A context that ended before the file is replaced
// gives its error, and the file stays as it was.
base::Error writeEffectiveConfig(const base::Context& ctx, const std::string& singbox_dir,
                                 const std::string& target,
                                 const std::vector<base::json::Value>& inbounds,
                                 const std::vector<base::json::Value>& providers);
// The same merge and write of a main configuration already read with
// configObject.
base::Error writeEffectiveObject(const base::Context& ctx, base::json::Value main_config,
                                 const std::string& target,
                                 const std::vector<base::json::Value>& inbounds,
                                 const std::vector<base::json::Value>& providers);

// Appends `entries` to the array member `name` of `object` (created when
// missing; null reads as empty); no entries change nothing. A member that is
// no array fails with "invalid <name>: <cause>".
base::Error appendConfigEntries(base::json::Value& object, std::string_view name,
                                const std::vector<base::json::Value>& entries);

}  // namespace module
