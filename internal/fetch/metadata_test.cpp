/*
 * Checks the header parsing with tables of literal inputs and expected results, passed through
 * ParseMetadata or straight to the decoder under test. The table loops put each case in a
 * SCOPED_TRACE, so a failure tells which row broke. The tables compare diagnostics whole, so a
 * changed message text fails just as a changed code does.
 */
#include "internal/fetch/metadata.h"

#include <gtest/gtest.h>

namespace fetch {
namespace {

TEST(ParseMetadataTest, UpdateInterval) {
  // The header counts hours and the result seconds: 24 gives 24 * 3600 = 86400. The last row is
  // the largest usable value, 2562047788015215 * 3600 = 9223372036854774000, which lies 1807 below
  // the int64_t maximum; one more hour would pass it.
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"24", 86400},
      {" 1 ", 3600},
      {"+2", 7200},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"daily", std::nullopt},
      {"1.5", std::nullopt},
      // Hours whose seconds overflow a signed 64-bit integer are unusable.
      {"2562047788015216", std::nullopt},
      {"2562047788015215", int64_t{2562047788015215} * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ResponseMeta m = ParseMetadata(200, {{"profile-update-interval", c.value}});
    EXPECT_EQ(c.seconds, m.update_interval);
    if (c.seconds) {
      EXPECT_TRUE(m.diagnostics.empty());
    } else {
      // Must be an ASSERT: with an empty vector the next check would index past its end.
      ASSERT_EQ(1u, m.diagnostics.size());
      EXPECT_EQ((Diagnostic{0, "", "header.profile_update_interval_invalid",
                            "invalid profile-update-interval header"}),
                m.diagnostics[0]);
    }
  }
  // A blank value counts as no header at all, so it yields neither an interval nor a finding,
  // unlike "daily" above.
  EXPECT_FALSE(ParseMetadata(200, {{"Profile-Update-Interval", "  "}}).update_interval);
  EXPECT_TRUE(ParseMetadata(200, {{"Profile-Update-Interval", "  "}}).diagnostics.empty());
}

TEST(ParseMetadataTest, Userinfo) {
  const Diagnostic kUpload{0, "upload", "header.subscription_userinfo_invalid",
                           "invalid subscription-userinfo field"};
  const Diagnostic kFoo{0, "foo", "header.subscription_userinfo_invalid",
                        "invalid subscription-userinfo field"};
  // A bad field is reported but leaves its valid neighbours in place. An unknown key must hold a
  // number too, so foo=bar is reported while FOO=12 passes, yet it creates no usage by itself. A
  // key without a value is skipped silently. 9223372036854775808 is one more than int64_t can
  // hold.
  struct Case {
    const char* name;
    const char* value;
    std::optional<Usage> usage;
    std::vector<Diagnostic> diagnostics;
  } cases[] = {
      {"all four", "upload=1; download=2; total=10; expire=0", Usage{1, 2, 10, 0}, {}},
      {"negative alone", "upload=-1", std::nullopt, {kUpload}},
      {"negative beside valid",
       "upload=-1;total=5",
       Usage{std::nullopt, std::nullopt, 5, std::nullopt},
       {kUpload}},
      {"unknown key bad value",
       "foo=bar;download=3",
       Usage{std::nullopt, 3, std::nullopt, std::nullopt},
       {kFoo}},
      {"unknown key number", "FOO=12", std::nullopt, {}},
      {"empty value and no equals",
       "upload=;upload;total=7",
       Usage{std::nullopt, std::nullopt, 7, std::nullopt},
       {}},
      {"later wins, key case and blanks",
       " Upload = 4 ; upload=9",
       Usage{9, std::nullopt, std::nullopt, std::nullopt},
       {}},
      {"overflow",
       "total=9223372036854775808",
       std::nullopt,
       {{0, "total", "header.subscription_userinfo_invalid",
         "invalid subscription-userinfo field"}}},
      {"blank", "   ", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseMeta m = ParseMetadata(200, {{"subscription-userinfo", c.value}});
    EXPECT_EQ(c.usage, m.usage);
    EXPECT_EQ(c.diagnostics, m.diagnostics);
  }
  // The interval finding comes before the user-info findings.
  ResponseMeta both =
      ParseMetadata(200, {{"Subscription-Userinfo", "upload=x"}, {"Profile-Update-Interval", "x"}});
  // The input lists the user info first, so the order checked here is the parser's own and not
  // that of the received headers.
  ASSERT_EQ(2u, both.diagnostics.size());
  EXPECT_EQ("header.profile_update_interval_invalid", both.diagnostics[0].code);
  EXPECT_EQ("upload", both.diagnostics[1].source);
}

// The first record has expire 0 and still prints it: an absent optional drops its key, a zero does
// not.
TEST(UsageJSONTest, OmitsAbsentMembersInFixedOrder) {
  EXPECT_EQ(R"({"upload":1,"download":2,"total":10,"expire":0})", UsageJSON(Usage{1, 2, 10, 0}));
  EXPECT_EQ(R"({"total":5})", UsageJSON(Usage{std::nullopt, std::nullopt, 5, std::nullopt}));
}

TEST(DecodeHeaderValueTest, Forms) {
  // When base64 decoding yields nothing usable, the text comes back whole, prefix included. YR==
  // carries the bits 011000 010001: the first eight are 0x61, "a", and 0001 is left over. A byte
  // outside US-ASCII costs just that byte, so a=FFb keeps its b.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Plain Title ", "Plain Title"},
      {"base64:5oiR55qE6K6i6ZiF", "我的订阅"},
      {"BASE64: 5oiR55qE6K6i6ZiF ", "我的订阅"},
      {"base64:not*base64", "base64:not*base64"},
      {"base64:ICAg", "base64:ICAg"},  // decodes to blanks only
      {"base64:/w==", "base64:/w=="},  // decodes to invalid UTF-8
      {"base64:YR==", "a"},            // bits left over before the padding are ignored
      {"=?UTF-8?B?YR==?=", "a"},
      {"=?UTF-8?B?5oiR55qE6K6i6ZiF?=", "我的订阅"},
      {"=?utf-8?q?caf=C3=A9_bar?=", "café bar"},
      {"=?ISO-8859-1?Q?caf=E9?=", "café"},
      {"=?US-ASCII?Q?a=FFb?=", "a\uFFFDb"},
      {"=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=", "ab"},  // white space between words dropped
      {"x =?UTF-8?B?YQ==?= y", "x a y"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},      // malformed word kept
      {"=?KOI8-R?B?YQ==?=", "=?KOI8-R?B?YQ==?="},  // unknown character set: raw text
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, DecodeHeaderValue(c.in));
  }
}

