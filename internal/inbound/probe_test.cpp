#include "internal/inbound/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/testutil/testutil.h"

namespace inbound {
namespace {

using Strings = std::vector<std::string>;

TEST(ResolveProbeOptionsTest, ScopesAndSectionsGiveTheSelfTestArguments) {
  EBPFInboundOptions neither;  // neither path's "enabled" given: local only
  EBPFInboundOptions both;
  both.Local.Enabled = true;
  both.Shared.Enabled = true;
  both.Shared.Interface = {"wlan0", "rndis0"};
  EBPFInboundOptions shared_only;
  shared_only.Shared.Enabled = true;
  shared_only.Shared.DataPlane = "packet_rewrite";
  EBPFInboundOptions cgroup;
  cgroup.Local.DataPlane = "cgroup";
  cgroup.Local.CgroupPath = "/sys/fs/cgroup/app";
  cgroup.Network = NetworkList{"udp"};
  cgroup.FakeIPICMP = "reply";
  EBPFInboundOptions local_v4;
  local_v4.Local.IPv6 = false;
  EBPFInboundOptions both_v4 = both;
  both_v4.Local.IPv6 = false;
  both_v4.Shared.IPv6 = false;
  EBPFInboundOptions icmp_off;
  icmp_off.FakeIPICMP = "off";
  struct Case {
    const char* name;
    std::string scope;
    const EBPFInboundOptions& section;
    std::string requested;
    Strings args;
  };
  const Case cases[] = {
      {"empty scope, neither enabled",
       "",
       neither,
       "configured",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "socket_assign",
        "--network", "tcp,udp", "--json"}},
      {"configured with blanks",
       "  Configured\t",
       neither,
       "configured",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "socket_assign",
        "--network", "tcp,udp", "--json"}},
      {"configured, both enabled",
       "configured",
       both,
       "configured",
       {"tools", "ebpf", "status", "--mode", "all", "--local-data-plane", "socket_assign",
        "--shared-data-plane", "socket_assign", "--network", "tcp,udp", "--interface", "wlan0",
        "--json"}},
      {"configured, shared only",
       "configured",
       shared_only,
       "configured",
       {"tools", "ebpf", "status", "--mode", "shared", "--shared-data-plane", "packet_rewrite",
        "--network", "tcp,udp", "--json"}},
      {"ALL",
       "ALL",
       both,
       "all",
       {"tools", "ebpf", "status", "--mode", "all", "--local-data-plane", "socket_assign",
        "--shared-data-plane", "socket_assign", "--network", "tcp,udp", "--interface", "wlan0",
        "--json"}},
      {"local scope on a shared-only section",
       "local",
       shared_only,
       "local",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "socket_assign",
        "--network", "tcp,udp", "--json"}},
      {"cgroup path only with the cgroup data plane",
       "local",
       cgroup,
       "local",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "cgroup",
        "--cgroup-path", "/sys/fs/cgroup/app", "--network", "udp", "--fakeip-icmp", "--json"}},
      {"no local options under shared",
       "shared",
       cgroup,
       "shared",
       {"tools", "ebpf", "status", "--mode", "shared", "--shared-data-plane", "socket_assign",
        "--network", "udp", "--fakeip-icmp", "--json"}},
      {"local ipv6 false under all",
       "all",
       local_v4,
       "all",
       {"tools", "ebpf", "status", "--mode", "all", "--local-data-plane", "socket_assign",
        "--shared-data-plane", "socket_assign", "--network", "tcp,udp", "--json"}},
      {"local ipv6 false under local",
       "local",
       local_v4,
       "local",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "socket_assign",
        "--network", "tcp,udp", "--ipv6=false", "--json"}},
      {"both ipv6 false under all",
       "all",
       both_v4,
       "all",
       {"tools", "ebpf", "status", "--mode", "all", "--local-data-plane", "socket_assign",
        "--shared-data-plane", "socket_assign", "--network", "tcp,udp", "--ipv6=false",
        "--interface", "wlan0", "--json"}},
      {"fakeip_icmp off",
       "local",
       icmp_off,
       "local",
       {"tools", "ebpf", "status", "--mode", "local", "--local-data-plane", "socket_assign",
        "--network", "tcp,udp", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ResolveProbeOptions(c.scope, c.section);
    ASSERT_TRUE(o.ok()) << o.error().ToString();
    EXPECT_EQ(c.requested, o->Requested);
    EXPECT_EQ(c.args, o->Args());
  }
}

