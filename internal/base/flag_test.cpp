/*
 * Checks FlagSet mainly through tables of argument lists. Run defines one option of each built-in
 * type on a fresh FlagSet, parses, and copies everything observable into an Outcome; Check
 * compares that with the expected one field by field. Because Outcome's defaults equal the option
 * defaults, a table row names only what should differ. Separate tests cover help, roles, custom
 * setters and redefinition, which need other definitions or several calls on one FlagSet.
 */
#include "internal/base/flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/text.h"

// The expected outcomes are those of Go's flag package (ContinueOnError) on
// a flag set with the same definitions.

namespace base {

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it must sit in
// ArgRole's own namespace rather than in the unnamed one below.
void PrintTo(ArgRole role, std::ostream* os) {
  // Indexed by the enumerator's value, so the order must follow ArgRole's declaration.
  constexpr const char* kNames[] = {"option", "help", "value", "terminator", "positional"};
  *os << kNames[static_cast<int>(role)];
}

namespace {

using std::chrono::nanoseconds;
using Args = std::vector<std::string>;

// The defaults for s, b, i, u and d_ns must stay equal to those passed in Run; otherwise rows that
// leave a field out would expect the wrong value.
struct Outcome {
  std::string error{};  // empty: no error
  std::string s = "def";
  bool b = false;
  int64_t i = 5;
  uint64_t u = 0;
  int64_t d_ns = 0;
  Args list{};
  Args rest{};
  Args set{};  // names reported by WasSet
};

// An empty `want` expects success with every option at its default and nothing left over.
struct Case {
  Args args{};
  Outcome want{};
};

// The pointers belong to the local FlagSet, so the values are copied into the Outcome before it
// goes out of scope.
Outcome Run(const Args& args) {
  FlagSet fs("test");
  std::string* s = fs.String("s", "def", "a string");
  bool* b = fs.Bool("b", false, "a boolean");
  int64_t* i = fs.Int("i", 5, "an integer");
  uint64_t* u = fs.Uint("u", 0, "an unsigned integer");
  nanoseconds* d = fs.Duration("d", nanoseconds(0), "a duration");
  Args* list = fs.StringList("l", "repeatable");
  Error err = fs.Parse(args);
  Outcome out{.error = err.ToString(),
              .s = *s,
              .b = *b,
              .i = *i,
              .u = *u,
              .d_ns = d->count(),
              .list = *list,
              .rest = fs.Args()};
  // Names are collected in this fixed order, not in the order given on the command line, so a
  // row's `set` must list them the same way: "s" before "i" even for {"-i", "5", "-s", "x"}.
  for (const char* name : {"s", "b", "i", "u", "d", "l"}) {
    if (fs.WasSet(name)) out.set.push_back(name);
  }
  return out;
}

// Quoting makes empty arguments and control characters visible in the failure trace.
std::string Joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += Quote(a) + " ";
  return out;
}

// The trace names the failing row, since all rows share these lines. EXPECT rather than ASSERT
// lets one run show every field that differs.
void Check(const Case& c) {
  SCOPED_TRACE(Joined(c.args));
  Outcome got = Run(c.args);
  EXPECT_EQ(c.want.error, got.error);
  EXPECT_EQ(c.want.s, got.s);
  EXPECT_EQ(c.want.b, got.b);
  EXPECT_EQ(c.want.i, got.i);
  EXPECT_EQ(c.want.u, got.u);
  EXPECT_EQ(c.want.d_ns, got.d_ns);
  EXPECT_EQ(c.want.list, got.list);
  EXPECT_EQ(c.want.rest, got.rest);
  EXPECT_EQ(c.want.set, got.set);
}

TEST(FlagSetTest, ValuesAndPositionals) {
  // Numbers worked out: "-0b11" is -(2+1) = -3, "010" is octal 8, "0o17" is 8+7 = 15, and "1m30s"
  // is 90 seconds, or 90'000'000'000 ns. Rows with "-b false" leave b true, as the word after a
  // boolean is a positional.
  const Case cases[] = {
      {{}, {}},
      {{"-s", "v", "a", "b"}, {.s = "v", .rest = {"a", "b"}, .set = {"s"}}},
      {{"--s=v", "a"}, {.s = "v", .rest = {"a"}, .set = {"s"}}},
      {{"-s=", "a"}, {.s = "", .rest = {"a"}, .set = {"s"}}},
      {{"-s", "x=y"}, {.s = "x=y", .set = {"s"}}},
      // The value of a string option may itself look like an option.
      {{"-s", "--", "a"}, {.s = "--", .rest = {"a"}, .set = {"s"}}},
      {{"-s", "-b"}, {.s = "-b", .set = {"s"}}},
      // A boolean takes a value only after "=".
      {{"-b", "x"}, {.b = true, .rest = {"x"}, .set = {"b"}}},
      {{"-b", "false"}, {.b = true, .rest = {"false"}, .set = {"b"}}},
      {{"-b=false", "x"}, {.rest = {"x"}, .set = {"b"}}},
      {{"--b=0"}, {.set = {"b"}}},
      {{"-b=T"}, {.b = true, .set = {"b"}}},
      // Integers are Go literals.
      {{"-i", "0x10"}, {.i = 16, .set = {"i"}}},
      {{"-i=1_000"}, {.i = 1000, .set = {"i"}}},
      {{"-i", "-0b11"}, {.i = -3, .set = {"i"}}},
      {{"-i", "010"}, {.i = 8, .set = {"i"}}},
      {{"-u", "0o17"}, {.u = 15, .set = {"u"}}},
      {{"-d", "1m30s"}, {.d_ns = 90'000'000'000, .set = {"d"}}},
      {{"-l", "a", "--l=b", "-l", "a"}, {.list = {"a", "b", "a"}, .set = {"l"}}},
      // Explicitly given default values still count as set.
      {{"-s", "def", "-i", "5"}, {.set = {"s", "i"}}},
      // Parsing stops at "--" (dropped), at a lone "-" and at any positional.
      {{"--", "-s", "v"}, {.rest = {"-s", "v"}}},
      {{"-s", "v", "--", "--", "x"}, {.s = "v", .rest = {"--", "x"}, .set = {"s"}}},
      {{"-", "-s", "v"}, {.rest = {"-", "-s", "v"}}},
      {{"a", "-s", "v"}, {.rest = {"a", "-s", "v"}}},
      {{"-b", "a", "-i", "7"}, {.b = true, .rest = {"a", "-i", "7"}, .set = {"b"}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(FlagSetTest, Errors) {
  // A failing row also pins what survives the error. {"-b", "-s"} keeps b set, because it was
  // stored before "-s" failed. An undefined option is consumed and so absent from `rest`, while a
  // malformed one such as "---s" is still there. 18446744073709551616 is 2^64, one more than a
  // uint64_t can hold, so it fails on range and not on syntax.
  const Case cases[] = {
      {{"-x"}, {.error = "flag provided but not defined: -x"}},
      {{"--x=1", "a"}, {.error = "flag provided but not defined: -x", .rest = {"a"}}},
      {{"-s"}, {.error = "flag needs an argument: -s"}},
      {{"-b", "-s"}, {.error = "flag needs an argument: -s", .b = true, .set = {"b"}}},
      {{"-b=yes"}, {.error = "invalid boolean value \"yes\" for -b: parse error"}},
      {{"-b="}, {.error = "invalid boolean value \"\" for -b: parse error"}},
      {{"-b=中"}, {.error = "invalid boolean value \"中\" for -b: parse error"}},
      {{"-i", "abc"}, {.error = "invalid value \"abc\" for flag -i: parse error"}},
      {{"-i", ""}, {.error = "invalid value \"\" for flag -i: parse error"}},
      {{"-i", "1_"}, {.error = "invalid value \"1_\" for flag -i: parse error"}},
      {{"-i", "中文"}, {.error = "invalid value \"中文\" for flag -i: parse error"}},
      {{"-i", "99999999999999999999"},
       {.error = "invalid value \"99999999999999999999\" for flag -i: value out of range"}},
      {{"-u", "-1"}, {.error = "invalid value \"-1\" for flag -u: parse error"}},
      {{"-u", "18446744073709551616"},
       {.error = "invalid value \"18446744073709551616\" for flag -u: value out of range"}},
      {{"-d", "90"}, {.error = "invalid value \"90\" for flag -d: parse error"}},
      // %q escapes control characters and invalid UTF-8 in the value.
      {{"-s", "a\nb\xff", "-i", "x\ty"},
       {.error = "invalid value \"x\\ty\" for flag -i: parse error",
        .s = "a\nb\xff",
        .set = {"s"}}},
      {{"---s"}, {.error = "bad flag syntax: ---s", .rest = {"---s"}}},
      {{"-=x"}, {.error = "bad flag syntax: -=x", .rest = {"-=x"}}},
      {{"--=x"}, {.error = "bad flag syntax: --=x", .rest = {"--=x"}}},
      {{"-h"}, {.error = "flag: help requested"}},
      {{"--help"}, {.error = "flag: help requested"}},
      {{"-help=1"}, {.error = "flag: help requested"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(FlagSetTest, HelpIsASentinelUnlessDefined) {
  FlagSet plain("plain");
  Error err = plain.Parse({"--h", "x"});
  // Callers may add context before testing for help, so the sentinel has to be recognisable
  // through Wrap as well.
  EXPECT_TRUE(err.Wrap("node add").Is(ErrHelp()));
  // A second Parse on the same FlagSet: an undefined option other than help must not pass for the
  // sentinel.
  EXPECT_FALSE(plain.Parse({"-x"}).Is(ErrHelp()));

  // Once "h" is defined it is a plain boolean, so "rest" after it is a positional and not its
  // value.
  FlagSet with_help("with_help");
  bool* h = with_help.Bool("h", false, "help");
  ASSERT_TRUE(with_help.Parse({"-h", "rest"}).ok());
  EXPECT_TRUE(*h);
  EXPECT_EQ(1u, with_help.NArg());
  EXPECT_EQ("rest", with_help.Arg(0));
  // One past the last positional gives an empty string rather than an out-of-range access.
  EXPECT_EQ("", with_help.Arg(1));
}

// Roles reads the arguments as Parse does, and keeps going where Parse stops,
// so that an option's value is never mistaken for a word of its own.
TEST(FlagSetTest, RolesFollowTheParser) {
  using R = ArgRole;
  // Short aliases keep each expected list readable beside its arguments; `end` stands for the "--"
  // itself.
  const R opt = R::kOption, help = R::kHelp, val = R::kValue, end = R::kTerminator,
          pos = R::kPositional;
  // `roles` needs exactly one entry per argument, since Roles returns a vector as long as its
  // input.
  struct RoleCase {
    Args args;
    std::vector<ArgRole> roles;
  };
  const RoleCase cases[] = {
      {{}, {}},
      {{"-s", "help", "a"}, {opt, val, pos}},
      {{"--s", "-h", "-b", "x"}, {opt, val, opt, pos}},
      {{"-s=help", "help"}, {opt, pos}},
      // A boolean takes no separate value: the word after it ends the options.
      {{"-b", "help", "-s", "v"}, {opt, pos, pos, pos}},
      {{"-b=true", "-i", "-3"}, {opt, opt, val}},
      {{"-h"}, {help}},
      {{"--help=1", "x"}, {help, pos}},
      {{"--", "-h", "-s"}, {end, pos, pos}},
      {{"-", "-s", "v"}, {pos, pos, pos}},
      {{"-s"}, {opt}},
      // Past Parse's errors: an unknown option takes no value, a malformed
      // one is a word of its own, a bad value is still the option's value.
      {{"-h", "-s", "v", "w"}, {help, opt, val, pos}},
      {{"-x", "v"}, {opt, pos}},
      {{"---s", "-s", "v"}, {opt, opt, val}},
      {{"-i", "abc", "--help"}, {opt, val, help}},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // Only "s", "b" and "i" are defined here, so a row using another option tests the undefined
    // case.
    FlagSet fs("test");
    fs.String("s", "def", "a string");
    fs.Bool("b", false, "a boolean");
    fs.Int("i", 5, "an integer");
    // Called before Parse on purpose: the next two checks show that reading roles leaves the
    // FlagSet untouched.
    std::vector<ArgRole> roles = fs.Roles(c.args);
    EXPECT_EQ(c.roles, roles);
    EXPECT_FALSE(fs.Parsed()) << "reading roles stores nothing";
    EXPECT_FALSE(fs.WasSet("s"));
    // Where Parse succeeds, its positionals are the arguments read as such.
    if (!fs.Parse(c.args).ok()) continue;
    Args positionals;
    // Bounded by both sizes because a failed EXPECT_EQ above does not stop the test, and a wrong
    // length must not cause a bad index.
    for (size_t i = 0; i < roles.size() && i < c.args.size(); ++i) {
      if (roles[i] == pos) positionals.push_back(c.args[i]);
    }
    // A "--" has its own role and so drops out: {"--", "-h", "-s"} gives {"-h", "-s"} on both
    // sides.
    EXPECT_EQ(fs.Args(), positionals);
  }
}

TEST(FlagSetTest, FuncReasonAndSet) {
  FlagSet fs("func");
  std::string seen;
  // The setter captures `seen` by reference and writes it only for an accepted choice. Its error
  // carries a code as well as a message, so the test can tell which of the two reaches the caller.
  fs.Func("mode", "a checked choice", [&seen](const std::string& v) {
    if (v != "fast" && v != "safe") return Error::New("coded.reason", "must be fast or safe");
    seen = v;
    return Error();
  });
  int64_t* n = fs.Int("n", 1, "a number");
  ASSERT_TRUE(fs.Has("mode"));
  EXPECT_FALSE(fs.Has("other"));

  Error err = fs.Parse({"-mode", "slow"});
  EXPECT_EQ("invalid value \"slow\" for flag -mode: must be fast or safe", err.ToString());
  // The reason's code stays out: a bad value is a plain failure.
  EXPECT_FALSE(err.Is("coded.reason"));
  // A refused value must leave the option unmarked, even though its name and value were read.
  EXPECT_FALSE(fs.WasSet("mode"));

  // The same FlagSet is parsed again after the failure, which shows that an error does not block
  // later use.
  ASSERT_TRUE(fs.Parse({"-mode=safe"}).ok());
  EXPECT_EQ("safe", seen);
  EXPECT_TRUE(fs.WasSet("mode"));
  EXPECT_TRUE(fs.Parsed());

  // Set returns the bare reason, where Parse would have put "invalid value" and the option name in
  // front.
  EXPECT_EQ("parse error", fs.Set("n", "x").ToString());
  EXPECT_FALSE(fs.WasSet("n"));
  ASSERT_TRUE(fs.Set("n", "0x20").ok());
  // 0x20 is 2*16 = 32, so Set reads numbers by the same prefix rules as Parse.
  EXPECT_EQ(32, *n);
  EXPECT_TRUE(fs.WasSet("n"));
  EXPECT_EQ("no such flag -zz", fs.Set("zz", "1").ToString());
}

// GoogleTest runs suites whose names end in DeathTest before the others, ahead of tests that might
// start threads.
TEST(FlagSetDeathTest, RedefinitionIsAProgrammingError) {
#ifdef NDEBUG
  // With NDEBUG the assert in Register is gone, so the statement would not die and EXPECT_DEATH
  // would fail; the test is skipped instead.
  GTEST_SKIP() << "assertions are compiled out";
#else
  // The block runs in a child process, and the pattern is matched against its error output, where
  // the failed assert prints its condition including the text "flag redefined". Rewording that
  // assert means changing the pattern too. The two definitions differ in type, so the clash is on
  // the name alone.
  EXPECT_DEATH(
      {
        FlagSet fs("twice");
        fs.String("name", "", "");
        fs.Bool("name", false, "");
      },
      "flag redefined");
#endif
}

}  // namespace
}  // namespace base
