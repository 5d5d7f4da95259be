#include "internal/httpapi/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/httpapi/event_hub.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/testserver.h"
#include "internal/module/options/activity.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace httpapi {
namespace {

using testing::RawAnswer;
using testing::ServedServer;
using testing::TLSClient;

base::json::Value Envelope(const RawAnswer& a) {
  auto v = base::json::Parse(a.body);
  EXPECT_TRUE(v.ok()) << a.body;
  return v.ok() ? *v : base::json::Value();
}

std::string Member(const RawAnswer& a, std::string_view name) {
  base::json::Value v = Envelope(a);
  const base::json::Value* c = v.Find(name);
  return c == nullptr ? "" : c->as_string();
}

std::string Code(const RawAnswer& a) { return Member(a, "code"); }
std::string Message(const RawAnswer& a) { return Member(a, "message"); }

std::string fmt_hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

routeHandler Counting(std::atomic<int>& calls, std::string code = "t.ok") {
  return [&calls, code](const base::Context&, Request&) -> base::Result<contract::Result> {
    calls++;
    return contract::Success(code, "ok", std::nullopt);
  };
}

void RegisterTestRoutes(Server& s, std::atomic<int>& calls) {
  s.route("GET /t/read", std::chrono::seconds(30), false, Counting(calls));
  s.route("POST /t/write", std::chrono::seconds(30), false, Counting(calls));
  s.route("PUT /t/item/{id}", std::chrono::seconds(30), false, Counting(calls));
  s.route("DELETE /t/item/{id}", std::chrono::seconds(30), false, Counting(calls));
}

// The provisioning route is the server's own; its platform helper counts
// the requests that reached it, and its clock moves a minute on every read
// so that no pause after an earlier attempt refuses the next one.
class CountingPlatform : public androidplatform::Querier {
 public:
  explicit CountingPlatform(std::atomic<int>& calls) : calls_(calls) {}
  base::Result<std::string> Query(const base::Context&,
                                  const androidplatform::Request&) const override {
    calls_++;
    return std::string("{}");
  }

 private:
  std::atomic<int>& calls_;
};

ServerHooks CountingProvisioning(std::atomic<int>& calls) {
  ServerHooks hooks;
  hooks.android.platform = std::make_shared<CountingPlatform>(calls);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  hooks.android.now = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::minutes(++*ticks));
  };
  return hooks;
}

TEST(ServerTest, InfoAnswer) {
  testutil::TempDir unused;
  ServedServer srv({}, {}, [](module::Options& o) {
    testutil::WriteFile(o.ModuleDir + "/module.prop",
                        "id=travolen\nversion=v1.2.3\n versionCode=42 \nversion\n"
                        "version =x\nversion=v2\n");
  });
  auto a = srv.Do("GET", "/api/v1/info");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(200, a->status);
  EXPECT_EQ("no-store", a->headers["cache-control"]);
  EXPECT_EQ("nosniff", a->headers["x-content-type-options"]);
  EXPECT_EQ("application/json; charset=utf-8", a->headers["content-type"]);
  EXPECT_EQ('\n', a->body.back());
  base::json::Value v = Envelope(*a);
  std::vector<std::string> keys;
  for (const auto& m : v.object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"schema", "ok", "code", "message", "data"}), keys);
  EXPECT_EQ("api.info", Code(*a));
  EXPECT_EQ("模块管理接口", Message(*a));
  const base::json::Value data = *v.Find("data");
  keys.clear();
  for (const auto& m : data.object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"api_version", "capabilities", "instance_id", "memory", "pid",
                                      "platform", "version", "version_code"}),
            keys);
  EXPECT_EQ(R"(["module","catalog","subscriptions","offline_delay","events"])",
            base::json::Write(*data.Find("capabilities")));
  EXPECT_EQ(srv.server().instance(), data.Find("instance_id")->as_string());
  EXPECT_EQ(32u, srv.server().instance().size());
  EXPECT_EQ(getpid(), data.Find("pid")->as_int64());
  EXPECT_EQ("android", data.Find("platform")->as_string());
  // Later lines win; "version" alone sets the empty text; "version =x" sets nothing.
  EXPECT_EQ("v2", data.Find("version")->as_string());
  EXPECT_EQ("42", data.Find("version_code")->as_string());
  for (const char* m :
       {"heap_alloc_bytes", "heap_inuse_bytes", "heap_released_bytes", "stack_inuse_bytes"}) {
    ASSERT_NE(nullptr, data.Find("memory")->Find(m)) << m;
    EXPECT_TRUE(data.Find("memory")->Find(m)->as_uint64().has_value()) << m;
  }
  EXPECT_GT(*data.Find("memory")->Find("stack_inuse_bytes")->as_uint64(), 0u);

  // Keep-alive: a second request on the same connection.
  auto client = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, client);
  std::string req = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
                    "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  ASSERT_TRUE(client->Send(req + req));
  for (int i = 0; i < 2; i++) {
    auto r = client->Read();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(200, r->status);
  }
  ServedServer other;
  base::json::Value other_info = Envelope(*other.Do("GET", "/api/v1/info"));
  EXPECT_NE(srv.server().instance(), other_info.Find("data")->Find("instance_id")->as_string());
}

TEST(ReadModuleVersionTest, MissingFileIsUnknown) {
  ModuleVersion v = readModuleVersion("/nonexistent/module.prop");
  EXPECT_EQ("unknown", v.version);
  EXPECT_EQ("unknown", v.version_code);
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("module.prop"), "version\nVersionCode=1");
  v = readModuleVersion(dir.Join("module.prop"));
  EXPECT_EQ("", v.version);
  EXPECT_EQ("unknown", v.version_code);
}

