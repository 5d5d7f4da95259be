#include "internal/httpapi/probe.h"

#include <gtest/gtest.h>

#include "internal/httpapi/testserver.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testing::HTTPAnswer;
using testing::ScriptedTLSServer;
using testing::ServedServer;

apiconfig::Config ConfigOn(int port) {
  auto c = apiconfig::Generate("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.ok());
  return *c;
}

const std::string kGoodInfo =
    R"({"schema":1,"ok":true,"code":"api.info","message":"m","data":{"instance_id":"abc","pid":7,"extra":[1]}})";

TEST(ProbeTest, ReadyHost) {
  ServedServer srv;
  auto data = Probe(base::Context::Background(), srv.config());
  ASSERT_TRUE(data.ok()) << data.error().ToString();
  EXPECT_EQ(srv.server().instance(), data->Find("instance_id")->as_string());
  EXPECT_EQ(getpid(), data->Find("pid")->as_int64());
  EXPECT_EQ(1, data->Find("api_version")->as_int64());
}

TEST(ProbeTest, RefusedIdentitiesAndAnswers) {
  ServedServer srv;
  apiconfig::Config other_secret = srv.config();
  other_secret.Secret = std::string(64, 'a');
  apiconfig::Config other_cert = ConfigOn(srv.port());
  other_cert.Secret = srv.config().Secret;

  auto replaced = Probe(base::Context::Background(), other_secret);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(kProbeNotReady, replaced.error().ToString());
  EXPECT_TRUE(replaced.error().code().empty());

  auto impostor = Probe(base::Context::Background(), other_cert);
  ASSERT_FALSE(impostor.ok());
  EXPECT_EQ(apiconfig::kIdentityMismatch, impostor.error().ToString());

  apiconfig::Config invalid = srv.config();
  invalid.Listen = "0.0.0.0:1";
  auto refused = Probe(base::Context::Background(), invalid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(apiconfig::kListenInvalid, refused.error().ToString());

  apiconfig::Config down = ConfigOn(testutil::FreePort());
  auto nobody = Probe(base::Context::Background(), down);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ("dial tcp " + down.Listen + ": connection refused", nobody.error().ToString());
}

TEST(ProbeTest, ScriptedHosts) {
  int port = testutil::FreePort();
  apiconfig::Config cfg = ConfigOn(port);
  apiconfig::Config stranger = ConfigOn(port);
  std::string big =
      R"({"schema":1,"ok":true,"code":"api.info","data":{"instance_id":"a","pid":1,"pad":")" +
      std::string(70000, 'x') + "\"}}";
  struct Case {
    const char* name;
    std::string chain;
    std::string answer;
    std::string want;  // "" for success
  } cases[] = {
      {"valid", cfg.Certificate, HTTPAnswer(200, kGoodInfo), ""},
      {"two-certificate chain", cfg.Certificate + stranger.Certificate, HTTPAnswer(200, kGoodInfo),
       std::string(apiconfig::kIdentityMismatch)},
      {"unauthorized", cfg.Certificate, HTTPAnswer(401, "{}"), std::string(kProbeNotReady)},
      {"moved", cfg.Certificate, HTTPAnswer(301, "", "Location: https://" + cfg.Listen + "/x\r\n"),
       std::string(kProbeNotReady)},
      {"found", cfg.Certificate, HTTPAnswer(302, "", "Location: /api/v1/info\r\n"),
       std::string(kProbeNotReady)},
      {"no pid", cfg.Certificate,
       HTTPAnswer(200, R"({"schema":1,"ok":true,"code":"api.info","data":{"instance_id":"a"}})"),
       std::string(kProbeNoIdentity)},
      {"null instance", cfg.Certificate,
       HTTPAnswer(
           200, R"({"schema":1,"ok":true,"code":"api.info","data":{"instance_id":null,"pid":1}})"),
       std::string(kProbeNoIdentity)},
      {"code case", cfg.Certificate,
       HTTPAnswer(200,
                  R"({"schema":1,"ok":true,"code":"API.INFO","data":{"instance_id":"a","pid":1}})"),
       std::string(kProbeNoIdentity)},
      {"schema 2", cfg.Certificate,
       HTTPAnswer(200,
                  R"({"schema":2,"ok":true,"code":"api.info","data":{"instance_id":"a","pid":1}})"),
       std::string(kProbeNoIdentity)},
      {"schema text", cfg.Certificate,
       HTTPAnswer(
           200, R"({"schema":"1","ok":true,"code":"api.info","data":{"instance_id":"a","pid":1}})"),
       std::string(kProbeNoIdentity)},
      {"not ok", cfg.Certificate,
       HTTPAnswer(
           200, R"({"schema":1,"ok":false,"code":"api.info","data":{"instance_id":"a","pid":1}})"),
       std::string(kProbeNoIdentity)},
      {"data a list", cfg.Certificate,
       HTTPAnswer(200, R"({"schema":1,"ok":true,"code":"api.info","data":[1]})"),
       std::string(kProbeNoIdentity)},
      {"not JSON", cfg.Certificate, HTTPAnswer(200, "<html>"), std::string(kProbeNoIdentity)},
      {"longer than 64 KiB", cfg.Certificate, HTTPAnswer(200, big), std::string(kProbeNoIdentity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTLSServer host(port, c.chain, cfg.PrivateKey, c.answer);
    auto got = Probe(base::Context::Background(), cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_EQ("abc", got->Find("instance_id")->as_string());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.want, got.error().ToString());
    }
  }
}

TEST(ProbeTest, OneSecondEvenUnderALongerDeadline) {
  int port = testutil::FreePort();
  apiconfig::Config cfg = ConfigOn(port);
  ScriptedTLSServer slow(port, cfg.Certificate, cfg.PrivateKey, HTTPAnswer(200, kGoodInfo), 3s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto t0 = std::chrono::steady_clock::now();
  auto got = Probe(ctx, cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::kCodeDeadlineExceeded)) << got.error().ToString();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  // A shorter caller deadline wins.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  t0 = std::chrono::steady_clock::now();
  got = Probe(short_ctx, cfg);
  short_cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
}

}  // namespace
}  // namespace httpapi
