// Codes of the failures of package sharelink, for callers that must tell a
// missing node from an unexportable one or from a bad link.
#pragma once

#include <string_view>

namespace sharelink {

inline constexpr std::string_view kCodeNotFound = "sharelink.not_found";  // no node has the tag
inline constexpr std::string_view kCodeUnsupported = "sharelink.unsupported";  // cannot be exported
inline constexpr std::string_view kCodeInvalidLink =
    "sharelink.invalid_link";  // a link that does not read

}  // namespace sharelink