TEST(AdmissionTest, RefusalsNeverReachAHandler) {
  std::atomic<int> calls{0};
  ServedServer srv([&](Server& s) { RegisterTestRoutes(s, calls); }, CountingProvisioning(calls));
  std::string listen = srv.Listen();
  std::string port = std::to_string(srv.port());
  std::string secret = srv.config().Secret;
  std::string off_by_one = secret;
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string extra;
    bool auth;
    int status;
    std::string code;  // "" for a plain protocol answer
  } cases[] = {
      // Every pattern and method without credentials.
      {"no auth GET read", "GET", "/t/read", "", false, 401, "api.unauthorized"},
      {"no auth POST write", "POST", "/t/write", "", false, 401, "api.unauthorized"},
      {"no auth PUT item", "PUT", "/t/item/1", "", false, 401, "api.unauthorized"},
      {"no auth DELETE item", "DELETE", "/t/item/1", "", false, 401, "api.unauthorized"},
      {"no auth PATCH read", "PATCH", "/t/read", "", false, 401, "api.unauthorized"},
      {"no auth info", "GET", "/api/v1/info", "", false, 401, "api.unauthorized"},
      {"no auth HEAD info", "HEAD", "/api/v1/info", "", false, 401, ""},
      {"no auth unknown", "GET", "/nope", "", false, 401, "api.unauthorized"},
      {"no auth GET provision", "GET", "/api/v1/auth/provision", "", false, 401,
       "api.unauthorized"},
      {"no auth provision slash", "POST", "/api/v1/auth/provision/", "", false, 401,
       "api.unauthorized"},
      // Bearer variants.
      {"lower-case scheme", "GET", "/t/read", "Authorization: bearer " + secret + "\r\n", false,
       401, "api.unauthorized"},
      {"upper-case scheme", "GET", "/t/read", "Authorization: BEARER " + secret + "\r\n", false,
       401, "api.unauthorized"},
      {"two blanks", "GET", "/t/read", "Authorization: Bearer  " + secret + "\r\n", false, 401,
       "api.unauthorized"},
      {"tab", "GET", "/t/read", "Authorization: Bearer\t" + secret + "\r\n", false, 401,
       "api.unauthorized"},
      {"one character off", "GET", "/t/read", "Authorization: Bearer " + off_by_one + "\r\n", false,
       401, "api.unauthorized"},
      {"one character more", "GET", "/t/read", "Authorization: Bearer " + secret + "0\r\n", false,
       401, "api.unauthorized"},
      {"secret then word", "GET", "/t/read", "Authorization: Bearer " + secret + " x\r\n", false,
       401, "api.unauthorized"},
      {"one character less", "GET", "/t/read", "Authorization: Bearer " + secret.substr(1) + "\r\n",
       false, 401, "api.unauthorized"},
      {"upper-case secret", "GET", "/t/read", "Authorization: Bearer " + upper + "\r\n", false, 401,
       "api.unauthorized"},
      {"secret alone", "GET", "/t/read", "Authorization: " + secret + "\r\n", false, 401,
       "api.unauthorized"},
      {"basic", "GET", "/t/read", "Authorization: Basic " + secret + "\r\n", false, 401,
       "api.unauthorized"},
      {"two headers", "GET", "/t/read", "Authorization: Bearer " + secret + "\r\n", true, 401,
       "api.unauthorized"},
      {"empty header", "GET", "/t/read", "Authorization: \r\n", false, 401, "api.unauthorized"},
      // Credentials in the query.
      {"token", "GET", "/t/read?token=" + secret, "", true, 400, "api.query_invalid"},
      {"TOKEN", "GET", "/t/read?TOKEN=x", "", true, 400, "api.query_invalid"},
      {"secret key", "GET", "/t/read?Secret=x", "", true, 400, "api.query_invalid"},
      {"access_token", "GET", "/t/read?access_token=x", "", true, 400, "api.query_invalid"},
      {"escaped token", "GET", "/t/read?%74oken=x", "", true, 400, "api.query_invalid"},
      {"escaped underscore", "GET", "/t/read?access%5Ftoken=x", "", true, 400, "api.query_invalid"},
      {"repeated key", "GET", "/t/read?a=1&a=2", "", true, 400, "api.query_invalid"},
      {"bad escape", "GET", "/t/read?a=%zz", "", true, 400, "api.query_invalid"},
      {"semicolon", "GET", "/t/read?a=1;b=2", "", true, 400, "api.query_invalid"},
      {"query on info", "GET", "/api/v1/info?token=x", "", true, 400, "api.query_invalid"},
      // Host.
      {"localhost", "GET", "/t/read", "Host: localhost:" + port + "\r\n", true, 403,
       "api.host_invalid"},
      {"no port", "GET", "/t/read", "Host: 127.0.0.1\r\n", true, 403, "api.host_invalid"},
      {"other port", "GET", "/t/read", "Host: 127.0.0.1:1\r\n", true, 403, "api.host_invalid"},
      {"trailing dot", "GET", "/t/read", "Host: 127.0.0.1.:" + port + "\r\n", true, 403,
       "api.host_invalid"},
      {"absolute other authority", "GET", "https://localhost:" + port + "/t/read", "", true, 403,
       "api.host_invalid"},
      {"two hosts", "GET", "/t/read", "Host: " + listen + "\r\nHost: " + listen + "\r\n", true, 400,
       ""},
      // Origin.
      {"origin null", "GET", "/t/read", "Origin: null\r\n", true, 403, "api.origin_invalid"},
      {"origin http", "GET", "/t/read", "Origin: http://" + listen + "\r\n", true, 403,
       "api.origin_invalid"},
      {"origin slash", "GET", "/t/read", "Origin: https://" + listen + "/\r\n", true, 403,
       "api.origin_invalid"},
      {"origin other port", "GET", "/t/read", "Origin: https://127.0.0.1:1\r\n", true, 403,
       "api.origin_invalid"},
      {"origin user", "GET", "/t/read", "Origin: https://u@" + listen + "\r\n", true, 403,
       "api.origin_invalid"},
      {"origin query", "GET", "/t/read", "Origin: https://" + listen + "?\r\n", true, 403,
       "api.origin_invalid"},
      {"origin fragment", "GET", "/t/read", "Origin: https://" + listen + "#\r\n", true, 403,
       "api.origin_invalid"},
      {"origin localhost", "GET", "/t/read", "Origin: https://localhost:" + port + "\r\n", true,
       403, "api.origin_invalid"},
      {"two origins", "GET", "/t/read",
       "Origin: https://" + listen + "\r\nOrigin: https://" + listen + "\r\n", true, 403,
       "api.origin_invalid"},
      // The provisioning exception only for the exact bare POST.
      {"provision with auth", "POST", "/api/v1/auth/provision", "", true, 403,
       "api.provision_invalid"},
      {"provision empty auth", "POST", "/api/v1/auth/provision", "Authorization: \r\n", false, 403,
       "api.provision_invalid"},
      {"provision origin", "POST", "/api/v1/auth/provision", "Origin: https://" + listen + "\r\n",
       false, 403, "api.provision_invalid"},
      {"provision query", "POST", "/api/v1/auth/provision?x=1", "", false, 403,
       "api.provision_invalid"},
      {"provision bad query", "POST", "/api/v1/auth/provision?x=%zz", "", false, 400,
       "api.query_invalid"},
      // Methods and paths.
      {"HEAD info", "HEAD", "/api/v1/info", "", true, 405, ""},
      {"POST info", "POST", "/api/v1/info", "", true, 405, "api.method_not_allowed"},
      {"PATCH item", "PATCH", "/t/item/1", "", true, 405, "api.method_not_allowed"},
      {"trailing slash", "GET", "/t/read/", "", true, 404, "api.not_found"},
      {"double slash", "GET", "//t/read", "", true, 404, "api.not_found"},
      {"dot segment", "GET", "/t/./read", "", true, 404, "api.not_found"},
      {"dot-dot segment", "GET", "/t/x/../read", "", true, 404, "api.not_found"},
      {"empty id", "PUT", "/t/item/", "", true, 404, "api.not_found"},
      {"unknown", "GET", "/api/v1/unknown", "", true, 404, "api.not_found"},
      {"star", "OPTIONS", "*", "", true, 404, "api.not_found"},
      // Framing.
      {"oversize header", "GET", "/t/read", "X-Pad: " + std::string(17000, 'a') + "\r\n", true, 431,
       ""},
      {"length and chunked", "POST", "/t/write",
       "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", true, 400, ""},
      {"conflicting lengths", "POST", "/t/write", "Content-Length: 5\r\nContent-Length: 6\r\n",
       true, 400, ""},
      {"gzip encoding", "POST", "/t/write", "Transfer-Encoding: gzip\r\n", true, 400, ""},
      {"other expectation", "POST", "/t/write", "Expect: magic\r\n", true, 417, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = srv.Do(c.method, c.target, c.extra, "", c.auth);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.status, a->status) << a->body;
    if (!c.code.empty()) {
      EXPECT_EQ(c.code, Code(*a)) << a->body;
      EXPECT_EQ(nullptr, Envelope(*a).Find("data"));
      EXPECT_EQ("no-store", a->headers["cache-control"]);
    }
    EXPECT_EQ("close", a->headers["connection"]);
    EXPECT_EQ(std::string::npos, a->body.find(secret));
    if (c.status == 401) {
      EXPECT_EQ("Bearer", a->headers["www-authenticate"]);
    }
    EXPECT_EQ(0, calls.load());
  }

  // The texts of the refusals.
  auto host = srv.Do("GET", "/t/read", "Host: localhost:" + port + "\r\n");
  EXPECT_EQ("管理接口 Host 无效", Message(*host));
  EXPECT_EQ("查询参数无效，凭据只能通过 Authorization 传递",
            Message(*srv.Do("GET", "/t/read?token=1")));
  EXPECT_EQ("查询参数无效", Message(*srv.Do("GET", "/t/read?a=%zz")));
  EXPECT_EQ("需要有效的管理接口凭据", Message(*srv.Do("GET", "/t/read", "", "", false)));
  EXPECT_EQ("自动连接请求无效", Message(*srv.Do("POST", "/api/v1/auth/provision")));
  EXPECT_EQ("此网页不能访问管理接口", Message(*srv.Do("GET", "/t/read", "Origin: null\r\n")));
  auto patch = srv.Do("PATCH", "/t/item/1");
  EXPECT_EQ("PUT, DELETE", patch->headers["allow"]);
  EXPECT_EQ("此接口不支持该请求方法", Message(*patch));
  EXPECT_EQ("GET", srv.Do("HEAD", "/api/v1/info")->headers["allow"]);
  EXPECT_EQ("管理接口不存在", Message(*srv.Do("GET", "/nope")));
  EXPECT_EQ(0, calls.load());

  // What passes.
  struct Pass {
    std::string name;
    std::string method;
    std::string target;
    std::string extra;
    bool auth;
    std::string code;
  } passes[] = {
      {"plain", "GET", "/t/read", "", true, "t.ok"},
      {"absolute form", "GET", "https://" + listen + "/t/read", "Host: elsewhere\r\n", true,
       "t.ok"},
      {"origin", "GET", "/t/read", "Origin: HTTPS://" + listen + "\r\n", true, "t.ok"},
      {"empty origin", "GET", "/t/read", "Origin: \r\n", true, "t.ok"},
      {"item", "PUT", "/t/item/x%20y", "", true, "t.ok"},
      {"bare provisioning", "POST", "/api/v1/auth/provision", "", false, "api.provisioned"},
      {"provisioning empty query", "POST", "/api/v1/auth/provision?", "", false, "api.provisioned"},
      {"provisioning empty origin", "POST", "/api/v1/auth/provision", "Origin: \r\n", false,
       "api.provisioned"},
  };
  int want_calls = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    auto a = srv.Do(p.method, p.target, p.extra, "", p.auth);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(200, a->status) << a->body;
    EXPECT_EQ(p.code, Code(*a));
    EXPECT_EQ(++want_calls, calls.load());
    if (p.name == "origin") {
      EXPECT_EQ("HTTPS://" + listen, a->headers["access-control-allow-origin"]);
      EXPECT_EQ("Origin", a->headers["vary"]);
    } else {
      EXPECT_EQ(0u, a->headers.count("access-control-allow-origin"));
    }
  }
}

