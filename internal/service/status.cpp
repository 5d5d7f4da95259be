#include "internal/service/status.h"

#include <thread>

#include "internal/config/modes.h"
#include "internal/service/operations.h"
#include "internal/service/process.h"
#include "internal/service/state.h"

namespace service {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

json::Value Strings(const std::vector<std::string>& v) {
  json::Value::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

template <typename T>
json::Value Nullable(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// The live figures of a "ready" core: start time (to confirm the recorded
// instance), mode and counters, read side by side on one client.
void MergeLive(const base::Context& ctx, const ControlOptions& opts, const RecordedState& rec,
               pid_t found, Status& st) {
  auto op = OperationClient::New(ctx, opts, opts.RequestTimeout);
  if (!op.ok()) return;
  const serviceapi::Client& client = op->client();
  const base::Context& op_ctx = op->ctx();
  const bool confirmable = found == rec.PID && rec.CoreStartedAtMillis > 0 &&
                           (rec.ActiveBackend == "ebpf" || rec.ActiveBackend == "tun");

  std::optional<base::Result<int64_t>> started;
  std::optional<base::Result<serviceapi::Mode>> mode;
  std::optional<base::Result<serviceapi::Status>> counters;
  {
    std::jthread started_reader;
    if (confirmable)
      started_reader = std::jthread([&] { started.emplace(client.StartedAt(op_ctx)); });
    std::jthread mode_reader([&] {
      auto [mode_ctx, cancel] = base::WithTimeout(op_ctx, 500ms);
      mode.emplace(client.Mode(mode_ctx));
      cancel();
    });
    std::jthread status_reader([&] { counters.emplace(client.Status(op_ctx)); });
  }  // every reader has finished here
  if (started && started->ok() && **started == rec.CoreStartedAtMillis) {
    st.CoreStartedAtMillis = **started;
    st.ActiveBackend = rec.ActiveBackend;
  }
  if (mode && mode->ok() && !(*mode)->current.empty()) st.OutboundMode = (*mode)->current;
  if (counters && counters->ok()) {
    const serviceapi::Status& c = **counters;
    st.MemoryBytes = c.memory;
    st.ConnectionsIn = c.connections_in;
    st.ConnectionsOut = c.connections_out;
    st.UploadTotal = c.uplink_total;
    st.DownloadTotal = c.downlink_total;
  }
}

}  // namespace

json::Value ToJSON(const Status& s) {
  return json::Value(json::Value::Object{
      {"state", s.State},
      {"configured_backend", s.ConfiguredBackend},
      {"active_backend", Nullable(s.ActiveBackend)},
      {"pid", Nullable(s.PID)},
      {"started_at", s.StartedAt},
      {"core_started_at_millis", s.CoreStartedAtMillis},
      {"ready_at", s.ReadyAt},
      {"uptime_seconds", s.UptimeSeconds},
      {"error", s.Error},
      {"outbound_mode", s.OutboundMode},
      {"configured_outbound_mode", s.ConfiguredOutboundMode},
      {"available_outbound_modes", Strings(s.AvailableOutboundModes)},
      {"memory_bytes", s.MemoryBytes},
      {"process_cpu_ticks", s.ProcessCPUTicks},
      {"system_cpu_ticks", s.SystemCPUTicks},
      {"cpu_count", s.CPUCount},
      {"connections_in", s.ConnectionsIn},
      {"connections_out", s.ConnectionsOut},
      {"upload_total", s.UploadTotal},
      {"download_total", s.DownloadTotal},
      {"worker_state", s.WorkerState},
      {"worker_pid", Nullable(s.WorkerPID)},
  });
}

base::Result<Status> ReadStatus(const base::Context& ctx, ControlOptions opts) {
  opts = Normalize(std::move(opts));
  const Operations& ops = operations();
  StateRead read = ReadRecordedState(opts.StateFile);
  if (!read.err.ok()) return read.err;
  const RecordedState& rec = read.state;
  auto modes = config::LoadModes(opts.ConfigPath);
  if (!modes.ok()) return modes.error();

  Status st;
  st.State = rec.State;
  st.StartedAt = rec.StartedAt;
  st.ReadyAt = rec.ReadyAt;
  st.Error = rec.Error;
  st.ConfiguredOutboundMode = modes->Mode;
  st.AvailableOutboundModes = modes->Available;
  if (!opts.InboundConfig.empty()) {
    auto backend = ops.inbound_backend(opts.InboundConfig);
    if (!backend.ok()) return backend.error();
    st.ConfiguredBackend = *backend;
  }

  // Without a core path only the recorded pid itself is looked at.
  pid_t found = ops.find_process(opts.SingBoxPath, rec.PID);
  if (found > 0) {
    st.PID = found;
    if (rec.State == "stopped" || found != rec.PID) st.State = "starting";
  } else if (rec.State == "starting" || rec.State == "ready" || rec.State == "stopping" ||
             (rec.State == "preparing" && rec.PID > 0)) {
    st.State = "failed";
    if (st.Error.empty()) st.Error = std::string(kProcessExited);
  }

  CPUTicks cpu = CPUUsage(found);
  st.ProcessCPUTicks = cpu.process;
  st.SystemCPUTicks = cpu.system;
  st.CPUCount = cpu.count;

  if (st.State == "ready" && st.ReadyAt > 0) {
    int64_t up = ops.now_unix() - st.ReadyAt;
    if (up >= 0) st.UptimeSeconds = up;
  }

  if (auto worker = ops.worker_status(ctx, opts); worker.ok()) {
    st.WorkerState = worker->state;
    if (worker->state == "running" && worker->pid > 0) st.WorkerPID = worker->pid;
  }

  if (st.State == "ready") {
    MergeLive(ctx, opts, rec, found, st);
  } else if (st.State == "stopped") {
    st.OutboundMode = modes->Mode;
  }
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  return st;
}

}  // namespace service