TEST(ResolveProbeOptionsTest, UnknownScopeIsNamedAsGiven) {
  for (std::string scope : {"both", " Both ", "tc"}) {
    auto o = ResolveProbeOptions(scope, EBPFInboundOptions{});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ("eBPF 检查范围无效: " + scope, o.error().ToString());
    EXPECT_TRUE(o.error().Is(kCodeProbeScopeInvalid));
  }
}

// A stand-in core: a script that prints, complains and exits as told.
class RunProbeTest : public testing::Test {
 protected:
  std::string Core(const std::string& body) {
    std::string path = dir_.Join("sing-box");
    testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(0, ::chmod(path.c_str(), 0755));
    return path;
  }
  testutil::TempDir dir_;
};

TEST_F(RunProbeTest, OutputAndFailureComeTogether) {
  struct Case {
    const char* name;
    std::string body;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"success hands the arguments on", "printf '%s|' \"$@\"",
       "tools|ebpf|status|--mode|local|"
       "--local-data-plane|socket_assign|"
       "--network|tcp,udp|--json|",
       ""},
      {"a report and a failing exit", "echo '{}'; echo ' bpf: denied ' >&2; exit 3", "{}\n",
       "exit status 3: bpf: denied"},
      {"a failing exit, nothing on standard error", "echo partial; exit 1", "partial\n",
       "exit status 1"},
      {"standard error alone is no failure", "echo warn >&2", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run = RunProbe(base::Context::Background(), Core(c.body), "", EBPFInboundOptions{});
    EXPECT_EQ(c.output, run.output);
    EXPECT_EQ(c.error, run.error.ToString());
  }
}

TEST_F(RunProbeTest, FailuresBeforeAndAroundTheRun) {
  const EBPFInboundOptions section;
  ProbeRun blank = RunProbe(base::Context::Background(), "  ", "", section);
  EXPECT_EQ("sing-box 路径为空", blank.error.ToString());
  EXPECT_TRUE(blank.error.Is(kCodeProbeCoreMissing));

  ProbeRun scope = RunProbe(base::Context::Background(), "  ", "both", section);
  EXPECT_EQ("eBPF 检查范围无效: both", scope.error.ToString());

  ProbeRun missing = RunProbe(base::Context::Background(), dir_.Join("none"), "", section);
  EXPECT_EQ("fork/exec " + dir_.Join("none") + ": no such file or directory",
            missing.error.ToString());
  EXPECT_EQ("", missing.output);

  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  std::string marker = dir_.Join("ran");
  ProbeRun before = RunProbe(ended.ctx, Core("touch " + marker), "", section);
  EXPECT_TRUE(before.error.Is(base::kCodeCanceled));
  EXPECT_FALSE(testutil::Exists(marker));

  auto deadline = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  ProbeRun during = RunProbe(deadline.ctx, Core("echo started; exec sleep 30"), "", section);
  EXPECT_TRUE(during.error.Is(base::kCodeDeadlineExceeded)) << during.error.ToString();
}

