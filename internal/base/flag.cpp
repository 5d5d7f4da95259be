/*
 * Turns an argument list into typed option values plus leftover positionals. Each definition
 * method builds a setter bound to heap storage and files it by name in formal_. Parse then loops:
 * Read classifies the argument at a cursor without storing anything, and Store runs the matching
 * setter. Roles drives the same Read but never calls Store, so it can classify arguments without
 * side effects. Options must be defined before parsing, because whether an option takes the next
 * argument depends on its definition.
 */
#include "internal/base/flag.h"

#include <cassert>
#include <utility>

#include "internal/base/text.h"

namespace base {
namespace {

// The flag package reduces every value failure to one of two fixed reasons.
constexpr std::string_view kParseError = "parse error";
// Chosen only for numbers: "99999999999999999999" given to an int64 option has valid syntax but
// does not fit, while "abc" yields kParseError.
constexpr std::string_view kRangeError = "value out of range";

// Drops the number parser's own wording and keeps only the distinction carried by its code, so any
// code other than kCodeRange becomes "parse error".
Error NumberReason(const Error& e) {
  return Error::New(std::string(e.Is(kCodeRange) ? kRangeError : kParseError));
}

}  // namespace

// The function-local static is built on the first call, so it is usable even during another source
// file's static initialisation, and each call returns the same object.
const Error& ErrHelp() {
  static const Error kHelp = Error::New("flag: help requested");
  return kHelp;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Register(std::string_view name, Flag flag) {
  // These rules mirror Read, which refuses a name starting with "-" or "=" and cuts it at the
  // first later "=". A name breaking them could be registered but never matched from the command
  // line.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string_view::npos &&
         "flag names are non-empty and have no leading dash and no '='");
  auto [it, inserted] = formal_.try_emplace(std::string(name));
  // With NDEBUG the check disappears and the assignment below replaces the earlier definition; the
  // earlier variable then keeps its value, since no setter reaches it.
  assert(inserted && "flag redefined");
  (void)inserted;
  it->second = std::move(flag);
}

// Ties a typed variable to an untyped setter. The shared_ptr<void> in variables_ remembers how to
// destroy a T, and the heap address stays put when that vector grows, so both the returned pointer
// and the one captured by the setter hold for the FlagSet's life. Each `parse` passed here writes
// its variable only once the text is accepted, so a bad value leaves the old one in place.
template <typename T>
T* FlagSet::Define(std::string_view name, std::string_view usage, T initial, bool is_bool,
                   std::function<Error(T&, const std::string&)> parse) {
  auto storage = std::make_shared<T>(std::move(initial));
  T* variable = storage.get();
  Flag flag;
  flag.usage = std::string(usage);
  flag.is_bool = is_bool;
  flag.set = [variable, parse = std::move(parse)](const std::string& value) {
    return parse(*variable, value);
  };
  variables_.push_back(std::move(storage));
  Register(name, std::move(flag));
  return variable;
}

std::string* FlagSet::String(std::string_view name, std::string default_value,
                             std::string_view usage) {
  return Define<std::string>(name, usage, std::move(default_value), false,
                             [](std::string& v, const std::string& text) {
                               v = text;
                               return Error();
                             });
}

bool* FlagSet::Bool(std::string_view name, bool default_value, std::string_view usage) {
  // Passing true for is_bool is what stops Read from taking the next argument as the value.
  return Define<bool>(name, usage, default_value, true, [](bool& v, const std::string& text) {
    Result<bool> r = ParseBool(text);
    if (!r.ok()) return Error::New(std::string(kParseError));
    v = *r;
    return Error();
  });
}

int64_t* FlagSet::Int(std::string_view name, int64_t default_value, std::string_view usage) {
  return Define<int64_t>(name, usage, default_value, false,
                         [](int64_t& v, const std::string& text) {
                           // Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010"
                           // gives 8.
                           Result<int64_t> r = ParseInt(text, 0, 64);
                           if (!r.ok()) return NumberReason(r.error());
                           v = *r;
                           return Error();
                         });
}

uint64_t* FlagSet::Uint(std::string_view name, uint64_t default_value, std::string_view usage) {
  return Define<uint64_t>(name, usage, default_value, false,
                          [](uint64_t& v, const std::string& text) {
                            Result<uint64_t> r = ParseUint(text, 0, 64);
                            if (!r.ok()) return NumberReason(r.error());
                            v = *r;
                            return Error();
                          });
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name,
                                            std::chrono::nanoseconds default_value,
                                            std::string_view usage) {
  return Define<std::chrono::nanoseconds>(
      name, usage, default_value, false, [](std::chrono::nanoseconds& v, const std::string& text) {
        // Unlike the integer options, every failure here becomes "parse error", whatever code
        // ParseDuration returned.
        Result<std::chrono::nanoseconds> r = ParseDuration(text);
        if (!r.ok()) return Error::New(std::string(kParseError));
        v = *r;
        return Error();
      });
}

std::vector<std::string>* FlagSet::StringList(std::string_view name, std::string_view usage) {
  return Define<std::vector<std::string>>(name, usage, {}, false,
                                          [](std::vector<std::string>& v, const std::string& text) {
                                            v.push_back(text);
                                            return Error();
                                          });
}

// There is no variable behind such an option; `set` keeps any state itself, so whatever it
// captures by reference must outlive the FlagSet's use. is_bool stays false, so a value is
// required.
void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Error(const std::string&)> set) {
  Flag flag;
  flag.usage = std::string(usage);
  flag.set = std::move(set);
  Register(name, std::move(flag));
}

