#include "internal/inbound/build.h"

#include <gtest/gtest.h>

#include "internal/inbound/testdoc.h"
#include "testing/androidtools/fake_android.h"

namespace inbound {
namespace {

using androidtools::FakeAndroid;
using testdoc::Describe;
using testdoc::Doc;

Config MustParse(const Doc& d) {
  auto c = Parse(d.Text());
  EXPECT_TRUE(c.ok()) << Describe(c.error());
  return c.ok() ? *c : Config{};
}

std::string App(bool enabled, std::string mode, std::string proxy, std::string bypass) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"mode":")" + mode +
         R"(","proxy_apps":)" + proxy + R"(,"bypass_apps":)" + bypass + "}";
}

std::string TUN(std::string members) {
  return R"({"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,"address":["172.19.0.1/30"])" +
         members + "}";
}

const std::string kTUNHead =
    R"({"type":"tun","tag":"travolen-in","address":["172.19.0.1/30"],"auto_route":true,"auto_redirect":true)";

// A resolver that finds nothing and counts its calls.
struct NothingInstalled {
  int calls = 0;
  Resolver resolver() {
    return [this](const std::vector<PackageRef>& refs) -> base::Result<Resolution> {
      calls++;
      return Resolution{{}, refs};
    };
  }
};

std::string InboundOf(const base::Result<BuildResult>& r) {
  if (!r.ok()) return Describe(r.error());
  EXPECT_EQ(1u, r->Inbounds.size());
  return r->Inbounds.empty() ? "" : r->Inbounds[0].raw_text();
}

TEST(BuildTest, WhitelistWithNothingInstalledCapturesNoApp) {
  NothingInstalled none;
  Doc d{.backend = R"("tun")",
        .app = App(true, "whitelist", R"(["0:com.a","10:com.b","0:com.a"])", "[]"),
        .tun = TUN(R"(,"exclude_uid_range":["100:200"])")};
  auto r = BuildWithResolver(none.resolver(), MustParse(d));
  EXPECT_EQ(kTUNHead + R"(,"exclude_uid_range":["0:4294967294"]})", InboundOf(r));
  EXPECT_EQ((std::vector<PackageRef>{{0, "com.a"}, {10, "com.b"}}), r->Skipped);
  EXPECT_EQ("tun", r->Backend);

  d.root_policy = R"("include")";
  r = BuildWithResolver(none.resolver(), MustParse(d));
  EXPECT_EQ(kTUNHead + R"(,"include_uid":[0],"exclude_uid_range":["1:4294967294"]})", InboundOf(r));

  // An empty list asks nobody and skips nothing, but still captures no app.
  d.root_policy = R"("default")";
  d.app = App(true, "whitelist", "[]", R"(["0:com.x"])");
  none.calls = 0;
  r = BuildWithResolver(none.resolver(), MustParse(d));
  EXPECT_EQ(kTUNHead + R"(,"exclude_uid_range":["0:4294967294"]})", InboundOf(r));
  EXPECT_EQ(0, none.calls);
  EXPECT_TRUE(r->Skipped.empty());
  EXPECT_EQ(kTUNHead + R"(,"exclude_uid_range":["0:4294967294"]})",
            InboundOf(BuildWithResolver(nullptr, MustParse(d))));

  // With include ranges of its own the section's exclusions stay.
  d.app = App(true, "whitelist", R"(["0:com.a"])", "[]");
  d.tun = TUN(R"(,"include_uid_range":"10000:10010","exclude_uid_range":["10005:10006"])");
  EXPECT_EQ(
      kTUNHead + R"(,"include_uid_range":["10000:10010"],"exclude_uid_range":["10005:10006"]})",
      InboundOf(BuildWithResolver(none.resolver(), MustParse(d))));
}

