// "logs export" as a user sees it: the diagnostics archive written to the
// path given (positional or --output), the manager versions it records, and
// the envelopes of targets it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/cli/blackbox.h"
#include "testing/testutil/namespaces.h"

namespace blackbox {
namespace {

std::string Exported(const std::string& path) {
  return R"({"schema":1,"ok":true,"code":"logs.exported","message":"诊断包已导出","data":{"path":")" +
         path + "\"}}\n";
}

class DiagnosticsExportTest : public CliTest {
 protected:
  // The member names of a gzip-compressed tar file, as tar lists them.
  static std::vector<std::string> Members(const std::string& archive) {
    auto r = testutil::Run({"/usr/bin/env", "tar", "-tzf", archive});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      names.push_back(r.out.substr(start, nl - start));
    }
    return names;
  }
  static std::string Member(const std::string& archive, const std::string& name) {
    auto r = testutil::Run({"/usr/bin/env", "tar", "-xOzf", archive, name});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }
};

TEST_F(DiagnosticsExportTest, WritesTheArchiveWhereAsked) {
  WriteModuleFile("module.prop", "id=travolen\nversion=1.4.2\nversionCode=142\n");
  WriteModuleFile("logs/service.log",
                  "[2024-05-01 10:00:02] [INFO] [module] [module.boot] [success] [-] "
                  "fetched https://sub.example/s?token=abc123\n");
  WriteModuleFile("config/module.json", R"({"auto_start":true})");

  // A positional path, relative to the working directory, reported as given.
  auto positional = Run({"logs", "export", "--manager-version", "2.5.0", "--manager-version-code",
                         "250", "exports/diag.tar.gz"});
  EXPECT_EQ(0, positional.status);
  EXPECT_EQ(Exported("exports/diag.tar.gz"), positional.out);
  EXPECT_EQ("", positional.err);
  const std::string archive = dir_.Join("exports/diag.tar.gz");
  struct stat st;
  ASSERT_EQ(0, ::stat(archive.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"logs/service.log", "config/module.json", "README.txt"}),
            Members(archive));
  const std::string readme = Member(archive, "README.txt");
  EXPECT_NE(std::string::npos, readme.find("管理器版本: 2.5.0\n管理器版本号: 250\n"
                                           "模块版本: 1.4.2\n模块版本号: 142\n"))
      << readme;
  const std::string log = Member(archive, "logs/service.log");
  EXPECT_EQ(std::string::npos, log.find("abc123")) << log;

  // --output when no positional is given; versions default to "unknown".
  const std::string other = dir_.Join("out/other.tar.gz");
  auto output = Run({"logs", "export", "--output", other});
  EXPECT_EQ(0, output.status);
  EXPECT_EQ(Exported(other), output.out);
  EXPECT_NE(std::string::npos,
            Member(other, "README.txt").find("管理器版本: unknown\n管理器版本号: unknown\n"));

  // A positional wins over --output.
  auto both =
      Run({"logs", "export", "--output", dir_.Join("unused.tar.gz"), "exports/diag.tar.gz"});
  EXPECT_EQ(Exported("exports/diag.tar.gz"), both.out);
  EXPECT_FALSE(testutil::Exists(dir_.Join("unused.tar.gz")));
}

// Without a path the archive goes to the phone's download folder; a private
// root with a scratch folder mounted there keeps the machine's own tree clean.
TEST_F(DiagnosticsExportTest, DefaultTargetIsTheDownloadFolder) {
  WriteModuleFile("logs/service.log", "line\n");
  const std::string download = dir_.Join("download");
  const std::string root = dir_.Join("root");
  std::filesystem::create_directories(download);
  std::filesystem::create_directories(root);
  const std::string bin_dir = std::filesystem::path(bin_).parent_path().string();
  testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
    std::string entered = testutil::EnterPrivateRoot(
        root, {{download, "/sdcard/Download"}, {bin_dir, "/bin-under-test"}});
    if (!entered.empty()) return entered;
    bin_ = "/bin-under-test/" + std::filesystem::path(bin_).filename().string();
    auto r = Run({"logs", "export"});
    return std::to_string(r.status) + " " + r.out + r.err;
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: ")) GTEST_SKIP() << "no mount namespaces: " << child.report;
  EXPECT_EQ("0 " + Exported("/sdcard/Download/travolen-diagnostics.tar.gz"), child.report);
  EXPECT_EQ((std::vector<std::string>{"logs/service.log", "README.txt"}),
            Members(download + "/travolen-diagnostics.tar.gz"));
}

