// The JSON side of every API answer and request: the result envelope on the
// wire (writeResult), the HTTP status of a failure (failureStatus), the typed
// refusals the routes share (busy, invalid), and the strict readers of query
// strings and JSON request bodies. Request bodies are one JSON object of at
// most a caller-given size (4 MiB for the resource routes), without null,
// without repeated or unknown members; queries carry only the keys a route
// lists, each once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/contract/contract.h"
#include "internal/httpapi/request.h"

namespace httpapi {

inline constexpr uint64_t kBodyLimit = 4 * 1024 * 1024;

// Texts of the refusals below.
inline constexpr std::string_view kBusyMessage = "操作正在进行，请稍后再试";
inline constexpr std::string_view kBodyTooLargeMessage = "请求正文超出大小限制";
inline constexpr std::string_view kContentTypeMessage = "请求正文必须为 application/json";
inline constexpr std::string_view kBodyReadMessage = "请求正文读取失败";
inline constexpr std::string_view kNotObjectMessage = "请求正文必须为 JSON 对象";
inline constexpr std::string_view kNullMessage = "请求 JSON 无效，字段不能为 null";
inline constexpr std::string_view kStrictMessage = "请求 JSON 无效、字段类型错误或包含未知字段";
inline constexpr std::string_view kQueryMessage = "查询参数无效";
inline constexpr std::string_view kQueryKeysMessage = "包含未知或重复的查询参数";

// 409 "api.busy": a slot pool was full.
base::Error busy();
// 400 "usage.invalid" with `message`, exit status 2.
base::Error invalid(std::string message);

// The HTTP status of a failure with envelope code `code`: a typed contract
// Error's own non-zero HTTP status, 422 for an inbound ValidationError, the
// status of the code's family, 404 for a missing file anywhere in the
// chain, else 500.
int failureStatus(std::string_view code, const base::Error& err);

// Sends `result` as the answer: compact JSON and "\n", content type
// application/json; charset=utf-8, a write deadline 15 s ahead; a status of
// 400 or more also ends the connection after the answer.
void writeResult(ResponseWriter& w, int status, const contract::Result& result);

// A record that a body is read into: its Go type name (for the strict
// reader's texts) and its members.
struct Record {
  std::string_view go_type;
  std::vector<base::json::MemberReader> members;
};

// Reads the JSON body of `r` into `record` under `limit` bytes. Typed
// failures: 413 "api.body_too_large", otherwise `invalid` with the content
// type, read, object, null/token and strict-decoding texts above, checked in
// that order.
base::Error decodeRequestLimit(Request& r, const Record& record, uint64_t limit);
base::Error decodeRequest(Request& r, const Record& record);

// The query of `r` when it parses and holds only `allowed` keys, each once;
// else `invalid` with kQueryMessage or kQueryKeysMessage.
base::Result<base::url::Values> resourceQuery(const Request& r,
                                              const std::vector<std::string_view>& allowed);
// No query at all, then decodeRequest.
base::Error resourceDecode(Request& r, const Record& record);
// No query, and no body or the body {}.
base::Error resourceEmptyRequest(Request& r);
base::Error resourceEmptyBody(Request& r);

}  // namespace httpapi
