// A finding about imported content: which line or proxy it concerns, where it
// came from, a dotted code and a message. The conversion reports these, and a
// group's metadata keeps those of its last update, so the record has one JSON
// form: "index" (left out when 0), "source" (left out when empty), "code",
// "message", in this order.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace provider {

struct Diagnostic {
  int64_t index = 0;   // 1-based line or position; 0 for the whole input
  std::string source;  // a link's scheme label or a proxy's name
  std::string code;    // such as "link.invalid"
  std::string message;

  bool operator==(const Diagnostic&) const = default;
};

// The JSON object of `d`.
base::json::Value ToJSON(const Diagnostic& d);

// Reads `v` into `out` with Go's rules: unknown members ignored, null leaves
// a member as it was, a value of the wrong kind fails with Go's unmarshal
// text naming `at`.
base::Error ReadDiagnostic(const base::json::Value& v, Diagnostic& out,
                           const base::json::Field& at);

}  // namespace provider
