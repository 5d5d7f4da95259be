#include "internal/module/diagnostics/core_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/module/diagnostics/oplog.h"
#include "internal/module/options/errors.h"
#include "internal/serviceapi/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

TEST(LifecycleFailureTest, TextIsTheMessageAndTheCauseStaysReachable) {
  base::Error cause = base::Error::Join({base::DeadlineExceededError(), ErrCoreForceKilled()});
  base::Error f = newLifecycleFailure("service.stop_failed", "sing-box 进程停止失败", cause);
  EXPECT_EQ("sing-box 进程停止失败", f.ToString());
  EXPECT_TRUE(f.Is(base::kCodeDeadlineExceeded));
  EXPECT_TRUE(f.Is(ErrCoreForceKilled()));
  EXPECT_EQ("service.stop_failed",
            lifecycleFailureCode(base::Error::Join({base::Error::New("x"), f.Wrap("停止")})));
  EXPECT_EQ("", lifecycleFailureCode(cause));
  // The event log takes the code and the whole text; the layers' records
  // come after it.
  EXPECT_EQ((OperationFailure{"service.stop_failed", "停止: sing-box 进程停止失败"}),
            operationFailure(f.Wrap("停止")));
  // The outermost failure wins.
  base::Error outer = newLifecycleFailure("service.core_fatal", "x；y",
                                          newLifecycleFailure("service.core_exit", "y"));
  EXPECT_EQ("service.core_fatal", lifecycleFailureCode(outer));
}

TEST(ReadyFailureTest, Classification) {
  auto http = [](int status) {
    return base::Error::WithRecord(serviceapi::HTTPError{status, "x"},
                                   std::string(serviceapi::kCodeHTTP),
                                   "Service API HTTP " + std::to_string(status) + ": x");
  };
  base::Error refused = base::OsError("dial", "127.0.0.1:9090", ECONNREFUSED)
                            .Wrap("Post \"http://127.0.0.1:9090/x\"");
  struct Case {
    const char* name;
    base::Error err;
    std::string code, message;
  } cases[] = {
      {"401", http(401), "service.api_auth", "控制接口返回 HTTP 401（认证失败）"},
      {"403 wrapped", http(403).Wrap("读取 Service API 版本失败"), "service.api_auth",
       "控制接口返回 HTTP 403（认证失败）"},
      {"404", http(404), "service.api_unavailable", "控制接口返回 HTTP 404"},
      {"cancelled", base::CanceledError(), "service.cancelled", "已取消就绪检查"},
      {"deadline", base::DeadlineExceededError().Wrap("Post"), "service.api_timeout",
       "控制接口请求超时"},
      {"refused", refused, "service.api_refused", "控制接口拒绝连接"},
      {"version",
       serviceapi::ErrAPIVersionTooOld().Rewrap(
           "Service API 版本过旧: 核心=0, Travolen 最低要求=1"),
       "service.api_version", "Service API 版本过旧: 核心=0, Travolen 最低要求=1"},
      {"no instance", serviceapi::ErrNoActiveInstance(), "service.no_instance",
       "控制接口尚未报告活动内核"},
      {"unchanged", errUnchangedCoreInstance(), "service.instance_unchanged",
       "控制接口仍报告重载前的内核实例"},
      {"other", base::Error::New("decode"), "service.api_unavailable", "控制接口未返回可用状态"},
      {"none", base::Error(), "service.api_unavailable", "控制接口未返回可用状态"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error f = readyFailure(c.err);
    EXPECT_EQ(c.code, lifecycleFailureCode(f));
    EXPECT_EQ(c.message, f.ToString());
    if (!c.err.ok()) {
      EXPECT_TRUE(f.Is(c.err));
    }
  }
  EXPECT_TRUE(serviceapi::IsConnectionRefused(refused))
      << "the fixture must look like the client's failure";
}

TEST(CoreFailureLineTest, Forms) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"zoned fatal line",
       "INFO x\n+0800 2024-05-01 10:00:00 FATAL start service: listen: address already in use\n",
       "start service: listen: address already in use"},
      {"negative zone", "-0330 2024-05-01 10:00:00 FATAL boom\n", "boom"},
      {"plain form drops level and counter", "FATAL[0000] start service: bad config\n",
       "start service: bad config"},
      {"panic keeps the whole line",
       "noise\npanic: runtime error: index out of range\n\ngoroutine 1\n",
       "panic: runtime error: index out of range"},
      {"runtime abort", "fatal error: concurrent map writes\n",
       "fatal error: concurrent map writes"},
      {"FATAL and a blank", "  FATAL   something   broke  \n", "FATAL something broke"},
      {"the first one wins", "panic: first\nFATAL[0001] second\n", "panic: first"},
      {"unfinished last line ignored", "INFO ok\nFATAL[0000] cut off", ""},
      {"no newline at all", "FATAL[0000] x", ""},
      {"bracket never closed", "FATAL[0000 x\nFATAL[0001] y\n", "y"},
      {"too short for a form", "FATAL\npanic:\nfatal error:\n", ""},
      {"zone shape wrong", "+08 2024-05-01 10:00:00 FATAL x\n+0800 2024-05-01T10:00:00 FATAL x\n",
       ""},
      {"empty message after redaction ends the search", "FATAL[0000]   \nFATAL[0001] later\n", ""},
      {"secrets are hidden",
       "FATAL[0000] fetch https://user:pa55@example.com/sub?token=abc failed\n",
       "fetch [订阅链接已隐藏] failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, coreFailureLine(c.output));
  }
}

