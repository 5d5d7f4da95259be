// A finding about imported content: which line or proxy it concerns, where it
// came from, a dotted code and a message. The conversion reports these, and a
// group's metadata keeps those of its last update, so the record has one JSON
// form: "index" (left out when 0), "source" (left out when empty), "code",
// "node" and "path" (each left out when empty), "message", in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace provider {

struct Diagnostic {
  int64_t index = 0;   // 1-based line or position; 0 for the whole input
  std::string source;  // a link's scheme label or a proxy's name
  std::string code;    // such as "link.invalid"
  std::string message;
  // The node's place in a JSON document, as its member path reads there
  // ("outbounds[109]", "[3]", "servers[0]"), counted over the document as
  // written, so that it points at the same record whichever step refused it.
  std::string node;
  // The member of that node the finding is about ("tls.enabled"); empty when
  // it concerns the node as a whole.
  std::string path;

  bool operator==(const Diagnostic&) const = default;
};

// The code of the finding that stands for those left out by BoundDiagnostics.
inline constexpr std::string_view kCodeMoreDiagnostics = "diagnostics.more";
// How many findings are kept of one conversion or update: a document with
// thousands of bad nodes would otherwise make every answer and the group's
// metadata as large as the document.
inline constexpr size_t kMaxDiagnostics = 100;

// The first kMaxDiagnostics findings of `list`, followed, when more were
// found, by one kCodeMoreDiagnostics finding that counts the rest.
std::vector<Diagnostic> BoundDiagnostics(std::vector<Diagnostic> list);

// The JSON object of `d`.
base::json::Value ToJSON(const Diagnostic& d);

// Reads `v` into `out` with Go's rules: unknown members ignored, null leaves
// a member as it was, a value of the wrong kind fails with Go's unmarshal
// text naming `at`.
base::Error ReadDiagnostic(const base::json::Value& v, Diagnostic& out,
                           const base::json::Field& at);

}  // namespace provider
