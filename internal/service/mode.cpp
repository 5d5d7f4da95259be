#include "internal/service/mode.h"

#include "internal/config/modes.h"
#include "internal/service/process.h"

namespace service {

namespace json = base::json;

json::Value ToJSON(const ModeState& m) {
  json::Value::Array available;
  for (const std::string& s : m.Available) available.emplace_back(s);
  json::Value::Object o{{"mode", m.Mode}};
  if (!m.RuntimeMode.empty()) o.push_back({"runtime_mode", m.RuntimeMode});
  o.push_back({"available", json::Value(std::move(available))});
  return json::Value(std::move(o));
}

namespace {

base::Result<std::string> ReadRuntimeModeNormalized(const base::Context& ctx,
                                                    const ControlOptions& opts) {
  auto op = OperationClient::New(ctx, opts, kRuntimeModeTimeout);
  if (!op.ok()) return op.error();
  auto mode = op->client().Mode(op->ctx());
  if (!mode.ok()) return mode.error();
  if (mode->current.empty()) return base::Error::New("核心未返回当前模式");
  return mode->current;
}

}  // namespace

base::Result<ModeState> ReadMode(const base::Context& ctx, ControlOptions opts) {
  opts = Normalize(std::move(opts));
  auto modes = config::LoadModes(opts.ConfigPath);
  if (!modes.ok()) return modes.error();
  ModeState out{.Mode = modes->Mode, .RuntimeMode = "", .Available = modes->Available};
  if (!opts.SingBoxPath.empty() && ProcessRunning(opts.SingBoxPath)) {
    if (auto running = ReadRuntimeModeNormalized(ctx, opts); running.ok())
      out.RuntimeMode = *running;
  }
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  return out;
}

base::Result<std::string> ReadRuntimeMode(const base::Context& ctx, ControlOptions opts) {
  return ReadRuntimeModeNormalized(ctx, Normalize(std::move(opts)));
}

base::Error SetMode(const base::Context& ctx, std::string_view mode, ControlOptions opts) {
  opts = Normalize(std::move(opts));
  auto op = OperationClient::New(ctx, opts, opts.RequestTimeout);
  if (!op.ok()) return op.error();
  if (base::Error e = op->client().SetMode(op->ctx(), mode); !e.ok()) return e;
  auto now = op->client().Mode(op->ctx());
  if (!now.ok()) return now.error();
  if (now->current != mode) {
    return base::Error::New("核心模式未生效: 期望 " + std::string(mode) + "，实际 " + now->current);
  }
  return {};
}

}  // namespace service
