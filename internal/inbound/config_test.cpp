#include "internal/inbound/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/inbound/testdoc.h"
#include "testing/testutil/testutil.h"

namespace inbound {
namespace {

using testdoc::Describe;
using testdoc::Doc;

std::string ParseResult(const std::string& content) {
  auto c = Parse(content);
  return c.ok() ? "ok" : Describe(c.error());
}

struct TextCase {
  std::string name;
  std::string content;
  std::string want;  // Describe() of the failure, or "ok"
};

void RunParseCases(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ParseResult(c.content));
  }
}

TEST(InboundParseTest, OuterShapeAndOrder) {
  const std::string invalid = "inbound.config_invalid||入站 JSON 配置无效: ";
  const std::string object_required = "inbound.object_required|inbound|inbound 必须是 JSON 对象";
  Doc base;
  std::string valid = base.Text();
  RunParseCases({
      {"valid", valid, "ok"},
      {"empty", "", object_required},
      {"blank", " \n\t", object_required},
      {"array", "[]", object_required},
      {"text", "\"x\"", object_required},
      {"cut short", "{",
       "inbound.config_invalid|inbound|入站 JSON 配置无效: 第 1 行第 2 列: JSON "
       "内容不完整，意外结束"},
      {"repeated backend", R"({"backend":"ebpf","backend":"tun"})",
       "inbound.config_invalid|inbound|入站 JSON 配置无效: 第 1 行第 19 列: 字段 backend 重复"},
      {"repeated app member",
       Doc{.app =
               R"({"enabled":false,"mode":"blacklist","mode":"whitelist","proxy_apps":[],"bypass_apps":[]})"}
           .Text(),
       "inbound.config_invalid|inbound|入站 JSON 配置无效: 第 1 行第 85 列: 字段 app.mode 重复"},
      {"repeated section member",
       Doc{.ebpf = R"({"type":"ebpf","tag":"travolen-in","local":{"ipv6":true,"ipv6":false}})"}
           .Text(),
       "inbound.config_invalid|inbound|入站 JSON 配置无效: 第 1 行第 182 列: 字段 ebpf.local.ipv6 "
       "重复"},
      {"missing backend", R"({"root_policy":"default","app":{},"ebpf":{},"tun":{}})",
       "inbound.field_required|backend|入站配置缺少必需字段: backend"},
      {"Backend for backend",
       R"({"Backend":"ebpf","root_policy":"default","app":{},"ebpf":{},"tun":{}})",
       "inbound.field_required|backend|入站配置缺少必需字段: backend"},
      {"members checked in order", R"({"backend":"ebpf","app":{},"ebpf":{}})",
       "inbound.field_required|root_policy|入站配置缺少必需字段: root_policy"},
      {"Backend beside backend", valid.substr(0, valid.size() - 1) + R"(,"Backend":"tun"})",
       invalid + "未知字段 Backend"},
      {"null backend passes presence", Doc{.backend = "null"}.Text(),
       "inbound.backend_invalid|backend|入站后端只能是 ebpf 或 tun"},
      {"backend of another type", Doc{.backend = "1"}.Text(),
       invalid + "backend: 应为字符串，实际为数字"},
      {"app null", Doc{.app = "null"}.Text(), "inbound.object_required|app|app 必须是 JSON 对象"},
      {"app member null",
       Doc{.app = R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps": null })"}
           .Text(),
       "inbound.field_required|app.bypass_apps|应用策略缺少必需字段: bypass_apps"},
      {"app member missing",
       Doc{.app = R"({"enabled":true,"proxy_apps":[],"bypass_apps":[]})"}.Text(),
       "inbound.field_required|app.mode|应用策略缺少必需字段: mode"},
      {"single app text",
       Doc{.app = R"({"enabled":true,"mode":"blacklist","proxy_apps":"0:a","bypass_apps":[]})"}
           .Text(),
       invalid + "app.proxy_apps: 应为数组，实际为字符串"},
      {"unknown app member",
       Doc{.app = R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":[],"x":1})"}
           .Text(),
       invalid + "未知字段 app.x"},
      {"backend value", Doc{.backend = R"("wireguard")"}.Text(),
       "inbound.backend_invalid|backend|入站后端只能是 ebpf 或 tun"},
      {"root policy value", Doc{.root_policy = R"("all")"}.Text(),
       "inbound.root_policy_invalid|root_policy|Root 进程策略只能是 default、include 或 exclude"},
      {"ebpf null", Doc{.ebpf = "null"}.Text(),
       "inbound.object_required|ebpf|ebpf 必须是 JSON 对象"},
      {"tun array", Doc{.tun = "[]"}.Text(), "inbound.object_required|tun|tun 必须是 JSON 对象"},
      {"type missing", Doc{.ebpf = R"({"tag":"travolen-in"})"}.Text(),
       "inbound.type_invalid|ebpf.type|入站 type 必须匹配分区: ebpf"},
      {"type not a text", Doc{.ebpf = R"({"type":1,"tag":"travolen-in"})"}.Text(),
       "inbound.type_invalid|ebpf.type|入站 type 必须匹配分区: ebpf"},
      {"tag read before the type is compared", Doc{.ebpf = R"({"type":"tun"})"}.Text(),
       "inbound.tag_invalid|ebpf.tag|受管入站 tag 必须为 travolen-in"},
      {"inactive section identity",
       Doc{.backend = R"("tun")", .ebpf = R"({"type":"tun","tag":"travolen-in"})"}.Text(),
       "inbound.type_invalid|ebpf.type|入站 type 必须匹配分区: ebpf"},
      {"tag with a trailing blank", Doc{.tun = R"({"type":"tun","tag":"travolen-in "})"}.Text(),
       "inbound.tag_invalid|tun.tag|受管入站 tag 必须为 travolen-in"},
      {"tag in another case", Doc{.tun = R"({"type":"tun","tag":"Travolen-In"})"}.Text(),
       "inbound.tag_invalid|tun.tag|受管入站 tag 必须为 travolen-in"},
      {"app mode",
       Doc{.app = R"({"enabled":false,"mode":"all","proxy_apps":[],"bypass_apps":[]})"}.Text(),
       "inbound.app_mode_invalid|app.mode|分应用代理模式只能是 blacklist 或 whitelist"},
      {"inactive list checked while disabled",
       Doc{.app =
               R"({"enabled":false,"mode":"blacklist","proxy_apps":["0:a","x"],"bypass_apps":[]})"}
           .Text(),
       "inbound.package_invalid|app|应用必须使用 <用户ID>:<包名> 格式"},
      {"bypass list checked after proxy list",
       Doc{.app =
               R"({"enabled":true,"mode":"whitelist","proxy_apps":["0:a"],"bypass_apps":["-1:b"]})"}
           .Text(),
       "inbound.android_user_invalid|app|应用用户 ID 必须是非负十进制整数"},
  });
}

