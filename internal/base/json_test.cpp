/*
 * Pins the JSON library's exact output: written bytes, decoded values, error wording, line and
 * column, and byte offsets. Most tests are tables of inputs and expected texts, run under
 * SCOPED_TRACE so a failure names its row. Where two routes lead to the same answer, such as Parse
 * and ParseNext, Write and WriteTo, or the skimmers and a full parse, the tests run both over the
 * same texts and compare them. The Settings and Policy records further down, filled by
 * ReadSettings, serve the tests of record reading and of finding a failure's place.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace base::json {
namespace {

// escape_html comes last with a default so that a row gives it only when it wants the escaping.
struct WriteCase {
  const char* name;
  Value value;
  std::string want;
  bool escape_html = false;
};

TEST(JsonWriteTest, GoForms) {
  const WriteCase cases[] = {
      {"html kept", Value("<a href=\"x\">&</a>"), R"("<a href=\"x\">&</a>")"},
      {"html escaped", Value("<>&"), R"("\u003c\u003e\u0026")", true},
      {"line separators", Value("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"controls", Value(std::string("\x01\b\f\n\r\t\"\\\x1f\x7f/", 11)),
       "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\\u001f\x7f/\""},
      {"invalid utf8",
       Value(std::string("a\xff"
                         "b\xe2\x80")),
       R"("a\ufffdb\ufffd\ufffd")"},
      {"valid utf8 kept", Value("é😀"), "\"é😀\""},
      {"1e21", Value(1e21), "1e+21"},
      {"1e20", Value(1e20), "100000000000000000000"},
      {"1e-7", Value(1e-7), "1e-7"},
      {"1.5e-7", Value(1.5e-7), "1.5e-7"},
      {"1e-100", Value(1e-100), "1e-100"},
      {"0.000001", Value(0.000001), "0.000001"},
      {"123456789", Value(123456789.0), "123456789"},
      {"1.5", Value(1.5), "1.5"},
      {"0.1", Value(0.1), "0.1"},
      {"-0", Value(-0.0), "-0"},
      {"1.23456789e23", Value(1.23456789e23), "1.23456789e+23"},
      {"smallest", Value(5e-324), "5e-324"},
      {"nan", Value(std::nan("")), "null"},
      {"inf", Value(-std::numeric_limits<double>::infinity()), "null"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"number text", Value::Number("1.0e+3"), "1.0e+3"},
      {"empty number", Value::Number(""), "0"},
      {"invalid number", Value::Number("1."), "null"},
      {"empty array", Value::EmptyArray(), "[]"},
      {"empty object", Value::EmptyObject(), "{}"},
      {"raw compacted", Value::Raw(" { \"a\" : [ 1.0 , \"x y\" ] } \n"), R"({"a":[1.0,"x y"]})"},
      {"raw html escaped", Value::Raw("\"<\u2028\""), R"("\u003c\u2028")", true},
      {"raw html kept", Value::Raw("\"<\u2028\""), "\"<\u2028\""},
      {"invalid raw", Value::Raw("{"), "null"},
      {"members in order",
       Value(Value::Object{{"z", 1}, {"a", Value::Array{true, false, nullptr}}, {"<", "&"}}),
       R"({"z":1,"a":[true,false,null],"<":"&"})"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Write(c.value, {.escape_html = c.escape_html}));
  }
}

// Numbers were written with std::to_chars' shortest forms until the digits
// came from elsewhere; every double must keep its text.
std::string toCharsForm(double f) {
  char buf[400];
  double a = std::fabs(f);
  // Zero must be kept out of the exponent form, since it is below 1e-6 and would come out as
  // 0e+00. The bounds are uneven: 1e-6 itself is still plain, while 1e21 already has an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  size_t n = s.size();
  // std::to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07"; with n = 5 the
  // zero at index 3 is erased. Positive exponents start at 21 here and so have no leading zero to
  // drop.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

TEST(JsonWriteTest, FloatsKeepTheToCharsForm) {
  // Edges of the double range, then values with awkward digits: 0.1 + 0.2 needs 17 of them, and
  // 9007199254740992 is 2^53, above which neighbouring doubles lie 2 apart.
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::epsilon(),
                                0.1 + 0.2,
                                9007199254740992.0,
                                9007199254740994.0,
                                1.23456789e20,
                                123456789012345678.0,
                                5e-324,
                                2.5,
                                1e15 + 0.5};
  // Each power of ten and its neighbours: the edges of the plain form, and
  // whole numbers whose shortest digits end in zeros that are not their own.
  for (int e = -325; e <= 308; e++) {
    // The ends of the range leave the doubles on purpose: 10^-325 becomes 0, whose upper neighbour
    // is the smallest subnormal, and 3 * 10^308 is infinite. The isfinite test in the comparing
    // loop drops the infinite ones.
    double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 3 * p, 7.5 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  // The fixed seed gives the same sequence on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 200000; i++) {
    // Reading 64 random bits as a double spreads the samples over all exponents instead of
    // crowding them into one range. NaN and infinity patterns are dropped. The second sample of
    // each round keeps 53 bits, which a double holds exactly, and scales them down by a power of
    // two from 0 to 79.
    double bits = std::bit_cast<double>(rng());
    if (std::isfinite(bits)) values.push_back(bits);
    // Whole numbers and short fractions, where the plain form is written.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
  }
  int mismatches = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    std::string got = Write(Value(v));
    std::string want = toCharsForm(v);
    // The counter rises for each mismatch but only the first ten are printed, so a broken writer
    // does not flood the log and the total is still checked at the end.
    if (got != want && ++mismatches <= 10) {
      // The hexfloat form gives the double exactly, which a rounded decimal might not.
      ADD_FAILURE() << std::hexfloat << v << ": wrote " << got << ", want " << want;
    }
  }
  EXPECT_EQ(0, mismatches);
}

TEST(JsonWriteTest, IndentIsByteExact) {
  Value v = Value::EmptyObject();
  v.Set("name", "x");
  v.Set("list", Value::Array{1, Value(Value::Object{{"k", true}}), Value::EmptyArray()});
  v.Set("empty", Value::EmptyObject());
  // The raw text has its own odd spacing, which must give way to the writer's layout, while 1.0
  // and 1e3 keep their spelling and the " , : " inside the string is left alone.
  v.Set("raw", Value::Raw("{ \"z\" : [ 1.0 , 1e3 , { } ], \"s\": \" , : \" }"));
  const char* want = R"({
  "name": "x",
  "list": [
    1,
    {
      "k": true
    },
    []
  ],
  "empty": {},
  "raw": {
    "z": [
      1.0,
      1e3,
      {}
    ],
    "s": " , : "
  }
})";
  EXPECT_EQ(want, Write(v, {.indent = true}));
  // Written in one pass, it is still what Indent makes of the compact form.
  for (bool escape_html : {false, true}) {
    v.Set("html", Value::Raw("[\"<a&b>\", {\"\\u2028\": []}]"));
    v.Set("bad raw", Value::Raw("{"));
    v.Set("deep", Value::Array{Value::Array{Value::Array{Value::Raw(" [ [ ], { \"x\" : 1 } ] ")}}});
    // Set replaces a member of the same name in place, so the second round compares the same
    // object under escape_html rather than a longer one. The malformed raw member takes part too:
    // it must be null in both forms.
    EXPECT_EQ(Indent(Write(v, {.escape_html = escape_html})),
              Write(v, {.indent = true, .escape_html = escape_html}));
  }
  // A value without elements gets no line break, neither inside its brackets nor after it.
  EXPECT_EQ("[]", Write(Value::EmptyArray(), {.indent = true}));
  EXPECT_EQ("\"a\"", Write(Value("a"), {.indent = true}));
}

// Written in pieces, the text is Write's byte for byte whatever the piece
// size: cuts fall inside raw texts and nested containers, never change what
// is written around them; a consumer that fails stops the writing.
TEST(JsonWriteTest, PiecesJoinToWhatWriteWrites) {
  // Builds a raw array of 2000 objects with uneven spaces. Cuts then fall at many different points
  // of the text, and the compacting has to carry on correctly from one piece to the next.
  std::string outbounds = "[";
  for (int i = 0; i < 2000; ++i) {
    outbounds += std::string(i ? " ," : "") + R"( {"tag" : "n-)" + std::to_string(i) +
                 R"(", "w": 1.0,"id":12345678901234567890 , "o":{},"l":[ ]})";
  }
  outbounds += " ]";
  Value object = Value::EmptyObject();
  object.Set("outbounds", Value::Raw(outbounds));
  object.Set("html", Value::Raw("[\"<a&b>\", {\"\\u2028\": [ ]}]"));
  object.Set("bad raw", Value::Raw("{"));
  object.Set("list",
             Value::Array{1, "s,:{", Value(Value::Object{{"k", true}}), Value::EmptyArray()});
  object.Set("deep", Value::Array{Value::Array{Value::Raw(" [ [ ], { \"x\" : 1 } ] ")}});
  // Members made by the parser under raw_members are covered as well as those given through
  // Value::Raw, since the writer may treat the two differently.
  auto parsed = Parse(R"({"a":[1,{"b":[2,3]}],"c":"x"})", {.raw_members = true});
  ASSERT_TRUE(parsed.ok());
  const Value values[] = {object,
                          *parsed,
                          Value::Raw(outbounds),
                          Value::EmptyObject(),
                          Value::EmptyArray(),
                          Value("a,b"),
                          Value::Raw(" 1e3 "),
                          Value()};
  for (const Value& v : values) {
    for (const WriteOptions& opts :
         {WriteOptions{}, WriteOptions{.indent = true}, WriteOptions{.escape_html = true},
          WriteOptions{.indent = true, .escape_html = true}}) {
      // The text written in one go is the reference for all four piece sizes below.
      const std::string whole = Write(v, opts);
      SCOPED_TRACE(whole.substr(0, 40));
      // Sizes 0 and 1 ask for the smallest pieces, 7 puts cuts at uneven places, and 64 KiB is
      // larger than most of these texts.
      for (size_t piece_bytes : {size_t{0}, size_t{1}, size_t{7}, size_t{64 << 10}}) {
        std::string joined;
        size_t pieces = 0;
        Error e = WriteTo(
            v, opts,
            [&](std::string_view piece) {
              joined += piece;
              ++pieces;
              return Error();
            },
            piece_bytes);
        EXPECT_TRUE(e.ok()) << e.ToString();
        EXPECT_EQ(whole, joined);
        // Small pieces do cut a text with elements, so the cuts were tested;
        // a string is never cut, whatever it holds.
        if (v.is_string()) {
          EXPECT_EQ(1u, pieces);
        } else if (piece_bytes <= 7 && whole.find(',') != std::string::npos) {
          EXPECT_GT(pieces, 1u);
        }
      }
    }
  }

  int calls = 0;
  // The consumer fails on its second call. Its own error must come back, and the count staying at
  // 2 shows that no further piece was handed over after the failure.
  Error e = WriteTo(
      object, {.indent = true},
      [&](std::string_view) { return ++calls == 2 ? Error::New("disk full") : Error(); }, 16);
  EXPECT_EQ("disk full", e.ToString());
  EXPECT_EQ(2, calls);
}

TEST(JsonWriteTest, SortedObjectOrdersKeysByBytes) {
  // The order is that of unsigned bytes, not of an alphabet: B is 0x42, '_' is 0x5F, a is 0x61 and
  // é starts with 0xC3. "a" comes before "a0" because a prefix sorts first.
  std::map<std::string, Value> m{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"_", 5}, {"a0", 6}};
  EXPECT_EQ(R"({"B":3,"_":5,"a":2,"a0":6,"b":1,"é":4})", Write(Value::SortedObject(m)));
}

TEST(JsonParseTest, NumbersKeepTheirTextThroughARewrite) {
  // These spellings would be lost by going through a double: 1.0 would become 1, 0.10 would become
  // 0.1, and 12345678901234567890 has more digits than a double keeps.
  const char* in = R"({"a": 1.0, "b": 1e3, "c": 12345678901234567890, "d": -0, "e": [0.10, 1E-7]})";
  Result<Value> v = Parse(in);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(R"({
  "a": 1.0,
  "b": 1e3,
  "c": 12345678901234567890,
  "d": -0,
  "e": [
    0.10,
    1E-7
  ]
})",
            Write(*v, {.indent = true}));
  // Without indentation the rewrite must equal the source with just its white space removed.
  EXPECT_EQ(Compact(in), Write(*v));
}

TEST(JsonParseTest, DecodesStructure) {
  Result<Value> v = Parse(" {\"a\":[true,false,null,\"s\",{}],\"b\":{\"c\":-1.5}} \n");
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  // The number is expected as Value::Number("-1.5") because equality compares a number's text, so
  // the spelling is checked along with the structure.
  Value want(Value::Object{
      {"a", Value::Array{true, false, nullptr, "s", Value::EmptyObject()}},
      {"b", Value(Value::Object{{"c", Value::Number("-1.5")}})},
  });
  EXPECT_EQ(want, *v);
}

TEST(JsonParseTest, StringsAreUnescapedAsGoDoes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"bmp escape", R"("\u00e9\u4e2D")", "é中"},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"lone high surrogate", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"high then non-low escape", R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"lone low surrogate", R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"invalid utf8 bytes", "\"a\xff\xe2\x80\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"raw utf8 kept", "\"é😀\u2028\"", "é😀\u2028"},
      {"escaped nul", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().ToString();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(c.want, v->as_string());
  }
}

// The faults are found at the bytes Go's scanner finds them, and told in the
// program's language with the line and column (in characters) where they are.
TEST(JsonParseTest, SyntaxErrorsSayWhereAndWhat) {
  // The two message beginnings shared by many rows; what differs between the rows is the place and
  // the byte that is quoted.
  const std::string cut = "JSON 内容不完整，意外结束";
  const std::string no_value = "此处应为 JSON 值，实际为 ";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "第 1 行第 1 列: " + cut},
      {" \n\t", "第 2 行第 2 列: " + cut},
      {"[1,", "第 1 行第 4 列: " + cut},
      {"{\"a\"", "第 1 行第 5 列: " + cut},
      {"\"abc", "第 1 行第 5 列: " + cut},
      {"-", "第 1 行第 2 列: " + cut},
      {"1.", "第 1 行第 3 列: " + cut},
      {"1e", "第 1 行第 3 列: " + cut},
      {"tru", "第 1 行第 4 列: " + cut},
      {"nul", "第 1 行第 4 列: " + cut},
      {"x", "第 1 行第 1 列: " + no_value + "'x'"},
      {"'a'", "第 1 行第 1 列: " + no_value + "'\\''"},
      {"\xff", "第 1 行第 1 列: " + no_value + "'ÿ'"},
      {"\x80", "第 1 行第 1 列: " + no_value + "'\\u0080'"},
      {std::string("\0", 1), "第 1 行第 1 列: " + no_value + "'\\x00'"},
      {"\\", "第 1 行第 1 列: " + no_value + "'\\\\'"},
      {"{\"a\":]", "第 1 行第 6 列: " + no_value + "']'"},
      {"[1,]", "第 1 行第 4 列: 数组最后一个元素后多了逗号"},
      {"{\"a\":1,}", "第 1 行第 8 列: 对象最后一个成员后多了逗号"},
      {"{1:2}", "第 1 行第 2 列: 此处应为带双引号的成员名，实际为 '1'"},
      {"{\"a\" 1}", "第 1 行第 6 列: 成员名后应为冒号，实际为 '1'"},
      {"{\"a\":1 \"b\":2}", "第 1 行第 8 列: 成员后应为逗号或 }，实际为 '\"'"},
      {"[1 2]", "第 1 行第 4 列: 数组元素后应为逗号或 ]，实际为 '2'"},
      {"[\"a\"\"b\"]", "第 1 行第 5 列: 数组元素后应为逗号或 ]，实际为 '\"'"},
      {"1 2", "第 1 行第 3 列: JSON 值结束后还有多余的内容 '2'"},
      {"{\"a\":1}}", "第 1 行第 8 列: JSON 值结束后还有多余的内容 '}'"},
      {"01", "第 1 行第 2 列: JSON 值结束后还有多余的内容 '1'"},
      {"\"a\x01\"", "第 1 行第 3 列: 字符串中不能直接包含控制字符 '\\x01'"},
      {"\"a\n\"", "第 1 行第 3 列: 字符串中不能直接包含控制字符 '\\n'"},
      {"\"\\x\"", "第 1 行第 3 列: 字符串中的转义字符无效: 'x'"},
      {"\"\\u12g4\"", "第 1 行第 6 列: \\u 转义后应为十六进制数字，实际为 'g'"},
      {"-x", "第 1 行第 2 列: 数字格式无效，不能出现 'x'"},
      {"1.x", "第 1 行第 3 列: 数字格式无效，不能出现 'x'"},
      {"tx", "第 1 行第 2 列: 字面量应为 true，实际出现 'x'"},
      {"fals!", "第 1 行第 5 列: 字面量应为 false，实际出现 '!'"},
      {"nUll", "第 1 行第 2 列: 字面量应为 null，实际出现 'U'"},
      {std::string(10001, '['), "第 1 行第 10001 列: 嵌套层数超过 10000 层"},
      // Lines are counted by line feeds; columns in characters, not bytes.
      {"{\n  \"名称\": 1,\n}", "第 3 行第 1 列: 对象最后一个成员后多了逗号"},
      {"[\r\n\t\"é\" 1]", "第 2 行第 6 列: 数组元素后应为逗号或 ]，实际为 '1'"},
  };
  for (const Case& c : cases) {
    // Cutting the trace keeps the row of 10001 brackets from filling the log.
    SCOPED_TRACE(c.in.substr(0, 20));
    Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(c.want, v.error().ToString());
    EXPECT_TRUE(v.error().Is(kCodeSyntax));
    // Valid must refuse the same texts, so the check without a result and the parser cannot drift
    // apart on these rows.
    EXPECT_FALSE(Valid(c.in));
  }
}

TEST(JsonParseTest, ErrorOffsetCountsBytesRead) {
  // The x is at index 6 and the offset is 7, because the byte that caused the fault counts as
  // read. When the text ends early no such byte exists, so "[1" gives 2, its full length.
  Result<Value> v = Parse("[1, 2 x]");
  ASSERT_FALSE(v.ok());
  ASSERT_NE(nullptr, v.error().As<ParseErrorOffset>());
  EXPECT_EQ(7, v.error().As<ParseErrorOffset>()->offset);
  Result<Value> eof = Parse("[1");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(2, eof.error().As<ParseErrorOffset>()->offset);
}

TEST(JsonParseTest, DeepNestingUpToTheLimitParses) {
  // Exactly 10000 levels are accepted; the syntax error table holds the other side of the limit
  // with 10001. Writing the value again also takes the writer through the same depth.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  Result<Value> v = Parse(deep);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(deep, Write(*v));
}

TEST(JsonParseTest, StrictOptionsReportTheFirstFaultInTheText) {
  ParseOptions strict{
      .refuse_duplicate_names = true, .refuse_null = true, .refuse_invalid_utf8 = true};
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: parses
    std::string_view code;
  } cases[] = {
      {"duplicate", R"({"a":1,"a":2})", "第 1 行第 8 列: 字段 a 重复", kCodeDuplicateName},
      {"duplicate after unescape", R"({"a":1,"\u0061":2})", "第 1 行第 8 列: 字段 a 重复",
       kCodeDuplicateName},
      {"nested duplicate", R"({"x":[{"b":1,"b\n":2,"b":3}]})", "第 1 行第 22 列: 字段 x[0].b 重复",
       kCodeDuplicateName},
      {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", "", {}},
      {"case differs", R"({"a":1,"A":2})", "", {}},
      {"null member", R"({"a":null})", "第 1 行第 6 列: a 不能为 null", kCodeNull},
      {"null top", "null", "第 1 行第 1 列: 不能为 null", kCodeNull},
      {"null before syntax error", "[null, x]", "第 1 行第 2 列: [0] 不能为 null", kCodeNull},
      {"syntax error before null", "[x, null]", "第 1 行第 2 列: 此处应为 JSON 值，实际为 'x'",
       kCodeSyntax},
      {"null cut short", "[nul", "第 1 行第 5 列: JSON 内容不完整，意外结束", kCodeSyntax},
      {"duplicate before syntax error", R"({"a":1,"a" x})", "第 1 行第 8 列: 字段 a 重复",
       kCodeDuplicateName},
      {"invalid utf8 value", "[\"a\xff\"]", "第 1 行第 2 列: 字符串不是有效的 UTF-8 文本",
       kCodeInvalidUTF8},
      {"invalid utf8 key", "{\"\xc3\":1}", "第 1 行第 2 列: 字符串不是有效的 UTF-8 文本",
       kCodeInvalidUTF8},
      {"string null", R"({"a":"null"})", "", {}},
      // The place is the line and column of the value, and its path names
      // every member and element down to it.
      {"null deep on a later line", "{\n \"a\": [1,\n  {\"b\": null}]}",
       "第 3 行第 9 列: a[1].b 不能为 null", kCodeNull},
      {"duplicate in a list element", "[{},\n {\"名\":1, \"名\":2}]",
       "第 2 行第 10 列: 字段 [1].名 重复", kCodeDuplicateName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.in, strict);
    // An accepted row has no error to compare, so the loop goes on to the next one.
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().ToString();
      continue;
    }
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(c.want, v.error().ToString());
    EXPECT_TRUE(v.error().Is(c.code));
    // Without the options only syntax errors remain.
    EXPECT_EQ(Valid(c.in), Parse(c.in).ok());
  }
}

// Repeated names are found however many members an object has, and names
// are compared as they read, not as they are written.
TEST(JsonParseTest, RepeatedNamesFoundInLargeObjects) {
  // The text is left open after a comma so that each case can add its last member and close it.
  // The 100 members all hold an object with the names a and b, which must not count as repeats,
  // since names clash only within one object.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":{\"a\":1,\"b\":2},";
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"all names differ", many + "\"last\":1}", true},
      {"repeat past the first names", many + "\"k70\":1}", false},
      {"repeat of the first name", many + "\"k0\":1}", false},
      {"repeat inside a raw member", many + "\"x\":{\"a\":1,\"\\u0061\":2}}", false},
      // Two different bytes that are no UTF-8 both read as U+FFFD.
      {"names that read alike", "{\"\xff\":1,\"\xfe\":2}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With raw_members on, values are kept as text, yet the repeat hidden inside the member x
    // still has to be found.
    Result<Value> v = Parse(c.in, {.refuse_duplicate_names = true, .raw_members = true});
    EXPECT_EQ(c.ok, v.ok());
    if (!v.ok()) {
      EXPECT_TRUE(v.error().Is(kCodeDuplicateName)) << v.error().ToString();
    }
  }
}

TEST(JsonParseTest, RawMembersKeepTheirSourceText) {
  const char* in = "{ \"a\" : { \"x\" : [1, 2.50] } ,\n \"b\": 1e3, \"c\" :\"s\\n\", \"d\":null }";
  Result<Value> v = Parse(in, {.raw_members = true});
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(4u, v->object().size());
  // A member's text runs from the first to the last byte of its value: the spaces around it are
  // gone and those inside it stay. Strings keep their quotes and escapes, and null is kept as the
  // text "null".
  const std::pair<const char*, const char*> want[] = {
      {"a", "{ \"x\" : [1, 2.50] }"}, {"b", "1e3"}, {"c", "\"s\\n\""}, {"d", "null"}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(want[i].first, v->object()[i].key);
    ASSERT_TRUE(v->object()[i].value.is_raw());
    EXPECT_EQ(want[i].second, v->object()[i].value.raw_text());
  }
  // Writing compacts the raw texts but does not respell them, so 2.50 and the \n escape come out
  // as they went in.
  EXPECT_EQ(R"({"a":{"x":[1,2.50]},"b":1e3,"c":"s\n","d":null})", Write(*v));

  // A large member (its copy is backed before it is filled) keeps its text
  // byte for byte.
  std::string large = "[";
  // Grows past 2 MiB by an uneven 77 bytes, so the size is no round number. The comma left after
  // the last element is then turned into the closing bracket.
  for (int i = 0; large.size() < (2u << 20) + 77; ++i) large += "\"n" + std::to_string(i) + "\",";
  large.back() = ']';
  Result<Value> big = Parse("{\"x\": " + large + " }", {.raw_members = true});
  ASSERT_TRUE(big.ok()) << big.error().ToString();
  // Compared under EXPECT_TRUE, so a failure does not print two texts of more than 2 MiB.
  EXPECT_TRUE(big->object()[0].value.raw_text() == large);

  // A text that is not an object is read as usual.
  Result<Value> arr = Parse("[{\"a\":1}]", {.raw_members = true});
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->array()[0].is_object());

  // Checks still look inside raw members.
  Result<Value> dup =
      Parse(R"({"a":{"k":1,"k":2}})", {.refuse_duplicate_names = true, .raw_members = true});
  ASSERT_FALSE(dup.ok());
  // The repeat is placed in the whole text, not within the raw member: the second "k" opens at
  // column 13, and its path begins with the outer name.
  EXPECT_EQ("第 1 行第 13 列: 字段 a.k 重复", dup.error().ToString());
  Result<Value> top_dup =
      Parse(R"({"a":[],"a":{}})", {.refuse_duplicate_names = true, .raw_members = true});
  EXPECT_FALSE(top_dup.ok());
}

// A raw member the parser made is laid out without a second check: the
// bytes must be those of the same text given as Value::Raw, which is checked.
TEST(JsonParseTest, ParsedRawMembersAreWrittenAsTheSameTextsGivenAsRaw) {
  // Sixty rounds put sixty arrays around the 1, each with an empty object as second element, so
  // the layout has to return from every level and go on writing there.
  std::string deep = "1";
  for (int i = 0; i < 60; ++i) deep = "[" + deep + ", {}]";
  // Brings together what the writer might change: number spellings, HTML characters, U+2028 both
  // escaped and plain, a byte that is not UTF-8, a lone surrogate escape, and empty containers
  // with white space inside.
  const std::string in =
      "{ \"a\" : { \"x\" : [1, 2.50, 1e3, 12345678901234567890] } ,\n"
      " \"b\": \"<&> \\u2028 \xe2\x80\xa8 \\\" \\\\ \xff\",\n"
      " \"c\" : [ ] , \"d\": {\n\n}, \"e\": true, \"f\": null,\n"
      " \"g\": " +
      deep + ",\n \"h\": [\"\\ud800\", -0.0e-7, {\"k\": [ \"v\" ]}] }";
  // The quick build and the scanner (which ParseNext always uses) both make
  // raw members.
  const std::function<Result<Value>()> readers[] = {
      [&] { return Parse(in, {.raw_members = true}); },
      [&] { return Parse(in, {.refuse_duplicate_names = true, .raw_members = true}); },
      [&] {
        // ParseNext moves the position, so each call needs a fresh one.
        size_t pos = 0;
        return ParseNext(in, pos, {.raw_members = true});
      }};
  for (const auto& read : readers) {
    Result<Value> parsed = read();
    ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
    // Rebuilds the object from the same texts through Value::Raw. The two values then differ in
    // how the writer treats them and not in their content.
    Value::Object given;
    for (const Member& m : parsed->object()) {
      ASSERT_TRUE(m.value.is_raw()) << m.key;
      given.push_back({m.key, Value::Raw(m.value.raw_text())});
    }
    const Value unchecked(std::move(given));
    for (const WriteOptions& w :
         {WriteOptions{}, WriteOptions{.indent = true}, WriteOptions{.escape_html = true},
          WriteOptions{.indent = true, .escape_html = true}}) {
      SCOPED_TRACE(std::string(w.indent ? "indented" : "compact") +
                   (w.escape_html ? ", html escaped" : ""));
      EXPECT_EQ(Write(unchecked, w), Write(*parsed, w));
      // The same comparison through WriteTo with 16-byte pieces, since cutting a raw text into
      // pieces must not change its bytes either.
      std::string pieces;
      ASSERT_TRUE(WriteTo(
                      *parsed, w,
                      [&](std::string_view p) {
                        pieces.append(p);
                        return Error();
                      },
                      16)
                      .ok());
      EXPECT_EQ(Write(unchecked, w), pieces);
    }
  }
}

TEST(JsonStreamTest, ParseNextReadsOneValueAndLeavesTheRest) {
  // Values may stand next to each other without a space, as in "s"true[]. After a read the
  // position is just behind the value: the object fills indexes 1 to 9 and leaves 10, the 12
  // leaves 13.
  const std::string text = " {\"a\":[1]} 12x \"s\"true[] ";
  size_t pos = 0;
  std::vector<std::string> got;
  std::vector<size_t> ends;
  while (true) {
    Result<Value> v = ParseNext(text, pos);
    if (!v.ok()) {
      // What remains is a single space. That is the ordinary end of a stream and has its own code,
      // so a reading loop can tell it from a value that was cut short.
      EXPECT_EQ("JSON 内容为空", v.error().ToString());
      EXPECT_TRUE(v.error().Is(kCodeEOF));
      break;
    }
    got.push_back(Write(*v));
    ends.push_back(pos);
    // The byte after a number is left for the next read, which refuses it.
    if (got.size() == 2) {
      Result<Value> bad = ParseNext(text, pos);
      ASSERT_FALSE(bad.ok());
      EXPECT_EQ("第 1 行第 14 列: 此处应为 JSON 值，实际为 'x'", bad.error().ToString());
      EXPECT_EQ(14, bad.error().As<ParseErrorOffset>()->offset);
      // A refused read leaves the position where it was, so the caller has to step over the bad
      // byte itself, as the next line does. Without that step the loop would meet the same x
      // again.
      EXPECT_EQ(13u, pos);
      pos++;
    }
  }
  EXPECT_EQ((std::vector<std::string>{R"({"a":[1]})", "12", R"("s")", "true", "[]"}), got);
  EXPECT_EQ((std::vector<size_t>{10, 13, 18, 22, 24}), ends);
}

TEST(JsonStreamTest, ParseNextFailures) {
  // Nothing but white space gives kCodeEOF, while a value that began and was cut gives
  // kCodeUnexpectedEOF. Parse reports such cut texts under kCodeSyntax instead, so callers of the
  // two functions cannot match on the same code.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    std::string_view code;
  } cases[] = {
      {"empty", "", "JSON 内容为空", kCodeEOF},
      {"blank", " \n\t", "JSON 内容为空", kCodeEOF},
      {"open object", "{\"a\":true", "第 1 行第 10 列: JSON 内容不完整，意外结束",
       kCodeUnexpectedEOF},
      {"open string", "\"ab", "第 1 行第 4 列: JSON 内容不完整，意外结束", kCodeUnexpectedEOF},
      {"number cut after sign", "-", "第 1 行第 2 列: JSON 内容不完整，意外结束",
       kCodeUnexpectedEOF},
      {"literal cut", "nul", "第 1 行第 4 列: JSON 内容不完整，意外结束", kCodeUnexpectedEOF},
      {"syntax error inside", "[1 2]", "第 1 行第 4 列: 数组元素后应为逗号或 ]，实际为 '2'",
       kCodeSyntax},
      {"options apply", R"({"a":1,"a":2} {})", "第 1 行第 8 列: 字段 a 重复", kCodeDuplicateName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = 0;
    Result<Value> v = ParseNext(c.text, pos, {.refuse_duplicate_names = true});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(c.want, v.error().ToString());
    EXPECT_TRUE(v.error().Is(c.code));
    EXPECT_NE(nullptr, v.error().As<ParseErrorOffset>());
    // The position stays at the start whatever the failure, so the caller still knows where the
    // refused value begins.
    EXPECT_EQ(0u, pos);
  }

  // Offsets count from the start of the whole text.
  size_t pos = 4;
  // Reading starts at index 4, the second array. The bad string's closing quote is at index 7, so
  // the offset is 8 when counted from the start of the text; counted from the read's own start it
  // would be 4.
  Result<Value> v = ParseNext("[1] [\"\xff\"]", pos, {.refuse_invalid_utf8 = true});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(8, v.error().As<ParseErrorOffset>()->offset);
}

TEST(JsonStreamTest, CheckNextRefusesExactlyWhatParseNextRefuses) {
  const ParseOptions strict{
      .refuse_duplicate_names = true, .refuse_null = true, .refuse_invalid_utf8 = true};
  // The texts cover repeated names, nulls, bad UTF-8, cut input and content after the first value.
  // Rows such as {"a":1}{"a":2} matter because the second value must not be looked at: a name seen
  // in the first one is no repeat there.
  const std::vector<std::string> texts = {R"({"a":1,"a":2})",
                                          R"({"a":1,"\u0061":2})",
                                          R"({"x":[{"b":1,"b\n":2,"b":3}]})",
                                          R"({"a":{"a":1},"b":{"a":2}})",
                                          R"({"a":1,"A":2})",
                                          R"({"a":null})",
                                          "null",
                                          "[null, x]",
                                          "[x, null]",
                                          "[nul",
                                          R"({"a":1,"a" x})",
                                          R"({"a":1,"a":2,"b":null})",
                                          "[\"a\xff\"]",
                                          "{\"\xc3\":1}",
                                          "{\"\xff\":1,\"\xfe\":2}",
                                          R"({"a":"null"})",
                                          R"({"a":1)",
                                          R"({"a":1}{"a":2})",
                                          R"({"a":1} x)",
                                          "  {\"a\" : [1, {\"b\":true}], \"c\":\"d\"}  ",
                                          "",
                                          "  ",
                                          "12 ",
                                          R"("s")",
                                          "[1,]",
                                          "{\"a\"}",
                                          R"({"\ud800":1,"\udc00":2})",
                                          std::string(600, '[') + std::string(600, ']')};
  // The texts run once with no options and once with the strict ones, so a text refused just for a
  // null or a repeated name must also be accepted by both functions when the options are off.
  for (const ParseOptions& opts : {ParseOptions{}, strict}) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(t.substr(0, 40));
      // Each function gets its own position, so that where they stop can be compared too.
      size_t parsed_pos = 0, checked_pos = 0;
      Result<Value> parsed = ParseNext(t, parsed_pos, opts);
      Error checked = CheckNext(t, checked_pos, opts);
      ASSERT_EQ(parsed.ok(), checked.ok())
          << (checked.ok() ? parsed.error().ToString() : checked.ToString());
      if (parsed.ok()) {
        EXPECT_EQ(parsed_pos, checked_pos);
      } else if (!parsed.error().Is(kCodeDuplicateName)) {
        // Only a repeated name is found later than while building.
        EXPECT_EQ(parsed.error().ToString(), checked.ToString());
        EXPECT_EQ(0u, checked_pos);
      } else {
        // The repeat, or a fault between it and the end of its object.
        ASSERT_NE(nullptr, checked.As<ParseErrorOffset>());
        EXPECT_GE(checked.As<ParseErrorOffset>()->offset,
                  parsed.error().As<ParseErrorOffset>()->offset);
      }
    }
  }
}

TEST(JsonStreamTest, EachMemberHandsOverNamesAndSourceTexts) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Copies both views into strings, because the name may be a view of text that lives no longer
  // than the call.
  auto record = [&](std::string_view name, std::string_view value) {
    seen.emplace_back(std::string(name), std::string(value));
    return Error();
  };
  ASSERT_TRUE(EachMember(R"( {"a" : [1, 2] ,"\u0062\n":{"c":"d"},"e":"\u00e9"} )", record).ok());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"a", "[1, 2]"}, {"b\n", R"({"c":"d"})"}, {"e", R"("\u00e9")"}}),
            seen);
  // The first failure of the visitor ends the walk and is returned.
  seen.clear();
  // The walk stops at b, so c is not seen. It also ends without reading the rest, which means that
  // a fault behind the stopping member would not be reported.
  Error stop =
      EachMember(R"({"a":1,"b":2,"c":3})", [&](std::string_view name, std::string_view value) {
        seen.emplace_back(std::string(name), std::string(value));
        return name == "b" ? UnknownFieldError(name) : Error();
      });
  EXPECT_EQ("未知字段 b", stop.ToString());
  EXPECT_EQ(2u, seen.size());
  // In the third text the member a is complete, so the visitor has already run for it when the x
  // after the object is found. A visitor must therefore not take a call as proof that the whole
  // text is valid.
  for (std::string bad : {"[1]", "{\"a\":}", "{\"a\":1} x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(EachMember(bad, record).Is(kCodeSyntax));
  }
}

TEST(JsonStreamTest, CheckEndAllowsOnlyWhiteSpace) {
  EXPECT_TRUE(CheckEnd("{} \n", 2).ok());
  EXPECT_TRUE(CheckEnd("{}", 2).ok());
  // The check starts at 2, behind the first object. The brace it refuses is at index 3, so both
  // the column and the offset are 4.
  Error e = CheckEnd("{} {}", 2);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ("第 1 行第 4 列: JSON 值结束后还有多余的内容 '{'", e.ToString());
  EXPECT_TRUE(e.Is(kCodeSyntax));
  EXPECT_EQ(4, e.As<ParseErrorOffset>()->offset);
}

TEST(JsonStreamTest, ScanTokensReportsTheFirstSyntaxErrorOrNullInTextOrder) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string want;  // "" ok, else the error text
    std::string_view code;
  };
  // The message names no path, unlike the strict parser's: ScanTokens hands over one scalar at a
  // time, and such a read does not know which member it belongs to.
  auto null_at = [](int column) {
    return "第 1 行第 " + std::to_string(column) + " 列: 不能为 null";
  };
  // The end of the text is accepted between tokens and refused inside a scalar: "[1" passes, "[1."
  // and "[tr" do not. In "[1x]" the number ends before the x, which is then refused as a byte
  // standing where a comma should be. Of a null and a syntax error in one text, the earlier one is
  // reported.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"stream of values", "{} [] 1 \"x\" true", "", {}},
      {"truncated object ends the stream", "{\"a\":", "", {}},
      {"number at the very end", "[1", "", {}},
      {"null document", "null", null_at(1), kCodeNull},
      {"null member", R"({"a":1,"b":null})", null_at(12), kCodeNull},
      {"null in list", R"({"a":[1,null]})", null_at(9), kCodeNull},
      {"null before later syntax error", R"({"a":null,})", null_at(6), kCodeNull},
      {"null name is a string", R"({"null":1})", "", {}},
      {"syntax error before null", R"({"a":1 "b":null})",
       "第 1 行第 8 列: 成员后应为逗号或 }，实际为 '\"'", kCodeSyntax},
      {"missing colon", R"({"a" 1})", "第 1 行第 6 列: 成员名后应为冒号，实际为 '1'", kCodeSyntax},
      {"value after array element", "[1 2]", "第 1 行第 4 列: 数组元素后应为逗号或 ]，实际为 '2'",
       kCodeSyntax},
      {"byte right after a number", "[1x]", "第 1 行第 3 列: 数组元素后应为逗号或 ]，实际为 'x'",
       kCodeSyntax},
      {"trailing comma in object", R"({"a":1,})", "第 1 行第 8 列: 对象最后一个成员后多了逗号",
       kCodeSyntax},
      {"trailing comma in array", "[1,]", "第 1 行第 4 列: 数组最后一个元素后多了逗号",
       kCodeSyntax},
      {"no member name after the brace", "{1}",
       "第 1 行第 2 列: 此处应为带双引号的成员名，实际为 '1'", kCodeSyntax},
      {"close without open", "]", "第 1 行第 1 列: 此处应为 JSON 值，实际为 ']'", kCodeSyntax},
      {"bad literal", "[tru]", "第 1 行第 5 列: 字面量应为 true，实际出现 ']'", kCodeSyntax},
      {"bad escape", R"(["\q"])", "第 1 行第 4 列: 字符串中的转义字符无效: 'q'", kCodeSyntax},
      {"control in string", "[\"a\tb\"]", "第 1 行第 4 列: 字符串中不能直接包含控制字符 '\\t'",
       kCodeSyntax},
      {"bad number", "[-x]", "第 1 行第 3 列: 数字格式无效，不能出现 'x'", kCodeSyntax},
      {"bad fraction", "[1.e]", "第 1 行第 4 列: 数字格式无效，不能出现 'e'", kCodeSyntax},
      {"non-ASCII byte", "\xff", "第 1 行第 1 列: 此处应为 JSON 值，实际为 '\u00ff'", kCodeSyntax},
      {"scalar cut at the end", "[tr", "第 1 行第 4 列: JSON 内容不完整，意外结束",
       kCodeUnexpectedEOF},
      {"string cut at the end", "[\"ab", "第 1 行第 5 列: JSON 内容不完整，意外结束",
       kCodeUnexpectedEOF},
      {"number cut after the point", "[1.", "第 1 行第 4 列: JSON 内容不完整，意外结束",
       kCodeUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = ScanTokens(c.text);
    // An accepted text has no message, so it is compared as an empty string and all rows share one
    // check.
    EXPECT_EQ(c.want, e.ok() ? "" : e.ToString());
    if (!c.want.empty()) {
      EXPECT_TRUE(e.Is(c.code));
    }
  }
}

TEST(JsonTextTest, CompactIndentAndValid) {
  // White space goes between tokens but stays inside strings, as the " x : , " value shows.
  EXPECT_EQ(R"({"a":[1,2],"b":" x : , "})",
            Compact(" { \"a\" : [ 1 , 2 ] ,\n\"b\" : \" x : , \" } \n"));
  EXPECT_EQ("\"<&>\"", Compact("\"<&>\""));
  // As Go's Indent: leading white space goes, trailing white space stays.
  EXPECT_EQ("{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n} \n",
            Indent("  {\"a\":[ ],\"b\":{ },\"c\":[1]} \n"));
  EXPECT_EQ("{ bad", Indent("{ bad"));
  // A malformed text comes back unchanged from Compact and from Indent. The result alone does not
  // tell a caller that the text was refused, so that has to be asked of Valid.
  EXPECT_EQ("{ bad", Compact("{ bad"));
  EXPECT_TRUE(Valid(" {\"a\":[1,-0.5e+3,true,null]} "));
  // A second value makes the text invalid although both values are well formed, and an empty text
  // holds no value at all.
  EXPECT_FALSE(Valid("{\"a\":1}{}"));
  EXPECT_FALSE(Valid(""));
}

TEST(JsonTextTest, StripComments) {
  // Comment bytes become spaces and line breaks stay, so the block over two lines keeps its second
  // line. Markers inside strings are left alone, which depends on reading escapes correctly: in
  // "a\"//b" the quote does not end the string, while in "a\\" it does and the comment behind it
  // is removed. A slash without a second marker stays, for the parser to refuse.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"line", "{\"a\":1} // note\n", "{\"a\":1}        \n"},
      {"hash", "# head\n{}", "      \n{}"},
      {"block keeps newlines", "{/* a\nb */\"a\":1}", "{    \n    \"a\":1}"},
      {"unterminated block", "[1] /* x", "[1]     "},
      {"markers in strings", R"({"u":"http://x/*y*/#z"})", R"({"u":"http://x/*y*/#z"})"},
      {"escaped quote in string", R"(["a\"//b"] // c)", R"(["a\"//b"]     )"},
      {"escaped backslash ends string", R"(["a\\"] // c)", R"(["a\\"]     )"},
      {"lone slash", "[1/2]", "[1/2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = StripComments(c.in);
    EXPECT_EQ(c.want, got);
    // Equal length is what keeps the columns of a later parse error true for the user's own file.
    EXPECT_EQ(c.in.size(), got.size());
  }
  // Both comment styles in one text, taken through the parser: the blanks left behind have to be
  // plain white space to JSON.
  Result<Value> v = Parse(StripComments("{\n  // the port\n  \"port\": 80 /* http */\n}\n"));
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(R"({"port":80})", Write(*v));
}

