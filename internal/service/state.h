// The recorded service state: service.json in the volatile runtime directory,
// which says what the life cycle last did to the proxy core. Only the life
// cycle (package module) writes it, under the lifecycle lock, by renaming a
// complete file into place; everything else reads it here without a lock and
// sees either the old or the new file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace service {

// The six recorded states, in the order of a start and a stop.
inline constexpr std::array<std::string_view, 6> kRecordedStates = {
    "preparing", "starting", "ready", "stopping", "stopped", "failed"};
bool IsRecordedState(std::string_view state);

// The file's content. A missing file reads as the default record: schema 1,
// "stopped", everything else zero or empty.
struct RecordedState {
  int64_t Schema = 1;
  std::string State = "stopped";
  int64_t PID = 0;
  int64_t StartedAt = 0;  // Unix seconds
  int64_t ReadyAt = 0;    // Unix seconds
  std::string Error;      // redacted failure text of "failed"
  int64_t UpdatedAt = 0;
  std::string ActiveBackend;  // "tun", "ebpf" or empty
  int64_t CoreStartedAtMillis = 0;

  bool operator==(const RecordedState&) const = default;
};

// Every member, always, in the file's order.
base::json::Value ToJSON(const RecordedState& s);

// The record at `path`. A missing file gives the default record and no error;
// any other read failure, a decoding failure, a state outside the six or a
// negative pid gives the default record together with the failure (the last
// two: "服务状态记录无效"). Members that are absent keep their empty values
// (schema 1); unknown members are ignored.
struct StateRead {
  RecordedState state;
  base::Error err;
};
StateRead ReadRecordedState(const std::string& path);

}  // namespace service
