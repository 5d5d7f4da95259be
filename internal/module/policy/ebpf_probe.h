// The eBPF capability check as the command line and the HTTPS API offer it:
// the inbound settings' eBPF section (whatever backend is configured) drives
// the proxy core's self-test, and the verdict comes back as result data with
// a summary for people, or as a coded service failure. Nothing is written
// and nothing is kept; no lock is taken. Blocks on the core's process under
// the caller's context; several checks may run at once.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"

namespace module {

inline constexpr std::string_view kCodeEBPFStatusFailed = "ebpf.status_failed";
inline constexpr std::string_view kCodeEBPFStatusInvalid = "ebpf.status_invalid";
inline constexpr std::string_view kCodeEBPFUnsupported = "ebpf.unsupported";

// Runs the self-test for `scope` ("configured", "all", "local", "shared")
// with opts.InboundConfig and opts.SingBoxPath. Success (the run did not
// fail and the core says "preflight_passed") gives {"content", "mode" (the
// scope as asked, normalised), "raw", "report"}, with keys sorted; "content"
// is the core's output exactly as printed when `raw`, else the summary.
// Failures: the inbound settings' read or validation error as it is; service
// errors "ebpf.status_failed" (unknown scope), "ebpf.status_invalid" (no
// readable report; data {"raw", "content"}) and "ebpf.unsupported" (a
// readable report without a clean pass; the full data); the context's error
// when it ended.
base::Result<base::json::Value> ProbeEBPF(const base::Context& ctx, std::string_view scope,
                                          bool raw, const Options& opts);

}  // namespace module
