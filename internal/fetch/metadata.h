// What a subscription provider tells us in its response headers: the entity
// tag and last-modified time for the next conditional request, the title, web
// page and file name that name the group, the update interval it suggests and
// the traffic quota. Malformed values never fail a download; they become
// diagnostics that the update engine stores with the group. Every text kept
// here is valid UTF-8 (invalid bytes become U+FFFD), so one bad byte from a
// provider cannot make the group's metadata unwritable. All functions are pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/diagnostic.h"

namespace fetch {

// One response header as received (name in any case).
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// A finding about an invalid header value ("index" 0, "source" the field).
using Diagnostic = provider::Diagnostic;

inline constexpr std::string_view kCodeUpdateIntervalInvalid =
    "header.profile_update_interval_invalid";
inline constexpr std::string_view kCodeUserinfoInvalid = "header.subscription_userinfo_invalid";

// The provider's traffic quota, numbers as the header gives them.
struct Usage {
  std::optional<int64_t> upload;
  std::optional<int64_t> download;
  std::optional<int64_t> total;
  std::optional<int64_t> expire;
  bool operator==(const Usage&) const = default;
};

// Compact JSON of a usage record: keys "upload", "download", "total",
// "expire" in that order, each left out when absent ("{}" when all are).
std::string UsageJSON(const Usage& u);

// The parsed headers of the final response of a download.
struct ResponseMeta {
  int status_code = 0;  // 0 when no response arrived
  bool not_modified = false;
  std::string etag;
  std::string last_modified;
  std::string content_disposition;
  std::string file_name;
  std::string profile_title;
  std::string profile_web_page_url;
  std::optional<int64_t> update_interval;  // seconds
  std::optional<Usage> usage;
  std::vector<Diagnostic> diagnostics;  // interval finding first, then user-info findings
  bool operator==(const ResponseMeta&) const = default;
};

// The first value of header `name` (compared without regard to case), or
// nullopt when absent.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

// Parses the status and headers of a response. not_modified stays false (the
// download sets it for 304).
ResponseMeta ParseMetadata(int status, const Headers& headers);

// Parses a "Subscription-Userinfo" value, appending its findings to
// `diagnostics`. Returns a usage only when one of the four known keys got a
// valid value.
std::optional<Usage> ParseUsage(std::string_view value, std::vector<Diagnostic>& diagnostics);

// Decodes a header text: "base64:" followed by standard base64 of UTF-8, or
// RFC 2047 encoded words (UTF-8, ISO-8859-1, US-ASCII); falls back to the
// trimmed text. The result is valid UTF-8.
std::string DecodeHeaderValue(std::string_view value);

// The file name carried by a "Content-Disposition" value (RFC 2183 with the
// RFC 2231 extensions; percent-encoding undone; directories and a .yaml, .yml,
// .txt or .json ending removed); empty when there is none. Valid UTF-8.
std::string DecodeDispositionFileName(std::string_view value);

// Go's mime.ParseMediaType: the lower-cased media type and its parameters
// (names lower-cased, RFC 2231 continuations and charset forms decoded), or
// nullopt when the value does not parse.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

}  // namespace fetch