TEST(InboundParseTest, EBPFSectionRules) {
  auto doc = [](std::string members, std::string root = R"("default")",
                std::string app = testdoc::kApp) {
    return Doc{.root_policy = root,
               .app = app,
               .ebpf = R"({"type":"ebpf","tag":"travolen-in")" + members + "}"}
        .Text();
  };
  const std::string native = "inbound.native_invalid|ebpf|eBPF 原生配置无效: ";
  const std::string path_required =
      "ebpf.path_required|ebpf|本机或共享网络至少需要启用一条 eBPF 数据路径";
  const std::string timeout = "ebpf.udp_timeout_invalid|ebpf.udp_timeout|UDP 会话超时不能小于 5 秒";
  const std::string port_range = "|绕过端口范围必须是 1 到 65535 之间的 start:end";
  const std::string enabled_app =
      R"({"enabled":true,"mode":"blacklist","proxy_apps":[],"bypass_apps":[]})";
  RunParseCases({
      {"local null", doc(R"(,"local":null)"),
       "inbound.object_required|ebpf.local|ebpf.local 必须是 JSON 对象"},
      {"shared array", doc(R"(,"shared":[])"),
       "inbound.object_required|ebpf.shared|ebpf.shared 必须是 JSON 对象"},
      {"unknown local member", doc(R"(,"local":{"x":1})"), native + "未知字段 ebpf.local.x"},
      {"member names are exact", doc(R"(,"Network":"tcp")"), native + "未知字段 ebpf.Network"},
      {"network entry", doc(R"(,"network":["TCP"])"),
       "ebpf.network_invalid|ebpf.network|代理协议只能是 tcp 或 udp"},
      {"network single", doc(R"(,"network":"udp")"), "ok"},
      {"port above 16 bits", doc(R"(,"local":{"bypass_port":[65536]})"),
       native + "ebpf.local.bypass_port[0]: 应为 0 到 65535 之间的整数，实际为数字 65536"},
      {"uid of another kind", doc(R"(,"local":{"include_uid":"x"})"),
       native + "ebpf.local.include_uid: 应为整数，实际为字符串"},
      {"uid written 1.0", doc(R"(,"local":{"include_uid":1.0})"),
       native + "ebpf.local.include_uid: 应为整数，实际为数字 1.0"},
      {"priority 1e3", doc(R"(,"tc_priority":1e3)"),
       native + "ebpf.tc_priority: 应为整数，实际为数字 1e3"},
      {"duration text", doc(R"(,"udp_timeout":"abc")"),
       native + "ebpf.udp_timeout: 时长 \"abc\" 无效"},
      {"timeout 4", doc(R"(,"udp_timeout":4)"), timeout},
      {"timeout 4s", doc(R"(,"udp_timeout":"4s")"), timeout},
      {"timeout negative", doc(R"(,"udp_timeout":"-1m")"), timeout},
      {"timeout 5", doc(R"(,"udp_timeout":5)"), "ok"},
      {"timeout 0", doc(R"(,"udp_timeout":0)"), "ok"},
      {"no enabled member", doc(""), "ok"},
      {"local off alone", doc(R"(,"local":{"enabled":false})"), path_required},
      {"shared off alone", doc(R"(,"shared":{"enabled":false})"), path_required},
      {"shared on without interface", doc(R"(,"shared":{"enabled":true})"),
       "ebpf.shared_interface_required|ebpf.shared.interface|启用共享网络时至少需要一个下游接口"},
      {"blank interface on a disabled path",
       doc(R"(,"local":{"enabled":true},"shared":{"enabled":false,"interface":["wlan1"," "]})"),
       "ebpf.shared_interface_required|ebpf.shared.interface|下游接口名称不能为空"},
      {"fakeip icmp", doc(R"(,"fakeip_icmp":"drop")"),
       "ebpf.fakeip_icmp_invalid|ebpf.fakeip_icmp|FakeIP ICMP 模式只能是 off 或 reply"},
      {"local data plane", doc(R"(,"local":{"data_plane":"packet_rewrite"})"),
       "ebpf.local_data_plane_invalid|ebpf.local.data_plane|本机数据平面只能是 socket_assign 或 "
       "cgroup"},
      {"cgroup path without cgroup plane", doc(R"(,"local":{"cgroup_path":"/sys/fs/cgroup"})"),
       "ebpf.local_cgroup_path_invalid|ebpf.local.cgroup_path|本机 cgroup 路径必须为绝对路径且使用 "
       "cgroup 数据平面"},
      {"relative cgroup path", doc(R"(,"local":{"data_plane":"cgroup","cgroup_path":"sys"})"),
       "ebpf.local_cgroup_path_invalid|ebpf.local.cgroup_path|本机 cgroup 路径必须为绝对路径且使用 "
       "cgroup 数据平面"},
      {"cgroup path with cgroup plane",
       doc(R"(,"local":{"data_plane":"cgroup","cgroup_path":"/sys/fs/cgroup"})"), "ok"},
      {"local dns mode", doc(R"(,"local":{"dns_mode":"native"})"),
       "ebpf.dns_mode_invalid|ebpf.local.dns_mode|eBPF DNS 模式只能是 hijack、respect_policy 或 "
       "off"},
      {"shared dns mode", doc(R"(,"shared":{"enabled":true,"interface":["wlan1"],"dns_mode":"x"})"),
       "ebpf.dns_mode_invalid|ebpf.shared.dns_mode|eBPF DNS 模式只能是 hijack、respect_policy 或 "
       "off"},
      {"shared data plane", doc(R"(,"shared":{"data_plane":"cgroup"})"),
       "ebpf.shared_data_plane_invalid|ebpf.shared.data_plane|共享网络数据平面只能是 "
       "packet_rewrite 或 socket_assign"},
      {"uid range", doc(R"(,"local":{"exclude_uid_range":["5:3"]})"),
       "inbound.uid_range_invalid|include_uid_range/exclude_uid_range|UID 范围必须为有效的 "
       "start:end: 5:3"},
      {"port 0", doc(R"(,"local":{"bypass_port":[0]})"),
       "ebpf.port_invalid|ebpf.local.bypass_port|绕过端口必须是 1 到 65535 之间的整数"},
      {"port ranges that pass", doc(R"(,"local":{"bypass_port_range":["1:65535","443:443"]})"),
       "ok"},
      {"range from 0", doc(R"(,"local":{"bypass_port_range":"0:80"})"),
       "ebpf.port_range_invalid|ebpf.local.bypass_port_range" + port_range},
      {"range backwards", doc(R"(,"local":{"bypass_port_range":["80:79"]})"),
       "ebpf.port_range_invalid|ebpf.local.bypass_port_range" + port_range},
      {"range without colon",
       doc(R"(,"shared":{"enabled":true,"interface":"wlan1","bypass_port_range":["80"]})"),
       "ebpf.port_range_invalid|ebpf.shared.bypass_port_range" + port_range},
      {"range with hyphen", doc(R"(,"local":{"bypass_port_range":["80-90"]})"),
       "ebpf.port_range_invalid|ebpf.local.bypass_port_range" + port_range},
      {"range in hex", doc(R"(,"local":{"bypass_port_range":["0x50:90"]})"),
       "ebpf.port_range_invalid|ebpf.local.bypass_port_range" + port_range},
      {"eight-byte MAC", doc(R"(,"shared":{"exclude_mac_address":["00:11:22:33:44:55:66:77"]})"),
       "ebpf.mac_invalid|ebpf.shared|MAC 筛选必须是 EUI-48 地址"},
      {"MAC notations",
       doc(R"(,"shared":{"include_mac_address":["00-11-22-33-44-55","0011.2233.4455"]})"), "ok"},
      {"root user conflict", doc(R"(,"local":{"include_android_user":[10]})", R"("include")"),
       "inbound.root_user_conflict|root_policy|接管 Root 进程需在原生 include_android_user 中包含 "
       "Android 用户 0"},
      {"root user present", doc(R"(,"local":{"include_android_user":[0,10]})", R"("include")"),
       "ok"},
      {"root user on a disabled local path",
       doc(R"(,"local":{"enabled":false,"include_android_user":[10]},"shared":{"enabled":true,"interface":["ap0"]})",
           R"("include")"),
       "ok"},
      {"app filter conflict",
       doc(R"(,"local":{"include_package":["com.a"]})", R"("default")", enabled_app),
       "inbound.app_filter_conflict|app|共用应用策略与原生 package/user "
       "筛选冲突，请关闭应用策略或清理原生筛选"},
      {"root check before app check",
       doc(R"(,"local":{"include_android_user":[10]})", R"("include")", enabled_app),
       "inbound.root_user_conflict|root_policy|接管 Root 进程需在原生 include_android_user 中包含 "
       "Android 用户 0"},
      {"app filter with the policy off", doc(R"(,"local":{"include_package":["com.a"]})"), "ok"},
  });
}

