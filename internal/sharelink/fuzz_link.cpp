// libFuzzer target for the link reader. Links come from pasted text and
// subscription downloads, so any byte string must either read or fail with an
// error, never crash. Beyond that it checks the round trip: a record read
// from a link must be one the core decodes, and a link exported from it must
// read back to a record that exports to the very same link.
//
// Needs clang; not part of the CMake build. From the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_HEADER_ONLY=1 \
//     internal/sharelink/fuzz_link.cpp internal/sharelink/{base64,export,parse}.cpp \
//     internal/corefmt/{types,record}.cpp internal/base/{error,utf8,text,json,url}.cpp -o fuzz_link
//   ./fuzz_link -max_total_time=180 -max_len=512 <corpus dir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/url.h"
#include "internal/corefmt/record.h"
#include "internal/sharelink/base64.h"
#include "internal/sharelink/export.h"
#include "internal/sharelink/parse.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)sharelink::DecodeBase64(input);
  (void)base::url::ParseQuery(input);
  (void)base::url::Parse(input);
  (void)sharelink::SourceLabel(input);

  auto node = sharelink::ParseLink(input);
  if (!node.ok()) return 0;
  auto typed = corefmt::ReadOutbound(*node);
  if (!typed.ok()) Fail("record read from a link does not decode", input, typed.error().ToString());
  auto link = sharelink::ExportOutbound(*node);
  if (!link.ok()) {
    // The only record the readers give that cannot be exported is a VMess
    // record whose texts are not UTF-8, and JSON reading never leaves such.
    Fail("record read from a link does not export", input, link.error().ToString());
  }
  auto again = sharelink::ParseLink(*link);
  if (!again.ok()) Fail("exported link does not read", *link, again.error().ToString());
  auto second = sharelink::ExportOutbound(*again);
  if (!second.ok()) Fail("re-read record does not export", *link, second.error().ToString());
  if (*second != *link) Fail("export is not a fixed point", *link, *second);
  return 0;
}