// A core log and the checkpoints taken on it.
class CheckpointTest : public ::testing::Test {
 public:
  void Append(const std::string& text) { testutil::WriteFile(log, testutil::ReadFile(log) + text); }
  base::Error Diagnose(const coreLogCheckpoint& cp) { return cp.failure(log, cause); }

  testutil::TempDir dir;
  std::string log = dir.Join("logs/sing-box.log");
  base::Error cause = newLifecycleFailure("service.core_exit", "sing-box 进程在就绪前退出");
};

TEST_F(CheckpointTest, NewFatalLineBecomesTheFailure) {
  testutil::WriteFile(log, "INFO[0000] old\nFATAL[0000] old failure\n");
  coreLogCheckpoint cp = checkpointCoreLog(log);
  ASSERT_TRUE(cp.status);
  EXPECT_EQ(int64_t(39), cp.status->size);
  EXPECT_EQ("INFO[0000] old\nFATAL[0000] old failure\n", cp.tail);
  Append(
      "INFO[0000] starting\n+0800 2024-05-01 10:00:00 FATAL start service: listen: address already "
      "in use\n");
  base::Error f = Diagnose(cp);
  EXPECT_EQ("start service: listen: address already in use；sing-box 进程在就绪前退出",
            f.ToString());
  EXPECT_EQ("service.core_fatal", lifecycleFailureCode(f));
  EXPECT_TRUE(f.Is(cause));
}

TEST_F(CheckpointTest, Rules) {
  struct Case {
    const char* name;
    std::string before;                           // the log at the checkpoint; "-" for no file
    std::function<void(CheckpointTest&)> change;  // what happens to it
    bool fatal;                                   // whether the fatal line is found
  } cases[] = {
      {"empty log scanned from its first byte", "",
       [](CheckpointTest& t) { t.Append("FATAL[0000] x\n"); }, true},
      {"no file at the checkpoint", "-", [](CheckpointTest& t) { t.Append("FATAL[0000] x\n"); },
       false},
      {"nothing written", "INFO a\n", [](CheckpointTest&) {}, false},
      {"rotated away", "INFO a\n",
       [](CheckpointTest& t) {
         std::filesystem::rename(t.log, t.log + ".1");
         testutil::WriteFile(t.log, "INFO a\nINFO b\nFATAL[0000] x\n");
       },
       false},
      {"rewritten in place", "INFO a\n",
       [](CheckpointTest& t) {
         std::string bigger = "INFO b\nFATAL[0000] x\n";
         FILE* f = std::fopen(t.log.c_str(), "r+");
         std::fwrite(bigger.data(), 1, bigger.size(), f);
         std::fclose(f);
       },
       false},
      {"checkpoint inside a line: its rest is dropped", "INFO a\nINFO b",
       [](CheckpointTest& t) { t.Append(" FATAL[0000] not a line start\nFATAL[0001] x\n"); }, true},
      {"the partial line alone", "INFO a\nINFO b",
       [](CheckpointTest& t) { t.Append(" and FATAL[0000] x\n"); }, false},
      {"unfinished last line", "INFO a\n", [](CheckpointTest& t) { t.Append("FATAL[0000] x"); },
       false},
      {"more than 16 KiB new: only the last 16 KiB", "INFO a\n",
       [](CheckpointTest& t) {
         t.Append("FATAL[0000] early\n" + std::string(17000, 'n') + "\nINFO c\n");
       },
       false},
      {"more than 16 KiB new, fatal at the end", "INFO a\n",
       [](CheckpointTest& t) { t.Append(std::string(17000, 'n') + "\nFATAL[0000] x\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Join("logs"));
    if (c.before != "-") testutil::WriteFile(log, c.before);
    coreLogCheckpoint cp = checkpointCoreLog(log);
    c.change(*this);
    base::Error f = Diagnose(cp);
    if (c.fatal) {
      EXPECT_EQ("x；sing-box 进程在就绪前退出", f.ToString());
    } else {
      EXPECT_TRUE(f.Is(cause));
      EXPECT_EQ("sing-box 进程在就绪前退出", f.ToString());
    }
  }
}

TEST_F(CheckpointTest, CancellationIsNeverACoreFailure) {
  testutil::WriteFile(log, "");
  coreLogCheckpoint cp = checkpointCoreLog(log);
  Append("FATAL[0000] x\n");
  base::Error cancelled = readyFailure(base::CanceledError());
  base::Error f = cp.failure(log, cancelled);
  EXPECT_EQ("service.cancelled", lifecycleFailureCode(f));
  EXPECT_EQ("已取消就绪检查", f.ToString());
}

}  // namespace
}  // namespace module
