// "ebpf status" as a user sees it: the stand-in core plays the self-test, its
// record shows the arguments the program passed, and the envelopes carry the
// verdict, the summary or the raw report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"
#include "testing/fakecore/fakecore.h"

namespace blackbox {
namespace {

using Strings = std::vector<std::string>;

constexpr char kTUN[] =
    R"({"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,"address":["172.19.0.1/30"]})";
constexpr char kApp[] = R"({"enabled":false,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]})";

// A report whose result is a clean pass but for one warning.
constexpr char kReport[] =
    R"({"platform":"android","kernel_release":"5.15.0","architecture":"arm64","mode":"local",)"
    R"("local_data_plane":"socket_assign","network":["tcp","udp"],"ipv6":true,)"
    R"("findings":[{"status":"WARN","reason":"unsupported","scope":"tc","importance":"performance",)"
    R"("feature":"tcx","detail":"legacy tc"}],"preflight":true,"exact_object_load":false,)"
    R"("summary":{"pass":4,"warn":1,"fail":0,"unknown":0,"required_failures":0,)"
    R"("required_unknowns":0,"required_issues":0},"result":"preflight_passed"})";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  return text.replace(at, from.size(), to);
}

std::string Usage() {
  return R"({"schema":1,"ok":false,"code":"usage.invalid","message":"用法: travolenctl ebpf status [configured|all|local|shared] [--raw]"})"
         "\n";
}

class EbpfStatusTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    core_ = ModulePath("bin/sing-box");
    base::Error e = fakecore::Install(core_);
    ASSERT_TRUE(e.ok()) << e.ToString();
    Inbound(R"({"type":"ebpf","tag":"travolen-in"})");
  }

  void Inbound(const std::string& ebpf, const std::string& backend = "ebpf") {
    WriteModuleFile("config/inbound/inbound.json",
                    R"({"backend":")" + backend + R"(","root_policy":"default","app":)" + kApp +
                        R"(,"ebpf":)" + ebpf + R"(,"tun":)" + kTUN + "}");
  }
  // The self-test plays `ebpf` (the scenario's "ebpf" member).
  void Plays(const std::string& ebpf) {
    base::Error e = fakecore::WriteScenario(core_, R"({"ebpf":)" + ebpf + "}");
    ASSERT_TRUE(e.ok()) << e.ToString();
  }

  // The arguments after the executable of every self-test run so far.
  Strings SelfTestArgs() const {
    Strings out;
    for (const std::string& line : fakecore::RecordEvents(core_, "start")) {
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (!v.ok()) continue;
      const auto& args = v->Find("args")->array();
      std::string joined;
      for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i].as_string();
      out.push_back(joined);
    }
    return out;
  }

  static base::json::Value Envelope(const testutil::RunResult& r) {
    auto v = base::json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : base::json::Value();
  }
  static std::string Member(const base::json::Value& v, const char* a, const char* b = nullptr) {
    const base::json::Value* m = v.Find(a);
    if (m != nullptr && b != nullptr) m = m->Find(b);
    if (m == nullptr) return "<absent>";
    return m->is_string() ? m->as_string() : base::json::Write(*m);
  }

  std::string core_;
};