TEST_F(DiagnosticsExportTest, RefusedTargets) {
  std::filesystem::create_directories(dir_.Join("somedir"));
  testutil::WriteFile(dir_.Join("real.tar.gz"), "previous");
  std::filesystem::create_symlink(dir_.Join("real.tar.gz"), dir_.Join("link.tar.gz"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"logs", "export", "somedir"}, Failed("诊断包目标不是普通文件")},
      {{"logs", "export", "--output", "link.tar.gz"}, Failed("诊断包目标不是普通文件")},
      {{"logs", "export", " "}, Failed("诊断包路径不能为空")},
      {{"logs", "export", "--output="}, Failed("诊断包路径不能为空")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ("previous", testutil::ReadFile(dir_.Join("real.tar.gz")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Join("link.tar.gz")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("somedir")));
}

// A named pipe where a fixed source or a log belongs fails the command at
// once, the way a directory there does, and leaves no temporary archive; a
// link to a pipe is followed and refused the same. The pipe's releaser turns
// a wait on it into a late, wrong answer instead of a hung test.
TEST_F(DiagnosticsExportTest, PipesInPlaceOfSourcesAndLogsFailAtOnce) {
  const std::string dev = dev_root_;
  struct Case {
    std::string pipe;  // made as a named pipe
    std::string link;  // when set: a link to the pipe, the path that is named
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<std::string> kExport = {"logs", "export", "out/diag.tar.gz"};
  const Case cases[] = {
      {ModulePath("logs/service.log"),
       "",
       {{"logs", "show"}, {"logs", "clear"}, {"logs", "show", "--format", "text"}, kExport}},
      {ModulePath("logs/sing-box.log.1"), "", {{"logs", "show", "core"}, kExport}},
      {ModulePath("config/module.json"), "", {kExport}},
      {dev + "/service.json", "", {kExport}},
      {ModulePath("config/inbound/inbound.json"), "", {kExport}},
      {ModulePath("config/singbox/config.json"), "", {kExport}},
      {dir_.Join("elsewhere/pipe"), ModulePath("config/module.json"), {kExport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    WriteModuleFile("logs/service.log.1", "rotated\n");
    WriteModuleFile("logs/sing-box.log", "core\n");
    {
      testutil::ReleasedFifo pipe(c.pipe, std::chrono::seconds(5));
      std::string named = c.pipe;
      if (!c.link.empty()) {
        std::filesystem::create_directories(std::filesystem::path(c.link).parent_path());
        std::filesystem::create_symlink(c.pipe, c.link);
        named = c.link;
      }
      for (const std::vector<std::string>& args : c.commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto start = std::chrono::steady_clock::now();
        auto r = Run(args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(Failed("open " + named + ": not a regular file"), r.out);
        EXPECT_EQ("", r.err);
      }
      if (!c.link.empty()) std::filesystem::remove(c.link);
    }
    std::filesystem::remove(c.pipe);
    // A refused clear leaves the rotated copy; a failed export leaves nothing.
    EXPECT_EQ("rotated\n", testutil::ReadFile(ModulePath("logs/service.log.1")));
    EXPECT_FALSE(testutil::Exists(dir_.Join("out/diag.tar.gz")));
    if (std::filesystem::exists(dir_.Join("out"))) {
      EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("out")));
    }
  }
}

// The command's time-out ends an export: a deadline already passed when the
// archive starts leaves neither the target nor a temporary file.
TEST_F(DiagnosticsExportTest, TimeOutEndsTheExport) {
  WriteModuleFile("logs/service.log", "line\n");
  WriteModuleFile("config/module.json", "{}");
  auto r = Run({"--timeout", "1ns", "logs", "export", "out/diag.tar.gz"});
  EXPECT_EQ(124, r.status);
  EXPECT_EQ(Failed("command.timeout", "命令执行超时"), r.out);
  EXPECT_FALSE(testutil::Exists(dir_.Join("out/diag.tar.gz")));
  if (std::filesystem::exists(dir_.Join("out"))) {
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("out")));
  }
}

// Rule-set directories are walked only as real directories: a linked
// "remote" or "local" directory, or a linked "rules" above them, brings
// nothing of what it points at into the archive. A linked catalog root is
// still read, as the catalog itself reads through it.
TEST_F(DiagnosticsExportTest, LinkedRuleSetDirectoriesAreNotWalked) {
  testutil::WriteFile(dir_.Join("outside/rules/secret.srs"), "outside-remote-secret");
  testutil::WriteFile(dir_.Join("outside/rules/local/x.json"), R"({"password":"outside-local"})");
  testutil::WriteFile(dir_.Join("outside/rules/remote/y.srs"), "outside-remote-y");
  testutil::WriteFile(dir_.Join("outside/catalog/local/meta.json"), R"({"id":"local"})");
  std::filesystem::create_directories(ModulePath("config/singbox/rules"));
  std::filesystem::create_directories(ModulePath("data"));
  std::filesystem::create_directory_symlink(dir_.Join("outside/rules"),
                                            ModulePath("config/singbox/rules/remote"));
  std::filesystem::create_directory_symlink(dir_.Join("outside/rules/local"),
                                            ModulePath("config/singbox/rules/local"));
  std::filesystem::create_directory_symlink(dir_.Join("outside/catalog"),
                                            ModulePath("data/catalog"));

  auto r = Run({"logs", "export", "a.tar.gz"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ((std::vector<std::string>{"data/catalog/local/meta.json", "README.txt"}),
            Members(dir_.Join("a.tar.gz")));

  // "rules" itself a link to a tree holding real local and remote folders.
  std::filesystem::remove_all(ModulePath("config/singbox/rules"));
  std::filesystem::create_directory_symlink(dir_.Join("outside/rules"),
                                            ModulePath("config/singbox/rules"));
  auto through = Run({"logs", "export", "b.tar.gz"});
  ASSERT_EQ(0, through.status) << through.out;
  EXPECT_EQ((std::vector<std::string>{"data/catalog/local/meta.json", "README.txt"}),
            Members(dir_.Join("b.tar.gz")));
}

}  // namespace
}  // namespace blackbox
