#include "internal/module/configapply/config_candidates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/fakecore/fakecore.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

namespace fs = std::filesystem;

class ConfigCandidatesTest : public testing::Test {
 protected:
  void SetUp() override {
    opts_ = NewOptions(dir_.path() + "/module");
    tmp_ = dir_.path() + "/tmp";
    fs::create_directories(tmp_);
    // Restored when the test ends: the scratch directory goes with it, and
    // later tests of the same process would make their scratch files there.
    tmpdir_.emplace("TMPDIR", tmp_);
  }
  bool ScratchLeft() const { return !fs::is_empty(tmp_); }

  testutil::TempDir dir_;
  Options opts_;
  std::string tmp_;
  std::optional<testutil::ScopedEnv> tmpdir_;
};

TEST_F(ConfigCandidatesTest, TreeCopyFollowsLinksAndRefusesSpecialFiles) {
  const std::string src = dir_.path() + "/rules";
  testutil::WriteFile(src + "/local/a.json", "A");
  testutil::WriteFile(dir_.path() + "/outside.json", "O");
  ::chmod((src + "/local/a.json").c_str(), 0644);
  fs::create_symlink(dir_.path() + "/outside.json", src + "/linked.json");
  ASSERT_TRUE(copyDirectory(src, dir_.path() + "/copy").ok());
  EXPECT_EQ(testutil::ReadFile(dir_.path() + "/copy/local/a.json"), "A");
  EXPECT_EQ(testutil::ReadFile(dir_.path() + "/copy/linked.json"), "O");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/copy/local/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(copyDirectory(dir_.path() + "/missing", dir_.path() + "/copy2").ok());
  EXPECT_EQ(copyDirectory(dir_.path() + "/outside.json", dir_.path() + "/copy3").ToString(),
            "不是配置目录: " + dir_.path() + "/outside.json");

  // A FIFO would block a reader forever; it is named and refused instead.
  ASSERT_EQ(::mkfifo((src + "/local/pipe").c_str(), 0600), 0);
  EXPECT_EQ(copyDirectory(src, dir_.path() + "/copy4").ToString(),
            "不是普通文件或目录: " + src + "/local/pipe");
}

TEST_F(ConfigCandidatesTest, MainConfigurationAndRuleSetsByTarget) {
  const std::string candidate = dir_.path() + "/candidate.json";
  testutil::WriteFile(candidate, "{");
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(validateConfig(ctx, "singbox/config.json", candidate, "{", opts_).ToString(),
            "配置不是有效 JSON");
  EXPECT_EQ(
      validateConfig(ctx, "singbox/config.json", candidate, R"({"a":1,"a":2})", opts_).ToString(),
      "配置不是有效 JSON");
  base::Error rule =
      validateConfig(ctx, "singbox/rules/local/x.json", candidate, R"({"version":9})", opts_);
  EXPECT_TRUE(rule.ToString().starts_with("规则集格式无效: ")) << rule.ToString();
  EXPECT_TRUE(validateConfig(ctx, "module", candidate, "{", opts_).ok());

  // The trial tree fails in the preparation (no inbound settings) and leaves
  // no scratch directory behind.
  testutil::WriteFile(candidate, "{}");
  testutil::WriteFile(opts_.SingBoxDir + "/rules/r.json", "{}");
  base::Error tree = validateConfig(ctx, "singbox/config.json", candidate, "{}", opts_);
  EXPECT_FALSE(tree.ok());
  EXPECT_FALSE(ScratchLeft());
  base::Error inbound = validateInboundTree(ctx, candidate, "{", "", opts_);
  EXPECT_FALSE(inbound.ok());
  EXPECT_FALSE(ScratchLeft());
}

}  // namespace
}  // namespace module
