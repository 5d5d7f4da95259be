#include "internal/androidplatform/client.h"

#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/contract/contract.h"

namespace androidplatform {
namespace {

constexpr std::chrono::seconds kBudget{45};
// After the helper exits, how long a descendant holding its output is
// waited for.
constexpr std::chrono::seconds kOutputWait{1};

base::Error Failed(std::string_view code, std::string_view message) {
  return contract::NewError({.Status = contract::kExitFailure,
                             .HTTPStatus = 0,
                             .Code = std::string(code),
                             .Message = std::string(message),
                             .Data = std::nullopt});
}

// The helper's answer, read strictly: exactly the five known members, each
// of its type (null leaves a member as it was, as Go's decoder does).
struct Response {
  int64_t schema = 0;
  bool ok = false;
  std::string code;
  std::string message;
  std::optional<std::string> data;  // compacted raw text
};

std::optional<Response> Decode(std::string_view out) {
  base::json::ParseOptions opts;
  opts.raw_members = true;
  auto parsed = base::json::Parse(out, opts);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Response r;
  base::json::Field at;
  for (const base::json::Member& m : parsed->object()) {
    const std::string raw = m.value.is_raw() ? m.value.raw_text() : base::json::Write(m.value);
    if (m.key == "data") {
      r.data = base::json::Compact(raw);
      continue;
    }
    auto v = base::json::Parse(raw);
    if (!v.ok()) return std::nullopt;
    base::Error e;
    if (m.key == "schema") {
      e = base::json::ReadInt(*v, r.schema, at, "int");
    } else if (m.key == "ok") {
      e = base::json::ReadBool(*v, r.ok, at);
    } else if (m.key == "code") {
      e = base::json::ReadString(*v, r.code, at);
    } else if (m.key == "message") {
      e = base::json::ReadString(*v, r.message, at);
    } else {
      return std::nullopt;
    }
    if (!e.ok()) return std::nullopt;
  }
  return r;
}

}  // namespace

base::Error Unavailable() { return Failed(kCodeUnavailable, "Android 平台查询失败"); }
base::Error QueryFailed() { return Failed(kCodeQueryFailed, "无法读取 Android 平台信息"); }
base::Error InvalidOutput() { return Failed(kCodeInvalidOutput, "Android 平台没有返回有效数据"); }

std::string Encode(const Request& r) {
  base::json::Value::Object members{{"operation", r.Operation}};
  if (!r.IconCache.empty()) members.push_back({"icon_cache", r.IconCache});
  if (r.Connection) members.push_back({"connection", apiconfig::ToJSON(*r.Connection)});
  return base::json::Write(base::json::Value(std::move(members)));
}

base::Result<std::string> Client::Query(const base::Context& ctx, const Request& r) const {
  std::string input = Encode(r);
  auto [budget, cancel] = base::WithTimeout(ctx, kBudget);
  auto run = base::Run(budget, {.argv = {Program, "-Djava.class.path=" + DEX, "/system/bin",
                                         std::string(kMainClass)},
                                .stdin_data = std::move(input),
                                .max_output_bytes = kMaxOutputBytes,
                                .discard_std_err = true,
                                .fail_over_limit = true,
                                .output_wait_after_exit = kOutputWait});
  base::Error ended = budget.Err();
  cancel();
  if (!ended.ok()) return ended;

  // A run fails when the helper could not start, exited unsuccessfully,
  // wrote more than the bound, or left its output held open past the wait.
  std::string out;
  bool failed = !run.ok();
  if (run.ok()) {
    out = std::move(run->std_out);
    failed = !run->status.Success() || run->std_out_truncated || run->output_abandoned;
  }
  if (failed && out.empty()) return Unavailable();
  std::optional<Response> answer = Decode(out);
  if (!answer || answer->schema != 1 || answer->code.empty()) return InvalidOutput();
  if (!answer->ok || failed) return QueryFailed();
  return answer->data.value_or("");
}

}  // namespace androidplatform
