#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

// Expected values in these tables are what Go's standard library returns for
// the same inputs.

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Invalid UTF-8: each bad byte alone; a valid rune right after survives.
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"中文 节点", "\"中文 节点\""},
      {"é\u0301", "\"é\u0301\""},        // a combining mark is printable
      {"\U0001F600", "\"\U0001F600\""},  // a symbol beyond the BMP
      {"\uFFFD", "\"\uFFFD\""},          // a real U+FFFD is printable
      {"\u00a0", R"("\u00a0")"},         // spaces other than ASCII are not
      {"\u2028", R"("\u2028")"},
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},  // format characters
      {"\ue000", R"("\ue000")"},                          // private use
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Quote(c.in));
  }
}

TEST(IsPrintTest, TableEdges) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {U' ', true},   {U'~', true},    {0x7F, false},   {0x9F, false},     {0xA0, false},
      {0xA1, true},   {0xAD, false},   {0x4E2D, true},  {0x3000, false},   {0xD800, false},
      {0xFFFD, true}, {0xFFFE, false}, {0x1F600, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(c.want, IsPrint(c.r));
  }
}

TEST(SplitTest, PiecesBetweenSeparators) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a\nb", {"a", "b"}}, {"a\n", {"a", ""}}, {"\n\na", {"", "", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Split(c.in, '\n')) << c.in;
}

TEST(FieldsTest, PiecesBetweenRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"1: FLOCK  ADVISORY  WRITE", {"1:", "FLOCK", "ADVISORY", "WRITE"}},
      {"a\u3000b\u0085c", {"a", "b", "c"}},
      {"a\xa0"
       "b",
       {"a\xa0"
        "b"}},  // a stray byte of a space's encoding is no space
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Fields(c.in)) << c.in;
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\n x y \r\v\f", "x y"},
      {"\u00a0\u3000x\u2029\u0085", "x"},
      {"\u1680\u2000\u200a\u202f\u205fx\u2028", "x"},
      {"  ", ""},
      {"", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\u180e x", "\u180e x"},
      // Stray bytes of a space's encoding are not white space.
      {"x\xa0", "x\xa0"},
      {"\xc2x\xc2", "\xc2x\xc2"},
      {"\x85 x \xe3\x80", "\x85 x \xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(c.want, TrimSpace(c.in));
  }
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(0x1C));
}

TEST(ParseDurationTest, Values) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    int64_t want_ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0h", 0},
      {"00s", 0},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1h30m", 5400000000000},
      {"1m30s", 90000000000},
      {"90s", 90000000000},
      {"1.5m", 90000000000},
      {"-3s", -3000000000},
      {"+3s", 3000000000},
      {"1h1h", 7200000000000},
      {"100ns", 100},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"2ms", 2000000},
      {"0.1ns", 0},
      {"1.0000000001s", 1000000000},
      {"1.00000000000000000000000001s", 1000000000},
      {"0.000000001h", 3600},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<nanoseconds> r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.want_ns, r->count());
  }
}

// The core's durations add the day unit and otherwise read as Go's; Go's own
// reader keeps refusing it.
TEST(ParseCoreDurationTest, AddsTheDayUnitOnly) {
  struct Case {
    std::string in;
    int64_t want_ns;  // -1: refused
  } cases[] = {
      {"1d", 86400000000000},
      {"1d12h", 129600000000000},
      {"0.5d", 43200000000000},
      {"1h30m", 5400000000000},
      {"", -1},
      {"1", -1},
      {"1D", -1},
      {"1w", -1},
      {"107000d", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<nanoseconds> r = ParseCoreDuration(c.in);
    if (c.want_ns < 0) {
      ASSERT_FALSE(r.ok()) << r->count();
      EXPECT_TRUE(r.error().Is(kCodeInvalidDuration));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(c.want_ns, r->count());
    }
  }
  Result<nanoseconds> go = ParseDuration("1d");
  ASSERT_FALSE(go.ok());
  EXPECT_EQ(R"(time: unknown unit "d" in duration "1d")", go.error().ToString());
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1sm", R"(time: unknown unit "sm" in duration "1sm")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // The time package escapes every non-ASCII and control byte.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {std::string("1\x00", 2), R"(time: unknown unit "\x00" in duration "1\x00")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<nanoseconds> r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << r->count();
    EXPECT_EQ(c.want, r.error().ToString());
    EXPECT_TRUE(r.error().Is(kCodeInvalidDuration));
  }
}

TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {1000001, "1.000001ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {-3000000000, "-3s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3661000000001, "1h1m1.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, FormatDuration(nanoseconds(c.ns)));
    // Every formatted duration reads back as itself.
    Result<nanoseconds> back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ(c.ns, back->count());
  }
}

