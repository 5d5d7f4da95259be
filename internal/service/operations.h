// The package's replaceable operations: one record of function values, each
// initialised to the real thing, that the status and policy readers call
// instead of naming the operation directly. Tests replace single members and
// put the record back afterwards; nothing else in the package is mutable
// global state. Not synchronised: replace members only while no read runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/service/options.h"

namespace service {

// The background worker's part of the status.
struct WorkerState {
  std::string state = "stopped";  // "running" or "stopped"
  int64_t pid = 0;                // above 0 only while running
  bool operator==(const WorkerState&) const = default;
};

struct Operations {
  // The core lookup (FindProcess on the real /proc).
  std::function<pid_t(const std::string& path, int64_t hint)> find_process;
  // The backend ("tun" or "ebpf") of the inbound settings at a path
  // (inbound::Load); its failure fails the status read.
  std::function<base::Result<std::string>(const std::string& inbound_path)> inbound_backend;
  // The worker's status for these options within ctx; a failure counts as
  // "stopped". The worker package sits above this one, so the default here
  // answers "stopped" and the module, which knows both, puts the worker's
  // own status read in its place (module/ensure_worker.cpp).
  std::function<base::Result<WorkerState>(const base::Context& ctx, const ControlOptions& opts)>
      worker_status;
  // Unix seconds now.
  std::function<int64_t()> now_unix;

  // The record with every member at its default.
  static Operations Defaults();
};

// The package's record.
Operations& operations();

}  // namespace service
