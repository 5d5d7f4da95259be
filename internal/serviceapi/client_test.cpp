#include "internal/serviceapi/client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "internal/base/process.h"
#include "internal/fetch/testserver.h"
#include "internal/serviceapi/wire.h"
#include "testing/fakecore/fakecore.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace serviceapi {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kConfig = R"({
  // comments are allowed in the core's configuration
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["a", "b"], "default": "b"},
    {"type": "urltest", "tag": "auto", "outbounds": ["a", "b"]},
    {"type": "vless", "tag": "a"},
    {"type": "trojan", "tag": "b"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [
    {"clash_mode": "Direct", "action": "route", "outbound": "direct"},
    {"clash_mode": "Global", "outbound": "proxy"}
  ]},
  "experimental": {"clash_api": {"default_mode": "Rule"}}
})";

json::object ParseLine(const std::string& line) { return json::parse(line).as_object(); }

// A running stand-in core on a free loopback port, with its own directory.
class Core {
 public:
  // `members`: further scenario members, as JSON text without braces.
  explicit Core(const std::string& members = "", const std::string& secret = "") {
    port_ = testutil::FreePort();
    exe_ = dir_.Join("bin/sing-box");
    base::Error e = fakecore::Install(exe_);
    EXPECT_TRUE(e.ok()) << e.ToString();
    testutil::WriteFile(dir_.Join("config.json"), kConfig);
    std::string scenario = "{\"listen\":\"" + address() + "\"";
    if (!secret.empty()) scenario += ",\"secret\":\"" + secret + "\"";
    if (!members.empty()) scenario += "," + members;
    scenario += "}";
    e = fakecore::WriteScenario(exe_, scenario);
    EXPECT_TRUE(e.ok()) << e.ToString();
    base::SpawnOptions opts;
    opts.argv = {exe_, "run", "--disable-color", "-c", dir_.Join("config.json")};
    opts.dir = dir_.path();
    opts.new_session = true;
    opts.std_in = base::StdStream::Null();
    opts.std_out = base::StdStream::Null();
    opts.std_err = base::StdStream::Null();
    base::Result<base::Child> child = base::Spawn(opts);
    EXPECT_TRUE(child.ok()) << child.error().ToString();
    if (!child.ok()) return;
    pid_ = child->pid;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      if (!fakecore::RecordEvents(exe_, "listen").empty()) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the stand-in core did not listen";
  }
  ~Core() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)base::Wait(pid_);
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& exe() const { return exe_; }
  pid_t pid() const { return pid_; }
  void Forget() { pid_ = -1; }
  std::vector<json::object> Requests() const {
    std::vector<json::object> out;
    for (const std::string& line : fakecore::RecordEvents(exe_, "request"))
      out.push_back(ParseLine(line));
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string exe_;
  int port_ = 0;
  pid_t pid_ = -1;
};

Client NewClient(const std::string& address, const std::string& secret = "") {
  auto c = Client::New(address, secret);
  EXPECT_TRUE(c.ok()) << c.error().ToString();
  return std::move(c.value());
}

TEST(ClientNewTest, Addresses) {
  struct Case {
    const char* address;
    std::string want_base;  // empty: failure expected
    std::string want_error;
  } cases[] = {
      {"127.0.0.1:9090", "http://127.0.0.1:9090", ""},
      {"  http://127.0.0.1:9090/ \n", "http://127.0.0.1:9090", ""},
      {"HTTP://127.0.0.1:9090", "http://127.0.0.1:9090", ""},
      {"[::1]:9090", "http://[::1]:9090", ""},
      {"", "", "Service API address is empty"},
      {" \t", "", "Service API address is empty"},
      {"https://127.0.0.1:9090", "", "unsupported Service API scheme \"https\""},
      {"http://127.0.0.1:9090/api", "", "Service API address must not contain a path"},
      {"http://", "", "Service API host is empty"},
      {"http:///x", "", "Service API host is empty"},
      {"://x", "", "parse Service API address: parse \"://x\": missing protocol scheme"},
      {"127.0.0.1:abc", "",
       "parse Service API address: parse \"http://127.0.0.1:abc\": invalid port \":abc\" after "
       "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = Client::New(c.address, "");
    if (c.want_base.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.want_error, got.error().ToString());
      EXPECT_TRUE(got.error().Is(kCodeAddress));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_EQ(c.want_base, got->base_url());
    }
  }
}