TEST(ParseIntTest, Values) {
  struct Case {
    std::string in;
    int base;
    int bits;
    int64_t want;
  } cases[] = {
      {"0", 0, 64, 0},
      {"+7", 10, 64, 7},
      {"-7", 10, 64, -7},
      {"0x1F", 0, 64, 31},
      {"0X1f", 0, 64, 31},
      {"0o17", 0, 64, 15},
      {"0O17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"1_000", 0, 64, 1000},
      {"0x_1f", 0, 64, 31},
      {"0_7", 0, 64, 7},
      {"-0x_8", 0, 64, -8},
      {"z", 36, 64, 35},
      {"ff", 16, 0, 255},
      {"127", 10, 8, 127},
      {"-128", 10, 8, -128},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min()},
      {"-0x8000000000000000", 0, 64, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(c.want, *r);
  }
}

TEST(ParseIntTest, Errors) {
  struct Case {
    std::string in;
    int base;
    int bits;
    std::string_view code;
    std::string want;
  } cases[] = {
      {"", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"08", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0b", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"0x", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      // Underscores only with base 0, and only between digits.
      {"1_000", 10, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_1", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1__0", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1.5", 0, 64, kCodeSyntax, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {" 1", 10, 64, kCodeSyntax, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"中", 10, 64, kCodeSyntax, "strconv.ParseInt: parsing \"中\": invalid syntax"},
      {"9223372036854775808", 10, 64, kCodeRange,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, kCodeRange,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 0, 64, kCodeRange,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"0x8000000000000000", 0, 64, kCodeRange,
       R"(strconv.ParseInt: parsing "0x8000000000000000": value out of range)"},
      {"128", 10, 8, kCodeRange, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, kCodeRange, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"12", 1, 64, kCodeBadArgument, R"(strconv.ParseInt: parsing "12": invalid base 1)"},
      {"-12", 37, 64, kCodeBadArgument, R"(strconv.ParseInt: parsing "-12": invalid base 37)"},
      {"12", 10, 65, kCodeBadArgument, R"(strconv.ParseInt: parsing "12": invalid bit size 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(c.want, r.error().ToString());
    EXPECT_EQ(c.code, r.error().code());
  }
}

TEST(ParseUintTest, ValuesAndErrors) {
  struct Case {
    std::string in;
    int base;
    int bits;
    uint64_t want;
    std::string_view code;  // empty when it parses
    std::string error;
  } cases[] = {
      {"18446744073709551615", 10, 64, std::numeric_limits<uint64_t>::max(), {}, ""},
      {"255", 10, 8, 255, {}, ""},
      {"0xff_ff", 0, 16, 65535, {}, ""},
      {"18446744073709551616", 10, 64, 0, kCodeRange,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"256", 10, 8, 0, kCodeRange, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"0x1_0000", 0, 16, 0, kCodeRange,
       R"(strconv.ParseUint: parsing "0x1_0000": value out of range)"},
      {"+1", 10, 64, 0, kCodeSyntax, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 10, 64, 0, kCodeSyntax, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", 10, 64, 0, kCodeSyntax, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"1", 0, -1, 0, kCodeBadArgument, R"(strconv.ParseUint: parsing "1": invalid bit size -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<uint64_t> r = ParseUint(c.in, c.base, c.bits);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(c.want, *r);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(c.error, r.error().ToString());
      EXPECT_EQ(c.code, r.error().code());
    }
  }
}

TEST(ParseBoolTest, GoAcceptedSet) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    Result<bool> r = ParseBool(t);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    Result<bool> r = ParseBool(f);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  for (std::string_view bad : {"yes", "tRUE", "", " true", "2"}) {
    SCOPED_TRACE(bad);
    Result<bool> r = ParseBool(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ("strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax",
              r.error().ToString());
    EXPECT_TRUE(r.error().Is(kCodeSyntax));
  }
}

TEST(ErrnoTextTest, GoLinuxTexts) {
  struct Case {
    int errnum;
    std::string want;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EINTR, "interrupted system call"},
      {EBADF, "bad file descriptor"},
      {EAGAIN, "resource temporarily unavailable"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOSPC, "no space left on device"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ECONNREFUSED, "connection refused"},
      {ESTALE, "stale file handle"},
      {EHWPOISON, "memory page has hardware error"},
      // Numbers without a text.
      {0, "errno 0"},
      {41, "errno 41"},
      {134, "errno 134"},
      {-1, "errno -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(c.want, ErrnoText(c.errnum));
  }
}

TEST(OsErrorTest, TextCodeAndErrno) {
  struct Case {
    int errnum;
    std::string_view code;
  } cases[] = {
      {ENOENT, kCodeNotFound},  {EEXIST, kCodeExist},
      {ENOTEMPTY, kCodeExist},  {EACCES, kCodePermission},
      {EPERM, kCodePermission}, {ENOSPC, kCodeNoSpace},
      {EIO, kCodeIO},           {EAGAIN, kCodeIO},
      {ENOTDIR, kCodeIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    Error e = OsError("open", "/data/x.json", c.errnum);
    EXPECT_EQ("open /data/x.json: " + ErrnoText(c.errnum), e.ToString());
    EXPECT_EQ(c.code, e.code());
    // The errno stays recoverable through wrapping.
    Error wrapped = e.Wrap("loading catalog");
    EXPECT_TRUE(wrapped.Is(c.code));
    ASSERT_NE(nullptr, wrapped.As<Errno>());
    EXPECT_EQ(c.errnum, wrapped.As<Errno>()->value);
  }
  EXPECT_EQ("open /x: no such file or directory", OsError("open", "/x", ENOENT).ToString());
}

TEST(SyscallErrorTest, TextCodeAndErrno) {
  Error e = SyscallError("flock", EAGAIN);
  EXPECT_EQ("flock: resource temporarily unavailable", e.ToString());
  EXPECT_EQ(kCodeIO, e.code());
  ASSERT_NE(nullptr, e.As<Errno>());
  EXPECT_EQ(EAGAIN, e.As<Errno>()->value);
  EXPECT_TRUE(SyscallError("mkdir", EEXIST).Is(kCodeExist));
}

TEST(EqualFoldASCIITest, AgreesWithLowerCasing) {
  struct Case {
    std::string_view a, b;
  } cases[] = {
      {"Content-Length", "content-length"},
      {"CONNECTION", "connection"},
      {"Host", "Hosts"},
      {"", ""},
      {"[", "{"},  // one past Z and one past z are no pair
      {"@", "`"},
      {"\xc3\x84", "\xc3\xa4"},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerASCII(c.a) == ToLowerASCII(c.b), EqualFoldASCII(c.a, c.b))
        << c.a << " " << c.b;
  }
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("Host", "Hosts"));
}

}  // namespace
}  // namespace base