TEST(JsonValueTest, NumberConversionsFollowGo) {
  // An integer is taken from an integer's spelling alone, so 1.0 and 1e3 give none although they
  // are whole. "-0" gives int64 0 but no uint64, because of its sign. A number too large for the
  // type gives nothing, while one too small for a double gives 0.
  struct Case {
    const char* text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  } cases[] = {
      {"42", 42, 42u, 42.0},
      {"-7", -7, std::nullopt, -7.0},
      {"-0", 0, std::nullopt, -0.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u,
       9223372036854775807.0},
      {"12345678901234567890", std::nullopt, 12345678901234567890u, 12345678901234567890.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1.5e309", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.0000000001e-330", std::nullopt, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = Value::Number(c.text);
    EXPECT_EQ(c.i, v.as_int64());
    EXPECT_EQ(c.u, v.as_uint64());
    // The doubles are compared by value, and -0.0 equals 0.0, so the sign of the "-0" row is not
    // tested here.
    EXPECT_EQ(c.d, v.as_double());
  }
  // A string that holds digits is not turned into a number.
  EXPECT_EQ(std::nullopt, Value("1").as_int64());
}

TEST(JsonValueTest, ObjectAndArrayHelpers) {
  // Starts out as null and becomes an object with the first Set.
  Value v;
  v.Set("a", 1);
  v.Set("b", "x");
  v.Set("a", 2);  // replaced in place, order kept
  // Appending to the member list directly skips the replacing that Set does, which is how an
  // object comes to hold the name c twice.
  v.object().push_back({"c", true});
  v.object().push_back({"c", false});
  EXPECT_EQ(R"({"a":2,"b":"x","c":true,"c":false})", Write(v));
  ASSERT_NE(nullptr, v.Find("c"));
  // Of two members with the same name Find gives the first, here the one holding true.
  EXPECT_TRUE(v.Find("c")->as_bool());
  EXPECT_EQ(nullptr, v.Find("z"));
  EXPECT_EQ(nullptr, Value(1).Find("a"));
  // One call removes both members named c, as the second call finds nothing left.
  EXPECT_TRUE(v.Erase("c"));
  EXPECT_FALSE(v.Erase("c"));
  EXPECT_EQ(R"({"a":2,"b":"x"})", Write(v));
  v.Set("n", nullptr).Push("p");  // a null becomes a list
  EXPECT_EQ(R"({"a":2,"b":"x","n":["p"]})", Write(v));
  // In the same way a null becomes a list with the first Push.
  Value list;
  list.Push(1);
  list.Push(Value::EmptyObject());
  EXPECT_EQ("[1,{}]", Write(list));
}

TEST(JsonValueTest, Equality) {
  // Numbers are equal when their texts are: Value(1) is written as 1 and equals Number("1"), but
  // 1.0 and 1 differ although their amounts are the same.
  EXPECT_EQ(Value(1), Value::Number("1"));
  EXPECT_NE(Value::Number("1.0"), Value::Number("1"));
  EXPECT_NE(Value("1"), Value::Number("1"));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value::EmptyArray(), Value::EmptyObject());
  // The order of members counts, so the same members in another order make a different object.
  EXPECT_NE(Value(Value::Object{{"a", 1}, {"b", 2}}), Value(Value::Object{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(Value(Value::Array{1, "x", nullptr}), Value(Value::Array{1, "x", nullptr}));
}

TEST(JsonValueTest, KindNames) {
  // A raw value is named by the kind its text holds, not as a kind of its own, and white space
  // before the text does not matter: " {}" is an object.
  struct Case {
    Value v;
    std::string_view want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "bool"},
      {Value(1), "number"},
      {Value("s"), "string"},
      {Value::EmptyArray(), "array"},
      {Value::EmptyObject(), "object"},
      {Value::Raw(" {}"), "object"},
      {Value::Raw("-1"), "number"},
      {Value::Raw("false"), "bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, KindName(c.v));
  }
}

// A record in the shape of the module settings, read the way its package
// would read it.
struct Policy {
  bool enabled = false;
  // This default is what shows, in a later test, that a member missing from the text leaves its
  // field untouched.
  std::string mode = "blacklist";
  std::vector<std::string> names;
  // Wider than the values it may hold; the limits 0 and 65535 are given to ReadInt.
  int64_t port = 0;
};
struct Settings {
  bool auto_start = false;
  Policy policy;
};

// Reads the member "wifi" into out.policy, so the paths in messages follow the text and not the
// struct. Both levels refuse unknown members. Fields are written as they are read, which means
// that a failure can leave `out` partly filled.
Error ReadSettings(const Value& v, Settings& out) {
  Field top;
  // Made once and shared by the readers of the inner record, so that their paths begin with
  // "wifi", as in wifi.port.
  Field pf = top.Member("Settings", "wifi");
  return ReadObject(
      v,
      {
          {"auto_start",
           [&](const Value& m) {
             return ReadBool(m, out.auto_start, top.Member("Settings", "auto_start"));
           }},
          {"wifi",
           [&](const Value& m) {
             // The reader of this member is itself a ReadObject call, which is how an error from
             // the inner record reaches the outer one with its full path.
             return ReadObject(
                 m,
                 {
                     {"enabled",
                      [&](const Value& e) {
                        return ReadBool(e, out.policy.enabled, pf.Member("Policy", "enabled"));
                      }},
                     {"mode",
                      [&](const Value& e) {
                        return ReadString(e, out.policy.mode, pf.Member("Policy", "mode"));
                      }},
                     {"names",
                      [&](const Value& e) {
                        return ReadStrings(e, out.policy.names, pf.Member("Policy", "names"));
                      }},
                     {"port",
                      [&](const Value& e) {
                        // The type name is passed apart from the bounds: the bounds decide which
                        // numbers are refused and appear in the message, as in "0 到 65535".
                        return ReadInt(e, out.policy.port, pf.Member("Policy", "port"), "uint16", 0,
                                       65535);
                      }},
                 },
                 true, "config.Policy", pf);
           }},
      },
      true, "config.Settings", top);
}

// The user's own files are told back by the member path they wrote and the
// kind it needs; no name of the records read into shows.
TEST(JsonReadTest, RecordsReportPathAndKind) {
  // An unknown name and a wrong type go by text order alike: whichever comes first is reported.
  // Names are matched exactly, so "Mode" is unknown although "mode" exists. A value that is no
  // integer at all gets the plain wording, while -1 and 70000 get the one that tells the range,
  // and a fault at the top level has no path before its message.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"unknown member", R"({"autostart":true})", "未知字段 autostart"},
      {"unknown nested member", R"({"wifi":{"Mode":"x"}})", "未知字段 wifi.Mode"},
      {"wrong type", R"({"auto_start":"true"})", "auto_start: 应为布尔值，实际为字符串"},
      {"wrong nested type", R"({"wifi":{"enabled":1}})", "wifi.enabled: 应为布尔值，实际为数字"},
      {"record of wrong type", R"({"wifi":[]})", "wifi: 应为对象，实际为数组"},
      {"list element", R"({"wifi":{"names":["a",2]}})", "wifi.names[1]: 应为字符串，实际为数字"},
      {"list of wrong type", R"({"wifi":{"names":"a"}})", "wifi.names: 应为数组，实际为字符串"},
      {"integer out of range", R"({"wifi":{"port":70000}})",
       "wifi.port: 应为 0 到 65535 之间的整数，实际为数字 70000"},
      {"negative integer", R"({"wifi":{"port":-1}})",
       "wifi.port: 应为 0 到 65535 之间的整数，实际为数字 -1"},
      {"integer of the wrong kind", R"({"wifi":{"port":"443"}})",
       "wifi.port: 应为整数，实际为字符串"},
      {"not an integer", R"({"wifi":{"port":1.0}})", "wifi.port: 应为整数，实际为数字 1.0"},
      {"exponent", R"({"wifi":{"port":1e3}})", "wifi.port: 应为整数，实际为数字 1e3"},
      {"top level", "[]", "应为对象，实际为数组"},
      {"top level scalar", "true", "应为对象，实际为布尔值"},
      {"first fault in text order wins", R"({"auto_start":1,"x":1})",
       "auto_start: 应为布尔值，实际为数字"},
      {"unknown before type fault", R"({"x":1,"auto_start":1})", "未知字段 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok());
    // A new record for each row, so that nothing read by an earlier one remains.
    Settings s;
    Error e = ReadSettings(*v, s);
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_TRUE(e.Is(kCodeType) || e.Is(kCodeUnknownField));
  }
}

// A reader's failure keeps the path it names, and PlaceOf finds that path in
// the text as written: the member's name, or the element's first byte, on
// the line and column an editor shows.
TEST(JsonReadTest, FailuresLeadToTheirPlaceInTheText) {
  // A member is placed at its name's opening quote and a list element at its first byte. In the
  // row with é each such letter counts as one column, so "port" is at column 24. An empty path
  // stands for the value itself, placed at column 3 behind two spaces.
  struct Case {
    const char* name;
    std::string in;
    std::string place;
  } cases[] = {
      {"wrong type", "{\n  \"auto_start\": \"true\"\n}", "第 2 行第 3 列"},
      {"unknown nested member", "{\"wifi\": {\n\t\"Mode\": 1}}", "第 2 行第 2 列"},
      {"list element", "{\"wifi\":{\"names\":[\n  \"a\",\n  2]}}", "第 3 行第 3 列"},
      {"characters, not bytes", "{\"wifi\":{\"mode\":\"\u00e9t\u00e9\", \"port\":-1}}",
       "第 1 行第 24 列"},
      {"top level", "  []", "第 1 行第 3 列"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().ToString();
    Settings s;
    Error e = ReadSettings(*v, s);
    // The path is taken from the error's FieldPath record and not cut out of the message, so the
    // wording can change without breaking the lookup.
    const FieldPath* path = e.As<FieldPath>();
    ASSERT_NE(nullptr, path) << e.ToString();
    EXPECT_EQ(c.place, PlaceOf(c.in, path->path));
  }

  const std::string text = "{\"a\": 1,\n \"a\": {\"b\": [0, {\"c\": 2}]}}";
  // A path that cannot be followed to its end gives the place of the last part that was found. For
  // a.b[1].x that is the object at a.b[1], column 17, and for a.b[7] it is the name b at column 8.
  struct Lookup {
    const char* path;
    const char* place;
  } lookups[] = {
      {"a", "第 2 行第 2 列"},          // the last of a repeated name
      {"a.b[1].c", "第 2 行第 18 列"},  // every level
      {"a.b[1].x", "第 2 行第 17 列"},  // the deepest part the text holds
      {"a.b[7]", "第 2 行第 8 列"},     // an element the list lacks
      {"z", "第 1 行第 1 列"},          // nothing of it: the top
      {"a.b[one]", "第 2 行第 8 列"},   // no index
      {"", "第 1 行第 1 列"},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.path);
    EXPECT_EQ(l.place, PlaceOf(text, l.path));
  }
  // One Placer asked for them all, forwards and back, names the same places.
  Placer placer(text);
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.path);
    EXPECT_EQ(l.place, placer.PlaceOf(l.path));
  }
  // The array is cut off, so no member can be looked up and the place is the start of the text.
  EXPECT_EQ("第 1 行第 1 列", PlaceOf("{\"a\": [", "a"));  // not valid JSON
}

// Every kind a reader can need has one wording, whatever type spelling the
// reader names it by; the code stays the one callers match on.
TEST(JsonReadTest, TypeErrorWordsEachKindOnce) {
  // The type spelling only selects the wording: int and uint32 both ask for an integer, and
  // []string and []json.RawMessage both for an array. With an empty path the message starts
  // directly with what was expected.
  struct Case {
    std::string_view what, go_type;
    std::string path, want;
  } cases[] = {
      {"string", "bool", "auto_start", "auto_start: 应为布尔值，实际为字符串"},
      {"null", "string", "outbounds.tag", "outbounds.tag: 应为字符串，实际为 null"},
      {"bool", "int", "timeout", "timeout: 应为整数，实际为布尔值"},
      {"string", "uint32", "", "应为整数，实际为字符串"},
      {"object", "float64", "weight", "weight: 应为数字，实际为对象"},
      {"object", "[]json.RawMessage", "outbounds", "outbounds: 应为数组，实际为对象"},
      {"string", "[]string", "", "应为数组，实际为字符串"},
      {"array", "map[string]string", "custom_headers", "custom_headers: 应为对象，实际为数组"},
      {"number", "option.Options", "", "应为对象，实际为数字"},
      {"number", "badoption.Duration", "connect_timeout",
       "connect_timeout: 应为时长字符串，实际为数字"},
      {"bool", "time.Time", "queued_at", "queued_at: 应为 RFC 3339 时间字符串，实际为布尔值"},
      {"number", "netip.Prefix", "", "应为 IP 前缀字符串，实际为数字"},
      {"number", "netip.Addr", "inet4_address", "inet4_address: 应为 IP 地址字符串，实际为数字"},
      {"number", "config.modeNames", "clash_mode",
       "clash_mode: 应为字符串或字符串数组，实际为数字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.go_type) + " " + c.path);
    // The field has a record name as well, and the expected texts show that it does not appear in
    // the message.
    Error e = TypeError(c.what, c.go_type, Field{.record = "Record", .path = c.path});
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_EQ(kCodeType, e.code());
  }
  // The number is one below the smallest int64, so no int64 could carry it; it is passed as text
  // and quoted the way it was written.
  Error range =
      RangeError("-9223372036854775809", std::numeric_limits<int64_t>::min(),
                 std::numeric_limits<int64_t>::max(), Field{.record = "", .path = "revision"});
  EXPECT_EQ(
      "revision: 应为 -9223372036854775808 到 9223372036854775807 之间的整数，实际为数字 "
      "-9223372036854775809",
      range.ToString());
  EXPECT_EQ(kCodeType, range.code());
}

TEST(JsonReadTest, RecordsKeepDefaultsAndReadRawMembers) {
  // With raw_members the values are unparsed texts, so this also checks that the readers accept
  // those, including the nested object and its list.
  Result<Value> v =
      Parse(R"({"wifi":{"enabled":true,"names":["a","b"],"port":443},"auto_start":null})",
            {.raw_members = true});
  ASSERT_TRUE(v.ok());
  Settings s;
  s.auto_start = true;
  Error e = ReadSettings(*v, s);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_TRUE(s.auto_start);  // null leaves it
  EXPECT_TRUE(s.policy.enabled);
  // The text has no mode, so the default set in Policy remains.
  EXPECT_EQ("blacklist", s.policy.mode);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.policy.names);
  EXPECT_EQ(443, s.policy.port);

  // The same record is used again and still holds the names a and b, so the empty list shows that
  // null clears it. For the bool above, null changes nothing.
  Result<Value> cleared = Parse(R"({"wifi":{"names":null}})");
  ASSERT_TRUE(cleared.ok());
  e = ReadSettings(*cleared, s);
  ASSERT_TRUE(e.ok()) << e.ToString();
  EXPECT_TRUE(s.policy.names.empty());
}

// The skim answers exactly what Valid answers, and its spans parse to what a
// full parse gives for the same members and elements. (The texts also check
// the indented writer against Indent.)
// A []byte member reads standard base64 with its padding, line breaks
// skipped, as Go's decoder does.
TEST(JsonReadTest, BytesTextIsPaddedStandardBase64) {
  // Refused are missing or short padding, the URL alphabet with '-' and '_', a space, and padding
  // in the middle as in "cG==cw==". A line break is skipped wherever it splits the text.
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"", true},        {"cGFzcw==", true},     {"cGFzc3c=", true},
      {"cGFz", true},    {"cGFz\r\nc3c=", true}, {"+/+/", true},
      {"cGFzcw", false}, {"cGFzcw=", false},     {"-_-_", false},
      {"p w", false},    {"cG==cw==", false},    {"c===", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.taken, IsBytesText(c.text));
  }
}