TEST_F(EbpfStatusTest, ScopesGiveTheSelfTestArguments) {
  const std::string report = std::string(R"({"report":)") + kReport + "}";
  struct Case {
    const char* name;
    std::string section;
    Strings args;
    std::string self_test;
    std::string mode;  // the data's "mode"
  };
  const Case cases[] = {
      {"no enabled member",
       R"({"type":"ebpf","tag":"travolen-in"})",
       {"ebpf"},
       "tools ebpf status --mode local --local-data-plane socket_assign --network tcp,udp --json",
       "configured"},
      {"all with a shared interface",
       R"({"type":"ebpf","tag":"travolen-in","shared":{"enabled":true,"interface":["wlan1","ap0"]}})",
       {"ebpf", "status", "all"},
       "tools ebpf status --mode all --local-data-plane socket_assign --shared-data-plane "
       "socket_assign --network tcp,udp --interface wlan1 --json",
       "all"},
      {"configured with both paths",
       R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":true},"shared":{"enabled":true,"interface":["ap0"]}})",
       {"ebpf", "status", "configured"},
       "tools ebpf status --mode all --local-data-plane socket_assign --shared-data-plane "
       "socket_assign --network tcp,udp --interface ap0 --json",
       "configured"},
      {"local ipv6 false under local",
       R"({"type":"ebpf","tag":"travolen-in","local":{"ipv6":false}})",
       {"ebpf", "status", "local"},
       "tools ebpf status --mode local --local-data-plane socket_assign --network tcp,udp "
       "--ipv6=false --json",
       "local"},
      {"local ipv6 false under all",
       R"({"type":"ebpf","tag":"travolen-in","local":{"ipv6":false}})",
       {"ebpf", "status", "all"},
       "tools ebpf status --mode all --local-data-plane socket_assign --shared-data-plane "
       "socket_assign --network tcp,udp --json",
       "all"},
      {"cgroup path with the cgroup data plane",
       R"({"type":"ebpf","tag":"travolen-in","network":"udp","local":{"data_plane":"cgroup","cgroup_path":"/sys/fs/cgroup/apps"}})",
       {"ebpf", "status", "local"},
       "tools ebpf status --mode local --local-data-plane cgroup --cgroup-path /sys/fs/cgroup/apps "
       "--network udp --json",
       "local"},
      {"no local options under shared",
       R"({"type":"ebpf","tag":"travolen-in","local":{"data_plane":"cgroup","cgroup_path":"/sys/fs/cgroup/apps"}})",
       {"ebpf", "status", "local", "shared"},
       "tools ebpf status --mode shared --shared-data-plane socket_assign --network tcp,udp --json",
       "shared"},
      {"fakeip reply",
       R"({"type":"ebpf","tag":"travolen-in","fakeip_icmp":"reply"})",
       {"ebpf", "status", "--raw", "local"},
       "tools ebpf status --mode local --local-data-plane socket_assign --network tcp,udp "
       "--fakeip-icmp --json",
       "local"},
  };
  Plays(report);
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbound(c.section);
    auto r = Run(c.args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto envelope = Envelope(r);
    EXPECT_EQ("ebpf.status", Member(envelope, "code"));
    EXPECT_EQ(c.mode, Member(envelope, "data", "mode"));
    Strings args = SelfTestArgs();
    ASSERT_EQ(++runs, args.size());
    EXPECT_EQ(c.self_test, args.back());
  }
}

TEST_F(EbpfStatusTest, APassedReportIsTheWholeEnvelope) {
  Plays(std::string(R"({"report":)") + kReport + R"(,"stderr":"note\n"})");
  auto r = Run({"ebpf", "status"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"ebpf.status","message":"eBPF 能力检查完成","data":{)"
      R"("content":"结论: eBPF 能力预检通过，但有注意事项\n检测范围: 本机应用流量\n内核版本: 5.15.0\n)"
      R"(设备架构: arm64\n本机接管方式: 套接字分配\n网络协议: TCP/UDP\nIPv6: 检测\n\n)"
      R"(检查统计: 通过 4 项，警告 1 项，失败 0 项，未确认 0 项\n\n警告 · 网卡接管（TC） · 可选性能优化\n)"
      R"(tcx\n内核不支持所需能力，请核对内核配置或更换支持的内核。\nlegacy tc\n\n)"
      R"(本次仅检查基础能力，程序加载、实际挂载与网络接管仍需启动服务验证。",)"
      R"("mode":"configured","raw":false,"report":)" +
          std::string(kReport) + "}}\n",
      r.out);
}

