#include "internal/contract/contract.h"

#include <utility>

#include "internal/inbound/errors.h"
#include "internal/module/options/errors.h"
#include "internal/service/errors.h"
#include "internal/subscription/errors.h"

namespace contract {
namespace {

// The first ValidationError with findings: an empty one does not count, and
// the search goes on through the rest of the chain.
const inbound::ValidationError* FindValidation(const base::Error& err) {
  const auto* v = err.As<inbound::ValidationError>();
  if (v == nullptr || !v->Diagnostics.empty()) return v;
  for (const base::Error& cause : err.Causes()) {
    if (const auto* found = FindValidation(cause)) return found;
  }
  return nullptr;
}

// The layers' typed failures (code, message, data) all end as status 1.
template <typename T>
bool TakeRecord(const base::Error& err, Outcome& out) {
  const T* record = err.As<T>();
  if (record == nullptr) return false;
  out.result.Code = record->Code;
  out.result.Message = record->Message;
  out.result.Data = record->Data;
  out.status = kExitFailure;
  return true;
}

}  // namespace

base::json::Value ToJSON(const Result& r) {
  base::json::Value::Object o;
  o.push_back({"schema", r.Schema});
  o.push_back({"ok", r.OK});
  o.push_back({"code", r.Code});
  o.push_back({"message", r.Message});
  if (r.Data) o.push_back({"data", *r.Data});
  return base::json::Value(std::move(o));
}

std::string Encode(const Result& r) {
  // ToJSON's text, without copying the data into a new tree first: an
  // answer's data can be large, and every API answer is encoded here.
  base::json::Value::Object o;
  o.push_back({"schema", r.Schema});
  o.push_back({"ok", r.OK});
  o.push_back({"code", r.Code});
  o.push_back({"message", r.Message});
  std::string out = base::json::Write(base::json::Value(std::move(o)));
  if (r.Data) {
    out.pop_back();  // the envelope's closing brace
    out += ",\"data\":";
    out += base::json::Write(*r.Data);
    out += '}';
  }
  return out;
}

Result Success(std::string code, std::string message, std::optional<base::json::Value> data) {
  return Result{.Schema = 1,
                .OK = true,
                .Code = std::move(code),
                .Message = std::move(message),
                .Data = std::move(data)};
}

base::Error NewError(Error record) {
  std::string code = record.Code;
  std::string message = record.Message;
  return base::Error::WithRecord(std::move(record), std::move(code), std::move(message));
}

Outcome Failure(const base::Context& ctx, const base::Error& err) {
  const std::string& text = err.ToString();
  Outcome out;
  out.result.OK = false;
  out.status = kExitFailure;
  // The sentinels come before the deadline: a stale revision stays a conflict
  // even when the command also ran out of time.
  if (err.Is(module::ErrConfigConflict())) {
    out.result.Code = "config.conflict";
    out.result.Message = text;
  } else if (err.Is(module::ErrCoreForceKilled())) {
    out.result.Code = "inbound.cleanup_unconfirmed";
    out.result.Message = text;
  } else if (ctx.Err().Is(base::kCodeDeadlineExceeded)) {
    // Only the command's own deadline is the command's time-out. A deadline
    // inside the chain may be a step's own (a probe that gave up after its
    // two seconds) while the command still had time: that failure is
    // reported with its own text.
    out.result.Code = std::string(kCodeTimeout);
    out.result.Message = "命令执行超时";
    out.status = kExitTimeout;
  } else if (err.Is(base::kCodeCanceled)) {
    out.result.Code = std::string(kCodeCanceled);
    out.result.Message = "操作已取消";
  } else {
    out.result.Code = std::string(kCodeFailed);
    out.result.Message = text;
  }
  out.result.Data = base::json::Value::EmptyObject();

  // A typed failure keeps its own code and status even after the deadline:
  // only an untyped failure becomes command.timeout.
  if (const auto* e = err.As<Error>()) {
    out.result.Code = e->Code;
    out.result.Message = e->Message;
    out.result.Data = e->Data;
    out.status = e->Status < 1 ? kExitFailure : e->Status;
    return out;
  }
  if (const auto* v = FindValidation(err)) {
    base::json::Value::Array list;
    for (const auto& d : v->Diagnostics) list.push_back(inbound::ToJSON(d));
    base::json::Value::Object data;
    data.push_back({"diagnostics", base::json::Value(std::move(list))});
    out.result.Code = v->Diagnostics.front().Code;
    out.result.Data = base::json::Value(std::move(data));
    out.status = kExitFailure;
    return out;
  }
  if (TakeRecord<subscription::Error>(err, out)) return out;
  TakeRecord<service::Error>(err, out);
  return out;
}

}  // namespace contract
