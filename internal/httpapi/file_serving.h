// Serving one open file as HTTP defines it for static files, shared by the
// icon route and the diagnostics download: Last-Modified, the conditional
// requests (If-Match, If-Unmodified-Since, If-None-Match against the ETag
// the handler set, If-Modified-Since, answered 412 or 304), and byte ranges
// (one range as 206 with Content-Range, several as multipart/byteranges,
// ranges that overlap nothing as 416, ranges that add up to more than the
// file as the whole file), honouring If-Range. The rules and texts follow
// Go's http.ServeContent, which the management app's clients expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/httpapi/request.h"

namespace httpapi {

struct FileContent {
  int fd = -1;  // borrowed; read with pread, its offset untouched
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};

// Answers `r` from `file`. The handler sets Content-Type (and ETag, when it
// has one) beforehand; nothing is sniffed. A client that goes away ends the
// copy.
void serveContent(ResponseWriter& w, const Request& r, const FileContent& file);

// Go's http.TimeFormat of `t`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);

}  // namespace httpapi