TEST(BuildTest, BlacklistAppsSharingOneUIDThroughThePackageService) {
  FakeAndroid android;
  android.SetOut(FakeAndroid::PackageList(0),
                 "package:com.a uid:10050\npackage:com.b uid:10050\npackage:com.c uid:10070\n");
  Doc d{.backend = R"("tun")",
        .app = App(true, "blacklist", "[]", R"(["0:com.b","0:com.a","0:com.gone"])"),
        .tun = TUN(R"(,"exclude_uid":[10060,10001])")};
  auto r = Build(base::Context::Background(), MustParse(d));
  EXPECT_EQ(kTUNHead + R"(,"exclude_uid":[10001,10050,10060]})", InboundOf(r));
  EXPECT_EQ((std::vector<PackageRef>{{0, "com.gone"}}), r->Skipped);
  EXPECT_EQ(1u, android.Calls().size());
}

TEST(BuildTest, EBPFPathsAndPolicies) {
  FakeAndroid android;  // no fixture: any listing would fail
  Doc shared_only{
      .root_policy = R"("exclude")",
      .app = App(true, "whitelist", R"(["0:com.a"])", "[]"),
      .ebpf = R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":false,"include_uid":5},
                              "shared":{"enabled":true,"interface":"ap0","dns_mode":"hijack","ipv6":false}})"};
  Config c = MustParse(shared_only);
  auto r = Build(base::Context::Background(), c);
  EXPECT_EQ(
      R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":false},)"
      R"("shared":{"enabled":true,"data_plane":"socket_assign","dns_mode":"hijack","interface":["ap0"],"ipv6":false}})",
      InboundOf(r));
  EXPECT_TRUE(r->Skipped.empty());
  EXPECT_TRUE(android.Calls().empty());
  EXPECT_EQ("ebpf:false::true:hijack", *DNSState(c));

  Doc local{
      .root_policy = R"("exclude")",
      .app = App(true, "blacklist", "[]", R"(["0:com.a"])"),
      .ebpf =
          R"({"type":"ebpf","tag":"travolen-in","network":"tcp","local":{"exclude_uid":[3,4]}})"};
  auto resolver = [](const std::vector<PackageRef>&) -> base::Result<Resolution> {
    return Resolution{{10001, 10002}, {}};
  };
  EXPECT_EQ(
      R"({"type":"ebpf","tag":"travolen-in","network":["tcp"],"local":{"enabled":true,"data_plane":"socket_assign",)"
      R"("exclude_uid":[0],"exclude_uid_range":["3:4","10001:10002"]},"shared":{"enabled":false}})",
      InboundOf(BuildWithResolver(resolver, MustParse(local))));
}

TEST(BuildTest, ResolverFailuresAndContext) {
  Doc d{.backend = R"("tun")", .app = App(true, "whitelist", R"(["0:com.a"])", "[]")};
  EXPECT_EQ("inbound.resolver_required|app|分应用策略需要包名 UID 解析器",
            Describe(BuildWithResolver(nullptr, MustParse(d)).error()));
  auto failing = [](const std::vector<PackageRef>&) -> base::Result<Resolution> {
    return base::Error::New("x.fail", "listing failed");
  };
  EXPECT_EQ("plain: listing failed", Describe(BuildWithResolver(failing, MustParse(d)).error()));

  // A document that fails its checks is refused before anything is resolved.
  Config bad = MustParse(d);
  bad.RootPolicy = "sometimes";
  EXPECT_EQ(
      "inbound.root_policy_invalid|root_policy|Root 进程策略只能是 default、include 或 exclude",
      Describe(BuildWithResolver(failing, bad).error()));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(Build(ctx, MustParse(Doc{})).error().Is("context.canceled"));
}

TEST(BuildTest, CancelledWhileThePackageServiceRuns) {
  FakeAndroid android;
  android.SetHang(FakeAndroid::PackageList(0));
  Doc d{.backend = R"("tun")", .app = App(true, "whitelist", R"(["0:com.a"])", "[]")};
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = Build(ctx, MustParse(d));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("context.deadline_exceeded")) << r.error().ToString();
}

