// The one answer format of the system. Every one-shot command prints a result
// envelope and the HTTPS API answers with one: {"schema":1,"ok":...,"code":
// ...,"message":...,"data":...}. Success builds a successful envelope; Failure
// turns any error of any layer into a failed envelope and the command line's
// exit status, recognising the typed failures of the service, subscription and
// inbound layers and the module's sentinels through any wrapping. Error is the
// envelope's own typed failure, for callers that choose code, message, data
// and statuses themselves.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace contract {

// Exit statuses of the command line.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTimeout = 124;

inline constexpr std::string_view kCodeUsage = "usage.invalid";
inline constexpr std::string_view kCodeFailed = "command.failed";
inline constexpr std::string_view kCodeTimeout = "command.timeout";
inline constexpr std::string_view kCodeCanceled = "command.canceled";

// The envelope. Data is left out of the JSON when it holds no value; a value
// that is present is always written ({} and [] included).
struct Result {
  int Schema = 1;
  bool OK = false;
  std::string Code;
  std::string Message;
  std::optional<base::json::Value> Data;

  bool operator==(const Result&) const = default;
};

// The members in their fixed order.
base::json::Value ToJSON(const Result& r);

// One compact JSON line without a final newline, "<", ">" and "&" as they are;
// text that is not valid UTF-8 comes out as U+FFFD. Never fails.
std::string Encode(const Result& r);

// A successful envelope.
Result Success(std::string code, std::string message, std::optional<base::json::Value> data);

// The envelope's own typed failure. Its text is Message.
struct Error {
  int Status = 1;      // exit status of the command line; below 1 counts as 1
  int HTTPStatus = 0;  // status for the HTTPS API; 0 leaves the choice to the host
  std::string Code;
  std::string Message;
  std::optional<base::json::Value> Data;  // none: no "data" member
};

// A failure carrying `record`, found again with err.As<contract::Error>().
base::Error NewError(Error record);

struct Outcome {
  Result result;
  int status = kExitFailure;
};

// The failed envelope and exit status for `err`, which happened under `ctx`.
// Sentinels first (config.conflict, inbound.cleanup_unconfirmed), then the
// deadline of ctx itself (command.timeout, 124; a deadline found only in the
// error's chain, with ctx still running, is a step's own), cancellation
// (command.canceled) and anything else (command.failed with the error's text),
// all with data {}; then a typed record found anywhere in the chain replaces
// that: a contract Error (its own status), an inbound ValidationError with at
// least one diagnostic, a subscription Error, a service Error (status 1).
// Never fails.
Outcome Failure(const base::Context& ctx, const base::Error& err);

}  // namespace contract