TEST_F(RunProbeTest, AnOutputBeyondTheBoundIsCutAndFailsToRead) {
  // A valid report padded with blanks past 1 MiB: the cut text no longer
  // ends the JSON object, and the core is not blocked by the rest.
  std::string core = Core(
      "printf '{\"mode\":\"local\",\"pad\":\"'; head -c 1100000 /dev/zero | tr '\\0' ' '; "
      "printf '\"}'");
  ProbeRun run = RunProbe(base::Context::Background(), core, "", EBPFInboundOptions{});
  EXPECT_TRUE(run.error.ok()) << run.error.ToString();
  EXPECT_EQ(size_t{1} << 20, run.output.size());
  auto report = ParseProbeReport(run.output);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ("解析 sing-box eBPF JSON 诊断报告失败: 第 1 行第 1048577 列: JSON 内容不完整，意外结束",
            report.error().ToString());
}

constexpr char kPassed[] =
    R"({"platform":"android","kernel_release":"5.10.1","architecture":"arm64",
  "mode":"all","local_data_plane":"cgroup","shared_data_plane":"packet_rewrite",
  "network":["tcp","udp"],"ipv6":true,"extra":{"ignored":1},
  "findings":[{"status":"PASS","scope":"common","importance":"required","feature":"bpf","detail":""},
              {"status":"WARN","reason":"not_permitted","scope":"tc","importance":"performance",
               "feature":"tcx","detail":"falls back"}],
  "preflight":true,"exact_object_load":false,
  "summary":{"pass":1,"warn":1,"fail":0,"unknown":0,"required_failures":0,"required_unknowns":0,
             "required_issues":0},
  "result":"preflight_passed"})";

std::string With(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  return text.replace(at, from.size(), to);
}

TEST(ParseProbeReportTest, ReadsEveryMemberAndWritesItBack) {
  auto r = ParseProbeReport(kPassed);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ("5.10.1", r->KernelRelease);
  EXPECT_EQ((ProbeSummary{.Pass = 1, .Warn = 1}), r->Summary);
  ASSERT_EQ(2u, r->Findings.size());
  EXPECT_EQ((ProbeFinding{"WARN", "not_permitted", "tc", "performance", "tcx", "falls back"}),
            r->Findings[1]);
  EXPECT_EQ(
      R"({"platform":"android","kernel_release":"5.10.1","architecture":"arm64","mode":"all",)"
      R"("local_data_plane":"cgroup","shared_data_plane":"packet_rewrite","network":["tcp","udp"],)"
      R"("ipv6":true,"findings":[{"status":"PASS","scope":"common","importance":"required",)"
      R"("feature":"bpf","detail":""},{"status":"WARN","reason":"not_permitted","scope":"tc",)"
      R"("importance":"performance","feature":"tcx","detail":"falls back"}],"preflight":true,)"
      R"("exact_object_load":false,"summary":{"pass":1,"warn":1,"fail":0,"unknown":0,)"
      R"("required_failures":0,"required_unknowns":0,"required_issues":0},)"
      R"("result":"preflight_passed"})",
      base::json::Write(ToJSON(*r)));

  // A local report needs no shared data plane, and empty lists stay lists.
  auto local = ParseProbeReport(
      R"({"mode":"local","local_data_plane":"socket_assign","preflight":true,"result":"unsupported"})");
  ASSERT_TRUE(local.ok()) << local.error().ToString();
  EXPECT_EQ(R"({"platform":"","kernel_release":"","architecture":"","mode":"local",)"
            R"("local_data_plane":"socket_assign","network":[],"ipv6":false,"findings":[],)"
            R"("preflight":true,"exact_object_load":false,"summary":{"pass":0,"warn":0,"fail":0,)"
            R"("unknown":0,"required_failures":0,"required_unknowns":0,"required_issues":0},)"
            R"("result":"unsupported"})",
            base::json::Write(ToJSON(*local)));
}