TEST_F(EbpfStatusTest, UnsupportedVerdicts) {
  // A passed report from a run that failed: the summary names the failure.
  Plays(std::string(R"({"report":)") + kReport + R"(,"stderr":" map create: EPERM \n","exit":1})");
  auto failed_run = Run({"ebpf"});
  EXPECT_EQ(1, failed_run.status);
  auto envelope = Envelope(failed_run);
  EXPECT_EQ("ebpf.unsupported", Member(envelope, "code"));
  EXPECT_EQ("eBPF 能力检查未通过", Member(envelope, "message"));
  EXPECT_EQ(kReport, Member(envelope, "data", "report"));
  std::string content = Member(envelope, "data", "content");
  EXPECT_EQ(0u, content.find("结论: 诊断命令未正常完成，不能确认预检通过\n")) << content;
  const std::string error_line = "\n\n诊断命令错误: exit status 1: map create: EPERM\n\n";
  ASSERT_NE(std::string::npos, content.find(error_line)) << content;
  // Only the closing remark follows the error line.
  EXPECT_EQ(std::string::npos, content.find('\n', content.find(error_line) + error_line.size()));

  // The core's own verdict, even with nothing failed.
  Plays(std::string(R"({"report":)") +
        Replaced(kReport, R"("result":"preflight_passed")", R"("result":"unsupported")") + "}");
  auto unsupported = Run({"ebpf", "status"});
  EXPECT_EQ(1, unsupported.status);
  envelope = Envelope(unsupported);
  EXPECT_EQ("ebpf.unsupported", Member(envelope, "code"));
  EXPECT_EQ(0u,
            Member(envelope, "data", "content").find("结论: 当前检测范围缺少必要的 eBPF 能力\n"));
  EXPECT_EQ("configured", Member(envelope, "data", "mode"));
}

