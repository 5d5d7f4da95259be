#include "internal/module/core/service_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "testing/testutil/testutil.h"

namespace module {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteServiceStateTest, WritesEveryMemberInOrder) {
  testutil::TempDir dir;
  std::string path = dir.Join("dev/travolen/service.json");
  int64_t before = NowUnix();
  base::Error e = WriteServiceState(path, "ready", 4242, 1700000000, 1700000003, "",
                                    {ServiceIdentity{"ebpf", 1700000000123}});
  ASSERT_TRUE(e.ok()) << e.ToString();
  std::string text = testutil::ReadFile(path);
  auto read = ReadServiceState(path);
  ASSERT_TRUE(read.err.ok()) << read.err.ToString();
  EXPECT_GE(read.state.UpdatedAt, before);
  EXPECT_LE(read.state.UpdatedAt, NowUnix());
  EXPECT_EQ(
      R"({"schema":1,"state":"ready","pid":4242,"started_at":1700000000,"ready_at":1700000003,"error":"",)"
      R"("updated_at":)" +
          std::to_string(read.state.UpdatedAt) +
          R"(,"active_backend":"ebpf","core_started_at_millis":1700000000123})",
      text);
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.Join("dev/travolen").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"service.json"}, Names(dir.Join("dev/travolen")));

  // An identity beside any other state is ignored.
  e = WriteServiceState(path, "stopped", 0, 0, 0, "", {ServiceIdentity{"tun", 1}});
  ASSERT_TRUE(e.ok());
  read = ReadServiceState(path);
  EXPECT_EQ("stopped", read.state.State);
  EXPECT_EQ("", read.state.ActiveBackend);
  EXPECT_EQ(0, read.state.CoreStartedAtMillis);
}

TEST(WriteServiceStateTest, ChecksInOrderLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string path;  // "" means the fixture's
    std::string state;
    int64_t pid, started, ready;
    std::vector<ServiceIdentity> identity;
    std::string err;
  } cases[] = {
      {"blank path before everything", " ", "nonsense", -1, 0, 0, {}, "服务状态路径不能为空"},
      {"state before numbers", "", "running", -1, 0, 0, {}, "服务状态无效: running"},
      {"negative pid", "", "failed", -1, 0, 0, {}, "服务状态时间或 PID 不能为负数"},
      {"negative start", "", "failed", 1, -1, 0, {}, "服务状态时间或 PID 不能为负数"},
      {"negative ready", "", "failed", 1, 0, -1, {}, "服务状态时间或 PID 不能为负数"},
      {"numbers before identities",
       "",
       "ready",
       -1,
       0,
       0,
       {{"tun", 1}, {"tun", 2}},
       "服务状态时间或 PID 不能为负数"},
      {"two identities",
       "",
       "stopped",
       0,
       0,
       0,
       {{"tun", 1}, {"tun", 2}},
       "服务状态只能记录一个核心身份"},
      {"unknown backend", "", "ready", 1, 1, 1, {{"TUN", 1}}, "服务运行身份无效"},
      {"zero start time", "", "ready", 1, 1, 1, {{"tun", 0}}, "服务运行身份无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Join("service.json");
    testutil::WriteFile(path, "previous");
    base::Error e = WriteServiceState(c.path.empty() ? path : c.path, c.state, c.pid, c.started,
                                      c.ready, "", c.identity);
    EXPECT_EQ(c.err, e.ToString());
    EXPECT_EQ("previous", testutil::ReadFile(path));
    EXPECT_EQ(std::vector<std::string>{"service.json"}, Names(dir.path()));
  }
}

TEST(WriteServiceStateTest, FailedRenameLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("service.json");
  std::filesystem::create_directories(path + "/occupied");
  base::Error e = WriteServiceState(path, "stopped", 0, 0, 0, "");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(0u, e.ToString().find("rename ")) << e.ToString();
  EXPECT_EQ(std::vector<std::string>{"service.json"}, Names(dir.path()));
}

TEST(ReadServiceStateTest, BlankPathAndMissingFile) {
  auto r = ReadServiceState("\t");
  EXPECT_EQ("服务状态路径不能为空", r.err.ToString());
  EXPECT_EQ("stopped", r.state.State);
  testutil::TempDir dir;
  r = ReadServiceState(dir.Join("none.json"));
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(service::RecordedState{}, r.state);
}

}  // namespace
}  // namespace module
