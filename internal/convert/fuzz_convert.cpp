// libFuzzer target for the conversion of downloaded content along its Clash
// and base64 paths. The first byte picks the path: the rest of the input as a
// Clash document, as the base64 (standard or URL-safe alphabet) of a link
// list, or as content of any kind. Any input must end in nodes or in a
// DiagnosticsError carrying the result's findings, never in a crash, a hang
// or an out-of-bounds read. Built by hand, not by CMake:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. -DFMT_HEADER_ONLY=1 \
//     internal/convert/fuzz_convert.cpp internal/convert/{convert,documents,clash}.cpp \
//     internal/sharelink/{base64,parse}.cpp \
//     internal/provider/{registry,document,diagnostic}.cpp \
//     internal/corefmt/{types,record}.cpp internal/base/{error,utf8,context,text,json,file,url}.cpp
//     \ -lyaml-cpp -o /tmp/fuzz_convert
//   /tmp/fuzz_convert -max_len=4096 -max_total_time=300 /tmp/fuzz_convert_corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/convert/clash.h"
#include "internal/convert/convert.h"
#include "internal/sharelink/base64.h"

namespace {

void Check(const convert::Conversion& c) {
  if (c.ok()) {
    if (c.nodes.empty()) __builtin_trap();
    return;
  }
  const auto* record = c.error.As<convert::DiagnosticsError>();
  if (record == nullptr || record->diagnostics != c.diagnostics || !c.nodes.empty())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::Context ctx = base::Context::Background();
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode % 4) {
    case 0: {
      const std::string doc = "proxies:\n" + std::string(rest);
      convert::ClashResult r = convert::ReadClash(doc);
      if (!r.read_error.ok() && !r.proxies.empty()) __builtin_trap();
      Check(convert::Content(ctx, doc, mode & 4));
      break;
    }
    case 1:
      Check(convert::Content(ctx, sharelink::EncodeBase64Std(rest), mode & 4));
      break;
    case 2:
      Check(convert::Content(ctx, sharelink::EncodeBase64RawURL(rest), mode & 4));
      break;
    default:
      Check(convert::Content(ctx, rest, mode & 4));
      break;
  }
  return 0;
}
