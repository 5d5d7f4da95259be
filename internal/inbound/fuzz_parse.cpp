// libFuzzer target for the inbound settings reader. The document is edited by
// hand and through the API, so any byte string must either parse or fail with
// a ValidationError, never crash. Beyond that it checks what the callers rely
// on: Parse and Validate agree on the active section, a document that parses
// builds (without a resolver, unless a resolution is needed), its effective
// content is stable, and a section written by the native writer reads back to
// the same record.
//
// Needs clang; not part of the CMake build. From the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_HEADER_ONLY=1 \
//     internal/inbound/fuzz_parse.cpp internal/inbound/{native,sections,config,packages,build}.cpp
//     \ internal/base/{error,utf8,text,json,netaddr,file,process,context}.cpp -o fuzz_parse
//   ./fuzz_parse -max_total_time=180 -max_len=2048 <corpus dir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/inbound/build.h"
#include "internal/inbound/config.h"
#include "internal/inbound/errors.h"
#include "internal/inbound/sections.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckValidationError(const base::Error& e, std::string_view input) {
  const inbound::ValidationError* v = e.As<inbound::ValidationError>();
  if (v == nullptr || v->Diagnostics.size() != 1)
    Fail("not a ValidationError with one finding", input, e.ToString());
  if (e.ToString() != v->Diagnostics[0].Message)
    Fail("error text differs from the finding", input, e.ToString());
}

template <class Native>
void CheckRoundTrip(std::string_view section, std::string_view input) {
  Native first;
  if (!inbound::unmarshalNative(section, first).ok()) return;
  auto written = inbound::marshalNative(first);
  if (!written.ok()) Fail("native write failed", input, written.error().ToString());
  Native again;
  if (base::Error e = inbound::unmarshalNative(*written, again); !e.ok()) {
    Fail("written section does not read back", input, e.ToString() + " in " + *written);
  }
  if (!(first.Options == again.Options) || first.Type != again.Type || first.Tag != again.Tag) {
    Fail("written section reads back differently", input, *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = inbound::Parse(input);
  for (std::string_view section : {"", "ebpf", "tun", "app"}) {
    base::Error e = inbound::Validate(input, section);
    if (!e.ok()) CheckValidationError(e, input);
  }
  CheckRoundTrip<inbound::ebpfInbound>(input, input);
  CheckRoundTrip<inbound::tunInbound>(input, input);
  if (!parsed.ok()) {
    CheckValidationError(parsed.error(), input);
    return 0;
  }
  const inbound::Config& c = *parsed;
  if (base::Error e = inbound::Validate(input, c.Backend); !e.ok()) {
    Fail("Parse accepted what Validate refuses", input, e.ToString());
  }
  CheckRoundTrip<inbound::ebpfInbound>(c.EBPF, input);
  CheckRoundTrip<inbound::tunInbound>(c.TUN, input);

  auto resolver =
      [](const std::vector<inbound::PackageRef>& refs) -> base::Result<inbound::Resolution> {
    return inbound::Resolution{{10000}, refs};
  };
  auto built = inbound::BuildWithResolver(resolver, c);
  if (!built.ok()) {
    // Merging the UID lists cannot fail once the section passed its checks.
    Fail("a parsed document does not build", input, built.error().ToString());
  }
  auto content = inbound::EffectiveContent(c);
  if (!content.ok()) Fail("no effective content", input, content.error().ToString());
  auto again = inbound::EffectiveContent(c);
  if (!again.ok() || *again != *content) Fail("effective content unstable", input, *content);
  if (auto state = inbound::DNSState(c); !state.ok())
    Fail("no DNS state", input, state.error().ToString());
  auto bypassed = inbound::WithDNSBypass(c, true);
  if (!bypassed.ok()) Fail("bypass failed", input, bypassed.error().ToString());
  if (auto state = inbound::DNSState(*bypassed); !state.ok()) {
    Fail("bypassed document has no DNS state", input, state.error().ToString());
  }
  return 0;
}
