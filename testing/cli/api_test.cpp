// The "api" group as a user sees it: usage and root rules, creating the
// credentials once, handing out the connection, and the host's state with
// nothing listening and with a real host serving the module's settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/base/json.h"
#include "testing/cli/blackbox.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

constexpr char kUsage[] =
    R"({"schema":1,"ok":false,"code":"usage.invalid","message":"用法: travolenctl api init|start|status|access"})"
    "\n";
constexpr char kRootRequired[] =
    R"({"schema":1,"ok":false,"code":"api.root_required","message":"管理接口设置只能由 Root 读取和操作"})"
    "\n";
constexpr char kInitialized[] =
    R"({"schema":1,"ok":true,"code":"api.initialized","message":"管理接口凭据已初始化","data":{"listen":"127.0.0.1:9091"}})"
    "\n";

class ApiTest : public CliTest {
 protected:
  base::json::Value Data(const testutil::RunResult& r) const {
    auto v = base::json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    if (!v.ok() || v->Find("data") == nullptr) return {};
    return *v->Find("data");
  }
};

TEST_F(ApiTest, UsageComesBeforeRootAndRootBeforeTheVerb) {
  struct Case {
    std::vector<std::string> args;
    bool nobody;
    int status;
    std::string out;
  } cases[] = {
      {{"api"}, false, 2, kUsage},
      {{"api", "init", "extra"}, false, 2, kUsage},
      {{"api", "bogus"}, false, 2, kUsage},
      {{"api", "INIT"}, false, 2, kUsage},
      {{"api"}, true, 2, kUsage},
      {{"api", "status", "x"}, true, 2, kUsage},
      {{"api", "bogus"}, true, 1, kRootRequired},
      {{"api", "init"}, true, 1, kRootRequired},
      {{"api", "access"}, true, 1, kRootRequired},
      {{"api", "status"}, true, 1, kRootRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
    auto r = c.nobody ? RunAsNobody(c.args) : Run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  EXPECT_FALSE(testutil::Exists(ModulePath("config/api.json")));
}

TEST_F(ApiTest, InitOnceThenAccess) {
  auto missing = Run({"api", "access"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":false,"code":"command.failed","message":"读取 API 配置失败: lstat )" +
          ModulePath("config/api.json") + R"(: no such file or directory","data":{}})" + "\n",
      missing.out);

  auto first = Run({"api", "init"});
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ(kInitialized, first.out);
  std::string file = testutil::ReadFile(ModulePath("config/api.json"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(ModulePath("config/api.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  auto second = Run({"api", "init"});
  EXPECT_EQ(kInitialized, second.out);
  EXPECT_EQ(file, testutil::ReadFile(ModulePath("config/api.json")));

  auto settings = base::json::Parse(file);
  ASSERT_TRUE(settings.ok());
  testutil::WriteFile(dir_.Join("cert.pem"), settings->Find("certificate")->as_string());
  auto sha = testutil::Run(
      {"/bin/sh", "-c",
       "/usr/bin/openssl x509 -in " + dir_.Join("cert.pem") + " -outform DER | sha256sum"});
  auto access = Run({"api", "access"});
  EXPECT_EQ(0, access.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"api.access","message":"管理接口连接信息","data":{"address":"https://127.0.0.1:9091","secret":")" +
          settings->Find("secret")->as_string() + R"(","certificate_sha256":")" +
          sha.out.substr(0, 64) + "\"}}\n",
      access.out);

  // A settings file others may read is refused, whatever its content.
  ::chmod(ModulePath("config/api.json").c_str(), 0644);
  auto loose = Run({"api", "access"});
  EXPECT_EQ(1, loose.status);
  EXPECT_NE(std::string::npos, loose.out.find("API 配置必须为仅所有者可读写的普通文件"));
  EXPECT_EQ(std::string::npos, loose.out.find(settings->Find("secret")->as_string()));
}

TEST_F(ApiTest, StatusUnavailableThenReady) {
  if (!testutil::InPrivateNetwork()) return;
  ASSERT_EQ(0, Run({"api", "init"}).status);
  auto down = Run({"api", "status"});
  EXPECT_EQ(0, down.status);
  EXPECT_EQ(
      R"({"schema":1,"ok":true,"code":"api.status","message":"模块管理接口状态","data":{"listen":"127.0.0.1:9091","state":"unavailable"}})"
      "\n",
      down.out);

  WriteModuleFile("module.prop", "version=v9.8.7\nversionCode=987\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string serve = SelfDir() + "/apiserve";
    ::execl(serve.c_str(), serve.c_str(), module_.c_str(), nullptr);
    _exit(127);
  }
  testutil::RunResult ready;
  for (int i = 0; i < 100; i++) {
    ready = Run({"api", "status"});
    if (ready.out.find("\"state\":\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Another secret in the settings: the host answers 401, which reads as
  // "unavailable".
  std::string file = testutil::ReadFile(ModulePath("config/api.json"));
  auto settings = base::json::Parse(file);
  ASSERT_TRUE(settings.ok());
  std::string secret = settings->Find("secret")->as_string();
  std::string changed = file;
  changed.replace(changed.find(secret), secret.size(), std::string(64, 'a'));
  testutil::WriteFile(ModulePath("config/api.json"), changed);
  auto replaced = Run({"api", "status"});
  testutil::WriteFile(ModulePath("config/api.json"), file);
  EXPECT_NE(std::string::npos, replaced.out.find("\"state\":\"unavailable\"")) << replaced.out;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(0, ready.status);
  base::json::Value data = Data(ready);
  std::vector<std::string> keys;
  for (const auto& m : data.object()) keys.push_back(m.key);
  EXPECT_EQ(
      (std::vector<std::string>{"api_version", "capabilities", "instance_id", "listen", "memory",
                                "pid", "platform", "state", "version", "version_code"}),
      keys);
  EXPECT_EQ("ready", data.Find("state")->as_string());
  EXPECT_EQ("127.0.0.1:9091", data.Find("listen")->as_string());
  EXPECT_EQ(pid, data.Find("pid")->as_int64());
  EXPECT_EQ(32u, data.Find("instance_id")->as_string().size());
  EXPECT_EQ("v9.8.7", data.Find("version")->as_string());
  EXPECT_EQ("987", data.Find("version_code")->as_string());
}

}  // namespace
}  // namespace blackbox