TEST(JsonSkimTest, AgreesWithParse) {
  // One text with most of the grammar in it: escapes, signed and exponent numbers, each literal,
  // empty containers, an empty name, a byte that is not UTF-8 and white space at both ends. It is
  // also the text that gets broken byte by byte at the end of the test.
  const std::string sample =
      "{ \"outbounds\" : [ {\"tag\":\"a\\u00e9\\\"\",\"n\":-0.5e+3,\"t\":true}, [] ,{}, "
      "\"s\\/\\n\",0,"
      "1E-2,null,false ],\n\"x\":{\"y\":[1,{\"z\":\"\xff\"}]},\"\":12 , \"e\" : \"\" }\n";
  const std::vector<std::string> texts = {
      sample, "[]", " [ 1 , \"x\" ] ", "{}", "{\"a\":1}{}", "", "   ", "[1,]", "[,1]", "{\"a\"}",
      "{\"a\":}", "{\"a\":1,}", "{1:2}", "[01]", "[-]", "[1.]", "[1e]", "[1e+]", "[.5]", "[tru]",
      "[nul]", "[\"a\nb\"]", "[\"\\x\"]", "[\"\\u12g4\"]", "[\"abc", "{\"a\":[1,2}", "[1 2]",
      "\"top\"", "1", "null", "[1]x", "{\"a\":1} ", "\t{\"a\" :\r\n1}\n", "[\"\x7f\"]",
      // Bytes that are no UTF-8 (a surrogate, an overlong form, past U+10FFFF,
      // a cut sequence) and escapes that make no character.
      "[\"\xed\xa0\x80\",\"\xc0\xaf\",\"\xf4\x90\x80\x80\",\"\xe2\x82\",\"\xf0\x9f\x98\x80\"]",
      "{\"\\ud800\":\"\\ud800\\u0041\",\"\\ud83d\\ude00\":\"\\u0000\"}",
      "[1e5,-0,0.0e-0,123456789012345678901234567890,-1E+2]",
      std::string(600, '[') + std::string(600, ']')};
  // Runs one text through the skimmers, both parsers, the writers and both record readers, and
  // compares the answers. No expected values are needed, so it can take any text, including the
  // thousands made from the sample.
  auto check = [](const std::string& t) {
    SCOPED_TRACE(t.substr(0, 40));
    // The first byte that is not white space decides which skimmer may accept the text: a valid
    // object must be refused as an array, and the other way round. A blank text has no such byte,
    // which is why npos is tested before indexing.
    const size_t first = t.find_first_not_of(" \t\r\n");
    const bool valid = Valid(t);
    std::optional<std::vector<RawMember>> members = SkimObject(t);
    std::optional<std::vector<std::string_view>> elements = SkimArray(t);
    EXPECT_EQ(valid && first != std::string::npos && t[first] == '{', members.has_value());
    EXPECT_EQ(valid && first != std::string::npos && t[first] == '[', elements.has_value());
    Result<Value> parsed = Parse(t);
    // The stream reader always walks the scanner's states: Parse's quick
    // build must give the same values and refuse the same texts.
    size_t pos = 0;
    Result<Value> scanned = ParseNext(t, pos);
    // ParseNext stops behind the first value while Parse judges the whole text, so the rest has to
    // pass CheckEnd before the two can be compared. In {"a":1}{} the first read succeeds and
    // CheckEnd refuses.
    const bool scanned_ok = scanned.ok() && CheckEnd(t, pos).ok();
    EXPECT_EQ(scanned_ok, parsed.ok());
    if (scanned_ok && parsed.ok()) {
      EXPECT_EQ(*scanned, *parsed);
    }
    if (parsed.ok()) {  // the one-pass indented writer, over the same texts
      EXPECT_EQ(Indent(Write(*parsed)), Write(*parsed, {.indent = true}));
    }
    // The quick build under the reading options refuses what the scanner
    // refuses and builds what it builds, raw members included.
    for (const ParseOptions& opts :
         {ParseOptions{
              .refuse_duplicate_names = true, .raw_members = true, .refuse_invalid_utf8 = true},
          ParseOptions{.refuse_null = true}}) {
      size_t at = 0;
      Result<Value> strict_scanned = ParseNext(t, at, opts);
      const bool strict_ok = strict_scanned.ok() && CheckEnd(t, at).ok();
      Result<Value> strict = Parse(t, opts);
      EXPECT_EQ(strict_ok, strict.ok());
      if (strict_ok && strict.ok()) {
        EXPECT_EQ(*strict_scanned, *strict);
      }
    }
    // A raw text is written as the scanner's Compact and Indent make it, and
    // as null when it is no JSON.
    const Value raw = Value::Raw(t);
    // An invalid raw text is expected as null, since Compact would hand it back unchanged.
    EXPECT_EQ(valid ? Compact(t) : "null", Write(raw));
    EXPECT_EQ(valid ? Indent(Compact(t)) : "null", Write(raw, {.indent = true}));
    // Reading a record from the text reads what reading it from the parsed
    // value reads.
    if (valid) {
      // Collects what the readers saw and the final error text in one string, so a single
      // comparison covers values, order and failure. The caller passes in which record reader is
      // to run.
      auto read = [](std::string& got, bool refuse_unknown, auto&& run) {
        const Field at;
        std::vector<MemberReader> readers = {
            {"tag", [&](const Value& v) { return ReadString(v, got, at.Member("R", "tag")); }},
            {"n",
             [&](const Value& v) {
               int64_t n = 0;
               Error e = ReadInt(v, n, at.Member("R", "n"));
               got += "|" + std::to_string(n);
               return e;
             }},
            {"outbounds", [&](const Value& v) {
               got += "|" + Write(v);
               return Error();
             }}};
        Error e = run(readers, refuse_unknown);
        return got + "|" + e.ToString();
      };
      // With unknown members refused, the error text joins the comparison for nearly every object
      // here, because just three names have readers.
      for (bool refuse_unknown : {false, true}) {
        std::string a, b;
        EXPECT_EQ(read(a, refuse_unknown,
                       [&](const std::vector<MemberReader>& r, bool u) {
                         return ReadObject(*parsed, r, u, "R", {});
                       }),
                  read(b, refuse_unknown, [&](const std::vector<MemberReader>& r, bool u) {
                    return ReadObjectText(t, r, u, "R", {});
                  }));
      }
    }
    if (members) {
      // A text that the skimmer accepts must parse, and the asserts on it and on the sizes come
      // before anything is indexed.
      ASSERT_TRUE(parsed.ok());
      const Value::Object& want = parsed->object();
      ASSERT_EQ(want.size(), members->size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].key, UnquoteLiteral((*members)[i].name));
        Result<Value> v = Parse((*members)[i].value);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(want[i].value, *v);
        // Trimming changes nothing, so the span holds no white space around its value.
        EXPECT_EQ((*members)[i].value, base::TrimSpace((*members)[i].value));
      }
    }
    if (elements) {
      ASSERT_TRUE(parsed.ok());
      ASSERT_EQ(parsed->array().size(), elements->size());
      for (size_t i = 0; i < elements->size(); ++i) {
        Result<Value> v = Parse((*elements)[i]);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(parsed->array()[i], *v);
      }
    }
  };
  for (const std::string& t : texts) check(t);

  // Every way of breaking the sample by one byte, as the scanner judges it.
  const std::string alphabet = "{}[]\":,\\ -+.0123456789eEtrufalsnx\n\x01\xff";
  // At each position one byte is removed, replaced and inserted in turn, with the replacements and
  // insertions taken from the alphabet above. Many of the results are still valid JSON, so
  // acceptance is tested as well as refusal.
  for (size_t i = 0; i < sample.size(); ++i) {
    std::string cut = sample;
    cut.erase(i, 1);
    check(cut);
    for (char c : alphabet) {
      std::string changed = sample;
      changed[i] = c;
      check(changed);
      std::string inserted = sample;
      inserted.insert(i, 1, c);
      check(inserted);
    }
    // Stops after the first position with a failure, since a single fault would otherwise repeat
    // through thousands of texts.
    if (HasFailure()) break;
  }

  // The nesting limit counts the object around the members.
  for (size_t depth : {9999u, 10000u}) {
    // With 9999 brackets the object makes 10000 levels, which is the limit; with 10000 it makes
    // 10001 and must be refused.
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(Valid(deep), SkimObject(deep).has_value()) << depth;
  }
}