TEST(AdmissionTest, CurlAndTLSVersions) {
  std::atomic<int> calls{0};
  ServedServer srv([&](Server& s) { RegisterTestRoutes(s, calls); });
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("ca.pem"), srv.config().Certificate);
  auto curl =
      testutil::Run({"/usr/bin/curl", "-sS", "--cacert", dir.Join("ca.pem"), "-H",
                     "Authorization: " + srv.Bearer(), "https://" + srv.Listen() + "/t/read", "-w",
                     "%{http_code} %{http_version}"});
  EXPECT_EQ(0, curl.status) << curl.err;
  EXPECT_NE(std::string::npos, curl.out.find("\"code\":\"t.ok\"")) << curl.out;
  EXPECT_NE(std::string::npos, curl.out.find("200 1.1")) << curl.out;
  // curl would take HTTP/2 if it were offered.
  auto h2 = testutil::Run({"/usr/bin/curl", "-sS", "--http2", "--cacert", dir.Join("ca.pem"), "-H",
                           "Authorization: " + srv.Bearer(), "https://" + srv.Listen() + "/t/read",
                           "-w", "%{http_version}", "-o", "/dev/null"});
  EXPECT_EQ("1.1", h2.out);
  EXPECT_EQ(2, calls.load());

  EXPECT_EQ(nullptr, TLSClient::Connect(srv.port(), TLS1_1_VERSION));
  EXPECT_EQ(nullptr, TLSClient::Connect(srv.port(), TLS1_VERSION));
  EXPECT_NE(nullptr, TLSClient::Connect(srv.port(), TLS1_2_VERSION));
  EXPECT_NE(nullptr, TLSClient::Connect(srv.port(), TLS1_3_VERSION));
  auto s_client = testutil::Run(
      {"/bin/sh", "-c",
       "echo | /usr/bin/openssl s_client -connect " + srv.Listen() + " -tls1_1 2>&1"});
  EXPECT_NE(0, s_client.status) << s_client.out;
  auto ok_client = testutil::Run(
      {"/bin/sh", "-c",
       "echo | /usr/bin/openssl s_client -connect " + srv.Listen() + " -tls1_2 2>&1"});
  EXPECT_EQ(0, ok_client.status) << ok_client.out;
  EXPECT_NE(std::string::npos, ok_client.out.find("CN = Travolen local management"));
  EXPECT_EQ(2, calls.load());
}

