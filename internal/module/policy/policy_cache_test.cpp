/*
 * Runs clearConflictingPolicyCache on real cache files that an external checker program builds,
 * and judges each outcome by that program's text dump taken before and after the call. Config
 * turns a JSON fragment into the argument the function expects, MakeCache builds a store of a
 * named variant, and Code flattens an error into one string for comparison. The tests go from
 * nothing to clean, through one removed entry, to a cache kept elsewhere under an id, and end with
 * the stages at which the clean-up can fail.
 */
#include "internal/module/policy/policy_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "internal/service/errors.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

const std::string kCheck = BOLTCHECK_BIN;

class PolicyCacheTest : public ::testing::Test {
 protected:
  // Parses with raw_members so that the members stay unparsed text, the form in which the
  // configuration may reach the function.
  base::json::Value Config(const std::string& experimental) {
    auto v = base::json::Parse("{\"experimental\":" + experimental + "}",
                               base::json::ParseOptions{.raw_members = true});
    EXPECT_TRUE(v.ok());
    return *v;
  }
  // The 4096 is the page size of the new store; the offsets computed in Failures depend on it.
  std::string MakeCache(const std::string& path, const std::string& variant) {
    auto r = testutil::Run({kCheck, "create", path, "4096", variant});
    EXPECT_EQ(0, r.status) << r.err;
    return path;
  }
  std::string Dump(const std::string& path) { return testutil::Run({kCheck, "dump", path}).out; }
  // Joins code and message so that one comparison checks both. An error of another type gives its
  // own text, which then shows up in the failed comparison.
  std::string Code(const base::Error& e) {
    const service::Error* r = e.As<service::Error>();
    return r ? r->Code + " " + r->Message : e.ToString();
  }
  testutil::TempDir dir_;
};

TEST_F(PolicyCacheTest, NothingToCleanTouchesNoFile) {
  std::string cache = dir_.Join("cache.db");
  // The last case enables the cache but no file exists yet: the call must succeed without creating
  // one. No path is given, so the default name cache.db applies.
  for (const char* exp : {"null", "{}", R"({"cache_file":{"enabled":false}})",
                          R"({"cache_file":{"enabled":true}})"}) {
    SCOPED_TRACE(exp);
    EXPECT_TRUE(clearConflictingPolicyCache(Config(exp), dir_.path(), "proxy", "x").ok());
    EXPECT_FALSE(testutil::Exists(cache));
  }
  base::json::Value none = base::json::Value::EmptyObject();
  EXPECT_TRUE(clearConflictingPolicyCache(none, dir_.path(), "proxy", "x").ok());

  // A cache file the core created but never wrote holds no choice; it stays
  // as it is.
  testutil::WriteFile(cache, "");
  EXPECT_TRUE(clearConflictingPolicyCache(Config(R"({"cache_file":{"enabled":true}})"), dir_.path(),
                                          "proxy", "x")
                  .ok());
  EXPECT_EQ("", testutil::ReadFile(cache));
}

TEST_F(PolicyCacheTest, RemovesOnlyTheConflictingChoice) {
  // Relative path inside the configuration directory.
  std::string cache = MakeCache(dir_.Join("cache.db"), "inline");
  // The "inline" variant remembers hk-01 for "proxy", so selecting hk-01 is no conflict and
  // selecting sg-01 is one.
  std::string before = Dump(cache);
  auto cfg = Config(R"({"cache_file":{"enabled":true}})");
  // Same member: unchanged.
  ASSERT_TRUE(clearConflictingPolicyCache(cfg, dir_.path(), "proxy", "hk-01").ok());
  EXPECT_EQ(before, Dump(cache));
  // Another member: only that key goes.
  ASSERT_TRUE(clearConflictingPolicyCache(cfg, dir_.path(), "proxy", "sg-01").ok());
  std::string after = Dump(cache);
  EXPECT_EQ(std::string::npos, after.find("70726f7879 ="));           // "proxy"
  EXPECT_NE(std::string::npos, after.find("6175746f = 6a702d3031"));  // auto = jp-01
  EXPECT_EQ(0, testutil::Run({kCheck, "check", cache}).status);
}