// A value may be copied instead of written again only where the writer
// would give the very same bytes: every accepted text is checked against the
// writer, and each refusal is a text that differs from what it writes or
// that the check does not try to prove the same.
TEST(JsonSkimTest, IndentedEndAcceptsOnlyWhatTheWriterWrites) {
  // depth is the level at which the value itself stands. In the row with depth 2 the member is
  // indented by 2 * (2 + 1) = 6 spaces and the closing brace by 4. `end` is the index just behind
  // the value, and whatever follows it is not looked at: "[\n  1\n],\n  2" ends at 7.
  struct Case {
    const char* name;
    std::string text;
    int depth;
    size_t end;  // npos: refused
  };
  constexpr size_t kNo = std::string::npos;
  // Serves as the accepted layout: two spaces a level, one space after the colon, and nothing
  // inside empty brackets.
  const std::string nested =
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}";
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const Case cases[] = {
      {"nested containers", nested, 0, nested.size()},
      {"repeated names", "{\n  \"a\": 1,\n  \"a\": 2\n}", 0, 22},
      {"one level in", "{\n      \"a\": -0.5e+3\n    }", 2, 26},
      {"scalars", "true", 0, 4},
      {"number kept as written", "1E2", 0, 3},
      {"UTF-8", "\"h\xc3\xa9\"", 0, 5},
      {"ends where the value does", "[\n  1\n],\n  2", 0, 7},
      {"compact", "{\"a\":1}", 0, kNo},
      {"no space after the colon", "{\n  \"a\":1\n}", 0, kNo},
      {"indented for another depth", "{\n  \"a\": 1\n}", 1, kNo},
      {"space inside empty brackets", "[ ]", 0, kNo},
      {"escape", "[\n  \"\\u0041\"\n]", 0, kNo},
      {"escape the writer also uses", "\"\\n\"", 0, kNo},
      {"U+2028", "\"a\xe2\x80\xa8\"", 0, kNo},
      {"bad UTF-8", "\"\xff\"", 0, kNo},
      {"control byte", "\"a\tb\"", 0, kNo},
      {"bad number", "-", 0, kNo},
      {"bad word", "nul", 0, kNo},
      {"deeper than 64 levels", deep, 0, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t end = IndentedEnd(c.text, 0, c.depth);
    EXPECT_EQ(c.end, end);
    // A refusal needs no further check: the caller then has to write the value out, which costs
    // time but cannot give wrong bytes.
    if (end == kNo) continue;
    const std::string value = c.text.substr(0, end);
    Result<Value> parsed = Parse(value);
    ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
    std::string written;
    // Written at the same depth as it was checked, since the depth sets the indentation of the
    // inner lines.
    AppendIndented(written, *parsed, c.depth);
    EXPECT_EQ(value, written);
  }
  // Where it begins counts too.
  EXPECT_EQ(9u, IndentedEnd("[1, 2, {}]", 7, 0));
  // A start behind the end of the text is refused instead of being read.
  EXPECT_EQ(kNo, IndentedEnd("[]", 3, 0));
}

}  // namespace
}  // namespace base::json
