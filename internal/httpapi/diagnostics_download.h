// "GET /api/v1/diagnostics/export": the diagnostics archive as a download.
// The archive is written in full to a temporary file under the volatile
// runtime directory (http/diagnostics-*), so the answer has a known length
// and supports ranges and conditional requests (file_serving.h); the file is
// removed before the handler returns, whatever happened: a failure, the
// 120 s time-out or a client that went away. The download holds one of the
// expensive slots for its whole length, and answers with a failure envelope
// only until the file is complete.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/error.h"
#include "internal/httpapi/request.h"
#include "internal/module/diagnostics/archive.h"
#include "internal/module/options/options.h"

namespace httpapi {

class Server;

inline constexpr std::string_view kDiagnosticsPattern = "GET /api/v1/diagnostics/export";

struct DiagnosticsHooks {
  // Writes the archive. None: module::ExportDiagnostics under the request's
  // context bounded by `timeout`.
  std::function<base::Error(const module::ByteSink& out, const module::Options& opts)> archive;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
};

void exportDiagnostics(Server& s, const DiagnosticsHooks& hooks, ResponseWriter& w, Request& r);

}  // namespace httpapi
