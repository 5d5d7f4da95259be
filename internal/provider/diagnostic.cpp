/*
 * Converts findings to JSON objects and back, and caps how many of them a list keeps. Writing
 * leaves out some members that hold their default, and reading touches only the members it meets,
 * so a fresh record gets the same values back. The finding that closes a capped list is an
 * ordinary record and passes through both conversions like the rest.
 */
#include "internal/provider/diagnostic.h"

namespace provider {

using base::json::Value;

Value ToJSON(const Diagnostic& d) {
  Value::Object m;
  if (d.index != 0) m.push_back({"index", Value(static_cast<long long>(d.index))});
  if (!d.source.empty()) m.push_back({"source", Value(d.source)});
  // Unlike the optional members around it, the code is written even when empty, as is the message.
  m.push_back({"code", Value(d.code)});
  if (!d.node.empty()) m.push_back({"node", Value(d.node)});
  if (!d.path.empty()) m.push_back({"path", Value(d.path)});
  m.push_back({"message", Value(d.message)});
  return Value(std::move(m));
}

std::vector<Diagnostic> BoundDiagnostics(std::vector<Diagnostic> list) {
  if (list.size() <= kMaxDiagnostics) return list;
  // Taken before the resize, which loses the original size; 5000 findings give 4900 here. Bound a
  // list once: a second pass over the 101 results would drop the counting finding and report 1.
  const size_t rest = list.size() - kMaxDiagnostics;
  list.resize(kMaxDiagnostics);
  list.push_back(Diagnostic{.index = 0,
                            .source = {},
                            .code = std::string(kCodeMoreDiagnostics),
                            .message = "另有 " + std::to_string(rest) + " 条诊断未列出",
                            .node = {},
                            .path = {}});
  return list;
}

base::Error ReadDiagnostic(const Value& v, Diagnostic& out, const base::json::Field& at) {
  constexpr std::string_view kRecord = "Diagnostic";
  return base::json::ReadObject(
      v,
      {
          {"index",
           [&](const Value& x) {
             return base::json::ReadInt(x, out.index, at.Member(kRecord, "index"), "int");
           }},
          {"source",
           [&](const Value& x) {
             return base::json::ReadString(x, out.source, at.Member(kRecord, "source"));
           }},
          {"code",
           [&](const Value& x) {
             return base::json::ReadString(x, out.code, at.Member(kRecord, "code"));
           }},
          {"node",
           [&](const Value& x) {
             return base::json::ReadString(x, out.node, at.Member(kRecord, "node"));
           }},
          {"path",
           [&](const Value& x) {
             return base::json::ReadString(x, out.path, at.Member(kRecord, "path"));
           }},
          {"message",
           [&](const Value& x) {
             return base::json::ReadString(x, out.message, at.Member(kRecord, "message"));
           }},
      },
      false, "provider.Diagnostic", at);
}

}  // namespace provider
