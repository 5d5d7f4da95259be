/*
 * Pins how a command's end becomes its JSON envelope. The first test fixes the exact bytes Encode
 * writes for a Result. The table then hands Failure a context and an error, bare, wrapped or
 * joined, and checks the Result and the process status it returns. Which error in a chain wins,
 * and whether the context's deadline matters, is settled there. The last test runs both halves
 * together, from a validation error to the encoded text.
 */
#include "internal/contract/contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/inbound/errors.h"
#include "internal/module/options/errors.h"
#include "internal/service/errors.h"
#include "internal/subscription/errors.h"

namespace contract {
namespace {

using base::json::Value;

// A context whose deadline has already passed.
base::Context Expired() {
  // The deadline is set one second back on the clock the context itself uses, so it has passed at
  // creation and no test needs to sleep.
  auto r = base::WithDeadline(base::Context::Background(),
                              base::Context::Clock::now() - std::chrono::seconds(1));
  return r.ctx;  // the deadline ended it; the state lives on in the copy
}

// A context whose deadline is an hour away: a command that still has time.
base::Context Running() {
  return base::WithTimeout(base::Context::Background(), std::chrono::hours(1)).ctx;
}

// Two diagnostics show which one speaks for the error: the cases expect the first one's code and
// message, while the data lists both in this order. The second one's empty Field lets the last
// test see that key dropped.
inbound::ValidationError PackageInvalid() {
  return {{{.Level = "error",
            .Code = "inbound.package_invalid",
            .Field = "app.proxy",
            .Message = "应用无效: x"},
           {.Level = "error", .Code = "inbound.mode_invalid", .Field = "", .Message = "模式无效"}}};
}

TEST(ContractEncodeTest, MembersInOrderAndDataOnlyWhenHeld) {
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"a.b","message":"<&>","data":{}})",
            Encode(Success("a.b", "<&>", Value::EmptyObject())));
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"a.b","message":"m","data":[]})",
            Encode(Success("a.b", "m", Value::EmptyArray())));
  // Presence decides, not emptiness: an empty object or array is still written, and only nullopt
  // drops the "data" member.
  EXPECT_EQ(R"({"schema":1,"ok":true,"code":"a.b","message":"m"})",
            Encode(Success("a.b", "m", std::nullopt)));
  // Text that is not UTF-8 still gives a complete envelope.
  EXPECT_EQ(R"({"schema":1,"ok":false,"code":"c","message":"x\ufffdy"})",
            Encode(Result{
                .Schema = 1, .OK = false, .Code = "c", .Message = "x\xFFy", .Data = std::nullopt}));
}