// Stores values as it goes, so options before a failing one keep their new values and stay marked
// as set. A second call replaces args_ but does not reset variables or actual_; a list option, for
// one, keeps appending.
Error FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  size_t next = 0;
  Error error;
  for (;;) {
    Step step = Read(args_, next);
    if (step.kind == Step::Kind::kEnd || step.kind == Step::Kind::kTerminator) break;
    if (step.kind == Step::Kind::kError) {
      error = std::move(step.error);
      break;
    }
    if (error = Store(step); !error.ok()) break;
    // Reached only after a successful Store, so a refused value does not count as set.
    actual_.insert(step.name);
  }
  // Drops what Read consumed, on success and failure alike. For {"-s", "v", "a"} `next` ends at 2
  // and {"a"} remains; a refused value is already consumed, while a malformed option is still
  // first in line.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next));
  return error;
}

std::vector<ArgRole> FlagSet::Roles(const std::vector<std::string>& args) const {
  std::vector<ArgRole> roles(args.size(), ArgRole::kPositional);
  size_t next = 0;
  while (next < args.size()) {
    const size_t at = next;
    Step step = Read(args, next);
    // The remaining entries already hold kPositional from the initial fill.
    if (step.kind == Step::Kind::kEnd) break;
    if (step.kind == Step::Kind::kTerminator) {
      roles[at] = ArgRole::kTerminator;
      break;
    }
    const bool help = step.kind == Step::Kind::kError && step.error.Is(ErrHelp());
    roles[at] = help ? ArgRole::kHelp : ArgRole::kOption;
    // In range, because Read sets value_is_next only after finding an argument there.
    if (step.value_is_next) roles[at + 1] = ArgRole::kValue;
    // Read leaves a malformed option such as "---s" unread; without this step the loop would never
    // end.
    if (next == at) next++;
  }
  return roles;
}

FlagSet::Step FlagSet::Read(const std::vector<std::string>& args, size_t& next) const {
  Step step;
  if (next >= args.size()) return step;
  const std::string& s = args[next];
  // Covers the empty string and a lone "-". The default Step is kEnd, so `next` stays on the first
  // positional.
  if (s.size() < 2 || s[0] != '-') return step;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      next++;
      step.kind = Step::Kind::kTerminator;
      return step;
    }
  }
  // Assume failure from here on; only the last lines switch to kOption, so every early return
  // below reports an error.
  step.kind = Step::Kind::kError;
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    step.error = Error::New("bad flag syntax: " + s);
    return step;
  }
  // From here the option counts as consumed even when it turns out to be undefined or to lack its
  // value.
  next++;
  // An "=" in the first place of the name was refused above.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    step.value = name.substr(eq + 1);
    step.has_value = true;
    name.resize(eq);
  }
  // The lookup comes before the help check, so a defined "h" or "help" is an ordinary option. The
  // name is already cut at "=", which is why "-help=1" also asks for help.
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      step.error = ErrHelp();
    } else {
      step.error = Error::New("flag provided but not defined: -" + name);
    }
    return step;
  }
  const Flag& flag = it->second;
  if (!flag.is_bool && !step.has_value) {
    if (next >= args.size()) {
      step.error = Error::New("flag needs an argument: -" + name);
      return step;
    }
    // Taken whatever it looks like: in "-s -- a" the value is "--", not the end of the options.
    step.value = args[next++];
    step.has_value = true;
    step.value_is_next = true;
  }
  step.kind = Step::Kind::kOption;
  step.name = std::move(name);
  // Points into formal_, whose map nodes do not move, so it stays valid while later options are
  // defined.
  step.flag = &flag;
  return step;
}

// Needs a kOption step, since step.flag is null otherwise. Only the text of the setter's error is
// copied into the new one; its code is not carried over.
Error FlagSet::Store(const Step& step) {
  const Flag& flag = *step.flag;
  const std::string& name = step.name;
  if (!flag.is_bool) {
    if (Error e = flag.set(step.value); !e.ok()) {
      return Error::New("invalid value " + Quote(step.value) + " for flag -" + name + ": " +
                        e.ToString());
    }
    return Error();
  }
  if (step.has_value) {
    if (Error e = flag.set(step.value); !e.ok()) {
      return Error::New("invalid boolean value " + Quote(step.value) + " for -" + name + ": " +
                        e.ToString());
    }
  } else if (Error e = flag.set("true"); !e.ok()) {
    return Error::New("invalid boolean flag " + name + ": " + e.ToString());
  }
  return Error();
}

std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

// Names enter actual_ through Parse or Set and are not removed, so the answer covers all calls so
// far.
bool FlagSet::WasSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

bool FlagSet::Has(std::string_view name) const { return formal_.find(name) != formal_.end(); }

// Returns the setter's error as it is, without the "invalid value" prefix that Store adds, and
// leaves args_ and parsed_ alone.
Error FlagSet::Set(std::string_view name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New("no such flag -" + std::string(name));
  if (Error e = it->second.set(value); !e.ok()) return e;
  actual_.emplace(name);
  return Error();
}

}  // namespace base
