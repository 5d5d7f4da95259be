// Codes of the failures of the download client. The texts of these failures
// never hold a subscription URL, its token or a header value: they end up in
// logs, group metadata and result envelopes.
#pragma once

#include <string_view>

namespace fetch {

inline constexpr std::string_view kCodeURLRequired = "fetch.url_required";
inline constexpr std::string_view kCodeInvalidURL = "fetch.invalid_url";
inline constexpr std::string_view kCodeInvalidProxy = "fetch.invalid_proxy";
inline constexpr std::string_view kCodeHeaderRefused = "fetch.header_refused";
inline constexpr std::string_view kCodeRequestFailed = "fetch.request_failed";
inline constexpr std::string_view kCodeRedirectRejected = "fetch.redirect_rejected";
inline constexpr std::string_view kCodeHTTPStatus = "fetch.http_status";
inline constexpr std::string_view kCodeTooLarge = "fetch.too_large";
inline constexpr std::string_view kCodeTimeout =
    "fetch.timeout";  // the call's own time-out, not the caller's
inline constexpr std::string_view kCodeLookup = "fetch.lookup";
inline constexpr std::string_view kCodeNoAddress = "fetch.no_address";
inline constexpr std::string_view kCodeDial = "fetch.dial";
inline constexpr std::string_view kCodeTLS = "fetch.tls";
inline constexpr std::string_view kCodeProtocol = "fetch.protocol";
inline constexpr std::string_view kCodeProxy = "fetch.proxy";

}  // namespace fetch