TEST(ContractFailureTest, CaseTable) {
  const base::Error plain = base::Error::New("boom");
  // Carries data of its own, so the cases can tell data passed through from the empty object that
  // general failures get.
  const base::Error svc = service::NewError(
      {.Code = "mode.invalid", .Message = "配置中不存在出站模式: X", .Data = Value("cause")});
  // Has no data, and the cases expect it to stay absent rather than turn into an empty object.
  const base::Error sub = subscription::NewError(
      {.Code = "subscription.busy", .Message = "订阅正忙", .Data = std::nullopt});
  // The expected data is built with inbound::ToJSON, so the table checks only the wrapping in
  // "diagnostics"; the literal text of a diagnostic is checked in the last test.
  const Value diagnostics = [] {
    Value::Array list;
    for (const auto& d : PackageInvalid().Diagnostics) list.push_back(inbound::ToJSON(d));
    Value::Object o;
    o.push_back({"diagnostics", Value(std::move(list))});
    return Value(std::move(o));
  }();

  struct Case {
    const char* name;
    // The command's own context decides on a timeout: the same DeadlineExceededError gives
    // command.timeout under Expired() but command.failed under Running() or Background().
    base::Context ctx;
    base::Error err;
    std::string code;
    // Wrapping text survives for plain, conflict and validation errors ("apply: ..."), while
    // contract, service and subscription errors give their own message alone, so "ctx" and "mode"
    // vanish. Joined errors without such a message are separated by a newline.
    std::string message;
    // nullopt expects no data member at all, which differs from Value::EmptyObject().
    std::optional<Value> data;
    // 124 for a timeout, a contract error's own status when it is not 0, and otherwise 1.
    int status;
  };
  const base::Context bg = base::Context::Background();
  // Joined cases list the losing error first, so position cannot explain the result: subscription
  // beats service, and contract beats service. Errors with a code of their own keep it after the
  // deadline; a validation error then keeps its code, data and status 1 but takes the timeout
  // message. One with no diagnostics has no code to offer, so the service error joined to it wins,
  // and alone it ends as command.failed.
  const Case cases[] = {
      {"plain error", bg, plain, "command.failed", "boom", Value::EmptyObject(), 1},
      {"empty text", bg, base::Error::New(""), "command.failed", "", Value::EmptyObject(), 1},
      {"plain error after the deadline", Expired(), plain.Wrap("step"), "command.timeout",
       "命令执行超时", Value::EmptyObject(), 124},
      {"a deadline in the chain after the command's own", Expired(),
       base::DeadlineExceededError().Wrap("waiting"), "command.timeout", "命令执行超时",
       Value::EmptyObject(), 124},
      // A step that gave up on its own deadline while the command had time
      // (a readiness probe's two seconds) is that step's failure.
      {"a step's deadline while the command has time", Running(),
       base::DeadlineExceededError().Wrap("控制接口请求超时").Wrap("等待内核就绪超时"),
       "command.failed", "等待内核就绪超时: 控制接口请求超时: context deadline exceeded",
       Value::EmptyObject(), 1},
      {"a step's deadline in a command without one", bg,
       base::DeadlineExceededError().Wrap("waiting"), "command.failed",
       "waiting: context deadline exceeded", Value::EmptyObject(), 1},
      {"cancellation", bg, base::CanceledError().Wrap("download"), "command.canceled", "操作已取消",
       Value::EmptyObject(), 1},
      {"wrapped conflict", bg, module::ErrConfigConflict().Wrap("apply"), "config.conflict",
       "apply: 配置已被修改，请重新加载后再保存", Value::EmptyObject(), 1},
      {"conflict after the deadline", Expired(), module::ErrConfigConflict(), "config.conflict",
       "配置已被修改，请重新加载后再保存", Value::EmptyObject(), 1},
      {"joined force kill", bg,
       base::Error::Join({base::Error::New("state"), module::ErrCoreForceKilled()}),
       "inbound.cleanup_unconfirmed",
       "state\nsing-box 已强制终止，无法确认入站及路由清理，请重启设备后重试", Value::EmptyObject(),
       1},
      {"contract error status 0", bg,
       NewError(
           {.Status = 0, .HTTPStatus = 0, .Code = "x.y", .Message = "m", .Data = std::nullopt}),
       "x.y", "m", std::nullopt, 1},
      {"contract error status 2", bg,
       NewError({.Status = 2,
                 .HTTPStatus = 0,
                 .Code = "usage.invalid",
                 .Message = "用法",
                 .Data = std::nullopt})
           .Wrap("ctx"),
       "usage.invalid", "用法", std::nullopt, 2},
      {"contract error keeps its data", bg,
       NewError({.Status = 1,
                 .HTTPStatus = 0,
                 .Code = "x.y",
                 .Message = "m",
                 .Data = Value::EmptyArray()}),
       "x.y", "m", Value::EmptyArray(), 1},
      {"service error after the deadline", Expired(), svc.Wrap("mode"), "mode.invalid",
       "配置中不存在出站模式: X", Value("cause"), 1},
      {"subscription error joined with a deadline", bg,
       base::Error::Join({base::DeadlineExceededError(), sub}), "subscription.busy", "订阅正忙",
       std::nullopt, 1},
      {"subscription before service", bg, base::Error::Join({svc, sub}), "subscription.busy",
       "订阅正忙", std::nullopt, 1},
      {"validation error", bg, inbound::NewValidationError(PackageInvalid()).Wrap("更新"),
       "inbound.package_invalid", "更新: 应用无效: x", diagnostics, 1},
      {"validation error after the deadline", Expired(),
       inbound::NewValidationError(PackageInvalid()), "inbound.package_invalid", "命令执行超时",
       diagnostics, 1},
      {"empty validation error does not count", bg,
       base::Error::Join({inbound::NewValidationError({}), svc}), "mode.invalid",
       "配置中不存在出站模式: X", Value("cause"), 1},
      {"empty validation error alone", bg, inbound::NewValidationError({}), "command.failed",
       "入站配置无效", Value::EmptyObject(), 1},
      {"contract error before service error", bg,
       base::Error::Join({svc, NewError({.Status = 3,
                                         .HTTPStatus = 0,
                                         .Code = "a.b",
                                         .Message = "c",
                                         .Data = std::nullopt})}),
       "a.b", "c", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    Outcome out = Failure(c.ctx, c.err);
    EXPECT_EQ(1, out.result.Schema);
    EXPECT_FALSE(out.result.OK);
    EXPECT_EQ(c.code, out.result.Code);
    EXPECT_EQ(c.message, out.result.Message);
    // Checked apart from the content, because the comparison below is skipped when either side has
    // no data.
    EXPECT_EQ(c.data.has_value(), out.result.Data.has_value());
    if (c.data && out.result.Data) {
      EXPECT_EQ(base::json::Write(*c.data), base::json::Write(*out.result.Data));
    }
    EXPECT_EQ(c.status, out.status);
  }
}

TEST(ContractFailureTest, ValidationDataInOrderWithFieldLeftOutWhenEmpty) {
  Outcome out = Failure(base::Context::Background(), inbound::NewValidationError(PackageInvalid()));
  // Compared as whole text, so the order of members counts, and the second diagnostic must lack
  // "field" rather than hold an empty one.
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"inbound.package_invalid","message":"应用无效: x","data":{"diagnostics":[{"level":"error","code":"inbound.package_invalid","field":"app.proxy","message":"应用无效: x"},{"level":"error","code":"inbound.mode_invalid","message":"模式无效"}]}})",
      Encode(out.result));
}

}  // namespace
}  // namespace contract
