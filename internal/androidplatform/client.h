// The Android platform helper: a DEX file in the module's bin directory that
// Android's app_process runs, once per query. The request goes to the
// helper's standard input as one compact JSON object (the connection record
// and its secret travel only there, never on a command line); the answer is
// one JSON object on its standard output:
//
//   app_process -Djava.class.path=<DEX> /system/bin com.merik.travolen.platform.Main
//   stdin : {"operation":"apps","icon_cache":"..."}  or
//   {"operation":"provision","connection":{...}} stdout:
//   {"schema":1,"ok":true,"code":"...","message":"...","data":...}
//
// The answer is judged by what came out and how the run ended; the helper's
// own code and message never reach a caller. Thread-safe: every query runs
// its own process.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/apiconfig/apiconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace androidplatform {

inline constexpr std::string_view kDefaultProgram = "/system/bin/app_process";
inline constexpr std::string_view kMainClass = "com.merik.travolen.platform.Main";

// The helper could not be run, or failed without a word.
inline constexpr std::string_view kCodeUnavailable = "android.unavailable";
// The helper answered, but with a failure or while failing itself.
inline constexpr std::string_view kCodeQueryFailed = "android.query_failed";
// What the helper wrote is no answer.
inline constexpr std::string_view kCodeInvalidOutput = "android.invalid_output";

// A helper's answer longer than this is refused.
inline constexpr std::size_t kMaxOutputBytes = 8 << 20;
inline constexpr std::string_view kOutputTooLarge = "平台响应超出大小限制";

struct Request {
  std::string Operation;  // "apps" or "provision"
  std::string IconCache;  // left out when empty
  std::optional<apiconfig::Connection> Connection;
};

// The request's bytes: compact JSON, members in order, no newline.
std::string Encode(const Request& r);

// The failures of Query's judgement, as contract errors without a status of
// their own (the host maps them) and without any cause.
base::Error Unavailable();
base::Error QueryFailed();
base::Error InvalidOutput();

// What a query for the API host needs; the host's tests stand in for it.
class Querier {
 public:
  virtual ~Querier() = default;
  // The raw JSON of the answer's "data" member, compacted; "" when the
  // answer had none.
  virtual base::Result<std::string> Query(const base::Context& ctx, const Request& r) const = 0;
};

class Client : public Querier {
 public:
  explicit Client(std::string dex) : DEX(std::move(dex)) {}

  // Runs the helper for `r` within 45 s of ctx. Failures: the context's
  // error when the budget or ctx ended; else Unavailable, QueryFailed or
  // InvalidOutput.
  base::Result<std::string> Query(const base::Context& ctx, const Request& r) const override;

  std::string DEX;
  // The program that runs the DEX file. Fixed by the platform; tests point
  // it at a stand-in. Never taken from the environment.
  std::string Program = std::string(kDefaultProgram);
};

}  // namespace androidplatform
