#include "internal/inbound/packages.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/inbound/testdoc.h"
#include "testing/androidtools/fake_android.h"

namespace inbound {
namespace {

using androidtools::FakeAndroid;
using testdoc::Describe;

const std::string kFailed = "inbound.package_list_failed|app|";
const std::string kInvalid =
    "inbound.package_list_invalid|app|Android package service 返回了无效的应用 UID";

TEST(PackageRefTest, ParsesAndRefuses) {
  const std::string bad_format = "inbound.package_invalid|app|应用必须使用 <用户ID>:<包名> 格式";
  const std::string not_decimal =
      "inbound.android_user_invalid|app|应用用户 ID 必须是非负十进制整数";
  struct Case {
    std::string in;
    std::string want;  // String() of the reference, or Describe() of the failure
  } cases[] = {
      {"0:com.example.app", "0:com.example.app"},
      {"007:com.example.app", "7:com.example.app"},
      {"4294967295:A_b.9", "4294967295:A_b.9"},
      {"0:com.example.app:x", bad_format},
      {":com.example.app", bad_format},
      {"com.example.app", bad_format},
      {"0:", bad_format},
      {"0:com.example-app", bad_format},
      {"0:com.exämple", bad_format},
      {"x:com.a:b", bad_format},  // both parts wrong: the package is judged first
      {"-1:com.example.app", not_decimal},
      {"+1:com.example.app", not_decimal},
      {" 1:com.example.app", not_decimal},
      {"0x1:com.example.app", not_decimal},
      {"4294967296:com.example.app",
       "inbound.android_user_invalid|app|应用用户 ID 必须是 0 到 4294967295 的整数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePackageRef(c.in);
    EXPECT_EQ(c.want, r.ok() ? r->String() : Describe(r.error()));
  }
}

TEST(PackageRefTest, ListDropsRepeatsKeepingFirstOrder) {
  auto refs = packageRefs({"0:a", "00:a", "10:a", "0:b", "0:a"});
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ((std::vector<PackageRef>{{0, "a"}, {10, "a"}, {0, "b"}}), *refs);
  EXPECT_EQ("inbound.package_invalid|app|应用必须使用 <用户ID>:<包名> 格式",
            Describe(packageRefs({"0:a", "bad"}).error()));
}

TEST(ResolvePackageUIDsTest, AsksEachUserOnceInFirstOrder) {
  std::vector<uint32_t> asked;
  auto lookup = [&](uint32_t user) -> base::Result<PackageTable> {
    asked.push_back(user);
    if (user == 0) return PackageTable{{"a", 10050}, {"c", 10050}, {"d", 10010}};
    return PackageTable{{"b", 1010123}};
  };
  auto r =
      resolvePackageUIDs({{0, "a"}, {10, "b"}, {0, "c"}, {0, "x"}, {0, "d"}, {10, "y"}}, lookup);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((std::vector<uint32_t>{0, 10}), asked);
  EXPECT_EQ((Resolution{{10010, 10050, 1010123}, {{0, "x"}, {10, "y"}}}), *r);

  asked.clear();
  EXPECT_EQ(Resolution{}, *resolvePackageUIDs({}, lookup));
  EXPECT_TRUE(asked.empty());

  auto failing = [&](uint32_t user) -> base::Result<PackageTable> {
    asked.push_back(user);
    return base::Error::New("x.failed", "lookup failed");
  };
  auto f = resolvePackageUIDs({{3, "a"}, {4, "b"}}, failing);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ("lookup failed", f.error().ToString());
  EXPECT_EQ((std::vector<uint32_t>{3}), asked);  // nothing after the failure
}

TEST(ParsePackageUIDsTest, ReadsListings) {
  struct Case {
    std::string name;
    std::string out;
    std::string want;  // "name=uid,..." or Describe() of the failure
  } cases[] = {
      {"plain", "package:com.a uid:10123\npackage:com.b uid:10124\n", "com.a=10123,com.b=10124"},
      {"CRLF and blanks",
       "\r\n  package:com.a   uid:10123  extra\r\n\r\nnotice: x\r\npackage:com.b\tuid:0",
       "com.a=10123,com.b=0"},
      {"other lines skipped", "Warning: x\npackages:y\nPackage:com.c uid:1\n", ""},
      {"same package twice", "package:a uid:1\npackage:a uid:1\n", "a=1"},
      {"one package two UIDs", "package:a uid:1\npackage:a uid:2\n",
       "inbound.package_list_invalid|app|Android package service 返回了冲突的应用 UID"},
      {"package field alone", "package:a\n",
       "inbound.package_list_invalid|app|Android package service 返回了无法识别的应用 UID 数据"},
      {"second field not uid", "package:a installer=x uid:1\n",
       "inbound.package_list_invalid|app|Android package service 返回了无法识别的应用 UID 数据"},
      {"two UIDs", "package:a uid:1,2\n", kInvalid},
      {"empty UID", "package:a uid:\n", kInvalid},
      {"hex UID", "package:a uid:0x10\n", kInvalid},
      {"UID above 32 bits", "package:a uid:4294967296\n", kInvalid},
      {"empty name", "package: uid:1\n", kInvalid},
      {"bad name", "package:a-b uid:1\n", kInvalid},
      {"line of 65535 bytes", "package:a uid:1" + std::string(65535 - 15, ' ') + "\r\n", "a=1"},
      {"line of 65536 bytes", "package:a uid:1" + std::string(65536 - 15, ' ') + "\n",
       kFailed + "解析 Android package service 应用 UID 失败: 输出中有一行超过 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parsePackageUIDs(c.out);
    std::string got;
    if (t.ok()) {
      for (const auto& [name, uid] : *t)
        got += (got.empty() ? "" : ",") + name + "=" + std::to_string(uid);
    } else {
      got = Describe(t.error());
    }
    EXPECT_EQ(c.want, got);
  }
}

TEST(ListPackageUIDsTest, RunsTheToolWithExactArguments) {
  FakeAndroid android;
  android.SetOut(FakeAndroid::PackageList(10), "package:com.a uid:1010123\r\n");
  auto t = listPackageUIDs(base::Context::Background(), 10);
  ASSERT_TRUE(t.ok()) << t.error().ToString();
  EXPECT_EQ((PackageTable{{"com.a", 1010123}}), *t);
  EXPECT_EQ((std::vector<std::string>{"[package][list][packages][--user][10][-U]"}),
            android.Calls());
}

TEST(ListPackageUIDsTest, ExitStatusAndStandardErrorRules) {
  FakeAndroid android;
  auto list = [&](uint32_t user) {
    auto t = listPackageUIDs(base::Context::Background(), user);
    return t.ok() ? "ok" : Describe(t.error());
  };
  android.SetStatus(FakeAndroid::PackageList(1), 3);
  android.SetOut(FakeAndroid::PackageList(1), "package:a uid:1\n");
  EXPECT_EQ(kFailed + "读取 Android 用户 1 的应用 UID 失败: exit status 3", list(1));

  android.SetStatus(FakeAndroid::PackageList(2), 255);
  android.SetErr(FakeAndroid::PackageList(2), "\n  Failure: user 2 does not exist \n");
  EXPECT_EQ(
      kFailed +
          "读取 Android 用户 2 的应用 UID 失败: exit status 255: Failure: user 2 does not exist",
      list(2));

  android.SetOut(FakeAndroid::PackageList(3), "package:a uid:1\n");
  android.SetErr(FakeAndroid::PackageList(3), "Warning: slow\n");
  EXPECT_EQ(kFailed + "读取 Android 用户 3 的应用 UID 失败: Warning: slow", list(3));

  android.SetOut(FakeAndroid::PackageList(4), "package:a uid:1\n");
  android.SetErr(FakeAndroid::PackageList(4), " \n\t");
  EXPECT_EQ("ok", list(4));

  android.SetOut(FakeAndroid::PackageList(5), "package:a uid:1,2\n");
  EXPECT_EQ(kInvalid, list(5));

  ::setenv("PATH", testutil::TempDir().path().c_str(), 1);
  EXPECT_EQ(kFailed +
                "读取 Android 用户 6 的应用 UID 失败: 找不到程序 \"cmd\"：PATH "
                "的目录中没有这个可执行文件",
            list(6));
}

TEST(ListPackageUIDsTest, ListingBeyondTheBoundIsAReadFailure) {
  FakeAndroid android;
  std::string line = "package:com.a uid:10000\n";
  std::string big;
  while (big.size() <= kMaxPackageListBytes) big += line;
  android.SetOut(FakeAndroid::PackageList(0), big);
  auto t = listPackageUIDs(base::Context::Background(), 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(kFailed + "解析 Android package service 应用 UID 失败: output exceeds 16777216 bytes",
            Describe(t.error()));
}

TEST(ListPackageUIDsTest, CancellationEndsAHangingTool) {
  FakeAndroid android;
  android.SetHang(FakeAndroid::PackageList(0));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && android.HangingPid() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = ResolvePackageUIDs(ctx, {{0, "com.a"}});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is("context.canceled")) << r.error().ToString();
  EXPECT_EQ(nullptr, r.error().As<ValidationError>());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  int pid = android.HangingPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(-1, ::kill(pid, 0));  // killed and reaped, not left behind
  EXPECT_EQ(ESRCH, errno);

  // An ended context runs nothing.
  size_t calls = android.Calls().size();
  EXPECT_TRUE(ResolvePackageUIDs(ctx, {{0, "com.a"}}).error().Is("context.canceled"));
  EXPECT_EQ(calls, android.Calls().size());
}

TEST(ResolvePackageUIDsTest, OneListingPerUserAgainstTheTool) {
  FakeAndroid android;
  android.SetOut(FakeAndroid::PackageList(10), "package:b uid:1010001\n");
  android.SetOut(FakeAndroid::PackageList(0), "package:a uid:10001\npackage:c uid:10001\n");
  auto r =
      ResolvePackageUIDs(base::Context::Background(), {{10, "b"}, {0, "a"}, {10, "z"}, {0, "c"}});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((Resolution{{10001, 1010001}, {{10, "z"}}}), *r);
  EXPECT_EQ((std::vector<std::string>{"[package][list][packages][--user][10][-U]",
                                      "[package][list][packages][--user][0][-U]"}),
            android.Calls());
}

TEST(ExclusivePackageUIDsTest, SharedAndSystemUIDsAreNotExclusive) {
  FakeAndroid android;
  android.SetOut(FakeAndroid::PackageList(0),
                 "package:com.a uid:10050\npackage:com.b uid:10050\npackage:com.c uid:10060\n"
                 "package:android uid:1000\npackage:com.sys uid:1000\n");
  auto only_a =
      ResolveExclusivePackageUIDs(base::Context::Background(), 0, {"com.a", "com.c", "com.x"});
  ASSERT_TRUE(only_a.ok());
  EXPECT_EQ((std::set<uint32_t>{10060}), *only_a);
  auto both = ResolveExclusivePackageUIDs(base::Context::Background(), 0,
                                          {"com.a", "com.b", "android", "com.sys"});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((std::set<uint32_t>{10050}), *both);

  android.SetStatus(FakeAndroid::PackageList(1), 1);
  EXPECT_EQ(
      kFailed + "读取 Android 用户 1 的应用 UID 失败: exit status 1",
      Describe(ResolveExclusivePackageUIDs(base::Context::Background(), 1, {"com.a"}).error()));
}

TEST(UniqueUint32Test, SortsAndDropsRepeatsOnACopy) {
  std::vector<uint32_t> in{5, 4294967295u, 5, 0, 7};
  EXPECT_EQ((std::vector<uint32_t>{0, 5, 7, 4294967295u}), uniqueUint32(in));
  EXPECT_EQ((std::vector<uint32_t>{5, 4294967295u, 5, 0, 7}), in);
}

}  // namespace
}  // namespace inbound
