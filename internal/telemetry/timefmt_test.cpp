/*
 * Checks the time functions against fixed instants and strings. Valid text is parsed first, its
 * fields compared, and for RFC 3339 written back to the same text; malformed strings must yield
 * nullopt. The day and arithmetic tests build their inputs with ParseRFC3339, so a parser failure
 * shows up there as well.
 */
#include "internal/telemetry/timefmt.h"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

TEST(TimeFormatTest, WritesAndReadsRFC3339) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  // The last three rows name the same second at offsets zero, +08:00 and -04:30, which shows that
  // the offset is subtracted with the right sign and kept for writing. Their fractions cover
  // padding and trimming.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-17T01:02:03.5Z", 1797469323, 500000000, 0},
      {"2026-12-17T09:02:03.000000001+08:00", 1797469323, 1, 28800},
      {"2026-12-16T20:32:03.12-04:30", 1797469323, 120000000, -16200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Time> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(c.unix_seconds, t->unix_seconds);
    EXPECT_EQ(c.nanos, t->nanos);
    EXPECT_EQ(c.offset, t->offset_seconds);
    EXPECT_EQ(c.text, FormatRFC3339(*t));
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time{}.IsZero());
  // Among these are a day February lacks, a missing zone, a point without digits, a tenth
  // fractional digit, hour 24, an offset without its colon and trailing text.
  for (const char* bad :
       {"", "2026-12-17", "2026-12-17 01:02:03Z", "2026-02-30T00:00:00Z", "2026-12-17T01:02:03",
        "2026-12-17T01:02:03.Z", "2026-12-17T01:02:03.1234567891Z", "2026-12-17T24:00:00Z",
        "2026-12-17T01:02:03+0800", "2026-12-17T01:02:03Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeFormatTest, HTTPDatesInTheirThreeForms) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    std::optional<Time> t = ParseHTTPDate(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(want, t->unix_seconds);
  }
  // A bare number of seconds is not a date, and a zone other than GMT is refused.
  for (const char* bad : {"", "120", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

TEST(TimeFormatTest, TheShanghaiDayTurnsAtSixteenUTC) {
  Time before = *ParseRFC3339("2026-12-16T15:59:59.999Z");
  Time after = *ParseRFC3339("2026-12-16T16:00:00Z");
  EXPECT_EQ("2026-12-16", ShanghaiDate(before));
  EXPECT_EQ("2026-12-17", ShanghaiDate(after));
  EXPECT_EQ(after, NextShanghaiMidnight(before));
  // Midnight itself belongs to the new day, so the next one is 24 hours on.
  EXPECT_EQ(*ParseRFC3339("2026-12-17T16:00:00Z"), NextShanghaiMidnight(after));
}

TEST(TimeFormatTest, ArithmeticAcrossSecondsAndSigns) {
  Time t = *ParseRFC3339("2026-12-16T00:00:00.9Z");
  EXPECT_EQ("2026-12-16T00:00:01.1Z", FormatRFC3339(t.Add(std::chrono::milliseconds(200))));
  EXPECT_EQ("2026-12-15T23:59:59.9Z", FormatRFC3339(t.Add(std::chrono::seconds(-1))));
  // The seconds differ by -1 and the nanos by 800000000, which together make -200 ms.
  EXPECT_EQ(std::chrono::milliseconds(-200), t.Sub(t.Add(std::chrono::milliseconds(200))));
  EXPECT_EQ(std::chrono::nanoseconds::min(), Time{}.Sub(t));
}

}  // namespace
}  // namespace telemetry