TEST_F(PolicyCacheTest, AbsolutePathAndCacheId) {
  testutil::TempDir other;
  std::string cache = MakeCache(other.Join("c.db"), "cacheid");
  auto cfg =
      Config(R"({"cache_file":{"enabled":true,"path":")" + cache + R"(","cache_id":"work"}})");
  ASSERT_TRUE(clearConflictingPolicyCache(cfg, dir_.path(), "proxy", "sg-01").ok());
  std::string after = Dump(cache);
  // The namespaced choice is gone; the root-level one of the same tag stays.
  EXPECT_EQ(std::string::npos, after.find("/00776f726b/73656c6563746564/70726f7879"));
  // This pattern is also the tail of the namespaced path, so it proves that the root-level entry
  // stayed only together with the check above it.
  EXPECT_NE(std::string::npos, after.find("/73656c6563746564/70726f7879 ="));
  // A cache id without a bucket changes nothing.
  std::string before = Dump(cache);
  auto missing =
      Config(R"({"cache_file":{"enabled":true,"path":")" + cache + R"(","cache_id":"nobody"}})");
  EXPECT_TRUE(clearConflictingPolicyCache(missing, dir_.path(), "proxy", "sg-01").ok());
  EXPECT_EQ(before, Dump(cache));
}

TEST_F(PolicyCacheTest, Failures) {
  // A directory in place of the file fails at the reading stage, before anything tries to open it
  // as a store.
  ASSERT_EQ(0, mkdir(dir_.Join("dir.db").c_str(), 0700));
  auto dir_cfg = Config(R"({"cache_file":{"enabled":true,"path":"dir.db"}})");
  EXPECT_EQ("policy.cache_failed 无法读取 sing-box 选择缓存，默认节点未修改",
            Code(clearConflictingPolicyCache(dir_cfg, dir_.path(), "proxy", "x")));
  // A link is not followed, even to a good cache.
  std::string target = MakeCache(dir_.Join("target.db"), "inline");
  ASSERT_EQ(0, symlink(target.c_str(), dir_.Join("link.db").c_str()));
  auto link_cfg = Config(R"({"cache_file":{"enabled":true,"path":"link.db"}})");
  EXPECT_EQ("policy.cache_failed 无法读取 sing-box 选择缓存，默认节点未修改",
            Code(clearConflictingPolicyCache(link_cfg, dir_.path(), "proxy", "x")));

  // Two full pages of text: the file is neither empty nor short, so it gets past reading and fails
  // on opening, with a different message.
  testutil::WriteFile(dir_.Join("junk.db"), std::string(8192, 'j'));
  auto junk = Config(R"({"cache_file":{"enabled":true,"path":"junk.db"}})");
  EXPECT_EQ("policy.cache_failed 无法打开 sing-box 选择缓存，默认节点未修改",
            Code(clearConflictingPolicyCache(junk, dir_.path(), "proxy", "x")));

  // A store that opens but whose pages are damaged: the transaction fails.
  std::string damaged = MakeCache(dir_.Join("damaged.db"), "inline");
  std::string bytes = testutil::ReadFile(damaged);
  uint64_t txid0, txid1, root;
  // The store begins with two header pages, each carrying a transaction id. They are read at 16 +
  // 48 = 64 and at 4096 + 64 = 4160.
  std::memcpy(&txid0, bytes.data() + 16 + 48, 8);
  std::memcpy(&txid1, bytes.data() + 4096 + 16 + 48, 8);
  // The header with the higher id is the current one, so its root page number is used: offset 32
  // in the first page or 4128 in the second.
  std::memcpy(&root, bytes.data() + (txid1 > txid0 ? 4096 : 0) + 16 + 16, 8);
  bytes[root * 4096] ^= 0x7f;  // the root page's own id no longer matches
  testutil::WriteFile(damaged, bytes);
  auto damaged_cfg = Config(R"({"cache_file":{"enabled":true,"path":"damaged.db"}})");
  EXPECT_EQ("policy.cache_failed 无法清除该策略组的旧选择，默认节点未修改",
            Code(clearConflictingPolicyCache(damaged_cfg, dir_.path(), "proxy", "x")));

  // A decoding failure of "experimental" is returned as it is.
  base::Error bad = clearConflictingPolicyCache(Config(R"({"cache_file":{"enabled":"yes"}})"),
                                                dir_.path(), "proxy", "x");
  ASSERT_FALSE(bad.ok());
  // No service::Error inside means that the decoding error was not wrapped as
  // "policy.cache_failed".
  EXPECT_EQ(nullptr, bad.As<service::Error>());
  EXPECT_NE(std::string::npos, bad.ToString().find("应为布尔值，实际为字符串"));
}

}  // namespace
}  // namespace module