TEST(ParseProbeReportTest, EachRuleInItsOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {" \n\t", "sing-box 未返回 eBPF JSON 诊断报告"},
      {"{\"mode\":",
       "解析 sing-box eBPF JSON 诊断报告失败: 第 1 行第 9 列: JSON 内容不完整，意外结束"},
      {"[]", "解析 sing-box eBPF JSON 诊断报告失败: 应为对象，实际为数组"},
      {With(kPassed, R"("ipv6":true)", R"("ipv6":"yes")"),
       "解析 sing-box eBPF JSON 诊断报告失败: ipv6: 应为布尔值，实际为字符串"},
      {With(kPassed, R"("pass":1)", R"("pass":1.5)"),
       "解析 sing-box eBPF JSON 诊断报告失败: summary.pass: 应为整数，实际为数字 1.5"},
      // The mode comes before anything else that is wrong.
      {With(With(kPassed, R"("mode":"all")", R"("mode":"ALL")"), R"("preflight":true)",
            R"("preflight":false)"),
       "sing-box eBPF JSON 诊断报告模式无效: \"ALL\""},
      {With(kPassed, R"("local_data_plane":"cgroup")", R"("local_data_plane":"tc\n")"),
       "sing-box eBPF JSON 诊断报告本机数据平面无效: \"tc\\n\""},
      {With(kPassed, R"("shared_data_plane":"packet_rewrite",)", ""),
       "sing-box eBPF JSON 诊断报告共享数据平面无效: \"\""},
      {With(kPassed, R"("preflight":true)", R"("preflight":false)"),
       "sing-box 未返回 eBPF 能力预检报告"},
      {With(kPassed, R"("result":"preflight_passed")", R"("result":"passed")"),
       "sing-box eBPF JSON 诊断报告结论无效: \"passed\""},
      {With(kPassed, R"("status":"PASS")", R"("status":"pass")"),
       "sing-box eBPF 检查项状态无效: \"pass\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseProbeReport(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.error, r.error().ToString());
    EXPECT_TRUE(r.error().Is(kCodeProbeReportInvalid));
  }
}