TEST(ClientTest, EveryMethodAgainstTheStandInCore) {
  Core core;
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();

  auto version = c.Version(ctx);
  ASSERT_TRUE(version.ok()) << version.error().ToString();
  EXPECT_EQ((VersionInfo{"1.12.0", 1}), *version);

  auto started = c.StartedAt(ctx);
  ASSERT_TRUE(started.ok()) << started.error().ToString();
  EXPECT_GT(*started, 1'600'000'000'000);
  auto ready = c.Ready(ctx);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*started, *ready);

  auto mode = c.Mode(ctx);
  ASSERT_TRUE(mode.ok()) << mode.error().ToString();
  EXPECT_EQ((Mode{{"Rule", "Direct", "Global"}, "Rule"}), *mode);
  ASSERT_TRUE(c.SetMode(ctx, "Global").ok());
  EXPECT_EQ("Global", c.Mode(ctx)->current);

  auto groups = c.Groups(ctx);
  ASSERT_TRUE(groups.ok()) << groups.error().ToString();
  ASSERT_EQ(2u, groups->size());
  EXPECT_EQ("proxy", (*groups)[0].tag);
  EXPECT_EQ("selector", (*groups)[0].type);
  EXPECT_TRUE((*groups)[0].selectable);
  EXPECT_EQ("b", (*groups)[0].selected);
  EXPECT_EQ((std::vector<GroupItem>{{.tag = "a", .type = "vless"}, {.tag = "b", .type = "trojan"}}),
            (*groups)[0].items);
  EXPECT_FALSE((*groups)[1].selectable);

  ASSERT_TRUE(c.Select(ctx, "proxy", "a").ok());
  EXPECT_EQ("a", (*c.Groups(ctx))[0].selected);
  base::Error refused = c.Select(ctx, "proxy", "nope");
  EXPECT_EQ("gRPC status 2: outbound not found in selector: nope", refused.ToString());
  EXPECT_FALSE(IsRetryable(refused));

  ASSERT_TRUE(c.URLTest(ctx, "auto").ok());
  auto outbounds = c.Outbounds(ctx);
  ASSERT_TRUE(outbounds.ok()) << outbounds.error().ToString();
  ASSERT_EQ(5u, outbounds->size());
  EXPECT_EQ("a", (*outbounds)[2].tag);
  EXPECT_EQ(100, (*outbounds)[2].url_test_delay);
  EXPECT_GT((*outbounds)[2].url_test_time, 0);
  EXPECT_EQ(110, (*outbounds)[3].url_test_delay);

  auto status = c.Status(ctx);
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ(16u << 20, status->memory);
  EXPECT_EQ(3, status->connections_in);
  EXPECT_TRUE(status->traffic_available);

  ASSERT_TRUE(c.CloseAllConnections(ctx).ok());
  EXPECT_TRUE(c.Close().ok());

  // What went over the wire: one POST per call with the gRPC-Web headers, no
  // Authorization without a secret, and the request frames byte for byte.
  std::vector<json::object> reqs = core.Requests();
  ASSERT_FALSE(reqs.empty());
  std::map<std::string, std::string> body_of;
  for (const json::object& r : reqs) {
    SCOPED_TRACE(json::serialize(r));
    EXPECT_EQ("POST", r.at("method").as_string());
    const json::object& h = r.at("headers").as_object();
    EXPECT_EQ("application/grpc-web+proto", h.at("Content-Type").as_string());
    EXPECT_EQ("application/grpc-web+proto", h.at("Accept").as_string());
    EXPECT_EQ("1", h.at("X-Grpc-Web").as_string());
    EXPECT_EQ("travolenctl/1", h.at("X-User-Agent").as_string());
    EXPECT_EQ(nullptr, h.if_contains("Authorization"));
    body_of[std::string(r.at("procedure").as_string())] = std::string(r.at("body_hex").as_string());
  }
  EXPECT_EQ("0000000000", body_of["GetVersion"]);
  EXPECT_EQ("00000000081a06476c6f62616c", body_of["SetClashMode"]);  // "Global"
  EXPECT_EQ("0000000006088094ebdc03", body_of["SubscribeStatus"]);
  EXPECT_EQ("00000000060a046175746f", body_of["URLTest"]);
  EXPECT_EQ("000000000d0a0570726f787912046e6f7065", body_of["SelectOutbound"]);  // proxy, nope
}

