#include "internal/module/core/service_state.h"

#include <chrono>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace module {

base::Error WriteServiceState(const std::string& path, std::string_view state, int64_t pid,
                              int64_t started_at, int64_t ready_at, std::string_view error_text,
                              const std::vector<ServiceIdentity>& identity) {
  if (base::TrimSpace(path).empty()) return base::Error::New("服务状态路径不能为空");
  if (!service::IsRecordedState(state))
    return base::Error::New("服务状态无效: " + std::string(state));
  if (pid < 0 || started_at < 0 || ready_at < 0)
    return base::Error::New("服务状态时间或 PID 不能为负数");
  if (identity.size() > 1) return base::Error::New("服务状态只能记录一个核心身份");
  service::RecordedState r;
  r.State = std::string(state);
  r.PID = pid;
  r.StartedAt = started_at;
  r.ReadyAt = ready_at;
  r.Error = std::string(error_text);
  r.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (state == "ready" && identity.size() == 1) {
    const ServiceIdentity& id = identity.front();
    if ((id.Backend != "ebpf" && id.Backend != "tun") || id.StartedAtMillis <= 0) {
      return base::Error::New("服务运行身份无效");
    }
    r.ActiveBackend = id.Backend;
    r.CoreStartedAtMillis = id.StartedAtMillis;
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.dir_mode = 0700;
  opts.temp_pattern = ".service-state-*";
  opts.steps.sync = [](int, std::string_view) { return base::Error(); };
  return base::WriteFileAtomic(path, base::json::Write(service::ToJSON(r)), opts);
}

service::StateRead ReadServiceState(const std::string& path) {
  if (base::TrimSpace(path).empty())
    return {service::RecordedState{}, base::Error::New("服务状态路径不能为空")};
  return service::ReadRecordedState(path);
}

}  // namespace module