TEST(InboundParseTest, TUNSectionRules) {
  auto doc = [](std::string members, std::string root = R"("default")",
                std::string app = testdoc::kApp) {
    return Doc{.backend = R"("tun")",
               .root_policy = root,
               .app = app,
               .tun = R"({"type":"tun","tag":"travolen-in")" + members + "}"}
        .Text();
  };
  const std::string routes = R"(,"auto_route":true,"auto_redirect":true)";
  const std::string ok = routes + R"(,"address":["172.19.0.1/30"])";
  const std::string native = "inbound.native_invalid|tun|TUN 原生配置无效: ";
  const std::string address_invalid =
      "tun.address_invalid|tun.address|TUN address 必须是有效的单播地址前缀";
  RunParseCases({
      {"legacy null", doc(ok + R"(,"stack":null)"),
       "tun.legacy_field|tun.stack|TUN 不支持已移除的原生字段: stack"},
      {"legacy before unknown", doc(R"(,"x":1,"sniff":true)"),
       "tun.legacy_field|tun.sniff|TUN 不支持已移除的原生字段: sniff"},
      {"gso named before sniff", doc(R"(,"sniff":true,"gso":true)"),
       "tun.legacy_field|tun.gso|TUN 不支持已移除的原生字段: gso"},
      {"unknown member", doc(ok + R"(,"x":1)"), native + "未知字段 tun.x"},
      {"routes required before address", doc(R"(,"auto_route":true)"),
       "tun.auto_route_required|tun|受管 TUN 必须启用 auto_route 和 auto_redirect"},
      {"address required", doc(routes),
       "tun.address_required|tun.address|TUN 至少需要一个有效 address 前缀"},
      {"multicast", doc(routes + R"(,"address":["172.19.0.1/30","224.0.0.1/32"])"),
       address_invalid},
      {"unspecified v4", doc(routes + R"(,"address":"0.0.0.0/0")"), address_invalid},
      {"unspecified v6", doc(routes + R"(,"address":["::/0"])"), address_invalid},
      {"empty prefix", doc(routes + R"(,"address":[""])"), address_invalid},
      {"prefix without bits", doc(routes + R"(,"address":["10.0.0.1"])"),
       native + "tun.address[0]: IP 前缀 \"10.0.0.1\" 无效: 缺少 \"/\""},
      {"loopback and link-local pass", doc(routes + R"(,"address":["127.0.0.1/8","fe80::1/64"])"),
       "ok"},
      {"dns mode", doc(ok + R"(,"dns_mode":"off")"),
       "tun.dns_mode_invalid|tun.dns_mode|TUN DNS 模式只能是 disabled、native 或 hijack"},
      {"negative timeout", doc(ok + R"(,"udp_timeout":-1)"),
       "tun.udp_timeout_invalid|tun.udp_timeout|UDP 会话超时不能为负数"},
      {"timeout 0", doc(ok + R"(,"udp_timeout":0)"), "ok"},
      {"uid range", doc(ok + R"(,"include_uid_range":"-1:3")"),
       "inbound.uid_range_invalid|include_uid_range/exclude_uid_range|UID 范围必须为有效的 "
       "start:end: -1:3"},
      {"marks",
       doc(ok + R"(,"auto_redirect_input_mark":"0x2023","auto_redirect_output_mark":8228)"), "ok"},
      {"bad mark", doc(ok + R"(,"auto_redirect_reset_mark":"mark")"),
       native + "tun.auto_redirect_reset_mark: 防火墙标记 \"mark\" 无效"},
      {"nat behaviour", doc(ok + R"(,"udp_mapping":"full_cone")"),
       native + "unknown NAT behavior: \"full_cone\""},
      {"platform proxy",
       doc(ok +
           R"(,"platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1","server_port":8080}})"),
       "ok"},
      {"unknown platform member", doc(ok + R"(,"platform":{"socks":{}})"),
       native + "未知字段 tun.platform.socks"},
      {"app filter conflict",
       doc(ok + R"(,"exclude_package":"com.a")", R"("default")",
           R"({"enabled":true,"mode":"whitelist","proxy_apps":[],"bypass_apps":[]})"),
       "inbound.app_filter_conflict|app|共用应用策略与原生 package/user "
       "筛选冲突，请关闭应用策略或清理原生筛选"},
      {"root user conflict", doc(ok + R"(,"include_android_user":10)", R"("include")"),
       "inbound.root_user_conflict|root_policy|接管 Root 进程需在原生 include_android_user 中包含 "
       "Android 用户 0"},
  });
}

