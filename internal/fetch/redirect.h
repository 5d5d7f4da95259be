// The redirect rules of a subscription download. The client follows 301,
// 302, 303, 307 and 308 answers that carry a Location itself and asks these
// rules before every hop: only http and https targets, at most 10 requests in
// a chain, no downgrade from https to http, and once a chain has touched
// another origin every hop carries only the neutral headers (Accept,
// User-Agent and the two conditional headers), so a hardware id or a custom
// token never reaches a host the user did not name. Pure, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/fetch/metadata.h"

namespace fetch {

// A refused redirect, found with err.As<RedirectError>() through any wrapping.
struct RedirectError {
  std::string reason;
  // "subscription redirect rejected: <reason>", or without ": " when empty.
  std::string Message() const;
};

// An Error carrying RedirectError{reason} (code fetch.redirect_rejected).
base::Error RedirectRejected(std::string reason);

// The most requests one chain may make (the first one included).
inline constexpr size_t kMaxRequests = 10;

// Decides the hop to `next` (nullopt: the Location did not give a usable URL).
// `via` holds the URLs requested so far, oldest first (the last one answered
// with the redirect); `first_headers` are the headers of the first request,
// which every hop starts from. Returns the headers of the hop or a
// RedirectRejected error.
base::Result<Headers> CheckSubscriptionRedirect(const std::optional<base::url::URL>& next,
                                                const std::vector<base::url::URL>& via,
                                                const Headers& first_headers);

}  // namespace fetch
