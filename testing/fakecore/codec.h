// The stand-in core's own encoding of the control API's wire format, written
// apart from the system's codec so that a fault in that codec shows as a
// disagreement instead of passing on both sides. It covers what the stand-in
// serves: gRPC-Web frames, the trailer, the request messages it reads and the
// answer messages it writes (protocol buffers, proto3 rules: zero values are
// left out of an answer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serviceapi/records.h"

namespace fakecore::codec {

// A frame: flag, big-endian length, payload.
std::string Frame(uint8_t flag, std::string_view payload);
// The trailer frame of a gRPC status (message as written on the wire).
std::string Trailer(int status, std::string_view message);

// What the stand-in reads from the request of a procedure; members that the
// procedure does not carry stay empty.
struct Request {
  int64_t interval_ns = 0;  // SubscribeStatus
  std::string mode;         // SetClashMode
  std::string group;        // SelectOutbound
  std::string outbound;     // SelectOutbound, URLTest (the group to test)
};

// Reads the request body of `procedure`: exactly one uncompressed data frame
// holding its message. Unknown fields are skipped by their wire type; a known
// field with another wire type, input cut short, an overlong varint or a body
// that is not one frame fail. Returns "" or what is wrong.
std::string DecodeRequest(std::string_view procedure, std::string_view body, Request* out);

// Answer messages.
std::string Version(std::string_view version, int32_t api_version);
std::string StartedAt(int64_t unix_milli);
std::string ModeStatus(const serviceapi::Mode& mode);
std::string ModeStream(std::string_view mode);
std::string Status(const serviceapi::Status& status);
std::string Groups(const std::vector<serviceapi::Group>& groups);
std::string Outbounds(const std::vector<serviceapi::GroupItem>& items);

}  // namespace fakecore::codec
