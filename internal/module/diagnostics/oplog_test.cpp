#include "internal/module/diagnostics/oplog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "internal/logfile/logfile.h"
#include "internal/service/errors.h"
#include "internal/subscription/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

// Collects what the code under test writes on standard error.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() {
    Restore();
    return testutil::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

class OpLogTest : public ::testing::Test {
 protected:
  OpLogTest() { opts_.LogDir = dir_.Join("logs"); }
  // The one line written, without its time stamp.
  std::string Line() const {
    std::string text = testutil::ReadFile(dir_.Join("logs/service.log"));
    std::string rest;
    EXPECT_TRUE(RE2::FullMatch(text, R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ([^\n]*)\n)", &rest))
        << text;
    return rest;
  }

  testutil::TempDir dir_;
  Options opts_;
};

TEST_F(OpLogTest, OutcomeLines) {
  struct Case {
    const char* name;
    bool persisted;
    base::Error err;
    std::string want;
  } cases[] = {
      {"success", false, base::Error(), "[INFO] [catalog] [node.add] [success] [-] 节点添加"},
      {"failure", false, base::Error::New("disk full"),
       "[ERROR] [catalog] [node.add] [failed] [operation.failed] 节点添加失败：disk full"},
      {"saved, then failed", true, base::Error::New("os.io", "reload: boom").Wrap("apply"),
       "[WARN] [catalog] [node.add] [persisted] [operation.failed] "
       "节点添加，但后续操作失败：apply: reload: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(logfile::Clear(dir_.Join("logs/service.log")).ok());
    logOperation("catalog", "node.add", "节点添加", c.persisted, c.err, opts_);
    EXPECT_EQ(c.want, Line());
  }
}

TEST_F(OpLogTest, EventsAreNormalisedAndRedacted) {
  logEvent("warning", "Service", "core start", "ready", "url https://sub/x?token=1", opts_);
  EXPECT_EQ("[WARN] [service] [core-start] [ready] [-] url [订阅链接已隐藏]", Line());
}

TEST_F(OpLogTest, BlankLogDirWritesNothing) {
  CapturedStderr err(dir_.Join("stderr"));
  for (const char* d : {"", "  "}) {
    opts_.LogDir = d;
    logOperation("c", "e", "x", false, base::Error::New("y"), opts_);
  }
  EXPECT_EQ("", err.Text());
}

TEST_F(OpLogTest, FailedWriteIsReportedAndDropped) {
  testutil::WriteFile(dir_.Join("file"), "");
  opts_.LogDir = dir_.Join("file/logs");
  CapturedStderr err(dir_.Join("stderr"));
  logEventWithCode("ERROR", "c", "e", "failed", "x", "m", opts_);
  std::string text = err.Text();
  EXPECT_EQ(0u, text.rfind("Native 日志写入失败: mkdir " + dir_.Join("file"), 0)) << text;
  EXPECT_NE(std::string::npos, text.find(": not a directory\n")) << text;
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

TEST(StructuredFailureReasonTest, Table) {
  using base::json::Value;
  struct Case {
    const char* name;
    const char* message;
    Value data;
    const char* want;
  } cases[] = {
      {"cause equal to message", "下载失败", Value(Value::Object{{"cause", "下载失败"}}),
       "下载失败"},
      {"cause differs", "下载失败", Value(Value::Object{{"cause", " timeout "}}),
       "下载失败：timeout"},
      {"cause not a string", " 下载失败 ", Value(Value::Object{{"cause", 3}}), "下载失败"},
      {"data a string", "策略组不存在", Value("proxy"), "策略组不存在：proxy"},
      {"blank string", "m", Value("  "), "m"},
      {"no data", "m", Value(), "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, structuredFailureReason(c.message, c.data));
  }
}

// Stand-ins of the typed records of the layers above, with their field names.
struct FakeLayerError {
  std::string Code, Message;
  std::optional<base::json::Value> Data;
};
struct FakeLifecycleFailure {
  std::string code, message;
};

TEST(OperationFailureTest, TypedRecordsThroughWrapping) {
  base::Error layer =
      base::Error::WithRecord(
          FakeLayerError{"subscription.fetch_failed", "下载失败",
                         base::json::Value(base::json::Value::Object{{"cause", "下载失败"}})},
          "subscription.fetch_failed", "下载失败")
          .Wrap("更新订阅");
  EXPECT_EQ((OperationFailure{"subscription.fetch_failed", "下载失败"}),
            StructuredFailure<FakeLayerError>(layer));
  EXPECT_EQ(std::nullopt, CodedFailure<FakeLifecycleFailure>(layer));

  base::Error lifecycle = base::Error::Join(
      {base::Error::New("first"),
       base::Error::WithRecord(FakeLifecycleFailure{"service.start_failed", "启动失败"},
                               "service.start_failed", "启动失败")
           .Wrap("service start")});
  EXPECT_EQ((OperationFailure{"service.start_failed", "first\nservice start: 启动失败"}),
            CodedFailure<FakeLifecycleFailure>(lifecycle));

  EXPECT_EQ((OperationFailure{"operation.failed", "a: b"}),
            operationFailure(base::Error::New("x.y", "b").Wrap("a")));

  // The real layers' records, found through wrapping and joining; the
  // subscription layer's record is tested before the service layer's.
  base::Error svc =
      service::NewError(service::Error{"policy.cache_failed", "无法打开缓存", std::nullopt});
  EXPECT_EQ((OperationFailure{"policy.cache_failed", "无法打开缓存"}),
            operationFailure(svc.Wrap("选择节点")));
  base::Error sub = subscription::NewError(subscription::Error{
      "subscription.busy", "订阅正在更新", base::json::Value("另一个进程持有锁")});
  EXPECT_EQ((OperationFailure{"subscription.busy", "订阅正在更新：另一个进程持有锁"}),
            operationFailure(base::Error::Join({svc, sub})));
}

}  // namespace
}  // namespace module
