// Option parsing for command groups and internal entries, with the rules and
// error texts of Go's flag package in its ContinueOnError mode with its usage
// output discarded: options take one or two dashes, a value either as the next
// argument or after "=", a boolean alone means true, parsing stops at the first
// positional argument (a lone "-" is one) or after "--", which is dropped.
// Errors are returned, never printed. A FlagSet owns the variables it defines
// and hands out pointers to them, as Go does; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// The sentinel returned by FlagSet::Parse for "-h", "-help", "--h" or "--help"
// when no option of that name is defined; its text is "flag: help requested".
// Test with err.Is(ErrHelp()).
const Error& ErrHelp();

// How Parse reads one argument (FlagSet::Roles).
enum class ArgRole {
  kOption,      // "-name" or "-name=value", defined or not, or malformed
  kHelp,        // an option that Parse answers with ErrHelp()
  kValue,       // the argument after a non-boolean option, read as its value
  kTerminator,  // the "--" that ends the options; Parse drops it
  kPositional,  // every argument from the first non-option on
};

class FlagSet {
 public:
  // `name` names the parser (the group or entry), for the caller's messages.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition returns a pointer to the option's variable, set to the
  // default now and to the given value by Parse; the pointer stays valid as
  // long as the FlagSet. Defining a name twice, or a name that is empty,
  // begins with "-" or contains "=", is a programming error (asserted).
  std::string* String(std::string_view name, std::string default_value, std::string_view usage);
  // A boolean option: "-name" alone sets true; a value only in "-name=value".
  bool* Bool(std::string_view name, bool default_value, std::string_view usage);
  // An integer written as a Go literal (decimal, 0x, 0o, 0b, leading 0 for
  // octal, a sign, underscores between digits) that fits 64 bits.
  int64_t* Int(std::string_view name, int64_t default_value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t default_value, std::string_view usage);
  // A duration as ParseDuration reads it ("30s", "1m30s").
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds default_value,
                                     std::string_view usage);
  // A repeatable option: every occurrence appends its value; empty by default.
  std::vector<std::string>* StringList(std::string_view name, std::string_view usage);
  // An option handled by `set`, called with each value; a failure's text
  // becomes the reason in "invalid value %q for flag -%s: %v".
  void Func(std::string_view name, std::string_view usage,
            std::function<Error(const std::string&)> set);

  // Parses `args` (the arguments after the verb or entry name). Returns the
  // first error, with Go's texts: "flag provided but not defined: -x", "flag
  // needs an argument: -x", "invalid value \"v\" for flag -x: parse error",
  // "invalid boolean value \"v\" for -x: parse error", "bad flag syntax: ---x",
  // or ErrHelp(). After an error Args() holds the arguments not yet read.
  [[nodiscard]] Error Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }

  // The role Parse gives each of `args` (one per argument, in order), without
  // setting anything. Where Parse would stop at an error, the reading goes on
  // as if the offending option took no value, so that every argument has a
  // role; that lets a caller tell a word of its own from an option's value
  // ("-name help") anywhere in the arguments.
  std::vector<ArgRole> Roles(const std::vector<std::string>& args) const;

  // The arguments left after the options (the positionals).
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th positional, or "" when there are fewer.
  std::string Arg(size_t i) const;

  // Whether the option was given (by Parse or Set), not merely defaulted.
  bool WasSet(std::string_view name) const;
  // Whether an option of that name is defined.
  bool Has(std::string_view name) const;
  // Sets a defined option as if "-name=value" were parsed and marks it set.
  // Fails with the value's own reason ("parse error") or "no such flag -name".
  [[nodiscard]] Error Set(std::string_view name, const std::string& value);

  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string usage;
    bool is_bool = false;
    // Parses and stores a value; the error's text is the reason Go's flag
    // package reports ("parse error", "value out of range", ...).
    std::function<Error(const std::string&)> set;
  };

  // One option as read from the arguments, before its value is stored.
  struct Step {
    enum class Kind { kEnd, kTerminator, kOption, kError };
    Kind kind = Kind::kEnd;
    std::string name;
    const Flag* flag = nullptr;  // kOption: the option's definition
    bool has_value = false;      // a value came after "=" or as the next argument
    bool value_is_next = false;  // the value is the argument after the option
    std::string value;
    Error error;  // kError: what Parse reports for this argument
  };

  template <typename T>
  T* Define(std::string_view name, std::string_view usage, T initial, bool is_bool,
            std::function<Error(T&, const std::string&)> parse);
  // Reads the argument at `next` and advances past what it takes, as Go's
  // parseOne does before it stores anything; a malformed option is left
  // unread. Parse and Roles share it so that both walk by the same rules.
  Step Read(const std::vector<std::string>& args, size_t& next) const;
  // Stores a read option's value; returns Parse's error for a bad value.
  static Error Store(const Step& step);
  void Register(std::string_view name, Flag flag);

  std::string name_;
  bool parsed_ = false;
  std::vector<std::string> args_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  // The variables handed out; kept for the FlagSet's whole life so that every
  // pointer stays valid even if a release build lets a redefinition through.
  std::vector<std::shared_ptr<void>> variables_;
};

}  // namespace base
