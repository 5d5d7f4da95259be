// gRPC-Web framing of the core's control API, in both directions. A frame is a
// flag byte (0x00 data; any value with bit 0x80 a trailer), the payload length
// as an unsigned 32-bit big-endian number and the payload. A trailer's payload
// holds "name: value" lines with the call's grpc-status and percent-encoded
// grpc-message. FrameReader pulls frames out of a reply body through a byte
// source; ConsumeFrames is the reading loop shared by the unary, one-shot and
// subscription call forms. Internal to package serviceapi; kept apart from the
// HTTP transport so that it can be tested and fuzzed on plain bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace serviceapi::frame {

// The largest payload accepted; exactly this many bytes is still accepted.
inline constexpr uint32_t kMaxLength = 32u << 20;

inline constexpr uint8_t kFlagData = 0x00;
inline constexpr uint8_t kFlagTrailer = 0x80;

// flag, big-endian length, payload.
std::string Encode(uint8_t flag, std::string_view payload);
// A trailer frame carrying `status` and, when not empty, `message` (already
// percent-encoded as it should appear on the wire).
std::string EncodeTrailer(int status, std::string_view message);

// Parses a trailer's text. Ok for grpc-status 0. Failures: "invalid Service
// API grpc-status: %q" and "Service API response has no grpc-status" (code
// serviceapi.protocol); "gRPC status %d: %s" (code serviceapi.grpc_status, a
// GRPCStatus record, retryable for 4, 8, 10 and 14).
base::Error ParseTrailer(std::string_view text);

// A source of reply body bytes. It appends at least one byte to `out` and
// returns ok, or returns ok with nothing appended and `*end` set at the clean
// end of the body, or returns the failure that stopped reading.
using Source = std::function<base::Error(std::string* out, bool* end)>;

// One step of a reply: a data payload, the successful trailer, or the clean
// end of the body (no byte of a new frame arrived).
struct Frame {
  enum class Kind { kData, kTrailerOK, kEnd };
  Kind kind = Kind::kEnd;
  std::string payload;
};

// Reads frames from a Source. Failures: "unexpected EOF" when the body ends
// inside a frame; "Service API frame is too large: %d" before any payload is
// read; "unsupported Service API frame flag: 0x%02x"; the trailer's failure;
// the source's failure unchanged. Not thread-safe.
class FrameReader {
 public:
  explicit FrameReader(Source source) : source_(std::move(source)) {}
  base::Result<Frame> Next();

 private:
  // Fills buffer_ until it holds n bytes past pos_; false at the clean end.
  base::Result<bool> Fill(size_t n);

  Source source_;
  std::string buffer_;
  size_t pos_ = 0;  // bytes of buffer_ already handed out
  bool end_ = false;
};

// What a call form does with one data payload: an error ends the call with
// it; `*stop` ends the call with success.
using Handler = std::function<base::Error(std::string payload, bool* stop)>;

// The reading loop of every call: checks the context before and after each
// frame (its error wins over whatever the read gave), hands data payloads to
// `handler`, succeeds on a trailer with status 0 or, after at least one
// handled message, on the clean end of the body; fails with "Service API
// response ended without gRPC status" at a clean end before any message.
base::Error ConsumeFrames(const base::Context& ctx, FrameReader& reader, const Handler& handler);

}  // namespace serviceapi::frame
