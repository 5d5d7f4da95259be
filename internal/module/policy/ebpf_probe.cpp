/*
 * Runs the proxy core's eBPF self-test with the stored inbound settings and turns its output into
 * result data or a coded error. Settings, eBPF section and scope are checked before the core
 * starts; afterwards the context, the readability of the report and the verdict are judged in that
 * order.
 */
#include "internal/module/policy/ebpf_probe.h"

#include <string>
#include <utility>

#include "internal/inbound/config.h"
#include "internal/inbound/probe.h"
#include "internal/service/errors.h"

namespace module {
namespace {

using base::json::Value;

// What a person is told when the core gave nothing readable: a run that
// failed points at the core file and root access, a run that ended cleanly
// at the kernel and the core's own log.
std::string UnreadableContent(const base::Error& run_error) {
  if (!run_error.ok()) {
    return "eBPF 诊断命令未能完成，请检查核心文件与 Root 权限。\n" + run_error.ToString();
  }
  return "无法读取 eBPF 诊断报告，请检查内核版本与核心日志。";
}

}  // namespace

base::Result<Value> ProbeEBPF(const base::Context& ctx, std::string_view scope, bool raw,
                              const Options& opts) {
  auto settings = inbound::Load(opts.InboundConfig);
  if (!settings.ok()) return settings.error();
  auto section = settings->EBPFOptions();
  if (!section.ok()) return section.error();
  // Resolving the scope first lets an unknown one fail without starting a process. The result also
  // supplies the normalised "mode" below.
  auto options = inbound::ResolveProbeOptions(scope, *section);
  if (!options.ok()) {
    return service::NewError({.Code = std::string(kCodeEBPFStatusFailed),
                              .Message = options.error().ToString(),
                              .Data = std::nullopt});
  }
  inbound::ProbeRun run = inbound::RunProbe(ctx, opts.SingBoxPath, scope, *section);
  // An ended context can cut the output short, so it is reported before parsing could call the
  // report invalid.
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto report = inbound::ParseProbeReport(run.output);
  if (!report.ok()) {
    Value data = Value::SortedObject({
        {"raw", raw},
        {"content", raw ? run.output : UnreadableContent(run.error)},
    });
    return service::NewError({.Code = std::string(kCodeEBPFStatusInvalid),
                              .Message = report.error().ToString(),
                              .Data = std::move(data)});
  }
  Value data = Value::SortedObject({
      {"mode", options->Requested},
      {"raw", raw},
      {"content", raw ? run.output : inbound::FormatProbeOutput(run.error, *report)},
      {"report", inbound::ToJSON(*report)},
  });
  // Both conditions are needed: a report may say "preflight_passed" although the run failed.
  // Otherwise the same data travels inside the error, so the caller can still show the report.
  if (run.error.ok() && report->Result == "preflight_passed") return data;
  return service::NewError({.Code = std::string(kCodeEBPFUnsupported),
                            .Message = "eBPF 能力检查未通过",
                            .Data = std::move(data)});
}

}  // namespace module
