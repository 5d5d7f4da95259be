#include "internal/service/state.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace service {

namespace json = base::json;

bool IsRecordedState(std::string_view state) {
  return std::find(kRecordedStates.begin(), kRecordedStates.end(), state) != kRecordedStates.end();
}

json::Value ToJSON(const RecordedState& s) {
  return json::Value(json::Value::Object{
      {"schema", s.Schema},
      {"state", s.State},
      {"pid", s.PID},
      {"started_at", s.StartedAt},
      {"ready_at", s.ReadyAt},
      {"error", s.Error},
      {"updated_at", s.UpdatedAt},
      {"active_backend", s.ActiveBackend},
      {"core_started_at_millis", s.CoreStartedAtMillis},
  });
}

StateRead ReadRecordedState(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(base::kCodeNotFound)) return {};
    return {RecordedState{}, text.error()};
  }
  auto v = json::Parse(*text);
  if (!v.ok()) return {RecordedState{}, v.error()};
  // The record starts empty apart from its schema: a file that leaves a
  // member out means zero, not the default record's "stopped".
  RecordedState r;
  r.State.clear();
  const json::Field top;
  auto i64 = [&](std::string_view name, int64_t& out) {
    return json::MemberReader{name, [&out, name, &top](const json::Value& m) {
                                return json::ReadInt(m, out, top.Member("RecordedState", name));
                              }};
  };
  auto str = [&](std::string_view name, std::string& out) {
    return json::MemberReader{name, [&out, name, &top](const json::Value& m) {
                                return json::ReadString(m, out, top.Member("RecordedState", name));
                              }};
  };
  base::Error err = json::ReadObject(
      *v,
      {i64("schema", r.Schema), str("state", r.State), i64("pid", r.PID),
       i64("started_at", r.StartedAt), i64("ready_at", r.ReadyAt), str("error", r.Error),
       i64("updated_at", r.UpdatedAt), str("active_backend", r.ActiveBackend),
       i64("core_started_at_millis", r.CoreStartedAtMillis)},
      /*refuse_unknown=*/false, "service.RecordedState", top);
  if (!err.ok()) return {RecordedState{}, err};
  if (!IsRecordedState(r.State) || r.PID < 0) {
    return {RecordedState{}, base::Error::New("服务状态记录无效")};
  }
  return {r, {}};
}

}  // namespace service