TEST(ClientTest, SecretIsSentAsBearer) {
  Core core("", "s3cret");
  auto ctx = base::Context::Background();
  ASSERT_TRUE(NewClient(core.address(), "s3cret").Version(ctx).ok());

  auto wrong = NewClient(core.address(), "other").Ready(ctx);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ("读取 Service API 版本失败: Service API HTTP 401: Unauthorized",
            wrong.error().ToString());
  const HTTPError* h = wrong.error().As<HTTPError>();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(401, h->status);
  EXPECT_FALSE(IsRetryable(wrong.error()));

  std::vector<json::object> reqs = core.Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("Bearer s3cret", reqs[0].at("headers").at("Authorization").as_string());
  EXPECT_EQ("Bearer other", reqs[1].at("headers").at("Authorization").as_string());
}

TEST(ClientTest, SecretThatWouldBreakTheHeaderIsRefused) {
  Core core;
  auto ctx = base::Context::Background();
  for (const char* secret : {"abc\r\nX-Injected: 1", "abc\n", "a\x7f"}) {
    SCOPED_TRACE(::testing::PrintToString(secret));
    auto v = NewClient(core.address(), secret).Version(ctx);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ("Post \"http://" + core.address() +
                  "/daemon.StartedService/GetVersion\": net/http: invalid header field value for "
                  "\"Authorization\"",
              v.error().ToString());
  }
  EXPECT_TRUE(core.Requests().empty());
  // A tab and bytes beyond ASCII may stand in a header.
  EXPECT_TRUE(NewClient(core.address(), "a\tb\xc3\xa9").Version(ctx).ok());
}

TEST(ClientTest, StreamsDeliverSeveralMessages) {
  Core core("\"stream_interval_ms\": 20");
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();

  std::vector<Status> statuses;
  base::Error enough = base::Error::New("enough");
  base::Error e = c.SubscribeStatus(ctx, 20ms, [&](const Status& s) {
    statuses.push_back(s);
    return statuses.size() == 3 ? enough : base::Error();
  });
  EXPECT_TRUE(e.Is(enough));
  ASSERT_EQ(3u, statuses.size());
  EXPECT_LT(statuses[0].uplink_total, statuses[1].uplink_total);
  EXPECT_LT(statuses[1].uplink_total, statuses[2].uplink_total);

  int deliveries = 0;
  e = c.SubscribeGroups(ctx, [&](const std::vector<Group>& groups) {
    EXPECT_EQ(2u, groups.size());
    return ++deliveries == 2 ? base::Error::New("second failed") : base::Error();
  });
  EXPECT_EQ("second failed", e.ToString());
  EXPECT_EQ(2, deliveries);

  // The mode stream reports the current mode, then each change of the mode
  // (a change of the groups is no change of the mode).
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  std::vector<std::string> modes;
  std::atomic<bool> first_seen{false};
  std::thread changer([&] {
    for (int i = 0; i < 1000 && !first_seen; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(c.Select(ctx, "proxy", "a").ok());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.SetMode(ctx, "Direct").ok());
  });
  e = c.SubscribeClashMode(sub_ctx, [&](const std::string& m) {
    modes.push_back(m);
    first_seen = true;
    if (modes.size() == 2) cancel();
    return base::Error();
  });
  changer.join();
  EXPECT_TRUE(e.Is(base::CanceledError())) << e.ToString();
  EXPECT_EQ((std::vector<std::string>{"Rule", "Direct"}), modes);
}

