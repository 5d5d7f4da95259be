// The eBPF capability probe: whether this phone's kernel can carry the eBPF
// backend is the proxy core's to judge, through its self-test ("tools ebpf
// status ... --json"), which prints one JSON report. This file turns the
// eBPF section of the inbound settings and a scope into the self-test's
// command line, runs it under the caller's context, reads the report
// strictly and writes the short summary that people see. The self-test
// changes nothing and nothing here is kept between runs; every function is
// thread-safe, and only RunProbe blocks (on the core's process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/inbound/native.h"

namespace inbound {

inline constexpr std::string_view kCodeProbeScopeInvalid = "inbound.probe_scope_invalid";
inline constexpr std::string_view kCodeProbeCoreMissing = "inbound.probe_core_missing";
inline constexpr std::string_view kCodeProbeReportInvalid = "inbound.probe_report_invalid";

// The settings of one self-test run, every value resolved.
struct ProbeOptions {
  std::string Requested;        // the scope as asked, trimmed, lower-cased; "configured" when empty
  std::string Mode;             // "all", "local" or "shared"
  std::string LocalDataPlane;   // "socket_assign" when the section leaves it empty
  std::string SharedDataPlane;  // likewise
  std::vector<std::string> Network;  // sorted, each once; "tcp", "udp" when empty
  bool IPv6 = true;
  std::string Interface;    // the first shared interface, or empty
  std::string CgroupPath;   // the local cgroup path
  bool FakeIPICMP = false;  // "fakeip_icmp" is "reply"

  // The self-test's arguments after the core executable, "--json" last.
  std::vector<std::string> Args() const;
  bool operator==(const ProbeOptions&) const = default;
};

// Resolves `scope` ("configured", "all", "local", "shared"; blank means
// "configured"; letter case and surrounding white space do not matter)
// against the eBPF section. "configured" follows the paths the section
// enables: both give "all", only the shared one "shared", else "local".
// Failure: kCodeProbeScopeInvalid, "eBPF 检查范围无效: <scope as given>".
base::Result<ProbeOptions> ResolveProbeOptions(std::string_view scope,
                                               const EBPFInboundOptions& section);

// What one self-test run gave: its standard output, and the run's failure.
// Both can be present: the core may print a whole report and still exit
// with a failure status.
struct ProbeRun {
  std::string output;
  base::Error error;
};

// Runs the core at `core_path` with the resolved arguments under `ctx` (no
// time-out of its own; the process is killed when `ctx` ends). Standard
// output is kept up to base::Run's bound (what follows is drained and
// dropped, so a longer report fails to read); a failed run carries the
// trimmed standard error after its own text ("exit status 1: <stderr>").
// Failures: the context's error (when it ended before or during the run),
// ResolveProbeOptions' failure, kCodeProbeCoreMissing "sing-box 路径为空"
// for a blank path, the start failure or the exit status of the run.
ProbeRun RunProbe(const base::Context& ctx, const std::string& core_path, std::string_view scope,
                  const EBPFInboundOptions& section);

// One check of the self-test.
struct ProbeFinding {
  std::string Status;      // "PASS", "WARN", "FAIL" or "UNKNOWN"
  std::string Reason;      // a reason token such as "not_permitted"; may be empty
  std::string Scope;       // the area checked ("common", "local", "tc", ...)
  std::string Importance;  // "performance" marks an optional optimisation
  std::string Feature;
  std::string Detail;
  bool operator==(const ProbeFinding&) const = default;
};

struct ProbeSummary {
  int64_t Pass = 0;
  int64_t Warn = 0;
  int64_t Fail = 0;
  int64_t Unknown = 0;
  int64_t RequiredFailures = 0;
  int64_t RequiredUnknowns = 0;
  int64_t RequiredIssues = 0;
  bool operator==(const ProbeSummary&) const = default;
};

// The core's report. Members not listed here are ignored when reading.
struct ProbeReport {
  std::string Platform;
  std::string KernelRelease;
  std::string Architecture;
  std::string Mode;             // "all", "local" or "shared"
  std::string LocalDataPlane;   // "cgroup" or "socket_assign" for "all" and "local"
  std::string SharedDataPlane;  // "packet_rewrite" or "socket_assign" for "all" and "shared"
  std::vector<std::string> Network;
  bool IPv6 = false;
  std::vector<ProbeFinding> Findings;
  bool Preflight = false;        // must be true
  bool ExactObjectLoad = false;  // the selected programs were also loaded
  ProbeSummary Summary;
  std::string Result;  // "preflight_passed", "inconclusive" or "unsupported"
  bool operator==(const ProbeReport&) const = default;
};

// Reads and checks the report; the first failed rule ends it, with code
// kCodeProbeReportInvalid: an empty text ("sing-box 未返回 eBPF JSON
// 诊断报告"), a text that does not decode ("解析 sing-box eBPF JSON
// 诊断报告失败: <json error>"), then the mode, the data planes the mode
// needs, the preflight flag, the result and each finding's status.
base::Result<ProbeReport> ParseProbeReport(std::string_view text);

// The report as the result data shows it: members in declared order, the
// data planes and a finding's reason left out when empty, lists as arrays.
base::json::Value ToJSON(const ProbeReport& report);

// The Simplified Chinese summary of a report for people: the conclusion
// (the core's verdict before the run's failure), the scope, kernel,
// architecture, data planes, protocols and IPv6, the counts, every finding
// that did not pass with its labels, the run's error when the core claimed
// a pass anyway, and what the check did not cover. Trimmed at both ends.
std::string FormatProbeOutput(const base::Error& run_error, const ProbeReport& report);

}  // namespace inbound
