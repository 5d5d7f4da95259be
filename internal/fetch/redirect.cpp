/*
 * Judges one redirect hop from its target, the URLs requested so far and the first request's
 * headers, keeping no state between calls. The checks run in a fixed order and the first that
 * fails supplies the reason, which RedirectRejected packs with its text into a typed error. A hop
 * that passes gets the first headers whole or filtered, depending on the origins in the chain.
 */
#include "internal/fetch/redirect.h"

#include "internal/base/text.h"
#include "internal/fetch/errors.h"

namespace fetch {
namespace {

bool IsHTTPScheme(const std::string& s) { return s == "http" || s == "https"; }

}  // namespace

std::string RedirectError::Message() const {
  if (reason.empty()) return "subscription redirect rejected";
  return "subscription redirect rejected: " + reason;
}

base::Error RedirectRejected(std::string reason) {
  RedirectError r{std::move(reason)};
  // Built before r is moved into the error, because the move may leave its reason empty.
  std::string message = r.Message();
  return base::Error::WithRecord(std::move(r), std::string(kCodeRedirectRejected),
                                 std::move(message));
}

base::Result<Headers> CheckSubscriptionRedirect(const std::optional<base::url::URL>& next,
                                                const std::vector<base::url::URL>& via,
                                                const Headers& first_headers) {
  // URL::scheme is already lower case, so comparisons ignore case.
  if (!next || next->scheme.empty()) return RedirectRejected("重定向目标无效");
  if (!IsHTTPScheme(next->scheme)) return RedirectRejected("重定向目标协议不受支持");
  // With nine URLs in via the hop is the tenth request and passes; with ten it is refused.
  if (via.size() >= kMaxRequests) return RedirectRejected("重定向次数超过限制");
  if (via.empty() || via.back().scheme.empty()) return RedirectRejected("重定向来源无效");
  if (via.back().scheme == "https" && next->scheme == "http")
    return RedirectRejected("禁止 HTTPS 降级到 HTTP");
  bool foreign = false;
  // Compares the whole chain, not just its last URL, so going from a to b and back to a still gets
  // the filtered headers.
  for (const base::url::URL& u : via) {
    if (!base::url::SameOrigin(u, *next)) foreign = true;
  }
  if (!foreign) return first_headers;
  Headers kept;
  for (const Header& h : first_headers) {
    std::string name = base::ToLowerASCII(h.name);
    if (name == "accept" || name == "user-agent" || name == "if-none-match" ||
        name == "if-modified-since") {
      kept.push_back(h);
    }
  }
  return kept;
}

}  // namespace fetch