TEST(AdmissionTest, TheServersEndOfAConnectionIsAlertedInTLS) {
  std::atomic<int> calls{0};
  ServedServer srv([&](Server& s) { RegisterTestRoutes(s, calls); });
  // Without the alert a client must take the end for a cut answer (and
  // openssl s_client, for one, fails). Refusals that end the connection are
  // checked for it with the smuggled requests below.
  auto client = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(client->Send("GET /t/read HTTP/1.1\r\nHost: " + srv.Listen() +
                           "\r\nAuthorization: " + srv.Bearer() + "\r\nConnection: close\r\n\r\n"));
  auto a = client->Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(200, a->status);
  EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(client->close_alerted());
  EXPECT_EQ(1, calls.load());
}

TEST(AdmissionTest, UnreachableFromAnotherNetworkNamespace) {
  std::atomic<int> calls{0};
  ServedServer srv([&](Server& s) { RegisterTestRoutes(s, calls); });
  auto outside =
      testutil::Run({"/usr/bin/unshare", "-n", "/usr/bin/curl", "-sSk", "--max-time", "3", "-H",
                     "Authorization: " + srv.Bearer(), "https://" + srv.Listen() + "/t/read"});
  EXPECT_NE(0, outside.status);
  EXPECT_EQ(0, calls.load());
  auto inside =
      testutil::Run({"/usr/bin/curl", "-sSk", "--max-time", "3", "-H",
                     "Authorization: " + srv.Bearer(), "https://" + srv.Listen() + "/t/read"});
  EXPECT_EQ(0, inside.status) << inside.err;
  EXPECT_EQ(1, calls.load());
}

