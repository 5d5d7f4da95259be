#include "internal/telemetry/device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>

#include "testing/androidtools/fake_android.h"
#include "testing/testutil/namespaces.h"

namespace telemetry {
namespace {

constexpr char kSalt[] = "loopback:test:salt:";

// Computes the expected digest apart from hashDeviceID, so the test pins both the order of salt
// and id and the lower-case hex form.
std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(HashDeviceIDTest, CaseAndPaddingDoNotChangeTheID) {
  base::Result<std::string> lower = hashDeviceID("9774d56d682e549c", kSalt);
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(Sha256Hex(std::string(kSalt) + "9774d56d682e549c"), lower.value());
  // Surrounding blanks and upper case must give the same id as the plain form.
  base::Result<std::string> upper = hashDeviceID("  9774D56D682E549C\n", kSalt);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(lower.value(), upper.value());
  // Three digits are padded to sixteen before hashing, so "ABC" and "0abc" are one device.
  base::Result<std::string> short_id = hashDeviceID("ABC\n", kSalt);
  ASSERT_TRUE(short_id.ok());
  EXPECT_EQ(Sha256Hex(std::string(kSalt) + "0000000000000abc"), short_id.value());
  EXPECT_EQ(short_id.value(), hashDeviceID("0abc", kSalt).value());
  // The same Android ID under another salt must give an unrelated id, which shows that the salt
  // takes part in the hash.
  EXPECT_NE(lower.value(), hashDeviceID("9774d56d682e549c", "other:salt:of:len19:").value());

  // Covers each way to be refused: nothing left after trimming, a value of zero, seventeen digits,
  // and characters that are not hex digits, among them the "null" of an unset setting, a sign and
  // the x of "0x12".
  for (const char* bad :
       {"", "  \n", "0", "0000", "19774d56d682e549c", "9774d56d682e549g", "null", "-1", "0x12"}) {
    SCOPED_TRACE(bad);
    base::Result<std::string> r = hashDeviceID(bad, kSalt);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kCodeDeviceIDInvalid));
    EXPECT_EQ("统计设备标识无效", r.error().ToString());
  }
}

TEST(ProbeParserTest, AnswersOfTheTools) {
  struct Case {
    std::string (*parse)(std::string_view);
    const char* output;
    const char* want;
  };
  // The rows sit on the edges of the ranges: 1 and 255 pass as API levels while 0 and 300 do not,
  // and 256 is too large for a kernel major. "05.4" stays as it is because kernelSeries returns
  // the original text, whereas androidAPI turns "034" into "34".
  const Case cases[] = {
      {androidAPI, "34\n", "34"},
      {androidAPI, "034", "34"},
      {androidAPI, "1", "1"},
      {androidAPI, "255", "255"},
      {androidAPI, "0", "unknown"},
      {androidAPI, "300", "unknown"},
      {androidAPI, "", "unknown"},
      {androidAPI, "34.1", "unknown"},
      {kernelSeries, "5.10.198-android12-9-g1234\n", "5.10"},
      {kernelSeries, "6.1", "6.1"},
      {kernelSeries, "05.4", "05.4"},
      {kernelSeries, "6", "unknown"},
      {kernelSeries, "5.10-rc1", "unknown"},
      {kernelSeries, "256.1.0", "unknown"},
      {kernelSeries, "", "unknown"},
      {manufacturer, "Redmi\n", "xiaomi"},
      {manufacturer, "OnePlus Technology", "oneplus"},
      {manufacturer, "POCO", "xiaomi"},
      {manufacturer, "Xiaomi", "xiaomi"},
      {manufacturer, "samsung", "samsung"},
      {manufacturer, "Google", "google"},
      {manufacturer, "HUAWEI", "huawei"},
      {manufacturer, "HONOR", "honor"},
      {manufacturer, "OPPO", "oppo"},
      {manufacturer, "vivo", "vivo"},
      {manufacturer, "realme", "realme"},
      {manufacturer, "Fairphone", "other"},
      {manufacturer, " \n", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(c.want, c.parse(c.output));
  }
}

// The probes with the stand-in tools mounted over /system/bin and a scratch
// /data/adb, so the real paths are the ones run and tested.
class DeviceProbeTest : public ::testing::Test {
 protected:
  // Runs `body` in a private root; its report, or a skip.
  std::string InDevice(const std::function<std::string()>& body) {
    // Both directories must exist before the child enters the private root, which uses one as the
    // root and the other as the source for /data/adb.
    std::filesystem::create_directories(root_.path());
    std::filesystem::create_directories(adb_);
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
      std::string entered = testutil::EnterPrivateRoot(
          root_.path(),
          {{androidtools::FakeAndroid::SystemBinDir(), "/system/bin"}, {adb_, "/data/adb"}});
      // A non-empty answer means the root could not be entered. It becomes the report, so body
      // never runs against the real system paths.
      if (!entered.empty()) return entered;
      return body();
    });
    EXPECT_EQ(0, child.status) << child.report;
    return child.report;
  }

  // Members are initialised in this order: adb_ is built from scratch_ and has to stay below it.
  testutil::TempDir scratch_;
  testutil::TempDir root_;
  std::string adb_ = scratch_.Join("adb");
  androidtools::FakeAndroid android_;
  // Only the salt is set. run keeps its default base::Run and exists stays null, so the lstat
  // branch is the one tested.
  DeviceProbe probe_{.salt = kSalt};
};

