#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testserver.h"
#include "internal/module/options/activity.h"

namespace httpapi {
namespace {

using testing::RawAnswer;
using testing::ServedServer;
using testing::TLSClient;
using namespace std::chrono_literals;

base::json::Value Envelope(const std::optional<RawAnswer>& a) {
  if (!a) return {};
  auto v = base::json::Parse(a->body);
  return v.ok() ? *v : base::json::Value();
}

std::string Member(const std::optional<RawAnswer>& a, std::string_view name) {
  base::json::Value v = Envelope(a);
  const base::json::Value* m = v.Find(name);
  return m == nullptr || !m->is_string() ? "" : m->as_string();
}

class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

void EventuallyZero(SlotPool& pool) {
  for (int i = 0; i < 200 && pool.used() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(0, pool.used());
}

routeHandler Blocking(Gate& gate) {
  return [&gate](const base::Context&, Request&) -> base::Result<contract::Result> {
    gate.Enter();
    return contract::Success("t.done", "done", std::nullopt);
  };
}

routeHandler Quick() {
  return [](const base::Context&, Request&) -> base::Result<contract::Result> {
    return contract::Success("t.ok", "ok", std::nullopt);
  };
}

TEST(WrapperTest, SlotsAreTakenWithoutWaiting) {
  Gate writes, expensive;
  ServedServer srv([&](Server& s) {
    s.route("POST /t/block", 30s, false, Blocking(writes));
    s.route("GET /t/read", 30s, false, Quick());
    s.route("GET /t/expensive", 30s, true, Blocking(expensive));
    s.route("POST /t/expensive-write", 30s, true, Quick());
    s.route("POST /t/write", 30s, false, Quick());
  });
  std::vector<std::future<std::optional<RawAnswer>>> running;
  for (int i = 0; i < 8; i++)
    running.push_back(std::async(std::launch::async, [&] { return srv.Do("POST", "/t/block"); }));
  ASSERT_TRUE(writes.WaitEntered(8));
  EXPECT_EQ(8, srv.server().writeSlots().used());
  auto ninth = srv.Do("POST", "/t/write");
  EXPECT_EQ(409, ninth->status);
  EXPECT_EQ("api.busy", Member(ninth, "code"));
  EXPECT_EQ("操作正在进行，请稍后再试", Member(ninth, "message"));
  EXPECT_EQ(nullptr, Envelope(ninth).Find("data"));
  EXPECT_EQ(200, srv.Do("GET", "/t/read")->status);

  std::vector<std::future<std::optional<RawAnswer>>> heavy;
  for (int i = 0; i < 4; i++)
    heavy.push_back(std::async(std::launch::async, [&] { return srv.Do("GET", "/t/expensive"); }));
  ASSERT_TRUE(expensive.WaitEntered(4));
  writes.Open();
  for (auto& f : running) EXPECT_EQ(200, f.get()->status);
  // Slots go back just after the answer is written.
  EventuallyZero(srv.server().writeSlots());
  auto fifth = srv.Do("POST", "/t/expensive-write");
  EXPECT_EQ(409, fifth->status);
  EXPECT_EQ("api.busy", Member(fifth, "code"));
  EventuallyZero(srv.server().writeSlots());  // the refused write gave its slot back
  EXPECT_EQ(4, srv.server().expensive().used());
  expensive.Open();
  for (auto& f : heavy) EXPECT_EQ(200, f.get()->status);
  EventuallyZero(srv.server().expensive());
  EXPECT_EQ(200, srv.Do("POST", "/t/expensive-write")->status);
}

TEST(WrapperTest, TimeOutsAndFailures) {
  ServedServer srv([&](Server& s) {
    s.route("GET /t/deadline", 1000s, false,
            [](const base::Context& ctx, Request&) -> base::Result<contract::Result> {
              auto left = std::chrono::duration_cast<std::chrono::seconds>(
                  *ctx.Deadline() - std::chrono::steady_clock::now());
              return contract::Success("t.deadline", "ok",
                                       base::json::Value(static_cast<long long>(left.count())));
            });
    s.route("GET /t/slow", 100ms, false,
            [](const base::Context& ctx, Request&) -> base::Result<contract::Result> {
              (void)ctx.SleepFor(10s);
              return base::Error::New("gave up");
            });
    s.route("GET /t/slow-typed", 100ms, false,
            [](const base::Context& ctx, Request&) -> base::Result<contract::Result> {
              (void)ctx.SleepFor(10s);
              return contract::NewError({.Status = 1,
                                         .HTTPStatus = 0,
                                         .Code = "policy.core_changed",
                                         .Message = "changed",
                                         .Data = std::nullopt});
            });
    s.route("GET /t/missing", 30s, false,
            [](const base::Context&, Request&) -> base::Result<contract::Result> {
              return base::Error::Join(
                  {base::Error::New("first"), base::OsError("open", "/gone", ENOENT)});
            });
    s.route("POST /t/detached", 30s, false,
            [](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
              // A write's context does not end with its request's.
              return contract::Success(
                  "t.detached", "ok", base::json::Value(ctx.Deadline().has_value() && !ctx.Done()));
            });
  });
  auto capped = srv.Do("GET", "/t/deadline");
  auto left = Envelope(capped).Find("data")->as_int64();
  ASSERT_TRUE(left.has_value());
  EXPECT_LE(*left, 600);
  EXPECT_GE(*left, 595);

  auto t0 = std::chrono::steady_clock::now();
  auto slow = srv.Do("GET", "/t/slow");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(504, slow->status);
  EXPECT_EQ("command.timeout", Member(slow, "code"));
  EXPECT_EQ("命令执行超时", Member(slow, "message"));
  EXPECT_EQ("{}", base::json::Write(*Envelope(slow).Find("data")));

  auto typed = srv.Do("GET", "/t/slow-typed");
  EXPECT_EQ(409, typed->status);
  EXPECT_EQ("policy.core_changed", Member(typed, "code"));

  auto missing = srv.Do("GET", "/t/missing");
  EXPECT_EQ(404, missing->status);
  EXPECT_EQ("command.failed", Member(missing, "code"));
  EXPECT_EQ("close", missing->headers["connection"]);
  EXPECT_EQ("true", base::json::Write(*Envelope(srv.Do("POST", "/t/detached")).Find("data")));
}

class FakeReporter : public module::TelemetryReporter {
 public:
  base::Result<bool> RecordActive(std::chrono::system_clock::time_point) override {
    records++;
    return true;
  }
  void Notify() override { notified++; }
  base::Error RecordStart(std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                          std::string_view, bool) override {
    ADD_FAILURE() << "a route records no start";
    return {};
  }
  void Run(const base::Context&, const std::function<bool()>&,
           const std::function<void()>&) override {}
  std::atomic<int> records{0};
  std::atomic<int> notified{0};
};

TEST(WrapperTest, ActivityAfterSuccessOnly) {
  auto reporter = std::make_shared<FakeReporter>();
  ServedServer srv(
      [&](Server& s) {
        s.route("GET /t/read", 30s, false, Quick());
        s.route("POST /t/write", 30s, false, Quick());
        s.route("GET /t/fail", 30s, false,
                [](const base::Context&, Request&) -> base::Result<contract::Result> {
                  return base::Error::New("no");
                });
        s.registerRoute("POST /api/v1/auth/provision", 15s, false, false, Quick());
        s.registerRoute("GET /api/v1/android/apps", 45s, false, false, Quick());
      },
      {}, [&](module::Options& o) { o.Telemetry = reporter; });
  struct Case {
    const char* method;
    const char* path;
    bool auth;
    int records;
  } cases[] = {
      {"GET", "/api/v1/info", true, 0},
      {"POST", "/api/v1/auth/provision", false, 0},
      {"GET", "/api/v1/android/apps", true, 0},
      {"GET", "/t/fail", true, 0},
      {"GET", "/t/read", false, 0},
      {"GET", "/t/read", true, 1},
      {"POST", "/t/write", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = srv.Do(c.method, c.path, "", "", c.auth);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.records, reporter->records.load());
  }
  EXPECT_EQ(2, reporter->notified.load());
}

struct Sample {
  std::string name;
  int64_t count = 0;
};

TEST(BodyTest, DecodingRules) {
  ServedServer srv([&](Server& s) {
    s.route("POST /t/decode", 30s, false,
            [](const base::Context&, Request& r) -> base::Result<contract::Result> {
              Sample out;
              base::Error e =
                  decodeRequest(r, Record{"Sample",
                                          {{"name",
                                            [&](const base::json::Value& v) {
                                              return base::json::ReadString(v, out.name, {});
                                            }},
                                           {"count", [&](const base::json::Value& v) {
                                              return base::json::ReadInt(v, out.count, {});
                                            }}}});
              if (!e.ok()) return e;
              return contract::Success(
                  "t.decoded", "ok",
                  base::json::Value::SortedObject(
                      {{"count", static_cast<long long>(out.count)},
                       {"size", static_cast<unsigned long long>(out.name.size())}}));
            });
    s.route("POST /t/empty", 30s, false,
            [](const base::Context&, Request& r) -> base::Result<contract::Result> {
              if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
              return contract::Success("t.empty", "ok", std::nullopt);
            });
    s.route("GET /t/query", 30s, false,
            [](const base::Context&, Request& r) -> base::Result<contract::Result> {
              auto q = resourceQuery(r, {"limit", "kind"});
              if (!q.ok()) return q.error();
              return contract::Success(
                  "t.query", base::url::Get(*q, "limit") + "/" + base::url::Get(*q, "kind"),
                  std::nullopt);
            });
  });
  const std::string json = "Content-Type: application/json\r\n";
  std::string many_members = "{";
  for (int i = 0; i < 20000; i++) many_members += "\"m" + std::to_string(i) + "\":1,";
  many_members += "\"name\":\"a\"}";
  std::string long_array = "{\"name\":[";
  for (int i = 0; i < 20000; i++) long_array += "1,";
  long_array += "1]}";
  struct Case {
    const char* name;
    std::string target;
    std::string extra;
    std::string body;
    int status;
    std::string message;  // of the answer
  } cases[] = {
      {"valid", "/t/decode", json, R"({"name":"a","count":2})", 200, "ok"},
      {"charset", "/t/decode", "Content-Type: application/json; charset=utf-8\r\n", "{}", 200,
       "ok"},
      {"blank before type", "/t/decode", "Content-Type:   application/json  ;x\r\n", "{}", 200,
       "ok"},
      {"capital type", "/t/decode", "Content-Type: Application/JSON\r\n", "{}", 400,
       "请求正文必须为 application/json"},
      {"no type", "/t/decode", "", "{}", 400, "请求正文必须为 application/json"},
      {"other type", "/t/decode", "Content-Type: text/plain\r\n", "{}", 400,
       "请求正文必须为 application/json"},
      {"empty", "/t/decode", json, "", 400, "请求正文必须为 JSON 对象"},
      {"array", "/t/decode", json, "[]", 400, "请求正文必须为 JSON 对象"},
      {"number", "/t/decode", json, "1", 400, "请求正文必须为 JSON 对象"},
      {"null member", "/t/decode", json, R"({"name":null})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"null in array", "/t/decode", json, R"({"name":[1,null]})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"repeated member", "/t/decode", json, R"({"name":"a","name":"b"})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"malformed", "/t/decode", json, R"({"name":})", 400, "请求 JSON 无效，字段不能为 null"},
      {"bad utf-8", "/t/decode", json, "{\"name\":\"\xff\"}", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"unknown member", "/t/decode", json, R"({"other":1})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"member case", "/t/decode", json, R"({"Name":"a"})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"string for number", "/t/decode", json, R"({"count":"2"})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"two values", "/t/decode", json, "{}{}", 400, "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"second value left open", "/t/decode", json, R"({} {"a":1)", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"repeat in the second value", "/t/decode", json, R"({} {"a":1,"a":2})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"bad utf-8 in the second value", "/t/decode", json, "{} \"\xff\"", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"bad utf-8 in the third value", "/t/decode", json, "{\"name\":\"a\"} [] {\"k\":\"\xfe\"}",
       400, "请求 JSON 无效，字段不能为 null"},
      {"escaped repeat", "/t/decode", json, R"({"name":"a","n\u0061me":"b"})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"repeat inside a member", "/t/decode", json, R"({"name":{"k":1,"k":2}})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"cut short", "/t/decode", json, R"({"name":"a")", 400, "请求 JSON 无效，字段不能为 null"},
      {"null after the object", "/t/decode", json, R"({"name":"a"}{"x":null})", 400,
       "请求 JSON 无效，字段不能为 null"},
      {"many unknown members", "/t/decode", json, many_members, 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"unknown member after known ones", "/t/decode", json, R"({"name":"a","count":2,"x":[]})",
       400, "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"array for a string", "/t/decode", json, long_array, 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"object for a number", "/t/decode", json, R"({"count":{}})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"fraction for an integer", "/t/decode", json, R"({"count":1.5})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"escaped known name", "/t/decode", json, R"({"n\u0061me":"a"})", 200, "ok"},
      {"no body", "/t/empty", "", "", 200, "ok"},
      {"empty object", "/t/empty", json, "{ }", 200, "ok"},
      {"object with member", "/t/empty", json, R"({"a":1})", 400,
       "请求 JSON 无效、字段类型错误或包含未知字段"},
      {"text body", "/t/empty", "Content-Type: text/plain\r\n", "x", 400,
       "请求正文必须为 application/json"},
      {"query on empty", "/t/empty?x=1", "", "", 400, "包含未知或重复的查询参数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = srv.Do("POST", c.target, c.extra, c.body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.status, a->status) << a->body;
    std::string want_code = c.status == 200 ? "" : "usage.invalid";
    if (c.status != 200) {
      EXPECT_EQ(want_code, Member(a, "code"));
    }
    EXPECT_EQ(c.message, Member(a, "message"));
  }
  EXPECT_EQ("5/", Member(srv.Do("GET", "/t/query?limit=5"), "message"));
  EXPECT_EQ("/b", Member(srv.Do("GET", "/t/query?kind=b"), "message"));
  auto unknown = srv.Do("GET", "/t/query?limit=1&other=2");
  EXPECT_EQ(400, unknown->status);
  EXPECT_EQ("包含未知或重复的查询参数", Member(unknown, "message"));
}

TEST(BodyTest, FourMebibytesAndOneMore) {
  ServedServer srv([&](Server& s) {
    s.route("POST /t/decode", 30s, false,
            [](const base::Context&, Request& r) -> base::Result<contract::Result> {
              std::string name;
              base::Error e =
                  decodeRequest(r, Record{"Sample", {{"name", [&](const base::json::Value& v) {
                                                        return base::json::ReadString(v, name, {});
                                                      }}}});
              if (!e.ok()) return e;
              return contract::Success("t.decoded", std::to_string(name.size()), std::nullopt);
            });
  });
  auto body_of = [](size_t total) {
    std::string prefix = "{\"name\":\"", suffix = "\"}";
    return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
  };
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t off = 0; off < body.size(); off += 65536) {
      std::string part = body.substr(off, 65536);
      char len[16];
      std::snprintf(len, sizeof len, "%zx", part.size());
      out += std::string(len) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string json = "Content-Type: application/json\r\n";
  std::string exact = body_of(kBodyLimit);
  std::string over = body_of(kBodyLimit + 1);
  auto a = srv.Do("POST", "/t/decode", json, exact);
  EXPECT_EQ(200, a->status);
  EXPECT_EQ(std::to_string(kBodyLimit - 11), Member(a, "message"));
  auto b = srv.Do("POST", "/t/decode", json + "Transfer-Encoding: chunked\r\n", chunked(exact));
  EXPECT_EQ(200, b->status) << b->body;
  // curl reads the early refusal while it still uploads, as real clients do.
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("over.json"), over);
  testutil::WriteFile(dir.Join("ca.pem"), srv.config().Certificate);
  for (const auto& [name, extra] : {std::pair{"declared", "X-Kind: declared"},
                                    std::pair{"chunked", "Transfer-Encoding: chunked"}}) {
    SCOPED_TRACE(name);
    auto r =
        testutil::Run({"/usr/bin/curl", "-sS", "--cacert", dir.Join("ca.pem"), "-H",
                       "Authorization: " + srv.Bearer(), "-H", "Content-Type: application/json",
                       "-H", "Expect:", "-H", extra, "--data-binary", "@" + dir.Join("over.json"),
                       "https://" + srv.Listen() + "/t/decode", "-w", "\n%{http_code}"});
    EXPECT_NE(std::string::npos,
              r.out.find("\"code\":\"api.body_too_large\",\"message\":\"请求正文超出大小限制\""))
        << r.out << r.err;
    EXPECT_EQ("413", r.out.substr(r.out.size() - 3));
  }
  auto huge = srv.Do("POST", "/t/decode", json + "Content-Length: 1000000000\r\n");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(413, huge->status);
  EXPECT_EQ("api.body_too_large", Member(huge, "code"));
  // "100 Continue" comes only when the handler reads the body.
  auto client = TLSClient::Connect(srv.port());
  ASSERT_TRUE(client->Send("POST /t/decode HTTP/1.1\r\nHost: " + srv.Listen() +
                           "\r\nAuthorization: " + srv.Bearer() + "\r\n" + json +
                           "Expect: 100-continue\r\nContent-Length: 12\r\n\r\n"));
  auto cont = client->Read();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(100, cont->status);
  ASSERT_TRUE(client->Send(R"({"name":"x"})"));
  auto done = client->Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(200, done->status);
  EXPECT_EQ("1", Member(done, "message"));
}

TEST(SlowClientTest, HeaderAndBodyAreCutAtTheirDeadlines) {
  // Served with five seconds for the header and fifteen for the whole
  // request; the cuts themselves are timed under shorter limits of the same
  // kind, so that the test does not wait out the real ones.
  EXPECT_EQ(std::chrono::nanoseconds(5s), EngineLimits{}.read_header);
  EXPECT_EQ(std::chrono::nanoseconds(15s), EngineLimits{}.read);
  EXPECT_EQ(std::chrono::nanoseconds(5s), ServerHooks{}.limits.read_header);
  EXPECT_EQ(std::chrono::nanoseconds(15s), ServerHooks{}.limits.read);
  constexpr auto kHeader = 1s;
  constexpr auto kRead = 3s;
  ServerHooks hooks;
  hooks.limits.read_header = kHeader;
  hooks.limits.read = kRead;
  std::atomic<int> calls{0};
  ServedServer srv(
      [&](Server& s) {
        s.route("POST /t/decode", 30s, false,
                [&](const base::Context&, Request& r) -> base::Result<contract::Result> {
                  calls++;
                  base::Error e = decodeRequest(r, Record{"Sample", {}});
                  if (!e.ok()) return e;
                  return contract::Success("t.ok", "ok", std::nullopt);
                });
      },
      hooks);
  auto header_start = std::chrono::steady_clock::now();
  auto slow_header = TLSClient::Connect(srv.port());
  ASSERT_TRUE(slow_header->Send("POST /t/decode HTTP/1.1\r\nHost: " + srv.Listen() + "\r\n"));
  auto body_start = std::chrono::steady_clock::now();
  auto slow_body = TLSClient::Connect(srv.port());
  ASSERT_TRUE(slow_body->Send(
      "POST /t/decode HTTP/1.1\r\nHost: " + srv.Listen() + "\r\nAuthorization: " + srv.Bearer() +
      "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a"));
  auto silent = TLSClient::Connect(srv.port());  // handshake done, never a byte of a request
  std::string seen;
  EXPECT_TRUE(slow_header->ClosedWithin(kHeader + 3s, &seen));
  auto header_cut = std::chrono::steady_clock::now() - header_start;
  EXPECT_GE(header_cut, kHeader - 100ms);
  EXPECT_LT(header_cut, kHeader + 2s);
  EXPECT_EQ("", seen);
  EXPECT_TRUE(silent->ClosedWithin(3s));
  // A body that stops arriving is refused in words before the connection
  // ends.
  auto refused = slow_body->Read(kRead + 5s);
  auto body_cut = std::chrono::steady_clock::now() - body_start;
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(400, refused->status);
  EXPECT_EQ("usage.invalid", Member(refused, "code"));
  EXPECT_EQ("请求正文读取失败", Member(refused, "message"));
  EXPECT_EQ("close", refused->headers["connection"]);
  EXPECT_TRUE(slow_body->ClosedWithin(3s));
  EXPECT_GE(body_cut, kRead - 100ms);
  EXPECT_LT(body_cut, kRead + 3s);
  EXPECT_EQ(1, calls.load());
}

TEST(StopTest, AdmittedRequestsFinishLaterOnesAreTurnedAway) {
  Gate gate;
  std::atomic<int> quick_calls{0};
  ServedServer srv([&](Server& s) {
    s.route("GET /t/block", 30s, false, Blocking(gate));
    s.route("GET /t/quick", 30s, false,
            [&](const base::Context&, Request&) -> base::Result<contract::Result> {
              quick_calls++;
              return contract::Success("t.ok", "ok", std::nullopt);
            });
  });
  auto running = std::async(std::launch::async, [&] { return srv.Do("GET", "/t/block"); });
  ASSERT_TRUE(gate.WaitEntered(1));
  // A request begun before the stop, finished after it.
  auto late = TLSClient::Connect(srv.port());
  ASSERT_TRUE(late->Send("GET /t/quick HTTP/1.1\r\nHost: " + srv.Listen() + "\r\n"));
  auto idle = TLSClient::Connect(srv.port());
  ASSERT_TRUE(idle->Send("GET /t/quick HTTP/1.1\r\nHost: " + srv.Listen() +
                         "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n"));
  ASSERT_TRUE(idle->Read().has_value());
  EXPECT_EQ(1, quick_calls.load());
  srv.BeginStop();
  EXPECT_TRUE(idle->ClosedWithin(5s));  // idle connections close at once
  for (int i = 0; i < 100 && TLSClient::Connect(srv.port()); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(nullptr, TLSClient::Connect(srv.port()));  // no longer listening
  ASSERT_TRUE(late->Send("Authorization: " + srv.Bearer() + "\r\n\r\n"));
  auto turned_away = late->Read();
  ASSERT_TRUE(turned_away.has_value());
  EXPECT_EQ(503, turned_away->status);
  EXPECT_EQ("api.stopping", Member(turned_away, "code"));
  EXPECT_EQ("后台管理服务正在停止", Member(turned_away, "message"));
  EXPECT_EQ(1, quick_calls.load());
  EXPECT_EQ(std::future_status::timeout, running.wait_for(200ms));
  gate.Open();
  auto finished = running.get();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(200, finished->status);
  EXPECT_TRUE(srv.Wait().ok());
}

TEST(StopTest, HardCloseAfterTheBudget) {
  Gate gate;
  std::atomic<bool> returned{false};
  ServerHooks hooks;
  hooks.shutdown_budget = 300ms;
  ServedServer srv(
      [&](Server& s) {
        s.route("GET /t/block", 30s, false,
                [&](const base::Context&, Request&) -> base::Result<contract::Result> {
                  gate.Enter();
                  returned = true;
                  return contract::Success("t.done", "done", std::nullopt);
                });
      },
      hooks);
  auto blocked = TLSClient::Connect(srv.port());
  ASSERT_TRUE(blocked->Send("GET /t/block HTTP/1.1\r\nHost: " + srv.Listen() +
                            "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered(1));
  auto partial = TLSClient::Connect(srv.port());
  ASSERT_TRUE(partial->Send("GET /t/block HTTP/1.1\r\n"));
  auto stopping = std::async(std::launch::async, [&] { return srv.Stop(); });
  // The budget runs out: every connection is dropped, the handler still
  // runs and Serve waits for it.
  EXPECT_TRUE(partial->ClosedWithin(3s));
  EXPECT_EQ(std::future_status::timeout, stopping.wait_for(500ms));
  gate.Open();
  base::Error result = stopping.get();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ("context deadline exceeded", result.ToString());
  EXPECT_TRUE(blocked->ClosedWithin(3s));
}

TEST(StopTest, HardCloseEndsAnAnswerTheClientLeavesUnread) {
  // An answer far larger than the socket buffers, to a client that reads
  // none of it: its write waits for the client until the hard close ends
  // it, long before the write's own deadline.
  std::atomic<bool> answering{false};
  ServerHooks hooks;
  hooks.shutdown_budget = 300ms;
  ServedServer srv(
      [&](Server& s) {
        s.route("GET /t/big", 30s, false,
                [&](const base::Context&, Request&) -> base::Result<contract::Result> {
                  answering = true;
                  return contract::Success("t.big", "big",
                                           base::json::Value(std::string(16 << 20, 'x')));
                });
      },
      hooks);
  auto silent = TLSClient::Connect(srv.port());
  ASSERT_TRUE(silent->Send("GET /t/big HTTP/1.1\r\nHost: " + srv.Listen() +
                           "\r\nAuthorization: " + srv.Bearer() + "\r\n\r\n"));
  for (int i = 0; i < 500 && !answering; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(answering.load());
  std::this_thread::sleep_for(500ms);  // the answer fills the buffers
  auto started = std::chrono::steady_clock::now();
  base::Error result = srv.Stop();
  EXPECT_EQ("context deadline exceeded", result.ToString());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ServeTest, ListenAndConfigFailures) {
  int port = testutil::FreePort();
  auto c = apiconfig::Generate("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok());
  apiconfig::Config bad = *c;
  bad.Secret = "short";
  auto refused = Server::New(bad, module::NewOptions("/nonexistent"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(apiconfig::kSecretInvalid, refused.error().ToString());

  ServedServer first;
  auto second = Server::New(first.config(), module::NewOptions("/nonexistent"));
  ASSERT_TRUE(second.ok());
  base::Error e = (*second)->Serve(base::Context::Background());
  EXPECT_EQ("listen tcp " + first.Listen() + ": bind: address already in use", e.ToString());
  EXPECT_EQ(200, first.Do("GET", "/api/v1/info")->status);
  auto options = module::NewOptions("/nonexistent");
  auto s = Server::New(*c, options);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->options().TransferContext.has_value());
  EXPECT_FALSE((*s)->options().TransferContext->Done());
  base::Context transfer = *(*s)->options().TransferContext;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_TRUE((*s)->Serve(ctx).ok());
  cancel();
  EXPECT_TRUE(transfer.Done());  // the Server's lifetime ended with Serve
}

}  // namespace
}  // namespace httpapi
