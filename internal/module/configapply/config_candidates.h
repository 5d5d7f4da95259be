// Trial checks of a candidate configuration before it replaces the file in
// use: the candidate is prepared the way a start would prepare it, inside a
// scratch directory, and handed to the core's own check.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"

namespace module {

// Copies `from` to `to` (created or truncated) and sets `mode` explicitly.
base::Error copyFile(const std::string& from, const std::string& to, mode_t mode);
// Writes `bytes` to `to` (created or truncated) and sets `mode` explicitly.
base::Error writeFile(const std::string& to, std::string_view bytes, mode_t mode);

// Copies a tree in name order: directories at 0700, files at 0600. Links to
// directories and regular files are followed; any other entry (a FIFO, a
// socket, a device) is refused by name so that the copy never blocks. A
// missing source copies nothing.
base::Error copyDirectory(const std::string& from, const std::string& to);

// The scratch files of an apply carry the writing process's pid after their
// prefix (base::OrphanablePrefix), so that what a killed apply left (a
// candidate holds the whole document, node passwords included) can be told
// from the files of one still running.
inline constexpr std::string_view kCandidatePrefix = ".config-candidate-";
inline constexpr std::string_view kConfigCheckDirPrefix = "travolen-config-check-";
inline constexpr std::string_view kInboundCheckDirPrefix = "travolen-inbound-check-";

// A fresh directory named "<prefix><pid>-XXXXXX" in $TMPDIR (a relative one
// taken from the working directory), else /data/local/tmp.
base::Result<std::string> makeCheckDirectory(std::string_view prefix);

// The directories of the configuration files that a change may replace:
// those of the module settings and the inbound settings, the core's own
// directory and its local rule sets; cleaned, sorted, each once.
std::vector<std::string> configFileDirectories(const Options& opts);

// Removes the candidates beside the configuration files and the check
// directories whose writer no longer lives; those of living processes stay.
// Best effort: what cannot be read or removed stays.
void removeOrphanedCandidates(const Options& opts);

// The trial tree check of a main-configuration candidate.
base::Error validateSingBoxTree(const base::Context& ctx, const std::string& candidate_path,
                                const Options& opts);
// The same check of a candidate held in memory: `bytes` (the content of
// the candidate file at `candidate_path`) and `main_config`, configObject of
// them, which the preparation merges without reading the copy in the check
// directory back.
base::Error validateSingBoxTree(const base::Context& ctx, const std::string& candidate_path,
                                std::string_view bytes, base::json::Value main_config,
                                const Options& opts);

// The candidate check of an inbound-settings candidate (whole or `section`).
base::Error validateInboundTree(const base::Context& ctx, const std::string& candidate_path,
                                std::string_view content, std::string_view section,
                                const Options& opts);

// The candidate check of the whole main configuration and of the local rule
// sets, by target name.
base::Error validateConfig(const base::Context& ctx, std::string_view target,
                           const std::string& candidate_path, std::string_view content,
                           const Options& opts);

}  // namespace module