TEST(InboundValidateTest, SectionsAndOrder) {
  Doc deep_fault{.backend = R"("tun")",
                 .ebpf = R"({"type":"ebpf","tag":"travolen-in","fakeip_icmp":"drop"})"};
  const std::string icmp =
      "ebpf.fakeip_icmp_invalid|ebpf.fakeip_icmp|FakeIP ICMP 模式只能是 off 或 reply";
  EXPECT_EQ("ok", ParseResult(deep_fault.Text()));
  EXPECT_EQ(icmp, Describe(Validate(deep_fault.Text(), "")));
  EXPECT_EQ(icmp, Describe(Validate(deep_fault.Text(), "ebpf")));
  EXPECT_EQ("ok", Describe(Validate(deep_fault.Text(), "tun")));

  // Both sections fail: the eBPF one is reported first.
  Doc both = deep_fault;
  both.tun = R"({"type":"tun","tag":"travolen-in"})";
  EXPECT_EQ(icmp, Describe(Validate(both.Text(), "")));
  EXPECT_EQ("tun.auto_route_required|tun|受管 TUN 必须启用 auto_route 和 auto_redirect",
            Describe(Validate(both.Text(), "tun")));

  EXPECT_EQ("inbound.section_invalid||入站校验分区只能是 ebpf 或 tun",
            Describe(Validate(Doc{}.Text(), "app")));
  EXPECT_EQ("inbound.object_required|inbound|inbound 必须是 JSON 对象",
            Describe(Validate("[]", "app")));
}