TEST(DecodeDispositionFileNameTest, Forms) {
  // My%20Sub.YAML is unescaped and loses its ending whatever the case; x.yaml.txt loses one
  // ending, not two. Backslashes separate directories as slashes do, and a trailing slash does not
  // empty the name: dir/ gives dir. A broken escape such as %zz stays as text, but the ending
  // still goes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"attachment; filename=My%20Sub.YAML", "My Sub"},
      {"attachment; filename=\"a\\b\\c.json\"", "c"},
      {"attachment; filename=..", ""},
      {"attachment; filename=\"dir/\"", "dir"},
      {"attachment; filename*=UTF-8''%E8%AE%A2%E9%98%85.txt", "订阅"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.yml\"", "parttwo"},
      {"attachment; filename=a+b.conf", "a+b.conf"},
      {"attachment; filename=bad%zz.txt", "bad%zz"},
      {"attachment; filename=x.yaml.txt", "x.yaml"},
      {"attachment", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=a; filename=b", ""},  // disagreeing duplicates
      {"attachment; filename=a;", "a"},
      {"/bad", ""},
      {"inline; filename=\"\xff.txt\"", "\uFFFD"},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, DecodeDispositionFileName(c.in));
  }
}

TEST(ParseMetadataTest, HeadersByAnyCaseFirstValueValidText) {
  ResponseMeta m = ParseMetadata(404, {{"etag", "\"v1\""},
                                       {"ETag", "\"v2\""},
                                       {"LAST-MODIFIED", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                       {"content-disposition", "attachment; filename=sub.yaml"},
                                       {"profile-title", "base64:VGl0bGU="},
                                       {"profile-web-page-url", "https://example.test/\xfe"}});
  // An error status does not stop the parsing: the headers of a 404 are read like those of a 200.
  EXPECT_EQ(404, m.status_code);
  EXPECT_FALSE(m.not_modified);
  EXPECT_EQ("\"v1\"", m.etag);
  EXPECT_EQ("Wed, 21 Oct 2015 07:28:00 GMT", m.last_modified);
  EXPECT_EQ("attachment; filename=sub.yaml", m.content_disposition);
  EXPECT_EQ("sub", m.file_name);
  EXPECT_EQ("Title", m.profile_title);
  EXPECT_EQ("https://example.test/\uFFFD", m.profile_web_page_url);
  EXPECT_FALSE(m.usage);
}

}  // namespace
}  // namespace fetch
