// The stages of a subscription update as they begin, for a caller that shows
// the work while it goes on: a download can take as long as the group's
// time-out, twice over when a proxied attempt falls back to a direct one.
// Only the command line listens (one line per stage on standard error); the
// worker and the API host pass no listener and stay silent, their progress
// being the progress file.
#pragma once

#include <functional>
#include <string_view>

namespace subscription {

struct Stage {
  std::string_view group_id;
  std::string_view group_name;
  std::string_view stage;    // as in the progress file: "download", "convert", "validate", "apply"
  std::string_view message;  // the progress file's text of the stage
  // For "download": 1 for the first attempt, 2 for the direct retry after a
  // failed proxied one; 0 for the other stages.
  int attempt = 0;
  // The proxy of this download attempt, given or taken from the environment
  // (HTTP_PROXY, HTTPS_PROXY, NO_PROXY) for the subscription's URL; empty:
  // direct. It may carry credentials.
  std::string_view proxy_url;
};

// Called on the updating thread; the views live only for the call.
using StageFunc = std::function<void(const Stage&)>;

}  // namespace subscription