TEST(ClientTest, StreamEndings) {
  Core core(R"("api": {"SubscribeGroups": {"messages": 0}, "SubscribeClashMode": {"messages": 2},
                       "SubscribeStatus": {"messages": 1, "no_trailer": true}})");
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();

  // A one-shot read of a stream that ends with status 0 before any message.
  auto groups = c.Groups(ctx);
  ASSERT_TRUE(groups.ok()) << groups.error().ToString();
  EXPECT_TRUE(groups->empty());
  // A subscription ending with status 0 after two messages succeeds.
  int n = 0;
  EXPECT_TRUE(
      c.SubscribeClashMode(ctx, [&](const std::string&) { return ++n, base::Error(); }).ok());
  EXPECT_EQ(2, n);
  // So does one whose body ends after a message without a trailer.
  n = 0;
  EXPECT_TRUE(c.SubscribeStatus(ctx, 10ms, [&](const Status&) { return ++n, base::Error(); }).ok());
  EXPECT_EQ(1, n);
  // A subscription that the core ends with status 0 before any message succeeds.
  EXPECT_TRUE(c.SubscribeGroups(ctx, [](const std::vector<Group>&) { return base::Error(); }).ok());
}

TEST(ClientTest, NilConsumersAreRefusedBeforeAnyRequest) {
  Client c = NewClient("127.0.0.1:1");
  auto ctx = base::Context::Background();
  EXPECT_EQ("Service API status consumer is nil", c.SubscribeStatus(ctx, 1s, nullptr).ToString());
  EXPECT_EQ("Service API clash mode consumer is nil",
            c.SubscribeClashMode(ctx, nullptr).ToString());
  EXPECT_EQ("Service API groups consumer is nil", c.SubscribeGroups(ctx, nullptr).ToString());
}

TEST(ClientTest, FailureForms) {
  struct Case {
    const char* name;
    std::string api;  // the GetVersion override
    std::string want;
    bool retryable = false;
    int http_status = 0;
  } cases[] = {
      {"HTTP 401 with a long body",
       R"({"http_status": 401, "body": "  denied", "body_repeat": 1000})", "", false, 401},
      {"HTTP 503 with a long body",
       R"({"http_status": 503, "body": "0123456789", "body_repeat": 1000})", "", true, 503},
      {"HTTP 404", R"({"http_status": 404, "body": "404 page not found\n"})",
       "Service API HTTP 404: 404 page not found", false, 404},
      {"HTTP 408", R"({"http_status": 408, "body": "slow"})", "Service API HTTP 408: slow", true,
       408},
      {"HTTP 429", R"({"http_status": 429, "body": "busy"})", "Service API HTTP 429: busy", true,
       429},
      {"HTTP 500", R"({"http_status": 500, "body": "oops"})", "Service API HTTP 500: oops", true,
       500},
      {"HTTP 501", R"({"http_status": 501, "body": "no"})", "Service API HTTP 501: no", false, 501},
      {"HTTP 502", R"({"http_status": 502, "body": ""})", "Service API HTTP 502: ", true, 502},
      {"HTTP 504", R"({"http_status": 504, "body": " \t gateway \n"})",
       "Service API HTTP 504: gateway", true, 504},
      {"HTTP 302 is not followed", R"({"http_status": 302, "body": "moved"})",
       "Service API HTTP 302: moved", false, 302},
      {"gRPC status 14", R"({"grpc_status": 14, "grpc_message": "core%20busy"})",
       "gRPC status 14: core busy", true},
      {"mixed-case trailer", R"({"trailer": "Grpc-Status : 2\r\ngrpc-message: bad%zz\r\n"})",
       "gRPC status 2: unknown error"},
      {"status only in headers", R"({"empty_body": true})",
       "Service API response ended without gRPC status"},
      {"no trailer and no message", R"({"grpc_status": 0, "no_trailer": true})",
       "Service API response ended without gRPC status"},
      {"bad flag", R"({"bad_flag": 1})", "unsupported Service API frame flag: 0x01"},
      {"oversize frame", R"({"oversize": true})", "Service API frame is too large: 33554433"},
      {"undecodable payload", R"({"payload_hex": "1201"})", "invalid protobuf varint wire type"},
      {"body cut inside a frame", R"({"payload_hex": "0a05", "no_trailer": true})",
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core(std::string("\"api\": {\"GetVersion\": ") + c.api + "}");
    auto got = NewClient(core.address()).Version(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.retryable, IsRetryable(got.error())) << got.error().ToString();
    if (c.http_status != 0) {
      const HTTPError* h = got.error().As<HTTPError>();
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(c.http_status, h->status);
      EXPECT_LE(h->body.size(), 4096u);
      if (c.want.empty()) {
        EXPECT_EQ(4096u - (c.http_status == 401 ? 2 : 0), h->body.size());
        EXPECT_EQ("Service API HTTP " + std::to_string(c.http_status) + ": " + h->body,
                  got.error().ToString());
      } else {
        EXPECT_EQ(c.want, got.error().ToString());
      }
    } else {
      EXPECT_EQ(c.want, got.error().ToString());
    }
  }
}

TEST(ClientTest, UnaryReplyWithoutTrailerSucceeds) {
  Core core(R"("api": {"GetVersion": {"no_trailer": true}})");
  auto v = NewClient(core.address()).Version(base::Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ("1.12.0", v->version);
}

TEST(ClientTest, ReadyRefusesOldAPIAndMissingInstance) {
  {
    Core core(R"("run": {"api_version": 0})");
    auto r = NewClient(core.address()).Ready(base::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrAPIVersionTooOld()));
    EXPECT_EQ("Service API 版本过旧: 核心=0, Travolen 最低要求=1", r.error().ToString());
  }
  {
    Core core(R"("run": {"started_at": 0})");
    auto r = NewClient(core.address()).Ready(base::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrNoActiveInstance()));
    EXPECT_EQ("Service API has no active sing-box instance", r.error().ToString());
  }
}