TEST_F(EbpfStatusTest, UnreadableReports) {
  auto invalid = [](const std::string& message, const std::string& content) {
    return R"({"schema":1,"ok":false,"code":"ebpf.status_invalid","message":")" + message +
           R"(","data":{"content":")" + content + R"(","raw":false}})" + "\n";
  };
  const std::string quiet = "无法读取 eBPF 诊断报告，请检查内核版本与核心日志。";
  const std::string broken = "eBPF 诊断命令未能完成，请检查核心文件与 Root 权限。\\n";
  struct Case {
    const char* name;
    std::string scenario;
    std::string out;
  };
  const Case cases[] = {
      {"mode",
       std::string(R"({"report":)") + Replaced(kReport, R"("mode":"local")", R"("mode":"both")") +
           "}",
       invalid(R"(sing-box eBPF JSON 诊断报告模式无效: \"both\")", quiet)},
      {"local data plane",
       std::string(R"({"report":)") +
           Replaced(kReport, R"("local_data_plane":"socket_assign")",
                    R"("local_data_plane":"tc")") +
           "}",
       invalid(R"(sing-box eBPF JSON 诊断报告本机数据平面无效: \"tc\")", quiet)},
      {"shared data plane",
       std::string(R"({"report":)") + Replaced(kReport, R"("mode":"local")", R"("mode":"shared")") +
           "}",
       invalid(R"(sing-box eBPF JSON 诊断报告共享数据平面无效: \"\")", quiet)},
      {"preflight",
       std::string(R"({"report":)") +
           Replaced(kReport, R"("preflight":true)", R"("preflight":false)") + "}",
       invalid("sing-box 未返回 eBPF 能力预检报告", quiet)},
      {"result",
       std::string(R"({"report":)") +
           Replaced(kReport, R"("result":"preflight_passed")", R"("result":"ok")") + "}",
       invalid(R"(sing-box eBPF JSON 诊断报告结论无效: \"ok\")", quiet)},
      {"finding status",
       std::string(R"({"report":)") +
           Replaced(kReport, R"("status":"WARN")", R"("status":"pass")") + "}",
       invalid(R"(sing-box eBPF 检查项状态无效: \"pass\")", quiet)},
      {"not JSON", R"({"stdout":"ok\n"})",
       invalid("解析 sing-box eBPF JSON 诊断报告失败: 第 1 行第 1 列: 此处应为 JSON 值，实际为 'o'",
               quiet)},
      {"empty output from a failed run", R"({"stderr":"unknown command\n","exit":2})",
       invalid("sing-box 未返回 eBPF JSON 诊断报告", broken + "exit status 2: unknown command")},
      {"empty output", R"({})", invalid("sing-box 未返回 eBPF JSON 诊断报告", quiet)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plays(c.scenario);
    auto r = Run({"ebpf"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
  }

  ASSERT_EQ(0, ::unlink(core_.c_str()));
  auto missing = Run({"ebpf"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(invalid("sing-box 未返回 eBPF JSON 诊断报告",
                    broken + "fork/exec " + core_ + ": no such file or directory"),
            missing.out);
}

TEST_F(EbpfStatusTest, RawContentIsTheCoreOutputByteForByte) {
  const std::string printed = std::string("  ") + kReport + "\r\n\t\n";
  Plays(R"({"stdout":)" + [&] {
    std::string s;
    base::json::AppendString(s, printed);
    return s;
  }() + "}");
  auto passed = Run({"ebpf", "status", "--raw"});
  EXPECT_EQ(0, passed.status) << passed.out;
  auto envelope = Envelope(passed);
  EXPECT_EQ(printed, Member(envelope, "data", "content"));
  EXPECT_EQ("true", Member(envelope, "data", "raw"));

  Plays(R"({"stdout":"not a report \u00e9\n","exit":1})");
  auto unreadable = Run({"ebpf", "status", "all", "--raw"});
  EXPECT_EQ(1, unreadable.status);
  envelope = Envelope(unreadable);
  EXPECT_EQ("ebpf.status_invalid", Member(envelope, "code"));
  EXPECT_EQ("not a report \u00e9\n", Member(envelope, "data", "content"));
  EXPECT_EQ("true", Member(envelope, "data", "raw"));
}

TEST_F(EbpfStatusTest, TheCommandsDeadlineEndsTheSelfTest) {
  Plays(std::string(R"({"sleep_ms":60000,"report":)") + kReport + "}");
  auto start = std::chrono::steady_clock::now();
  auto r = Run({"ebpf", "--timeout", "1"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(124, r.status) << r.out;
  EXPECT_EQ("command.timeout", Member(Envelope(r), "code")) << r.out;
}

TEST_F(EbpfStatusTest, UsageErrorsRunNothing) {
  const Strings cases[] = {
      {"ebpf", "status", "both"}, {"ebpf", "status", "--raw=true"},    {"ebpf", "status", "ALL"},
      {"ebpf", "check"},          {"ebpf", "status", "local", "-raw"},
  };
  for (const Strings& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(Usage(), r.out);
  }
  EXPECT_TRUE(SelfTestArgs().empty());
}

TEST_F(EbpfStatusTest, TheEBPFSectionCountsWhateverTheBackend) {
  Plays(std::string(R"({"report":)") +
        Replaced(Replaced(kReport, R"("mode":"local")", R"("mode":"shared")"),
                 R"("local_data_plane":"socket_assign")",
                 R"("shared_data_plane":"packet_rewrite")") +
        "}");
  Inbound(
      R"({"type":"ebpf","tag":"travolen-in","shared":{"enabled":true,"data_plane":"packet_rewrite","interface":"ap0"}})",
      "tun");
  auto r = Run({"ebpf"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Strings{"tools ebpf status --mode shared --shared-data-plane packet_rewrite --network "
                     "tcp,udp --interface ap0 --json"}),
            SelfTestArgs());

  // A section the backend does not use is still checked before the core runs.
  Inbound(R"({"type":"ebpf","tag":"travolen-in","local":{"data_plane":"bogus"}})", "tun");
  auto refused = Run({"ebpf"});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ(std::string::npos, Member(Envelope(refused), "code").find("ebpf.status"))
      << refused.out;
  EXPECT_NE("<absent>", Member(Envelope(refused), "data", "diagnostics")) << refused.out;
  EXPECT_EQ(1u, SelfTestArgs().size());
}

}  // namespace
}  // namespace blackbox
