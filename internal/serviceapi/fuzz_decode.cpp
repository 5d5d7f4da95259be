// libFuzzer target for the reply decoding path: the bytes are a reply body,
// read frame by frame as the client reads it, and every data payload is
// decoded as each response message. Any input must end in a value or an
// error, never in a crash, a hang or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/serviceapi/frame.h"
#include "internal/serviceapi/wire.h"

namespace {

template <typename M>
void DecodeAs(std::string_view payload) {
  M m;
  (void)serviceapi::wire::Unmarshal(payload, &m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace serviceapi;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The payload alone, as every message.
  DecodeAs<wire::EmptyMessage>(input);
  DecodeAs<wire::VersionResponse>(input);
  DecodeAs<wire::StartedAtResponse>(input);
  DecodeAs<wire::StatusResponse>(input);
  DecodeAs<wire::ModeStatusResponse>(input);
  DecodeAs<wire::ModeStreamMessage>(input);
  DecodeAs<wire::GroupsResponse>(input);
  DecodeAs<wire::OutboundsResponse>(input);
  (void)frame::ParseTrailer(input);

  // The bytes as a reply body, handed over in small chunks.
  size_t pos = 0;
  frame::FrameReader reader([&](std::string* out, bool* end) -> base::Error {
    if (pos >= input.size()) {
      *end = true;
      return {};
    }
    size_t n = std::min<size_t>(7, input.size() - pos);
    out->append(input.substr(pos, n));
    pos += n;
    return {};
  });
  (void)frame::ConsumeFrames(base::Context::Background(), reader,
                             [](std::string payload, bool*) -> base::Error {
                               DecodeAs<wire::GroupsResponse>(payload);
                               DecodeAs<wire::StatusResponse>(payload);
                               return {};
                             });
  return 0;
}