TEST(FormatProbeOutputTest, ConclusionPrecedence) {
  const base::Error failed = base::Error::New("exit status 1");
  struct Case {
    const char* name;
    std::string result;
    ProbeSummary summary;
    bool run_failed;
    std::string conclusion;
  };
  const Case cases[] = {
      {"unsupported beats everything", "unsupported", {}, true, "当前检测范围缺少必要的 eBPF 能力"},
      {"required failures beat inconclusive",
       "inconclusive",
       {.RequiredFailures = 1},
       true,
       "当前检测范围缺少必要的 eBPF 能力"},
      {"inconclusive beats a failed run",
       "inconclusive",
       {},
       true,
       "部分必要检查无法确认，尚不能判断是否可用"},
      {"required unknowns",
       "preflight_passed",
       {.RequiredUnknowns = 2},
       true,
       "部分必要检查无法确认，尚不能判断是否可用"},
      {"a failed run beats warnings",
       "preflight_passed",
       {.Warn = 1},
       true,
       "诊断命令未正常完成，不能确认预检通过"},
      {"warnings", "preflight_passed", {.Warn = 1}, false, "eBPF 能力预检通过，但有注意事项"},
      {"unknowns", "preflight_passed", {.Unknown = 1}, false, "eBPF 能力预检通过，但有注意事项"},
      {"clean", "preflight_passed", {.Pass = 3}, false, "eBPF 能力预检通过"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeReport r{.Mode = "local", .Summary = c.summary, .Result = c.result};
    std::string text = FormatProbeOutput(c.run_failed ? failed : base::Error(), r);
    EXPECT_EQ("结论: " + c.conclusion, text.substr(0, text.find('\n')));
    // The command's error is shown only where the core claimed a pass.
    bool shows_error = text.find("诊断命令错误") != std::string::npos;
    EXPECT_EQ(c.run_failed && c.result == "preflight_passed", shows_error);
  }
}

TEST(FormatProbeOutputTest, LabelsOfScopesDataPlanesStatusesAndReasons) {
  struct Case {
    std::string scope, data_plane, status, reason;
    std::string scope_label, data_plane_label, status_label, reason_line;
  };
  const Case cases[] = {
      {"tc", "socket_assign", "WARN", "not_permitted", "网卡接管（TC）", "套接字分配", "警告",
       "权限不足，请检查 Root 授权和系统安全策略。\n"},
      {"all", "cgroup", "FAIL", "unsupported", "本机应用流量、热点与共享网络",
       "应用套接字（cgroup，兼容）", "失败",
       "内核不支持所需能力，请核对内核配置或更换支持的内核。\n"},
      {"local", "packet_rewrite", "UNKNOWN", "temporarily_unavailable", "本机应用流量",
       "数据包重写", "未确认", "所需接口或资源暂未就绪，请就绪后重新检测。\n"},
      {"common", "bpf", "WARN", "verifier_rejected", "基础能力", "", "警告",
       "内核拒绝加载 eBPF 程序，请结合核心日志排查。\n"},
      {"shared", "", "WARN", "attach_conflict", "热点与共享网络", "", "警告",
       "存在挂载或资源冲突，请检查其他接管程序。\n"},
      {"icmp_echo_reply", "", "WARN", "busy", "ICMP 应答", "", "警告", ""},
      {"mystery", "", "WARN", "", "mystery", "", "警告", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    ProbeReport r{.Mode = c.scope,
                  .LocalDataPlane = c.data_plane,
                  .Findings = {{c.status, c.reason, c.scope, "required", "feat", ""}},
                  .Result = "inconclusive"};
    std::string text = FormatProbeOutput({}, r);
    EXPECT_NE(std::string::npos, text.find("检测范围: " + c.scope_label + "\n")) << text;
    if (!c.data_plane.empty()) {
      EXPECT_NE(std::string::npos, text.find("本机接管方式: " + c.data_plane_label + "\n")) << text;
    }
    EXPECT_NE(std::string::npos, text.find("\n\n" + c.status_label + " · " + c.scope_label +
                                           " · 必要能力\nfeat\n" + c.reason_line + "\n"))
        << text;
  }
}

TEST(FormatProbeOutputTest, WholeSummary) {
  auto r = ParseProbeReport(
      With(kPassed, R"("exact_object_load":false)", R"("exact_object_load":true)"));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  r->Findings.push_back({"UNKNOWN", "", "icmp_echo_reply", "required", "echo reply", ""});
  EXPECT_EQ(
      "结论: 诊断命令未正常完成，不能确认预检通过\n"
      "检测范围: 本机应用流量、热点与共享网络\n"
      "内核版本: 5.10.1\n"
      "设备架构: arm64\n"
      "本机接管方式: 应用套接字（cgroup，兼容）\n"
      "共享网络接管方式: 数据包重写\n"
      "网络协议: TCP/UDP\n"
      "IPv6: 检测\n"
      "\n"
      "检查统计: 通过 1 项，警告 1 项，失败 0 项，未确认 0 项\n"
      "\n"
      "警告 · 网卡接管（TC） · 可选性能优化\n"
      "tcx\n"
      "权限不足，请检查 Root 授权和系统安全策略。\n"
      "falls back\n"
      "\n"
      "未确认 · ICMP 应答 · 必要能力\n"
      "echo reply\n"
      "\n"
      "诊断命令错误: exit status 1: bpf: denied\n"
      "\n"
      "已检查所选 eBPF 程序能否加载，尚未验证实际挂载与网络接管。",
      FormatProbeOutput(base::Error::New("exit status 1: bpf: denied"), *r));

  ProbeReport bare{.Mode = "local", .IPv6 = false, .Result = "preflight_passed"};
  EXPECT_EQ(
      "结论: eBPF 能力预检通过\n检测范围: 本机应用流量\n网络协议: \nIPv6: 不检测\n\n"
      "检查统计: 通过 0 项，警告 0 项，失败 0 项，未确认 0 项\n\n"
      "本次仅检查基础能力，程序加载、实际挂载与网络接管仍需启动服务验证。",
      FormatProbeOutput({}, bare));
}

}  // namespace
}  // namespace inbound