TEST(DNSStateTest, SettingsAndBypass) {
  struct Case {
    std::string name;
    Doc doc;
    std::string want, want_bypassed;
  } cases[] = {
      {"eBPF defaults", Doc{}, "ebpf:true::false:", "ebpf:true:off:false:"},
      {"eBPF both paths",
       Doc{.ebpf =
               R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":true,"dns_mode":"respect_policy"},
                      "shared":{"enabled":true,"interface":["ap0"],"dns_mode":"hijack"}})"},
       "ebpf:true:respect_policy:true:hijack", "ebpf:true:off:true:off"},
      {"eBPF disabled path's mode not shown",
       Doc{.ebpf =
               R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":false,"dns_mode":"hijack"},
                      "shared":{"enabled":true,"interface":"ap0"}})"},
       "ebpf:false::true:", "ebpf:false::true:off"},
      {"TUN hijack", Doc{.backend = R"("tun")", .tun = TUN(R"(,"dns_mode":"hijack")")},
       "tun:hijack", "tun:disabled"},
      {"TUN without mode", Doc{.backend = R"("tun")"}, "tun:", "tun:disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = MustParse(c.doc);
    EXPECT_EQ(c.want, *DNSState(cfg));
    auto bypassed = WithDNSBypass(cfg, true);
    ASSERT_TRUE(bypassed.ok());
    EXPECT_EQ(c.want_bypassed, *DNSState(*bypassed));
    EXPECT_EQ(cfg.App, bypassed->App);
    EXPECT_EQ(cfg, *WithDNSBypass(cfg, false));
  }
  // The bypass rewrites only the active section, and only its DNS mode.
  Config tun = MustParse(Doc{.backend = R"("tun")", .tun = TUN(R"(,"include_uid":[2,1])")});
  auto b = WithDNSBypass(tun, true);
  EXPECT_EQ(tun.EBPF, b->EBPF);
  EXPECT_EQ(
      R"({"type":"tun","tag":"travolen-in","address":["172.19.0.1/30"],"dns_mode":"disabled",)"
      R"("auto_route":true,"auto_redirect":true,"include_uid":[2,1]})",
      b->TUN);

  Config broken = MustParse(Doc{});
  broken.EBPF = R"({"type":"ebpf","tag":"travolen-in","fakeip_icmp":"x"})";
  EXPECT_TRUE(DNSState(broken).error().Is("ebpf.fakeip_icmp_invalid"));
  EXPECT_TRUE(WithDNSBypass(broken, true).error().Is("ebpf.fakeip_icmp_invalid"));
}

TEST(DNSStateTest, RuntimeConfiguration) {
  const std::string user = R"({"type":"mixed","tag":"user-in","listen_port":1080})";
  const std::string managed =
      R"({"type":"ebpf","tag":"travolen-in","local":{"enabled":true,"dns_mode":"off"},"shared":{"enabled":false}})";
  auto state = [](const std::string& text) {
    auto s = RuntimeDNSState(text);
    return s.ok() ? *s : Describe(s.error());
  };
  EXPECT_EQ("ebpf:true:off:false:",
            state(R"({"log":{},"inbounds":[)" + user + "," + managed + R"(],"outbounds":[]})"));
  EXPECT_EQ(
      "tun:native",
      state(
          R"({"inbounds":[{"type":"tun","tag":"travolen-in","auto_route":true,"auto_redirect":true,)"
          R"("address":"10.0.0.1/30","dns_mode":"native"}]})"));
  EXPECT_EQ("plain: 受管运行时入站无效",
            state(R"({"inbounds":[)" + managed + "," + managed + "]}"));
  EXPECT_EQ("plain: 运行时配置缺少受管入站", state(R"({"inbounds":[)" + user + "]}"));
  EXPECT_EQ("plain: 运行时配置缺少受管入站", state(R"({"outbounds":[]})"));
  EXPECT_EQ("plain: 受管运行时入站无效",
            state(R"({"inbounds":[{"type":"mixed","tag":"travolen-in"}]})"));
  EXPECT_EQ("plain: 第 1 行第 14 列: JSON 内容不完整，意外结束", state(R"({"inbounds":[)"));
  EXPECT_EQ("plain: tag: 应为字符串，实际为数字", state(R"({"inbounds":[{"tag":1}]})"));
  EXPECT_EQ("ebpf.fakeip_icmp_invalid|ebpf.fakeip_icmp|FakeIP ICMP 模式只能是 off 或 reply",
            state(R"({"inbounds":[{"type":"ebpf","tag":"travolen-in","fakeip_icmp":"x"}]})"));
}

