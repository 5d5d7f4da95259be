// Failures of the core control API client: their codes, the sentinels that the
// service life cycle compares by identity, and the typed records found with
// base::Error::As (an HTTP reply outside 2xx, a non-zero gRPC status). Failures
// that a caller may retry carry the code kCodeRetryable on a node that has the
// same message as the failure it marks, so texts and causes stay unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace serviceapi {

inline constexpr std::string_view kCodeAddress = "serviceapi.address";  // New refused the address
inline constexpr std::string_view kCodeTransport =
    "serviceapi.transport";                                       // connect/read/write failed
inline constexpr std::string_view kCodeHTTP = "serviceapi.http";  // status outside 2xx
inline constexpr std::string_view kCodeGRPC = "serviceapi.grpc_status";   // non-zero grpc-status
inline constexpr std::string_view kCodeProtocol = "serviceapi.protocol";  // framing or trailer
inline constexpr std::string_view kCodeDecode = "serviceapi.decode";      // protobuf payload
inline constexpr std::string_view kCodeRetryable = "serviceapi.retryable";
inline constexpr std::string_view kCodeNilConsumer = "serviceapi.nil_consumer";

// A reply whose HTTP status is not in 200-299. Message:
// "Service API HTTP <status>: <body>".
struct HTTPError {
  int status = 0;
  std::string body;  // at most the first 4096 bytes, white space trimmed
};

// A trailer with a non-zero grpc-status. Message: "gRPC status <code>: <msg>".
struct GRPCStatus {
  int64_t code = 0;
  std::string message;  // "unknown error" when the core sent none
};

// "Service API 版本过旧": the core's API version is below the minimum.
const base::Error& ErrAPIVersionTooOld();
// "Service API has no active sing-box instance": no start time reported.
const base::Error& ErrNoActiveInstance();

// The lowest API version of the core that this client speaks to.
inline constexpr int kMinAPIVersion = 1;

// Whether the failure (anywhere in its tree) was marked retryable: HTTP 408,
// 429, 500, 502, 503, 504 and gRPC status 4, 8, 10, 14.
bool IsRetryable(const base::Error& e);

// Whether the failure is a refused connection to the core's address. Transport
// failures keep the system error as a base::Errno record (found with As).
bool IsConnectionRefused(const base::Error& e);

}  // namespace serviceapi
