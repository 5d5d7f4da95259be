// The libnl socket handle and error text shared by the worker's netlink
// readers (routes, nl80211 and the change watcher). Never included from
// outside this package.
#pragma once

#include <netlink/errno.h>
#include <netlink/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace worker {

struct NlSocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using NlSocket = std::unique_ptr<nl_sock, NlSocketFree>;

// How long one request may wait for its answers.
inline constexpr auto kNlRequestBudget = std::chrono::seconds(3);

inline base::Error NlError(int err) { return base::Error::New(nl_geterror(err)); }
inline base::Error NlError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + nl_geterror(err));
}

}  // namespace worker