TEST(EffectiveContentTest, EqualWhereTheCoreSeesNoChange) {
  auto content = [](const Doc& d) {
    auto e = EffectiveContent(MustParse(d));
    return e.ok() ? *e : Describe(e.error());
  };
  Doc base{.backend = R"("tun")",
           .app = App(true, "whitelist", R"(["0:com.b","7:com.a"])", R"(["0:x"])"),
           .tun = TUN(R"(,"exclude_uid":[3,2])")};
  const std::string want =
      R"({"app":{"enabled":true,"mode":"whitelist","proxy_apps":["0:com.b","7:com.a"],"bypass_apps":[]},"backend":"tun",)"
      R"("tun":)" +
      kTUNHead + R"(,"exclude_uid_range":["2:3"]}})";
  EXPECT_EQ(want, content(base));

  struct Variant {
    std::string name;
    Doc doc;
  } same[] = {
      {"reordered and repeated",
       Doc{.backend = base.backend,
           .app = App(true, "whitelist", R"(["7:com.a","0:com.b","007:com.a"])", R"(["0:x"])"),
           .tun = base.tun}},
      {"inactive list edited",
       Doc{.backend = base.backend,
           .app = App(true, "whitelist", R"(["0:com.b","7:com.a"])", R"(["1:y","2:z"])"),
           .tun = base.tun}},
      {"inactive section edited",
       Doc{.backend = base.backend,
           .app = base.app,
           .ebpf = R"({"type":"ebpf","tag":"travolen-in","udp_timeout":60})",
           .tun = base.tun}},
      {"members reordered",
       Doc{.backend = base.backend,
           .app = base.app,
           .tun =
               R"({"exclude_uid":[2,3],"address":"172.19.0.1/30","auto_redirect":true,"auto_route":true,"tag":"travolen-in","type":"tun"})"}},
      {"root include without include filter", Doc{.backend = base.backend,
                                                  .root_policy = R"("include")",
                                                  .app = App(true, "blacklist", "[]", "[]"),
                                                  .tun = base.tun}},
  };
  for (const Variant& v : same) {
    SCOPED_TRACE(v.name);
    if (v.name == "root include without include filter") {
      Doc plain = v.doc;
      plain.root_policy = R"("default")";
      EXPECT_EQ(content(plain), content(v.doc));
    } else {
      EXPECT_EQ(want, content(v.doc));
    }
  }

  // Off: the lists and the mode no longer matter.
  Doc off1{
      .backend = base.backend, .app = App(false, "whitelist", R"(["0:a"])", "[]"), .tun = base.tun};
  Doc off2{
      .backend = base.backend, .app = App(false, "blacklist", "[]", R"(["0:b"])"), .tun = base.tun};
  EXPECT_EQ(content(off1), content(off2));
  EXPECT_NE(
      std::string::npos,
      content(off1).find(R"("app":{"enabled":false,"mode":"","proxy_apps":[],"bypass_apps":[]})"));

  // The mode of an enabled policy matters.
  Doc black{.backend = base.backend,
            .app = App(true, "blacklist", R"(["0:com.b","7:com.a"])", R"(["0:com.b","7:com.a"])"),
            .tun = base.tun};
  EXPECT_NE(want, content(black));

  // With the eBPF local path off, the per-app policy counts as off.
  Doc shared{
      .app = App(true, "whitelist", R"(["0:a"])", "[]"),
      .ebpf =
          R"({"type":"ebpf","tag":"travolen-in","shared":{"enabled":true,"interface":["ap0"]}})"};
  EXPECT_EQ(
      R"({"app":{"enabled":false,"mode":"","proxy_apps":[],"bypass_apps":[]},"backend":"ebpf",)"
      R"("ebpf":{"type":"ebpf","tag":"travolen-in","local":{"enabled":false},)"
      R"("shared":{"enabled":true,"data_plane":"socket_assign","interface":["ap0"]}}})",
      content(shared));
}

}  // namespace
}  // namespace inbound
