// The diagnostics archive: one gzip-compressed tar stream that a user hands
// over when something goes wrong. It holds, in this order, the recorded
// service state, the service and core logs with their rotated copies, the
// module, inbound and core configurations, the local and remote rule sets, the
// node catalog (without its staging directories) and a README.txt naming the
// versions, the time and how many members were left out.
//
// Everything that may hold a secret passes logfile::RedactText first; a
// ".json" member that is not strictly valid JSON is replaced by a fixed
// notice instead, since redacting a broken document as plain text could miss
// a secret. Only the remote rule sets (downloaded, public) go in byte for
// byte. The archive is bounded on both ends: a budget on the bytes read from
// all sources, a limit per whole file, tails of the logs, and a cap on the
// compressed output. It is streamed: at most one source is held in memory.
//
// The fixed sources and logs are read through links; the walks never follow
// one, and a rule-set directory is walked only when it (and the "rules"
// directory above it) is a real directory, not a link to files elsewhere.
//
// No lock is taken: sources are read while other processes may change them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/module/diagnostics/archive.h"
#include "internal/module/options/options.h"

namespace module {

// A source over its limit, and the compressed output passing its cap; both
// read "诊断包超出大小限制".
inline constexpr std::string_view kCodeDiagnosticsTooLarge = "diagnostics.too_large";

// The notice stored in place of a ".json" member that is not valid JSON
// (80 bytes with its line feed).
inline constexpr std::string_view kBrokenJSONNotice =
    "{\"diagnostic_error\":\"JSON 配置损坏，已省略原文以保护敏感信息\"}\n";

// The archive's bounds. Tests shrink them; production uses the defaults.
struct DiagnosticLimits {
  int64_t read_budget = 128LL << 20;  // bytes read from all sources together
  int64_t file_limit = 16LL << 20;    // one whole file
  int64_t log_tail = 4LL << 20;       // the end of one log
  int64_t output_cap = 64LL << 20;    // the compressed stream
};

// Writes the archive of the module described by `opts` to `out`. On success
// `out` received one complete gzip stream. On failure the tar and gzip
// streams have been closed off as far as the destination allowed and what
// `out` received must be discarded; the error is the first failing step
// (a read other than a missing source, a write, the output cap with
// kCodeDiagnosticsTooLarge, `ctx` ending: its Err()) joined with any failure
// of the two closes. A fixed source or log that is a pipe, socket or device
// ends the archive (base::kCodeNotRegular) without waiting on it; `ctx` is
// looked at before every member and every write.
base::Error ExportDiagnostics(const base::Context& ctx, const ByteSink& out, Options opts,
                              const DiagnosticLimits& limits = {});

// The module's version and version code as "module.prop" in `module_dir`
// gives them: lines split at line feeds, each without a leading byte-order
// mark and trimmed; the last "version=" and "versionCode=" lines win. A value
// that is missing, blank or unreadable is "unknown".
struct ModuleVersion {
  std::string version = "unknown";
  std::string code = "unknown";
  bool operator==(const ModuleVersion&) const = default;
};
ModuleVersion ReadModuleVersion(const std::string& module_dir);

}  // namespace module