TEST_F(DeviceProbeTest, IdentifiesAndClassifiesTheDevice) {
  android_.SetToolOut("settings", {"--user", "0", "get", "secure", "android_id"},
                      "9774D56D682E549C\n");
  android_.SetToolOut("getprop", {"ro.build.version.sdk"}, "34\n");
  android_.SetToolOut("uname", {"-r"}, "5.10.198-android12-9\n");
  android_.SetToolOut("getprop", {"ro.product.manufacturer"}, "OnePlus\n");
  // Two markers are present, so the expected class is "multiple" and not the first match.
  testutil::WriteFile(adb_ + "/ksud", "");
  testutil::WriteFile(adb_ + "/magisk/busybox", "");
  std::string report = InDevice([&] {
    base::Result<std::string> id = readDeviceID(base::Context::Background(), probe_);
    compatibility c = readCompatibility(base::Context::Background(), {}, probe_);
    return (id.ok() ? id.value() : id.error().ToString()) + " " + c.RootFramework + " " +
           c.AndroidAPI + " " + c.KernelSeries + " " + c.Manufacturer;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(hashDeviceID("9774d56d682e549c", kSalt).value() + " multiple 34 5.10 oneplus", report);
}

TEST_F(DeviceProbeTest, FailedToolsStayUnknownOrEmpty) {
  // The settings tool fails; getprop answers the API level badly and fails
  // for the manufacturer; uname is not asked (its member is known).
  android_.SetToolStatus("settings", {"--user", "0", "get", "secure", "android_id"}, 1);
  android_.SetToolOut("getprop", {"ro.build.version.sdk"}, "0\n");
  testutil::WriteFile(adb_ + "/apd", "");
  std::string report = InDevice([&] {
    base::Result<std::string> id = readDeviceID(base::Context::Background(), probe_);
    // The preset kernel series must come back unchanged and without a run of uname.
    compatibility c =
        readCompatibility(base::Context::Background(), {.KernelSeries = "4.19"}, probe_);
    return (id.ok() ? "id" : std::string(id.error().code()) + " " + id.error().ToString()) + "|" +
           c.RootFramework + "|" + c.AndroidAPI + "|" + c.KernelSeries + "|" + c.Manufacturer;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // The API answer "0" was read but is out of range, hence "unknown"; the failed manufacturer
  // query leaves the empty field after the last bar.
  EXPECT_EQ("telemetry.device_id_unavailable 统计设备标识暂不可读取|apatch|unknown|4.19|", report);
  // An empty call log shows that uname was not started.
  EXPECT_EQ("", testutil::ReadFile(android_.fixture_dir() + "/uname.calls"));
}

TEST_F(DeviceProbeTest, AHangingToolEndsAtTwoSeconds) {
  android_.SetToolHang("settings", {"--user", "0", "get", "secure", "android_id"});
  android_.SetToolHang("getprop", {"ro.build.version.sdk"});
  android_.SetToolOut("uname", {"-r"}, "6.6.30\n");
  std::string report = InDevice([&] {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> id = readDeviceID(base::Context::Background(), probe_);
    auto id_took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    // The API level hangs through the shared 2 s, so the tools after it
    // find the limit spent and their members stay empty.
    compatibility c = readCompatibility(base::Context::Background(), {}, probe_);
    auto probe_took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the limit, not an early failure, ended the wait. The upper one
    // leaves room for a slow machine while still catching a probe that grants each tool its own
    // long wait.
    const bool bounded = id_took >= std::chrono::seconds(2) && id_took < std::chrono::seconds(10) &&
                         probe_took >= std::chrono::seconds(2) &&
                         probe_took < std::chrono::seconds(10);
    return std::string(id.ok() ? "id" : id.error().ToString()) + "|" + c.RootFramework + "|" +
           c.AndroidAPI + "|" + c.KernelSeries + "|" + c.Manufacturer + "|" +
           (bounded ? "bounded" : "unbounded");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // The root framework is "unknown" rather than empty because looking for markers needs no tool
  // and so is not affected by the spent limit.
  EXPECT_EQ("context deadline exceeded|unknown||||bounded", report);
  // The hanging stand-ins were killed.
  for (const char* tool : {"settings", "getprop"}) {
    // The pid must be positive before it is used below, because kill with pid 0 addresses the
    // caller's own process group.
    int pid = android_.ToolPid(tool);
    ASSERT_GT(pid, 0) << tool;
    // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
    // child would still answer 0, so this also requires that it was reaped.
    EXPECT_NE(0, ::kill(pid, 0)) << tool << " still runs";
  }
}

}  // namespace
}  // namespace telemetry
