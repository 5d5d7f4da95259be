#include "internal/base/flag.h"

#include <cassert>
#include <utility>

#include "internal/base/text.h"

namespace base {
namespace {

// The flag package reduces every value failure to one of two fixed reasons.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

Error NumberReason(const Error& e) {
  return Error::New(std::string(e.Is(kCodeRange) ? kRangeError : kParseError));
}

}  // namespace

const Error& ErrHelp() {
  static const Error kHelp = Error::New("flag: help requested");
  return kHelp;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Register(std::string_view name, Flag flag) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string_view::npos &&
         "flag names are non-empty and have no leading dash and no '='");
  auto [it, inserted] = formal_.try_emplace(std::string(name));
  assert(inserted && "flag redefined");
  (void)inserted;
  it->second = std::move(flag);
}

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

void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Error(const std::string&)> set) {
  Flag flag;
  flag.usage = std::string(usage);
  flag.set = std::move(set);
  Register(name, std::move(flag));
}

Error FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  next_ = 0;
  Error error;
  while (ParseOne(error)) {
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return error;
}

bool FlagSet::ParseOne(Error& error) {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      next_++;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error = Error::New("bad flag syntax: " + s);
    return false;
  }
  next_++;
  bool has_value = false;
  std::string value;
  // An "=" in the first place of the name was refused above.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      error = ErrHelp();
    } else {
      error = Error::New("flag provided but not defined: -" + name);
    }
    return false;
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    if (has_value) {
      if (Error e = flag.set(value); !e.ok()) {
        error = Error::New("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                           e.ToString());
        return false;
      }
    } else if (Error e = flag.set("true"); !e.ok()) {
      error = Error::New("invalid boolean flag " + name + ": " + e.ToString());
      return false;
    }
  } else {
    if (!has_value && next_ < args_.size()) {
      value = args_[next_++];
      has_value = true;
    }
    if (!has_value) {
      error = Error::New("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.set(value); !e.ok()) {
      error =
          Error::New("invalid value " + Quote(value) + " for flag -" + name + ": " + e.ToString());
      return false;
    }
  }
  actual_.insert(name);
  return true;
}

std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

bool FlagSet::WasSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

bool FlagSet::Has(std::string_view name) const { return formal_.find(name) != formal_.end(); }

Error FlagSet::Set(std::string_view name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New("no such flag -" + std::string(name));
  if (Error e = it->second.set(value); !e.ok()) return e;
  actual_.emplace(name);
  return Error();
}

}  // namespace base