TEST(AdmissionTest, SmuggledRequestsNeverRun) {
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  ServedServer srv([&](Server& s) {
    s.route("GET /t/read", std::chrono::seconds(30), false, Counting(reads));
    // Answers without reading its body.
    s.route("POST /t/write", std::chrono::seconds(30), false, Counting(writes));
  });
  std::string hidden = "GET /t/read HTTP/1.1\r\nHost: " + srv.Listen() +
                       "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  std::string head = "POST /t/write HTTP/1.1\r\nHost: " + srv.Listen() +
                     "\r\nAuthorization: " + srv.Bearer() + "\r\n";
  std::string chunked_hidden = fmt_hex(hidden.size()) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    int writes;
  } cases[] = {
      // The unread body holds a request: drained, never run.
      {"unread body",
       head + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, 200, 1},
      {"unread chunked body",
       head + "Transfer-Encoding: chunked\r\n\r\n" + fmt_hex(hidden.size()) + "\r\n" + hidden +
           "\r\n0\r\n\r\n",
       200, 1},
      // Framing two readers could disagree on: refused before any handler.
      {"length beside chunked",
       head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400, 0},
      {"chunked beside length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + hidden, 400, 0},
      {"two lengths",
       head + "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" +
           hidden,
       400, 0},
      // A coding under the chunks would reach the handler still coded.
      {"coded and chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hidden, 400,
       0},
      {"coding in its own field",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden, 400,
       0},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hidden, 400,
       0},
      {"empty coding field", head + "Transfer-Encoding: \r\nContent-Length: 0\r\n\r\n" + hidden,
       400, 0},
  };
  int total_writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TLSClient::Connect(srv.port());
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(client->Send(c.bytes));
    auto a = client->Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.status, a->status);
    total_writes += c.writes;
    // Nothing further answers on this connection: the hidden request is not read as one.
    auto more = client->Read(std::chrono::milliseconds(300));
    EXPECT_FALSE(more.has_value());
    if (c.status == 400) {
      EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(5)));
      EXPECT_TRUE(client->close_alerted());
    }
    EXPECT_EQ(0, reads.load());
    EXPECT_EQ(total_writes, writes.load());
  }
  // A body beyond the drain allowance closes the connection instead.
  auto client = TLSClient::Connect(srv.port());
  std::string big(300 * 1024, 'x');
  ASSERT_TRUE(client->Send(head + "Content-Length: " + std::to_string(big.size() + hidden.size()) +
                           "\r\n\r\n" + big + hidden));
  auto a = client->Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ("close", a->headers["connection"]);
  EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(client->close_alerted());
  EXPECT_EQ(0, reads.load());
}

using namespace std::chrono_literals;

// A plain TCP socket to the server that never sends a byte, as any app on
// the phone can open.
class SilentSocket {
 public:
  explicit SilentSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Whether the server closed its end within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

ServerHooks BoundHooks(int max_connections, int max_silent, bool pressed_deadlines) {
  ServerHooks hooks;
  hooks.limits.max_connections = max_connections;
  hooks.limits.max_silent = max_silent;
  if (!pressed_deadlines) {
    hooks.limits.pressed_handshake = hooks.limits.handshake;
    hooks.limits.pressed_read_header = hooks.limits.read_header;
  }
  return hooks;
}

TEST(ConnectionBoundTest, TheOldestSilentSocketGivesWayAtTheBound) {
  // Without the pressed deadlines only the eviction closes anything.
  ServedServer srv({}, BoundHooks(4, 4, false));
  std::vector<std::unique_ptr<SilentSocket>> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(std::make_unique<SilentSocket>(srv.port()));
    ASSERT_TRUE(silent.back()->connected());
    // Admitted in this order.
    std::this_thread::sleep_for(50ms);
  }
  SilentSocket newcomer(srv.port());
  ASSERT_TRUE(newcomer.connected());
  EXPECT_TRUE(silent[0]->ClosedWithin(5s));
  for (int i = 1; i < 4; i++) EXPECT_FALSE(silent[i]->ClosedWithin(0ms)) << i;
  EXPECT_FALSE(newcomer.ClosedWithin(0ms));
}

TEST(ConnectionBoundTest, TheOldestConnectionWithoutARequestGivesWayAtTheBound) {
  ServedServer srv({}, BoundHooks(3, 4, false));
  const std::string info = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
                           "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  auto answered = [&](TLSClient& c) {
    if (!c.Send(info)) return 0;
    auto a = c.Read();
    return a ? a->status : 0;
  };
  // A client that has sent a request keeps its place; of the ones that only
  // completed their handshake, the oldest goes.
  auto served = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, served);
  EXPECT_EQ(200, answered(*served));
  auto older = TLSClient::Connect(srv.port());
  std::this_thread::sleep_for(50ms);
  auto newer = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, older);
  ASSERT_NE(nullptr, newer);
  std::this_thread::sleep_for(50ms);
  auto newcomer = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, newcomer);
  EXPECT_TRUE(older->ClosedWithin(5s));
  EXPECT_EQ(200, answered(*newer));
  EXPECT_EQ(200, answered(*served));
  EXPECT_EQ(200, answered(*newcomer));
}

