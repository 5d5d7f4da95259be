/*
 * Both patterns are compiled before any node is looked at, so a bad expression is an error
 * whatever the document holds, and a fault in the include pattern is reported ahead of one in the
 * exclude pattern. The same test then runs over outbounds and endpoints, and survivors are copied
 * into a new document, leaving the input as it was.
 */
#include "internal/provider/filter.h"

#include <re2/re2.h>

#include <memory>

namespace provider {
namespace {

using base::Error;

// Compiles `pattern`, or gives nullptr for the empty pattern.
base::Result<std::shared_ptr<const RE2>> Compile(std::string_view pattern, std::string_view which) {
  if (pattern.empty()) return std::shared_ptr<const RE2>();
  RE2::Options options;
  // RE2 logs compile errors by default; here the caller gets the text instead.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return Error::New("invalid " + std::string(which) + " expression: " + re->error());
  }
  return re;
}

// Exclusion wins when both match: "^HK" with exclude "test" drops "HK-test".
bool Keep(const std::string& tag, const RE2* include, const RE2* exclude) {
  if (include != nullptr && !RE2::PartialMatch(tag, *include)) return false;
  return exclude == nullptr || !RE2::PartialMatch(tag, *exclude);
}

}  // namespace

base::Result<Document> Filter(const Document& doc, std::string_view include,
                              std::string_view exclude) {
  auto inc = Compile(include, "include");
  if (!inc.ok()) return inc.error();
  auto exc = Compile(exclude, "exclude");
  if (!exc.ok()) return exc.error();
  Document out;
  for (const corefmt::Node& n : doc.outbounds) {
    if (Keep(n.tag, inc->get(), exc->get())) out.outbounds.push_back(n);
  }
  for (const corefmt::Node& n : doc.endpoints) {
    if (Keep(n.tag, inc->get(), exc->get())) out.endpoints.push_back(n);
  }
  if (out.empty()) return Error::New("all nodes were removed by filters");
  return out;
}

}  // namespace provider
