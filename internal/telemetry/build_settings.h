// The usage-analytics credentials this program was built with. They come
// from the build's settings (cmake/telemetry_settings.cmake), never from the
// source tree, and are never logged, printed or put in an error text. A
// build without them has no telemetry at all.
#pragma once

#include <string>

namespace telemetry {

struct BuildSettings {
  std::string token;         // project token of the analytics service
  std::string token_prefix;  // the vendor's four-character prefix of such tokens
  std::string base_url;      // https URL with a host and no path
  std::string salt;          // salt of the device-id hash
};

// The values of this build; all empty unless the build set them.
const BuildSettings& Builtin();

}  // namespace telemetry