TEST(ClientTest, ConnectionRefused) {
  int port = testutil::FreePort();
  Client c = NewClient("127.0.0.1:" + std::to_string(port));
  auto r = c.Version(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConnectionRefused(r.error()));
  EXPECT_TRUE(r.error().Is(kCodeTransport));
  std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/daemon.StartedService/GetVersion";
  EXPECT_EQ("Post \"" + url + "\": 无法连接 127.0.0.1:" + std::to_string(port) +
                ": connect: connection refused",
            r.error().ToString());
}

TEST(ClientTest, ContextEndsAHangingCall) {
  Core core(R"("api": {"GetVersion": {"hang": true}, "GetStartedAt": {"hang": "before_headers"}})");
  Client c = NewClient(core.address());

  auto start = std::chrono::steady_clock::now();
  // Long enough for the headers to arrive on a loaded machine.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  auto v = c.Version(ctx);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(base::DeadlineExceededError())) << v.error().ToString();
  EXPECT_EQ("context deadline exceeded", v.error().ToString());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Before the reply's headers, the failure names the request as well.
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread canceller([&cancel2] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  start = std::chrono::steady_clock::now();
  auto s = c.StartedAt(ctx2);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::CanceledError()));
  EXPECT_EQ("Post \"" + c.base_url() + "/daemon.StartedService/GetStartedAt\": context canceled",
            s.error().ToString());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A context that has already ended starts nothing.
  cancel();
  EXPECT_TRUE(c.Mode(ctx).error().Is(base::DeadlineExceededError()));
}

TEST(ClientTest, InformationalAnswersArePassedOver) {
  Core core(R"("api": {"GetVersion": {"informational": [100, 103]},
                       "GetStartedAt": {"informational": [100, 103, 103, 103, 103, 103]},
                       "GetClashModeStatus": {"informational": [100], "http_status": 503, "body": "busy"}})");
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();
  auto v = c.Version(ctx);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ("1.12.0", v->version);

  auto many = c.StartedAt(ctx);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ("Post \"" + c.base_url() +
                "/daemon.StartedService/GetStartedAt\": net/http: too many 1xx informational "
                "responses",
            many.error().ToString());

  auto failed = c.Mode(ctx);
  ASSERT_FALSE(failed.ok());
  const HTTPError* h = failed.error().As<HTTPError>();
  ASSERT_NE(nullptr, h) << failed.error().ToString();
  EXPECT_EQ(503, h->status);
  EXPECT_EQ("Service API HTTP 503: busy", failed.error().ToString());
}

