/*
 * Tests the policy verbs and the two written forms without running an apply. A table feeds
 * applyAppVerb a starting policy, a verb and an argument, and compares the policy or the error
 * text. The second test pins the exact JSON of the display and section forms and loads settings
 * from a temporary directory.
 */
#include "internal/module/policy/app_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/inbound/testdoc.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using Apps = std::vector<std::string>;

// Several rows pin the text form: "007:" is stored as "7:", and "00:a" removes "0:a". An entry
// already stored as "007:c" is not found by "7:c", because stored entries are compared as they
// stand.
TEST(AppPolicyTest, VerbsChangeThePolicyAsStored) {
  struct Case {
    const char* name;
    inbound::AppPolicy before;
    const char* verb;
    const char* arg;
    inbound::AppPolicy after;
    const char* error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"add to whitelist, once",
       {false, "whitelist", {"0:com.example.app"}, {}},
       "add",
       "0:com.example.app",
       {true, "whitelist", {"0:com.example.app"}, {}},
       ""},
      {"add keeps the text form",
       {true, "whitelist", {}, {}},
       "add",
       "007:com.example.app",
       {true, "whitelist", {"7:com.example.app"}, {}},
       ""},
      {"blacklist add leaves the other list",
       {true, "blacklist", {"0:a"}, {}},
       "add",
       "0:a",
       {true, "blacklist", {"0:a"}, {"0:a"}},
       ""},
      {"remove from both",
       {false, "blacklist", {"0:a", "10:b"}, {"0:a"}},
       "remove",
       "00:a",
       {false, "blacklist", {"10:b"}, {}},
       ""},
      {"stored by hand is not the text form",
       {true, "blacklist", {}, {"007:c"}},
       "remove",
       "7:c",
       {true, "blacklist", {}, {"007:c"}},
       ""},
      {"mode enables",
       {false, "blacklist", {}, {}},
       "mode",
       "whitelist",
       {true, "whitelist", {}, {}},
       ""},
      {"enable ignores its argument",
       {false, "blacklist", {}, {}},
       "enable",
       "junk",
       {true, "blacklist", {}, {}},
       ""},
      {"disable", {true, "blacklist", {}, {}}, "disable", "", {false, "blacklist", {}, {}}, ""},
      {"mode case matters", {}, "mode", "Whitelist", {}, "应用模式应为 blacklist 或 whitelist"},
      {"verb case matters", {}, "Add", "0:a", {}, "未知应用操作: Add"},
  };
  for (const auto& c : cases) {
    inbound::AppPolicy p = c.before;
    base::Error err = applyAppVerb(p, c.verb, c.arg);
    // A success must print as the empty string, which is why the rows that succeed carry "" as
    // their error.
    EXPECT_EQ(err.ToString(), c.error) << c.name;
    // On failure the resulting policy is not compared, so the "after" of the two failing rows has
    // no effect.
    if (err.ok()) {
      EXPECT_EQ(p, c.after) << c.name;
    }
  }
  // A reference without a user number fails with the parser's own code, checked by code and not by
  // text.
  inbound::AppPolicy p;
  base::Error bad = applyAppVerb(p, "add", "com.example");
  EXPECT_TRUE(bad.Is("inbound.package_invalid")) << bad.ToString();
}

TEST(AppPolicyTest, DisplayAndSectionForms) {
  const inbound::AppPolicy p{true, "whitelist", {"0:a", "10:b"}, {}};
  EXPECT_EQ(base::json::Write(ToJSON(appPolicy(p))),
            R"({"enabled":true,"mode":"whitelist","proxy_apps":"0:a,10:b","bypass_apps":""})");
  // Unlike the display form, the section keeps lists as arrays, and the empty one must appear as
  // [].
  EXPECT_EQ(
      appSectionDocument(p),
      R"({"app":{"enabled":true,"mode":"whitelist","proxy_apps":["0:a","10:b"],"bypass_apps":[]}})");

  testutil::TempDir dir;
  testutil::WriteFile(dir.path() + "/inbound.json", inbound::testdoc::Doc{}.Text());
  auto loaded = LoadAppPolicy(dir.path() + "/inbound.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().ToString();
  EXPECT_FALSE(loaded->Mode.empty());
  EXPECT_FALSE(LoadAppPolicy(dir.path() + "/missing.json").ok());
}

}  // namespace
}  // namespace module