TEST(InboundParseTest, KeepsSectionsAsWritten) {
  Doc d{
      .backend = R"("tun")",
      .app =
          R"({"enabled":true,"mode":"whitelist","proxy_apps":["007:com.a"],"bypass_apps":["0:b"]})",
      .ebpf = R"({ "type" : "ebpf", "tag":"travolen-in", "udp_timeout": 1e1 })"};
  auto c = Parse(d.Text());
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  EXPECT_EQ("tun", c->Backend);
  EXPECT_EQ("default", c->RootPolicy);
  EXPECT_EQ((AppPolicy{true, "whitelist", {"007:com.a"}, {"0:b"}}), c->App);
  EXPECT_EQ(R"({ "type" : "ebpf", "tag":"travolen-in", "udp_timeout": 1e1 })", c->EBPF);
  EXPECT_EQ(testdoc::kTUN, c->TUN);
}

TEST(InboundLoadTest, ReadFailureIsPlainAndContentIsParsed) {
  testutil::TempDir dir;
  auto missing = Load(dir.path() + "/inbound.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(nullptr, missing.error().As<ValidationError>());
  EXPECT_EQ("open " + dir.path() + "/inbound.json: no such file or directory",
            missing.error().ToString());

  testutil::WriteFile(dir.path() + "/inbound.json", testdoc::ForBackend("tun"));
  auto c = Load(dir.path() + "/inbound.json");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ("tun", c->Backend);

  testutil::WriteFile(dir.path() + "/bad.json", "[]");
  auto bad = Load(dir.path() + "/bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is("inbound.object_required"));
  EXPECT_EQ("inbound 必须是 JSON 对象", bad.error().ToString());
}

}  // namespace
}  // namespace inbound