TEST(ClientTest, StalledErrorBodyKeepsTheStatus) {
  struct Case {
    int status;
    bool retryable;
  } cases[] = {{401, false}, {503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Core core("\"api\": {\"GetVersion\": {\"http_status\": " + std::to_string(c.status) +
              ", \"body\": \" denied \", \"body_stall\": true}}");
    // Long enough for the headers to arrive on a loaded machine.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    auto start = std::chrono::steady_clock::now();
    auto got = NewClient(core.address()).Version(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(got.ok());
    const HTTPError* h = got.error().As<HTTPError>();
    ASSERT_NE(nullptr, h) << got.error().ToString();
    EXPECT_EQ(c.status, h->status);
    EXPECT_EQ("denied", h->body);
    EXPECT_EQ("Service API HTTP " + std::to_string(c.status) + ": denied", got.error().ToString());
    EXPECT_EQ(c.retryable, IsRetryable(got.error()));
  }
}

TEST(ClientTest, HostNamesAreLookedUpUnderTheContext) {
  if (!testutil::InPrivateNetwork()) return;
  // A name from the hosts file.
  Core core;
  std::string port = core.address().substr(core.address().rfind(':') + 1);
  auto v = NewClient("localhost:" + port).Version(base::Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ("1.12.0", v->version);

  // A name whose DNS server never answers: the wait ends with the context.
  testutil::TempDir dir;
  std::string conf = dir.Join("resolv.conf");
  testutil::WriteFile(conf, "nameserver 127.0.0.1\n");
  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "mount private failed";
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return "bind failed";
    fetch::testing::TestDNS silent("127.0.0.1", 53, [](const auto&) {
      return fetch::testing::TestDNS::Answer{fetch::testing::TestDNS::Answer::Kind::kDrop, {}};
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto got = NewClient("core.invalid:9090").Version(ctx);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (got.ok()) return "the call succeeded";
    if (!got.error().Is(base::DeadlineExceededError()))
      return "unexpected failure: " + got.error().ToString();
    if (got.error().ToString() !=
        "Post \"http://core.invalid:9090/daemon.StartedService/GetVersion\": context deadline "
        "exceeded") {
      return "unexpected text: " + got.error().ToString();
    }
    if (took > 2s) return "took " + std::to_string(took.count()) + " ms";
    return "";
  });
  EXPECT_EQ(0, child.status);
  EXPECT_EQ("", child.report);
}

TEST(ClientTest, SubscriptionEndsWithTheContext) {
  Core core("\"stream_interval_ms\": 60000");
  Client c = NewClient(core.address());
  // Long enough for the first message on a loaded machine; the next one is a
  // minute away.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  int deliveries = 0;
  auto start = std::chrono::steady_clock::now();
  base::Error e = c.SubscribeGroups(
      ctx, [&](const std::vector<Group>&) { return ++deliveries, base::Error(); });
  EXPECT_TRUE(e.Is(base::DeadlineExceededError())) << e.ToString();
  EXPECT_EQ(1, deliveries);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ClientTest, ParallelCallsOnOneClient) {
  Core core;
  Client c = NewClient(core.address());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto ctx = base::Context::Background();
      if (c.StartedAt(ctx).ok() && c.Mode(ctx).ok() && c.Status(ctx).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, ok.load());
}

// The stand-in reads requests and writes answers with a codec of its own, so
// the client's codec is judged by a second one.
TEST(FakeCoreTest, ReadsAndWritesTheWireFormatItself) {
  Core core(R"("run": {"version": "1.12.0", "api_version": 1, "started_at": 1700000000000})");
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();
  auto raw = [&](const char* method, std::string request) {
    auto r = c.Call(ctx, method, request, Client::Form::kUnary);
    return r.ok() ? r.value() : "failed: " + r.error().ToString();
  };
  EXPECT_EQ(std::string("\x0a\x06"
                        "1.12.0"
                        "\x10\x01"),
            raw("GetVersion", ""));
  EXPECT_EQ(std::string("\x08\x80\xd0\x95\xff\xbc\x31"), raw("GetStartedAt", ""));

  struct Case {
    const char* name;
    const char* method;
    std::string request;
    std::string error;  // empty: accepted
  } cases[] = {
      {"unknown fields are skipped", "SetClashMode",
       std::string("\x78\x05\x0d\x01\x02\x03\x04\x1a\x06Global", 15), ""},
      {"string cut short", "SetClashMode", "\x1a\x05Ru", "length-delimited field cut short"},
      {"varint where a string belongs", "SelectOutbound", "\x08\x01",
       "field 1 has wire type 0, want 2"},
      {"string where a varint belongs", "SubscribeStatus", "\x0a\x00",
       "field 1 has wire type 2, want 0"},
      {"overlong varint", "SubscribeStatus", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
       "varint longer than ten bytes"},
      {"field number zero", "CloseAllConnections", std::string("\x00\x01", 2),
       "invalid field number 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto before = fakecore::RecordEvents(core.exe(), "decode_error").size();
    std::string got = raw(k.method, k.request);
    auto after = fakecore::RecordEvents(core.exe(), "decode_error");
    if (k.error.empty()) {
      EXPECT_EQ("", got);
      EXPECT_EQ(before, after.size());
      continue;
    }
    EXPECT_EQ("failed: gRPC status 13: grpc: error unmarshalling request: " + k.error, got);
    ASSERT_EQ(before + 1, after.size());
    json::object rec = ParseLine(after.back());
    EXPECT_EQ(k.method, rec["procedure"].as_string());
    EXPECT_EQ(k.error, rec["error"].as_string());
  }
  // Only the accepted request changed the mode.
  auto mode = c.Mode(ctx);
  ASSERT_TRUE(mode.ok()) << mode.error().ToString();
  EXPECT_EQ("Global", mode->current);
}

TEST(FakeCoreTest, SighupRenewsTheStartTime) {
  Core core;
  Client c = NewClient(core.address());
  auto ctx = base::Context::Background();
  auto before = c.StartedAt(ctx);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(0, ::kill(core.pid(), SIGHUP));
  int64_t after = *before;
  for (int i = 0; i < 1000 && after == *before; ++i) {
    std::this_thread::sleep_for(5ms);
    after = c.StartedAt(ctx).value();
  }
  EXPECT_GT(after, *before);
  EXPECT_EQ(1u, fakecore::RecordEvents(core.exe(), "signal").size());
}

TEST(FakeCoreTest, SigtermEndsTheCoreUnlessIgnored) {
  struct Case {
    const char* name;
    std::string run;
    bool exits;
  } cases[] = {
      {"exit after a delay", R"("run": {"sigterm_delay_ms": 50})", true},
      {"ignored", R"("run": {"sigterm": "ignore"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core(c.run);
    ASSERT_EQ(0, ::kill(core.pid(), SIGTERM));
    for (int i = 0; i < 1000 && fakecore::RecordEvents(core.exe(), "signal").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(1u, fakecore::RecordEvents(core.exe(), "signal").size());
    std::this_thread::sleep_for(200ms);
    int status = 0;
    pid_t got = ::waitpid(core.pid(), &status, WNOHANG);
    if (c.exits) {
      // Reaped here; keep Core's destructor from killing a recycled pid.
      ASSERT_EQ(core.pid(), got);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      core.Forget();
    } else {
      EXPECT_EQ(0, got);
      EXPECT_TRUE(NewClient(core.address()).Version(base::Context::Background()).ok());
    }
  }
}

TEST(FakeCoreTest, StartedThroughSpawnItHoldsOnlyTheStandardStreams) {
  Core core;
  std::vector<std::string> starts = fakecore::RecordEvents(core.exe(), "start");
  ASSERT_EQ(1u, starts.size());
  json::object start = ParseLine(starts[0]);
  std::vector<int64_t> fds;
  for (const json::value& f : start.at("fds").as_array()) fds.push_back(f.at("fd").as_int64());
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), fds) << starts[0];
  EXPECT_TRUE(start.at("stdin_null").as_bool());
  EXPECT_EQ(core.pid(), start.at("sid").as_int64());
  EXPECT_EQ(core.pid(), start.at("pgid").as_int64());
  EXPECT_EQ("run", start.at("args").as_array()[1].as_string());
}

}  // namespace
}  // namespace serviceapi
