#include "internal/httpapi/result.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/inbound/errors.h"

namespace httpapi {
namespace {

class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void Write(int s, std::string_view b) override {
    if (wrote) return;
    wrote = true;
    status = s;
    body = std::string(b);
  }
  void CloseAfterAnswer() override { closes = true; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point d) override { deadline = d; }
  bool written() const override { return wrote; }

  Headers headers;
  int status = 0;
  std::string body;
  bool closes = false;
  bool wrote = false;
  std::chrono::steady_clock::time_point deadline{};
};

base::Error Typed(int http, std::string code) {
  return contract::NewError({.Status = 1,
                             .HTTPStatus = http,
                             .Code = std::move(code),
                             .Message = "m",
                             .Data = std::nullopt});
}

TEST(FailureStatusTest, FirstMatchWins) {
  base::Error enoent = base::OsError("open", "/x", ENOENT);
  base::Error validation = inbound::NewValidationError(
      {{{.Level = "error", .Code = "inbound.x", .Field = "", .Message = "bad"}}});
  struct Case {
    const char* name;
    std::string code;
    base::Error err;
    int want;
  } cases[] = {
      {"typed status", "api.busy", Typed(418, "api.busy"), 418},
      {"typed inside wrapping", "x", Typed(413, "api.body_too_large").Wrap("reading"), 413},
      {"typed without status uses the table", "subscription.busy", Typed(0, "subscription.busy"),
       409},
      {"typed without status beside enoent", "x.y", base::Error::Join({Typed(0, "x.y"), enoent}),
       404},
      {"validation", "inbound.x", validation, 422},
      {"validation beats the table", "usage.invalid", validation.Wrap("apply"), 422},
      {"usage", "usage.invalid", base::Error::New("x"), 400},
      {"query", "api.query_invalid", base::Error::New("x"), 400},
      {"policy 404", "policy.member_not_found", base::Error::New("x"), 404},
      {"canceled", "command.canceled", base::CanceledError(), 408},
      {"cancelled", "subscription.cancelled", base::Error::New("x"), 408},
      {"conflict", "config.conflict", base::Error::New("x"), 409},
      {"422 family", "subscription.proxy_mode_invalid", base::Error::New("x"), 422},
      {"502 family", "node.runtime_sync_failed", base::Error::New("x"), 502},
      {"timeout", "command.timeout", base::DeadlineExceededError(), 504},
      {"table before enoent", "command.timeout", enoent, 504},
      {"case matters", "Command.Timeout", base::Error::New("x"), 500},
      {"missing file", "command.failed", enoent.Wrap("reading catalog"), 404},
      {"joined missing file", "command.failed", base::Error::Join({base::Error::New("a"), enoent}),
       404},
      {"other errno", "command.failed", base::OsError("open", "/x", EACCES), 500},
      {"anything else", "inbound.cleanup_unconfirmed", base::Error::New("x"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, failureStatus(c.code, c.err));
  }
  EXPECT_EQ(409, failureStatus("api.busy", busy()));
  EXPECT_EQ(400, failureStatus("usage.invalid", invalid("x")));
}

TEST(WriteResultTest, EnvelopeOnTheWire) {
  FakeWriter ok;
  auto before = std::chrono::steady_clock::now();
  writeResult(ok, 200,
              contract::Success("t.ok", "<ok>&",
                                base::json::Value::SortedObject({{"b", 1}, {"a", "\xff"}})));
  EXPECT_EQ(200, ok.status);
  EXPECT_EQ(
      "{\"schema\":1,\"ok\":true,\"code\":\"t.ok\",\"message\":\"<ok>&\",\"data\":{\"a\":"
      "\"\\ufffd\",\"b\":1}}\n",
      ok.body);
  EXPECT_EQ("application/json; charset=utf-8", ok.headers.Get("Content-Type"));
  EXPECT_FALSE(ok.closes);
  EXPECT_FALSE(ok.headers.Has("Connection"));
  EXPECT_GE(ok.deadline, before + std::chrono::seconds(15));
  EXPECT_LE(ok.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(15));

  for (int status : {400, 404, 500}) {
    FakeWriter w;
    writeResult(w, status,
                contract::Result{
                    .Schema = 1, .OK = false, .Code = "c", .Message = "m", .Data = std::nullopt});
    EXPECT_TRUE(w.closes);
    EXPECT_EQ("close", w.headers.Get("Connection"));
    EXPECT_EQ("{\"schema\":1,\"ok\":false,\"code\":\"c\",\"message\":\"m\"}\n", w.body);
  }
}

}  // namespace
}  // namespace httpapi
