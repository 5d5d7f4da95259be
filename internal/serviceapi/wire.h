// The protobuf wire messages of the core's control API and the package's own
// codec for exactly these messages. The layouts (field numbers, wire types,
// repeated fields) are fixed by the core. Encoding writes non-empty strings and
// every varint field in ascending field order; decoding skips unknown fields by
// their wire type and refuses malformed input with the wire format's own error
// texts ("unexpected EOF", "invalid field number", "variable length integer
// overflow", "cannot parse reserved wire type", "mismatching end group marker",
// "parse error" for groups nested too deep), also inside nested messages.
// Internal to package serviceapi; the client and the tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/serviceapi/records.h"

namespace serviceapi::wire {

// Request messages.
struct EmptyMessage {};
struct StatusRequest {
  int64_t interval_ns = 0;  // field 1, varint, always written
};
struct ModeRequest {
  std::string mode;  // field 3
};
struct SelectOutboundRequest {
  std::string group;     // field 1
  std::string outbound;  // field 2
};
struct URLTestRequest {
  std::string outbound;  // field 1: the group to test
};

// Response messages (besides EmptyMessage, which accepts and drops anything
// well formed).
struct VersionResponse {
  std::string version;      // field 1
  int32_t api_version = 0;  // field 2
};
struct StartedAtResponse {
  int64_t unix_milli = 0;  // field 1
};
struct StatusResponse {
  Status status;  // fields 1..9
};
struct ModeStatusResponse {
  Mode mode;  // 1: available (repeated), 2: current
};
// The mode stream message has the layout of ModeRequest (field 3).
struct ModeStreamMessage {
  std::string mode;
};
struct GroupsResponse {
  std::vector<Group> groups;  // field 1, repeated nested group messages
};
struct OutboundsResponse {
  std::vector<GroupItem> outbounds;  // field 1, repeated nested item messages
};

// Encodings of the request messages. Never fail.
std::string Marshal(const EmptyMessage&);
std::string Marshal(const StatusRequest& m);
std::string Marshal(const ModeRequest& m);
std::string Marshal(const SelectOutboundRequest& m);
std::string Marshal(const URLTestRequest& m);
// The core's side of the protocol, for the stand-in core and the tests.
std::string Marshal(const VersionResponse& m);
std::string Marshal(const StartedAtResponse& m);
std::string Marshal(const StatusResponse& m);
std::string Marshal(const ModeStatusResponse& m);
std::string Marshal(const ModeStreamMessage& m);
std::string Marshal(const GroupsResponse& m);
std::string Marshal(const OutboundsResponse& m);

// Decodings of the response messages. An empty input gives the zero message.
// Errors carry code serviceapi.decode and the texts listed above, or "invalid
// protobuf string wire type" / "invalid protobuf bytes wire type" / "invalid
// protobuf varint wire type" for a known field of the wrong wire type.
base::Error Unmarshal(std::string_view b, EmptyMessage* m);
base::Error Unmarshal(std::string_view b, VersionResponse* m);
base::Error Unmarshal(std::string_view b, StartedAtResponse* m);
base::Error Unmarshal(std::string_view b, StatusResponse* m);
base::Error Unmarshal(std::string_view b, ModeStatusResponse* m);
base::Error Unmarshal(std::string_view b, ModeStreamMessage* m);
base::Error Unmarshal(std::string_view b, GroupsResponse* m);
base::Error Unmarshal(std::string_view b, OutboundsResponse* m);
// Request messages decoded, for the stand-in core.
base::Error Unmarshal(std::string_view b, StatusRequest* m);
base::Error Unmarshal(std::string_view b, ModeRequest* m);
base::Error Unmarshal(std::string_view b, SelectOutboundRequest* m);
base::Error Unmarshal(std::string_view b, URLTestRequest* m);

}  // namespace serviceapi::wire
