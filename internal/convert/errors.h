// Codes of package convert: the code of a failed conversion's error and the
// codes of the findings (provider::Diagnostic::code) that a conversion
// reports. The finding codes are stored in a group's metadata and shown to
// users, so their texts never change.
#pragma once

#include <string_view>

namespace convert {

// The code of a failed conversion's error when it has no finding to take its
// code from (a failed conversion otherwise carries the code of the finding
// that ended it).
inline constexpr std::string_view kCodeNoNodes = "convert.no_nodes";
// The code of Input's error for a directory given where a node file belongs.
inline constexpr std::string_view kCodeInputIsDirectory = "convert.input_is_directory";

// Finding codes.
inline constexpr std::string_view kInputEmpty = "input.empty";
inline constexpr std::string_view kInputNoNodes = "input.no_nodes";
inline constexpr std::string_view kLinkInvalid = "link.invalid";
inline constexpr std::string_view kJSONInvalid = "json.invalid";
inline constexpr std::string_view kClashInvalid = "clash.invalid";
inline constexpr std::string_view kClashProtocolUnsupported = "clash.protocol_unsupported";
inline constexpr std::string_view kProviderInvalid = "provider.invalid";

}  // namespace convert
