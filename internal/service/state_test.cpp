#include "internal/service/state.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/testutil/testutil.h"

namespace service {
namespace {

TEST(ReadRecordedStateTest, Files) {
  RecordedState ready12;
  ready12.State = "ready";
  ready12.PID = 12;
  RecordedState full{.Schema = 1,
                     .State = "ready",
                     .PID = 4242,
                     .StartedAt = 1700000000,
                     .ReadyAt = 1700000003,
                     .Error = "",
                     .UpdatedAt = 1700000003,
                     .ActiveBackend = "tun",
                     .CoreStartedAtMillis = 1700000000123};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    RecordedState want;
    std::string err;  // "" when none
  } cases[] = {
      {"missing file", std::nullopt, RecordedState{}, ""},
      {"only state and pid", R"({"state":"ready","pid":12})", ready12, ""},
      {"every member, unknown ones ignored",
       R"({"schema":1,"state":"ready","pid":4242,"started_at":1700000000,"ready_at":1700000003,"error":"",)"
       R"("updated_at":1700000003,"active_backend":"tun","core_started_at_millis":1700000000123,"extra":[1]})",
       full, ""},
      {"undecodable", "{", RecordedState{}, "第 1 行第 2 列: JSON 内容不完整，意外结束"},
      {"state outside the six", R"({"state":"running"})", RecordedState{}, "服务状态记录无效"},
      {"negative pid", R"({"state":"ready","pid":-1})", RecordedState{}, "服务状态记录无效"},
      // A null keeps the member empty, and an empty state is not one of the six.
      {"null state", R"({"state":null,"pid":3})", RecordedState{}, "服务状态记录无效"},
      {"empty object", "{}", RecordedState{}, "服务状态记录无效"},
      {"pid of the wrong kind", R"({"state":"ready","pid":"12"})", RecordedState{},
       "pid: 应为整数，实际为字符串"},
      {"not an object", "[]", RecordedState{}, "应为对象，实际为数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Join("service.json");
    if (c.file) testutil::WriteFile(path, *c.file);
    StateRead r = ReadRecordedState(path);
    EXPECT_EQ(c.want, r.state);
    EXPECT_EQ(c.err, r.err.ToString());
  }
}

TEST(ReadRecordedStateTest, UnreadableFileIsAFailureWithTheDefault) {
  testutil::TempDir dir;
  // A directory where the file should be.
  testutil::WriteFile(dir.Join("service.json/x"), "");
  StateRead r = ReadRecordedState(dir.Join("service.json"));
  EXPECT_EQ(RecordedState{}, r.state);
  EXPECT_FALSE(r.err.ok());
}

TEST(RecordedStateTest, JSONHasEveryMemberInOrder) {
  RecordedState s;
  EXPECT_EQ(
      R"({"schema":1,"state":"stopped","pid":0,"started_at":0,"ready_at":0,"error":"","updated_at":0,)"
      R"("active_backend":"","core_started_at_millis":0})",
      base::json::Write(ToJSON(s)));
}

}  // namespace
}  // namespace service
