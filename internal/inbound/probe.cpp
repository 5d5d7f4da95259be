#include "internal/inbound/probe.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/inbound/sections.h"

namespace inbound {
namespace {

namespace json = base::json;
using json::Field;
using json::Value;

bool CoversLocal(std::string_view mode) { return mode == "all" || mode == "local"; }
bool CoversShared(std::string_view mode) { return mode == "all" || mode == "shared"; }

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

base::Error ReportInvalid(std::string message) {
  return base::Error::New(std::string(kCodeProbeReportInvalid), std::move(message));
}

// --- reading the report ------------------------------------------------------

json::MemberReader Text(std::string_view name, std::string& out, const Field& at,
                        std::string_view record) {
  return {name, [&out, f = at.Member(record, name)](const Value& v) {
            return json::ReadString(v, out, f);
          }};
}
json::MemberReader Flag(std::string_view name, bool& out, const Field& at,
                        std::string_view record) {
  return {name, [&out, f = at.Member(record, name)](const Value& v) {
            return json::ReadBool(v, out, f);
          }};
}
json::MemberReader Count(std::string_view name, int64_t& out, const Field& at,
                         std::string_view record) {
  return {name, [&out, f = at.Member(record, name)](const Value& v) {
            return json::ReadInt(v, out, f, "int");
          }};
}

base::Error ReadFinding(const Value& v, ProbeFinding& f, const Field& at) {
  constexpr std::string_view r = "ProbeFinding";
  return json::ReadObject(v,
                          {Text("status", f.Status, at, r), Text("reason", f.Reason, at, r),
                           Text("scope", f.Scope, at, r), Text("importance", f.Importance, at, r),
                           Text("feature", f.Feature, at, r), Text("detail", f.Detail, at, r)},
                          /*refuse_unknown=*/false, "inbound.ProbeFinding", at);
}

base::Error ReadFindings(const Value& v, std::vector<ProbeFinding>& out, const Field& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return json::TypeError(json::KindName(v), "[]inbound.ProbeFinding", at);
  out.assign(v.array().size(), ProbeFinding{});
  base::Error first;
  for (size_t i = 0; i < out.size(); ++i) {
    base::Error e = ReadFinding(v.array()[i], out[i], at);
    if (first.ok()) first = e;
  }
  return first;
}

base::Error ReadSummary(const Value& v, ProbeSummary& s, const Field& at) {
  constexpr std::string_view r = "ProbeSummary";
  return json::ReadObject(
      v,
      {Count("pass", s.Pass, at, r), Count("warn", s.Warn, at, r), Count("fail", s.Fail, at, r),
       Count("unknown", s.Unknown, at, r), Count("required_failures", s.RequiredFailures, at, r),
       Count("required_unknowns", s.RequiredUnknowns, at, r),
       Count("required_issues", s.RequiredIssues, at, r)},
      /*refuse_unknown=*/false, "inbound.ProbeSummary", at);
}

base::Error ReadReport(const Value& doc, ProbeReport& p) {
  const Field top;
  constexpr std::string_view r = "ProbeReport";
  return json::ReadObject(
      doc,
      {
          Text("platform", p.Platform, top, r),
          Text("kernel_release", p.KernelRelease, top, r),
          Text("architecture", p.Architecture, top, r),
          Text("mode", p.Mode, top, r),
          Text("local_data_plane", p.LocalDataPlane, top, r),
          Text("shared_data_plane", p.SharedDataPlane, top, r),
          {"network",
           [&](const Value& v) {
             return json::ReadStrings(v, p.Network, top.Member(r, "network"));
           }},
          Flag("ipv6", p.IPv6, top, r),
          {"findings",
           [&](const Value& v) { return ReadFindings(v, p.Findings, top.Member(r, "findings")); }},
          Flag("preflight", p.Preflight, top, r),
          Flag("exact_object_load", p.ExactObjectLoad, top, r),
          {"summary",
           [&](const Value& v) { return ReadSummary(v, p.Summary, top.Member(r, "summary")); }},
          Text("result", p.Result, top, r),
      },
      /*refuse_unknown=*/false, "inbound.ProbeReport", top);
}

// --- labels ------------------------------------------------------------------

struct Label {
  std::string_view key;
  std::string_view text;
};

constexpr Label kScopeLabels[] = {
    {"tc", "网卡接管（TC）"},     {"all", "本机应用流量、热点与共享网络"},
    {"local", "本机应用流量"},    {"common", "基础能力"},
    {"shared", "热点与共享网络"}, {"icmp_echo_reply", "ICMP 应答"},
};
constexpr Label kDataPlaneLabels[] = {
    {"cgroup", "应用套接字（cgroup，兼容）"},
    {"packet_rewrite", "数据包重写"},
    {"socket_assign", "套接字分配"},
};
constexpr Label kStatusLabels[] = {
    {"WARN", "警告"},
    {"FAIL", "失败"},
    {"UNKNOWN", "未确认"},
};
constexpr Label kReasonLabels[] = {
    {"not_permitted", "权限不足，请检查 Root 授权和系统安全策略。"},
    {"unsupported", "内核不支持所需能力，请核对内核配置或更换支持的内核。"},
    {"temporarily_unavailable", "所需接口或资源暂未就绪，请就绪后重新检测。"},
    {"verifier_rejected", "内核拒绝加载 eBPF 程序，请结合核心日志排查。"},
    {"attach_conflict", "存在挂载或资源冲突，请检查其他接管程序。"},
};

template <size_t N>
std::string_view Lookup(const Label (&table)[N], std::string_view key) {
  for (const Label& l : table) {
    if (l.key == key) return l.text;
  }
  return {};
}

// An unknown scope is shown by its own name; unknown data planes, statuses
// and reasons have no label at all.
std::string_view ScopeLabel(std::string_view scope) {
  std::string_view label = Lookup(kScopeLabels, scope);
  return label.empty() ? scope : label;
}

std::string Conclusion(const base::Error& run_error, const ProbeReport& r) {
  const ProbeSummary& s = r.Summary;
  if (r.Result == "unsupported" || s.RequiredFailures > 0)
    return "当前检测范围缺少必要的 eBPF 能力";
  if (r.Result == "inconclusive" || s.RequiredUnknowns > 0) {
    return "部分必要检查无法确认，尚不能判断是否可用";
  }
  if (!run_error.ok()) return "诊断命令未正常完成，不能确认预检通过";
  if (s.Warn + s.Fail + s.Unknown > 0) return "eBPF 能力预检通过，但有注意事项";
  return "eBPF 能力预检通过";
}

std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::vector<std::string> ProbeOptions::Args() const {
  std::vector<std::string> args{"tools", "ebpf", "status", "--mode", Mode};
  if (CoversLocal(Mode)) {
    args.insert(args.end(), {"--local-data-plane", LocalDataPlane});
    if (LocalDataPlane == "cgroup" && !CgroupPath.empty()) {
      args.insert(args.end(), {"--cgroup-path", CgroupPath});
    }
  }
  if (CoversShared(Mode)) args.insert(args.end(), {"--shared-data-plane", SharedDataPlane});
  if (!Network.empty()) {
    std::string joined;
    for (const std::string& n : Network) joined += (joined.empty() ? "" : ",") + n;
    args.insert(args.end(), {"--network", joined});
  }
  if (!IPv6) args.emplace_back("--ipv6=false");
  if (FakeIPICMP) args.emplace_back("--fakeip-icmp");
  if (CoversShared(Mode) && !Interface.empty()) args.insert(args.end(), {"--interface", Interface});
  args.emplace_back("--json");
  return args;
}

base::Result<ProbeOptions> ResolveProbeOptions(std::string_view scope,
                                               const EBPFInboundOptions& section) {
  const bool local = localPathEnabled(section);
  const bool shared = sharedPathEnabled(section);
  ProbeOptions o;
  o.Requested = base::ToLowerASCII(base::TrimSpace(scope));
  if (o.Requested.empty()) o.Requested = "configured";
  if (o.Requested == "configured") {
    o.Mode = local && shared ? "all" : shared ? "shared" : "local";
  } else {
    o.Mode = o.Requested;
  }
  if (o.Mode != "all" && o.Mode != "local" && o.Mode != "shared") {
    return base::Error::New(std::string(kCodeProbeScopeInvalid),
                            "eBPF 检查范围无效: " + std::string(scope));
  }
  o.Network = SplitLines(section.Network.value);
  if (o.Network.empty()) o.Network = {"tcp", "udp"};
  const bool local_v6 = section.Local.IPv6.value_or(true);
  const bool shared_v6 = section.Shared.IPv6.value_or(true);
  if (o.Mode == "local") {
    o.IPv6 = local_v6;
  } else if (o.Mode == "shared") {
    o.IPv6 = shared_v6;
  } else {
    o.IPv6 = local_v6 || shared_v6;
  }
  o.LocalDataPlane = section.Local.DataPlane.empty() ? "socket_assign" : section.Local.DataPlane;
  o.SharedDataPlane = section.Shared.DataPlane.empty() ? "socket_assign" : section.Shared.DataPlane;
  if (!section.Shared.Interface.empty()) o.Interface = section.Shared.Interface.front();
  o.CgroupPath = section.Local.CgroupPath;
  o.FakeIPICMP = section.FakeIPICMP == "reply";
  return o;
}

ProbeRun RunProbe(const base::Context& ctx, const std::string& core_path, std::string_view scope,
                  const EBPFInboundOptions& section) {
  if (base::Error e = ctx.Err(); !e.ok()) return {"", e};
  auto options = ResolveProbeOptions(scope, section);
  if (!options.ok()) return {"", options.error()};
  if (base::TrimSpace(core_path).empty()) {
    return {"", base::Error::New(std::string(kCodeProbeCoreMissing), "sing-box 路径为空")};
  }
  base::RunOptions run;
  run.argv.push_back(core_path);
  for (std::string& a : options->Args()) run.argv.push_back(std::move(a));
  // Whatever the core starts (a wrapper's real program) ends with it when
  // the caller gives up.
  run.new_process_group = true;
  auto result = base::Run(ctx, run);
  if (base::Error e = ctx.Err(); !e.ok()) {
    return {result.ok() ? std::move(result->std_out) : std::string(), e};
  }
  if (!result.ok()) return {"", result.error()};
  base::Error failure = base::ExitError(result->status);
  if (failure.ok()) return {std::move(result->std_out), {}};
  std::string_view std_err = base::TrimSpace(result->std_err);
  if (!std_err.empty()) {
    failure = failure.Rewrap(failure.ToString() + ": " + std::string(std_err));
  }
  return {std::move(result->std_out), failure};
}

base::Result<ProbeReport> ParseProbeReport(std::string_view text) {
  if (base::TrimSpace(text).empty()) return ReportInvalid("sing-box 未返回 eBPF JSON 诊断报告");
  ProbeReport r;
  base::Error read;
  if (auto doc = json::Parse(text); !doc.ok()) {
    read = doc.error();
  } else {
    read = ReadReport(*doc, r);
  }
  if (!read.ok()) {
    return read.Rewrap("解析 sing-box eBPF JSON 诊断报告失败: " + read.ToString(),
                       std::string(kCodeProbeReportInvalid));
  }
  if (r.Mode != "all" && r.Mode != "local" && r.Mode != "shared") {
    return ReportInvalid("sing-box eBPF JSON 诊断报告模式无效: " + base::Quote(r.Mode));
  }
  if (CoversLocal(r.Mode) && r.LocalDataPlane != "cgroup" && r.LocalDataPlane != "socket_assign") {
    return ReportInvalid("sing-box eBPF JSON 诊断报告本机数据平面无效: " +
                         base::Quote(r.LocalDataPlane));
  }
  if (CoversShared(r.Mode) && r.SharedDataPlane != "packet_rewrite" &&
      r.SharedDataPlane != "socket_assign") {
    return ReportInvalid("sing-box eBPF JSON 诊断报告共享数据平面无效: " +
                         base::Quote(r.SharedDataPlane));
  }
  if (!r.Preflight) return ReportInvalid("sing-box 未返回 eBPF 能力预检报告");
  if (r.Result != "preflight_passed" && r.Result != "inconclusive" && r.Result != "unsupported") {
    return ReportInvalid("sing-box eBPF JSON 诊断报告结论无效: " + base::Quote(r.Result));
  }
  for (const ProbeFinding& f : r.Findings) {
    if (f.Status != "PASS" && f.Status != "WARN" && f.Status != "FAIL" && f.Status != "UNKNOWN") {
      return ReportInvalid("sing-box eBPF 检查项状态无效: " + base::Quote(f.Status));
    }
  }
  return r;
}

Value ToJSON(const ProbeReport& r) {
  auto texts = [](const std::vector<std::string>& list) {
    Value::Array a;
    for (const std::string& s : list) a.emplace_back(s);
    return a.empty() ? Value::EmptyArray() : Value(std::move(a));
  };
  Value::Array findings;
  for (const ProbeFinding& f : r.Findings) {
    Value::Object o;
    o.push_back({"status", f.Status});
    if (!f.Reason.empty()) o.push_back({"reason", f.Reason});
    o.push_back({"scope", f.Scope});
    o.push_back({"importance", f.Importance});
    o.push_back({"feature", f.Feature});
    o.push_back({"detail", f.Detail});
    findings.emplace_back(std::move(o));
  }
  auto n = [](int64_t v) { return Value(static_cast<long long>(v)); };
  const ProbeSummary& s = r.Summary;
  Value::Object summary = {
      {"pass", n(s.Pass)},
      {"warn", n(s.Warn)},
      {"fail", n(s.Fail)},
      {"unknown", n(s.Unknown)},
      {"required_failures", n(s.RequiredFailures)},
      {"required_unknowns", n(s.RequiredUnknowns)},
      {"required_issues", n(s.RequiredIssues)},
  };
  Value::Object o;
  o.push_back({"platform", r.Platform});
  o.push_back({"kernel_release", r.KernelRelease});
  o.push_back({"architecture", r.Architecture});
  o.push_back({"mode", r.Mode});
  if (!r.LocalDataPlane.empty()) o.push_back({"local_data_plane", r.LocalDataPlane});
  if (!r.SharedDataPlane.empty()) o.push_back({"shared_data_plane", r.SharedDataPlane});
  o.push_back({"network", texts(r.Network)});
  o.push_back({"ipv6", r.IPv6});
  o.push_back({"findings", findings.empty() ? Value::EmptyArray() : Value(std::move(findings))});
  o.push_back({"preflight", r.Preflight});
  o.push_back({"exact_object_load", r.ExactObjectLoad});
  o.push_back({"summary", Value(std::move(summary))});
  o.push_back({"result", r.Result});
  return Value(std::move(o));
}

std::string FormatProbeOutput(const base::Error& run_error, const ProbeReport& r) {
  std::string out = "结论: " + Conclusion(run_error, r) + "\n";
  out += "检测范围: " + std::string(ScopeLabel(r.Mode)) + "\n";
  if (!r.KernelRelease.empty()) out += "内核版本: " + r.KernelRelease + "\n";
  if (!r.Architecture.empty()) out += "设备架构: " + r.Architecture + "\n";
  if (!r.LocalDataPlane.empty()) {
    out += "本机接管方式: " + std::string(Lookup(kDataPlaneLabels, r.LocalDataPlane)) + "\n";
  }
  if (!r.SharedDataPlane.empty()) {
    out += "共享网络接管方式: " + std::string(Lookup(kDataPlaneLabels, r.SharedDataPlane)) + "\n";
  }
  std::string protocols;
  for (const std::string& n : r.Network) protocols += (protocols.empty() ? "" : "/") + n;
  out += "网络协议: " + UpperASCII(protocols) + "\n";
  out += std::string("IPv6: ") + (r.IPv6 ? "检测" : "不检测") + "\n";
  const ProbeSummary& s = r.Summary;
  out += "\n检查统计: 通过 " + std::to_string(s.Pass) + " 项，警告 " + std::to_string(s.Warn) +
         " 项，失败 " + std::to_string(s.Fail) + " 项，未确认 " + std::to_string(s.Unknown) +
         " 项\n";
  for (const ProbeFinding& f : r.Findings) {
    if (f.Status == "PASS") continue;
    out += "\n" + std::string(Lookup(kStatusLabels, f.Status)) + " · " +
           std::string(ScopeLabel(f.Scope)) + " · " +
           (f.Importance == "performance" ? "可选性能优化" : "必要能力") + "\n" + f.Feature + "\n";
    if (std::string_view reason = Lookup(kReasonLabels, f.Reason); !reason.empty()) {
      out += std::string(reason) + "\n";
    }
    if (!f.Detail.empty()) out += f.Detail + "\n";
  }
  if (!run_error.ok() && r.Result == "preflight_passed") {
    out += "\n诊断命令错误: " + run_error.ToString() + "\n";
  }
  out += r.ExactObjectLoad
             ? "\n已检查所选 eBPF 程序能否加载，尚未验证实际挂载与网络接管。\n"
             : "\n本次仅检查基础能力，程序加载、实际挂载与网络接管仍需启动服务验证。\n";
  return std::string(base::TrimSpace(out));
}

}  // namespace inbound
