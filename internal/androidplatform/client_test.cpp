#include "internal/androidplatform/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/contract/contract.h"
#include "testing/androidtools/fake_android.h"
#include "testing/testutil/testutil.h"

namespace androidplatform {
namespace {

constexpr char kAnswer[] =
    R"({"schema":1,"ok":true,"code":"helper.ok","message":"m","data":{ "apps" : [ 1, "é" ] }})";

class ClientTest : public testing::Test {
 protected:
  // Writes the stand-in's fixture `kind` for operation `op`.
  void Play(const std::string& op, const std::string& kind, const std::string& content = "") {
    testutil::WriteFile(fake_.fixture_dir() + "/app_process." + op + "." + kind, content);
  }
  std::string Recorded(const std::string& name) const {
    return testutil::ReadFile(fake_.fixture_dir() + "/app_process." + name);
  }
  Client NewClient() const {
    Client c("/data/adb/modules/travolen/bin/android-platform.dex");
    c.Program = androidtools::FakeAndroid::ToolsDir() + "/app_process";
    return c;
  }
  static std::string CodeOf(const base::Result<std::string>& r) {
    if (r.ok()) return "ok:" + *r;
    const contract::Error* e = r.error().As<contract::Error>();
    return e ? e->Code : "untyped:" + r.error().ToString();
  }

  androidtools::FakeAndroid fake_;
};

TEST_F(ClientTest, AnswersJudged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fixtures;
    std::string want;
  } cases[] = {
      {"data compacted, order kept", {{"out", kAnswer}}, R"(ok:{"apps":[1,"é"]})"},
      {"no data", {{"out", R"({"schema":1,"ok":true,"code":"c","message":""})"}}, "ok:"},
      {"trailing blank lines", {{"out", std::string(kAnswer) + "\n\n"}}, R"(ok:{"apps":[1,"é"]})"},
      {"helper's failure",
       {{"out", R"({"schema":1,"ok":false,"code":"x","message":"no","data":{}})"}},
       "android.query_failed"},
      {"answer while exiting 3", {{"out", kAnswer}, {"status", "3"}}, "android.query_failed"},
      {"silent exit 1", {{"status", "1"}}, "android.unavailable"},
      {"no fixture at all", {}, "android.unavailable"},
      {"silent success", {{"status", "0"}}, "android.invalid_output"},
      {"schema 2",
       {{"out", R"({"schema":2,"ok":true,"code":"c","message":"","data":1})"}},
       "android.invalid_output"},
      {"schema as text",
       {{"out", R"({"schema":"1","ok":true,"code":"c","message":"","data":1})"}},
       "android.invalid_output"},
      {"empty code",
       {{"out", R"({"schema":1,"ok":true,"code":"","message":"","data":1})"}},
       "android.invalid_output"},
      {"extra member",
       {{"out", R"({"schema":1,"ok":true,"code":"c","message":"","data":1,"x":0})"}},
       "android.invalid_output"},
      {"two values", {{"out", std::string(kAnswer) + kAnswer}}, "android.invalid_output"},
      {"not JSON", {{"out", "Exception in thread main"}}, "android.invalid_output"},
      {"cut at 8 MiB, still decodes", {{"out", kAnswer}, {"big", ""}}, "android.query_failed"},
      {"9 MiB of nothing", {{"big", ""}}, "android.invalid_output"},
      {"output held open after exit", {{"out", kAnswer}, {"linger", ""}}, "android.query_failed"},
      {"9 MiB on standard error", {{"noise", ""}, {"out", kAnswer}}, R"(ok:{"apps":[1,"é"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"out", "status", "big", "linger", "noise"})
      ::unlink((fake_.fixture_dir() + "/app_process.apps." + kind).c_str());
    for (const auto& [kind, content] : c.fixtures) Play("apps", kind, content);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = NewClient().Query(ctx, {.Operation = "apps", .IconCache = "/icons"});
    EXPECT_EQ(c.want, CodeOf(r));
    if (!r.ok()) {
      const contract::Error* typed = r.error().As<contract::Error>();
      EXPECT_EQ(0, typed ? typed->HTTPStatus : -1);
    }
    std::string linger = Recorded("lingerpid");
    if (!linger.empty()) ::kill(std::stoi(linger), SIGKILL);
  }
}

TEST_F(ClientTest, CommandLineAndInput) {
  Play("provision", "out", R"({"schema":1,"ok":true,"code":"delivered","message":""})");
  apiconfig::Connection conn{
      .Address = "https://127.0.0.1:9091", .Secret = "s3cr3t<&>", .CertificateSHA256 = "ab"};
  auto r = NewClient().Query(base::Context::Background(),
                             {.Operation = "provision", .Connection = conn});
  EXPECT_EQ("ok:", CodeOf(r));
  EXPECT_EQ(
      "[-Djava.class.path=/data/adb/modules/travolen/bin/android-platform.dex][/system/bin]"
      "[com.merik.travolen.platform.Main]\n",
      Recorded("calls"));
  EXPECT_EQ(R"({"operation":"provision","connection":{"address":"https://127.0.0.1:9091",)"
            R"("secret":"s3cr3t<&>","certificate_sha256":"ab"}})"
            "\n",
            Recorded("input"));
  EXPECT_EQ(R"({"operation":"apps","icon_cache":"/c"})",
            Encode({.Operation = "apps", .IconCache = "/c"}));
}

TEST_F(ClientTest, MissingProgramIsUnavailableNotMissingFile) {
  Client c = NewClient();
  c.Program = fake_.fixture_dir() + "/no/app_process";
  auto r = c.Query(base::Context::Background(), {.Operation = "apps"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("android.unavailable", CodeOf(r));
  EXPECT_EQ("Android 平台查询失败", r.error().ToString());
  EXPECT_FALSE(r.error().Is("os.not_found"));
}

TEST_F(ClientTest, EndedContextKillsTheHelper) {
  Play("apps", "hang");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context ends once the helper is surely running.
  std::thread ender([&, cancel = cancel] {
    for (int i = 0; i < 2000 && Recorded("pid").empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto r = NewClient().Query(ctx, {.Operation = "apps"});
  ender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::kCodeCanceled)) << r.error().ToString();
  std::string pid = Recorded("pid");
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the pid names no process any more.
  EXPECT_NE(0, ::kill(std::stoi(pid), 0));

  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto timed_out = NewClient().Query(short_ctx, {.Operation = "apps"});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(base::kCodeDeadlineExceeded)) << timed_out.error().ToString();

  auto [gone, cancel_gone] = base::WithCancel(base::Context::Background());
  cancel_gone();
  auto canceled = NewClient().Query(gone, {.Operation = "apps"});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(base::kCodeCanceled));
}

}  // namespace
}  // namespace androidplatform