TEST(ConnectionBoundTest, SilentSocketsCannotLockAClientOut) {
  constexpr int kBound = 8;
  // A client whose connection the server drops must fail here, not die.
  ::signal(SIGPIPE, SIG_IGN);
  ServedServer srv({}, BoundHooks(kBound, kBound * 4, true));
  // A client that has already sent a request keeps its place.
  auto kept = TLSClient::Connect(srv.port());
  ASSERT_NE(nullptr, kept);
  std::string info = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
                     "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  ASSERT_TRUE(kept->Send(info));
  auto first = kept->Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(200, first->status);

  // Silent sockets, silent TLS clients and ones that keep reconnecting fill
  // every place, many times over.
  std::vector<std::unique_ptr<SilentSocket>> silent;
  for (int i = 0; i < kBound * 8; i++) silent.push_back(std::make_unique<SilentSocket>(srv.port()));
  std::vector<std::unique_ptr<TLSClient>> mute;
  for (int i = 0; i < 2; i++) mute.push_back(TLSClient::Connect(srv.port()));
  std::atomic<bool> done{false};
  std::thread reconnecting([&] {
    while (!done.load()) {
      std::vector<std::unique_ptr<SilentSocket>> wave;
      for (int i = 0; i < kBound; i++) wave.push_back(std::make_unique<SilentSocket>(srv.port()));
    }
  });
  std::vector<int> statuses;
  for (int i = 0; i < 5; i++) {
    auto a = srv.Do("GET", "/api/v1/info");
    statuses.push_back(a ? a->status : 0);
  }
  std::optional<RawAnswer> again;
  if (kept->Send(info)) again = kept->Read();
  done = true;
  reconnecting.join();
  EXPECT_EQ(std::vector<int>(5, 200), statuses);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(200, again->status);
}

