// The writer and the module-side reader of the recorded service state
// (service.json beside the lifecycle lock; the record and its reader live in
// package service). Only the service life cycle writes it, holding the
// lifecycle lock, and every write replaces the whole file by a rename, so
// readers, which take no lock, see the old or the new record. The write is
// not flushed to disk: the file lives in a volatile directory that a reboot
// empties anyway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/state.h"

namespace module {

// The core instance that a "ready" write may record.
struct ServiceIdentity {
  std::string Backend;  // "tun" or "ebpf"
  int64_t StartedAtMillis = 0;
  bool operator==(const ServiceIdentity&) const = default;
};

// Replaces the state file with one compact record. Checked in this order,
// the first failure ending the write with the file untouched: a blank path
// ("服务状态路径不能为空"), a state outside the six ("服务状态无效: <state>"),
// a negative pid or time ("服务状态时间或 PID 不能为负数"), more than one
// identity ("服务状态只能记录一个核心身份"), and, for "ready" with an
// identity, a backend other than "tun"/"ebpf" or a start time of 0 or less
// ("服务运行身份无效"). An identity with any other state is ignored.
// updated_at is now. The directory is created (0700), the file is 0600, and
// the temporary ".service-state-*" file is gone on every path.
base::Error WriteServiceState(const std::string& path, std::string_view state, int64_t pid,
                              int64_t started_at, int64_t ready_at, std::string_view error_text,
                              const std::vector<ServiceIdentity>& identity = {});

// The recorded state; a blank path gives the default record with
// "服务状态路径不能为空", otherwise service::ReadRecordedState.
service::StateRead ReadServiceState(const std::string& path);

}  // namespace module