TEST(ConnectionBoundTest, ACrowdCannotAimEvictionAtANewcomer) {
  // A crowd of local clients without the secret keeps every place full in a
  // way that makes room over and over; a client that connects once and asks
  // at once must still be answered, whatever the crowd does. The private
  // network keeps the crowd's sockets off the machine's own loopback.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kBound = 16;
  enum class Crowd { kMuteAfterHandshake, kHoldAfterRefusal };
  struct Case {
    const char* name;
    Crowd crowd;
    int clients;
  } cases[] = {
      // They finish the handshake, say nothing, and reconnect when closed.
      {"mute after the handshake", Crowd::kMuteAfterHandshake, kBound * 3 / 2},
      // They ask without the secret and keep the socket open after the 401.
      {"holding on after a refusal", Crowd::kHoldAfterRefusal, kBound * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedServer srv({}, BoundHooks(kBound, kBound * 4, true));
    const std::string info = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() + "\r\n";
    std::atomic<bool> done{false};
    std::atomic<int> refusals{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < c.clients; i++) {
      crowd.emplace_back([&] {
        while (!done.load()) {
          auto client = TLSClient::Connect(srv.port());
          if (client == nullptr) continue;
          if (c.crowd == Crowd::kMuteAfterHandshake) {
            while (!done.load() && !client->ClosedWithin(50ms)) {
            }
            continue;
          }
          if (!client->Send(info + "\r\n")) continue;
          if (auto a = client->Read(5s); a && a->status == 401) refusals++;
          for (int waited = 0; waited < 12 && !done.load(); waited++)
            std::this_thread::sleep_for(50ms);
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    // Each probe is a single attempt: one connection, one request.
    int answered = 0;
    constexpr int kProbes = 10;
    for (int i = 0; i < kProbes; i++) {
      auto probe = TLSClient::Connect(srv.port());
      if (probe && probe->Send(info + "Authorization: " + srv.Bearer() + "\r\n\r\n")) {
        auto a = probe->Read();
        if (a && a->status == 200) answered++;
      }
      std::this_thread::sleep_for(50ms);
    }
    done = true;
    for (auto& t : crowd) t.join();
    EXPECT_EQ(kProbes, answered);
    if (c.crowd == Crowd::kHoldAfterRefusal) EXPECT_GT(refusals.load(), kBound);
  }
}

TEST(ConnectionBoundTest, ACrowdOfAnotherUserCannotShutOutAClientThatConnectsOnce) {
  // On a phone each app runs under a user id of its own, and any of them
  // may be hostile. Here the crowd's sockets belong to another user: its
  // threads make them under the file-system user id of nobody, which is
  // the one a new socket takes as its owner. The crowd finishes its
  // handshakes, stays silent and reconnects every 50-100 ms, far sooner
  // than any wait that would mark a connection as the slowest, and there
  // are more of them than places and queue together. A client of root that
  // connects once must still be answered, also when it takes a moment
  // between its connect and its first handshake message.
  if (!testutil::InPrivateNetwork()) return;
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kBound = 16;
  constexpr int kSilent = kBound * 4;
  struct Case {
    const char* name;
    std::chrono::milliseconds hello_after;
  } cases[] = {
      {"the client greets at once", 0ms},
      {"the client greets 20 ms after its connect", 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The usual deadlines, so that only the choice of whom to close decides.
    ServedServer srv({}, BoundHooks(kBound, kSilent, false));
    const std::string info = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
                             "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
    std::atomic<bool> done{false};
    std::atomic<int> handshakes{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < (kBound + kSilent) * 3 / 2; i++) {
      crowd.emplace_back([&, i] {
        ::setfsuid(65534);  // this thread's alone
        while (!done.load()) {
          auto client = TLSClient::Connect(srv.port());
          if (client == nullptr) continue;
          handshakes++;
          client->ClosedWithin(std::chrono::milliseconds(50 + (i * 7) % 51));
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    int answered = 0;
    constexpr int kProbes = 10;
    for (int i = 0; i < kProbes; i++) {
      auto probe = TLSClient::Connect(srv.port(), 0, c.hello_after);
      if (probe && probe->Send(info)) {
        auto a = probe->Read(5s);
        if (a && a->status == 200) answered++;
      }
      std::this_thread::sleep_for(50ms);
    }
    done = true;
    for (auto& t : crowd) t.join();
    EXPECT_EQ(kProbes, answered);
    EXPECT_GT(handshakes.load(), (kBound + kSilent) * 3);
  }
}

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testing::ServedServer;
using testing::TLSClient;

// Stands for the state a library keeps for each thread and frees only as that
// thread ends (the crypto library's random generators are such state): work
// in the ending thread's own exit, held back until the server has been asked
// to stop, so that a stop which does not wait for the thread's end returns
// before it.
struct ExitWorkCounts {
  std::atomic<bool> released{false};
  std::atomic<int> armed{0};
  std::atomic<int> done{0};
};
struct ThreadExitWork {
  ExitWorkCounts* counts = nullptr;
  ~ThreadExitWork() {
    if (counts == nullptr) return;
    for (int i = 0; i < 1000 && !counts->released.load(); i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    counts->done++;
  }
};
thread_local ThreadExitWork exit_work;
void ArmThreadExitWork(ExitWorkCounts& counts) {
  if (exit_work.counts != nullptr) return;
  exit_work.counts = &counts;
  counts.armed++;
}

// Emits a status event per status refresh, from the hub's run task.
struct ExitWorkSource : eventSource {
  ExitWorkSource(eventHub& h, ExitWorkCounts& counts) : hub(h), counts(counts) {}
  void refresh(unsigned topics) override {
    ArmThreadExitWork(counts);
    if ((topics & kTopicStatus) == 0) return;
    hub.emitAt(kTopicStatus, "status", 1, true, "service.status", "服务状态", std::nullopt,
               hub.epoch.load());
  }
  eventHub& hub;
  ExitWorkCounts& counts;
};

// A server whose event hub and "GET /t/arm" arm the exit work of the thread
// they run on, with its volatile files in `dir`.
std::unique_ptr<ServedServer> ExitWorkServer(ExitWorkCounts& counts, const testutil::TempDir& dir) {
  ServerHooks hooks;
  hooks.event_source = [&counts](eventHub& h) {
    return std::make_unique<ExitWorkSource>(h, counts);
  };
  return std::make_unique<ServedServer>(
      [&counts](Server& s) {
        s.route("GET /t/arm", 30s, false,
                [&counts](const base::Context&, Request&) -> base::Result<contract::Result> {
                  ArmThreadExitWork(counts);
                  return contract::Success("t.arm", "ok", std::nullopt);
                });
      },
      hooks,
      [&dir](module::Options& o) {
        o.StateFile = dir.Join("dev/service.json");
        o.ProgressDir = dir.Join("dev/subscriptions");
        o.WorkerPIDFile = dir.Join("dev/worker.pid");
        o.WorkerLogFile = dir.Join("dev/worker.log");
      });
}

// The mappings of this process that are thread stacks of the default size:
// a thread's stack stays mapped until the thread is joined (and a few
// joined ones are kept for reuse).
int ThreadStackMappings() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    size_t size = end - start;
    if (std::string(perms) == "rw-p" && size <= stack && size + 65536 >= stack) count++;
  }
  return count;
}

// The threads of this process.
int ProcessThreads() {
  int count = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) count = std::stoi(line.substr(8));
  }
  return count;
}

TEST(ConnectionTest, AnIdleServerJoinsTheThreadsOfEndedHandlers) {
  // Handlers that wait until released, so that many run at once, each on a
  // thread of its own.
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  ServedServer srv([&](Server& s) {
    s.route("GET /t/hold", 30s, false,
            [&](const base::Context&, Request&) -> base::Result<contract::Result> {
              inside++;
              while (!release.load()) std::this_thread::sleep_for(5ms);
              return contract::Success("t.held", "ok", std::nullopt);
            });
  });
  // Let the threads of the start-up's connection come and go first.
  const int idle = ThreadStackMappings();
  constexpr int kConnections = 40;
  constexpr int kAtOnce = 8;
  {
    std::vector<std::unique_ptr<TLSClient>> clients;
    const std::string hold = "GET /t/hold HTTP/1.1\r\nHost: " + srv.Listen() +
                             "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
    for (int i = 0; i < kConnections; i++) {
      clients.push_back(TLSClient::Connect(srv.port()));
      ASSERT_NE(nullptr, clients.back());
      ASSERT_TRUE(clients.back()->Send(hold));
    }
    for (int i = 0; i < 1000 && inside.load() < kAtOnce; i++) std::this_thread::sleep_for(10ms);
    EXPECT_GE(inside.load(), kAtOnce);
    EXPECT_GE(ThreadStackMappings(), idle + kAtOnce);
    release = true;
    for (auto& c : clients) {
      auto a = c->Read();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(200, a->status);
    }
  }
  // No new request comes: the handler threads, after their wait for more
  // work, must still be joined. The joined stacks the C library keeps for
  // reuse (40 MiB) are allowed for.
  int now = 0;
  for (int i = 0; i < 600; i++) {
    now = ThreadStackMappings();
    if (now <= idle + 5) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(now, idle + 5);
}

TEST(ConnectionTest, OpenConnectionsCostNoThread) {
  // Keep-alive connections that were answered, connections in the middle of
  // their request header and sockets that never spoke: none holds a thread.
  ::signal(SIGPIPE, SIG_IGN);
  ServedServer srv;
  const std::string info = "GET /api/v1/info HTTP/1.1\r\nHost: " + srv.Listen() +
                           "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  // Threads that serving needs at all are made first.
  for (int i = 0; i < 4; i++) ASSERT_EQ(200, srv.Do("GET", "/api/v1/info")->status);
  const int before = ProcessThreads();
  constexpr int kEach = 30;
  std::vector<std::unique_ptr<TLSClient>> answered, halfway;
  std::vector<std::unique_ptr<SilentSocket>> silent;
  for (int i = 0; i < kEach; i++) {
    answered.push_back(TLSClient::Connect(srv.port()));
    ASSERT_NE(nullptr, answered.back());
    ASSERT_TRUE(answered.back()->Send(info));
    auto a = answered.back()->Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(200, a->status);
    halfway.push_back(TLSClient::Connect(srv.port()));
    ASSERT_NE(nullptr, halfway.back());
    ASSERT_TRUE(halfway.back()->Send("GET /api/v1/info HTTP/1.1\r\nHost: "));
    silent.push_back(std::make_unique<SilentSocket>(srv.port()));
  }
  std::this_thread::sleep_for(200ms);
  // A few threads may come and go for the answers; not one per connection.
  EXPECT_LE(ProcessThreads(), before + 4) << "before " << before;
  // Every one of them is still served.
  for (auto& c : answered) {
    ASSERT_TRUE(c->Send(info));
    auto a = c->Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(200, a->status);
  }
}

TEST(ConnectionTest, StopWaitsUntilEveryConnectionThreadHasEnded) {
  // Static: a thread that outlives the test still finds it.
  static ExitWorkCounts counts;
  testutil::TempDir dir;
  auto srv = ExitWorkServer(counts, dir);
  auto armed = srv->Do("GET", "/t/arm");
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(200, armed->status);
  ASSERT_EQ(1, counts.armed.load());
  // The client is gone: the connection's thread is ending, and waits in its
  // exit.
  counts.released = true;
  (void)srv->Stop();
  EXPECT_EQ(1, counts.done.load());
}

TEST(ConnectionTest, StopWaitsUntilTheEventHubsThreadHasEnded) {
  static ExitWorkCounts counts;
  testutil::TempDir dir;
  auto srv = ExitWorkServer(counts, dir);
  {
    auto stream = TLSClient::Connect(srv->port());
    ASSERT_NE(nullptr, stream);
    ASSERT_TRUE(stream->Send("GET /api/v1/events?topics=status HTTP/1.1\r\nHost: " + srv->Listen() +
                             "\r\nAuthorization: " + srv->Bearer() + "\r\n\r\n"));
    auto answer = stream->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(200, answer->status);
    for (int i = 0; i < 1000 && counts.armed.load() < 1; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(1, counts.armed.load());
  }
  // The last stream is gone: the hub's run task ends, and its thread waits
  // in its exit.
  counts.released = true;
  (void)srv->Stop();
  EXPECT_EQ(1, counts.done.load());
}

TEST(ConnectionTest, ProcessSafety) {
  std::atomic<int> canceled{0};
  std::atomic<int> finished_writes{0};
  std::atomic<bool> signals_blocked{false};
  ServedServer srv([&](Server& s) {
    s.route("GET /t/big", 30s, false,
            [](const base::Context&, Request&) -> base::Result<contract::Result> {
              return contract::Success("t.big", std::string(8 << 20, 'x'), std::nullopt);
            });
    s.route("GET /t/wait", 30s, false,
            [&](const base::Context& ctx, Request&) -> base::Result<contract::Result> {
              if (ctx.SleepFor(10s).Is(base::kCodeCanceled)) canceled++;
              return contract::Success("t.waited", "ok", std::nullopt);
            });
    s.route("POST /t/wait", 1s, false,
            [&](const base::Context& ctx, Request&) -> base::Result<contract::Result> {
              // A write outlives its client and ends with its own time-out.
              if (ctx.SleepFor(10s).Is(base::kCodeDeadlineExceeded)) finished_writes++;
              return contract::Success("t.waited", "ok", std::nullopt);
            });
    s.route("GET /t/mask", 30s, false,
            [&](const base::Context&, Request&) -> base::Result<contract::Result> {
              sigset_t set;
              pthread_sigmask(SIG_BLOCK, nullptr, &set);
              signals_blocked = sigismember(&set, SIGTERM) && sigismember(&set, SIGINT) &&
                                sigismember(&set, SIGUSR1) && sigismember(&set, SIGPIPE);
              return contract::Success("t.mask", "ok", std::nullopt);
            });
  });
  std::string head =
      " HTTP/1.1\r\nHost: " + srv.Listen() + "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n";
  // A client that leaves before a large answer: the write fails, no SIGPIPE
  // ends this process (its disposition is the default).
  for (int i = 0; i < 3; i++) {
    auto gone = TLSClient::Connect(srv.port());
    ASSERT_TRUE(gone->Send("GET /t/big" + head));
  }
  std::this_thread::sleep_for(300ms);
  // A read's context ends when its client hangs up; a write's does not.
  {
    auto reader = TLSClient::Connect(srv.port());
    ASSERT_TRUE(reader->Send("GET /t/wait" + head));
    // The same on a keep-alive connection, whose later request is watched
    // afresh.
    auto again = TLSClient::Connect(srv.port());
    ASSERT_TRUE(again->Send("GET /t/mask" + head));
    ASSERT_TRUE(again->Read().has_value());
    ASSERT_TRUE(again->Send("GET /t/wait" + head));
    auto writer = TLSClient::Connect(srv.port());
    ASSERT_TRUE(writer->Send("POST /t/wait" + head));
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 300 && (canceled.load() < 2 || finished_writes.load() == 0); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(2, canceled.load());
  EXPECT_EQ(1, finished_writes.load());
  EXPECT_EQ(200, srv.Do("GET", "/t/mask")->status);
  EXPECT_TRUE(signals_blocked.load());

  // Nothing of the server leaks into a spawned program.
  auto open_conn = TLSClient::Connect(srv.port());
  auto fds = testutil::Run(
      {"/bin/sh", "-c", "ls -l /proc/self/fd/ | grep -c -e socket: -e anon_inode: || true"});
  EXPECT_EQ("0\n", fds.out);
}

}  // namespace
}  // namespace httpapi
