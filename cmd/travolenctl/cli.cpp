#include "cmd/travolenctl/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "cmd/travolenctl/usage.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/contract/contract.h"
#include "internal/module/options/activity.h"
#include "internal/paths/paths.h"

namespace travolenctl {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes everything to `fd`; a failing stream has no one left to tell, but
// `failed`, when given, remembers it.
Writer FdWriter(int fd, bool* failed = nullptr) {
  return [fd, failed](std::string_view s) {
    if (!base::WriteAll(fd, s, "standard stream").ok() && failed != nullptr) *failed = true;
  };
}

// The subscription changes, which their own download time-outs bound.
bool IsSubscriptionMutation(const Args& args) {
  if (args.size() < 2 || args[0] != "sub") return false;
  const std::string& verb = args[1];
  return verb == "add" || verb == "edit" || verb == "update" || verb == "update-all";
}

}  // namespace

bool IsHelp(std::string_view arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

bool IsHelpForm(std::string_view arg) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name == "help" || name == "-h" || name == "-help" || name == "--h" || name == "--help";
}

bool HelpRequested(const Args& words, const base::FlagSet* flags) {
  if (words.empty()) return false;
  if (IsHelpForm(words[0])) return true;
  if (words[0] == "--") return false;
  const Args after_verb(words.begin() + 1, words.end());
  std::vector<base::ArgRole> roles(after_verb.size(), base::ArgRole::kPositional);
  if (flags != nullptr) roles = flags->Roles(after_verb);
  for (size_t i = 0; i < after_verb.size(); ++i) {
    // An option's value is the user's text, whatever it reads like.
    if (roles[i] == base::ArgRole::kValue) continue;
    if (roles[i] == base::ArgRole::kHelp || IsHelpForm(after_verb[i])) return true;
    // Whatever follows "--" is meant literally, also where no parser reads it.
    if (after_verb[i] == "--") return false;
  }
  return false;
}

Cli::Cli(module::Options opts)
    : options(std::move(opts)), out(FdWriter(1, &out_failed_)), err(FdWriter(2)) {
  const std::pair<const char*, base::Error (Cli::*)(const base::Context&, const Args&)> bind[] = {
      {"service", &Cli::Service}, {"catalog", &Cli::Catalog},  {"node", &Cli::Node},
      {"policy", &Cli::Policy},   {"sub", &Cli::Subscription}, {"mode", &Cli::Mode},
      {"network", &Cli::Network}, {"app", &Cli::App},          {"ebpf", &Cli::Ebpf},
      {"config", &Cli::Config},   {"logs", &Cli::Logs},        {"api", &Cli::Api},
  };
  for (const auto& [name, method] : bind) {
    groups[name] = [this, m = method](const base::Context& ctx, const Args& args) {
      return (this->*m)(ctx, args);
    };
  }
  const std::pair<const char*, base::Error (Cli::*)(const base::Context&, const Args&)> entries[] =
      {
          {"boot", &Cli::ModuleBoot},
          {"google-firewall", &Cli::GoogleFirewallRepair},
          {"worker", &Cli::Worker},
      };
  for (const auto& [name, method] : entries) {
    internal_entries[name] = [this, m = method](const base::Context& ctx, const Args& args) {
      return (this->*m)(ctx, args);
    };
  }
  record_activity = [](const base::Context& ctx, bool ensure_worker, const module::Options& o) {
    module::RecordActivity(ctx, ensure_worker, o);
  };
}

std::unique_ptr<Cli> NewCLI() {
  module::Options opts = module::NewOptions(paths::Default().ModuleDir);
  opts.ProgressDir = DefaultProgressDir();
  return std::make_unique<Cli>(std::move(opts));
}

std::string DefaultProgressDir() {
  if (const char* v = std::getenv("SUB_RUNTIME_DIR")) {
    std::string_view trimmed = base::TrimSpace(v);
    if (!trimmed.empty()) return paths::Clean(trimmed);
  }
  return paths::Default().ProgressDir();
}

void WriteJSON(const Writer& w, const base::json::Value& v) { w(base::json::Write(v) + "\n"); }

void Help(const Writer& w, std::string_view group) {
  w(std::string(GroupUsageText(group).value_or(UsageText())) + "\n");
}

int Cli::Run(const base::Context& ctx, const Args& args) {
  if (!args.empty() && args[0] == "__internal") {
    return RunInternal(ctx, Args(args.begin() + 1, args.end()));
  }
  auto parsed = ParseCommandArgs(args);
  if (!parsed.ok()) {
    return Fail(std::string(contract::kCodeUsage), parsed.error().ToString(), contract::kExitUsage);
  }
  const Args& rest = parsed->rest;
  if (rest.empty() || IsHelpForm(rest[0])) {
    Help(out);
    return contract::kExitOK;
  }
  nanoseconds timeout = parsed->timeout ? *parsed->timeout : DefaultTimeoutFor(rest);
  base::Context command_ctx = ctx;
  base::CancelFunc release;
  if (timeout > nanoseconds::zero()) {
    auto derived = base::WithTimeout(ctx, timeout);
    command_ctx = derived.ctx;
    release = derived.cancel;
  }
  auto group = groups.find(rest[0]);
  if (group == groups.end()) {
    release();
    return Fail(std::string(contract::kCodeUsage), "未知命令组，使用 travolenctl help 查看帮助",
                contract::kExitUsage);
  }
  // A help request is no activity, also when only the group's option
  // parser recognised it ("-help"), which SkipActivity cannot see.
  bool asked_for_help = false;
  const Handler& handler = group->second;
  int status = RunCommand(
      command_ctx,
      [&](const base::Context& c, const Args& a) {
        base::Error e = handler(c, a);
        asked_for_help = e.Is(base::ErrHelp());
        return e;
      },
      Args(rest.begin() + 1, rest.end()), rest[0]);
  if (!asked_for_help && !SkipActivity(rest, status) && record_activity) {
    // Stopping the service should not bring the worker back up just to
    // upload an activity event.
    bool stops =
        rest.size() >= 2 && rest[0] == "service" && (rest[1] == "stop" || rest[1] == "toggle");
    record_activity(command_ctx, !stops, options);
  }
  release();
  // The envelope is the command's answer: when it could not be written, the
  // caller must not read the exit status as a success.
  if (status == contract::kExitOK && out_failed_) return contract::kExitFailure;
  return status;
}

int Cli::RunCommand(const base::Context& ctx, const Handler& handler, const Args& args,
                    std::string_view group) {
  base::Error e = handler(ctx, args);
  if (e.ok()) return contract::kExitOK;
  if (e.Is(base::ErrHelp())) {
    Help(out, group);
    return contract::kExitOK;
  }
  contract::Outcome failure = contract::Failure(ctx, e);
  failure.result.Message = WithRootHint(e, std::move(failure.result.Message));
  WriteJSON(out, contract::ToJSON(failure.result));
  return failure.status;
}

void Cli::PrintSuccess(std::string code, std::string message,
                       std::optional<base::json::Value> data) {
  WriteJSON(out, contract::ToJSON(
                     contract::Success(std::move(code), std::move(message), std::move(data))));
}

int Cli::FailData(std::string code, std::string message, base::json::Value data, int status) {
  contract::Result r{.Schema = 1,
                     .OK = false,
                     .Code = std::move(code),
                     .Message = std::move(message),
                     .Data = std::move(data)};
  WriteJSON(out, contract::ToJSON(r));
  return status < 1 ? 1 : status;
}

int Cli::Fail(std::string code, std::string message, int status) {
  return FailData(std::move(code), std::move(message), base::json::Value::EmptyObject(), status);
}

base::Result<CommandArgs> ParseCommandArgs(const Args& args) {
  CommandArgs out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--json") continue;
    std::optional<std::string_view> value;
    if (a == "--timeout") {
      if (i + 1 >= args.size()) return base::Error::New("--timeout 需要一个秒数或时长");
      value = args[++i];
    } else if (a.starts_with("--timeout=")) {
      value = std::string_view(a).substr(std::string_view("--timeout=").size());
    }
    if (!value) {
      out.rest.push_back(a);
      continue;
    }
    auto t = ParseCommandTimeout(*value);
    if (!t.ok()) return t.error();
    out.timeout = *t;
  }
  return out;
}

base::Result<nanoseconds> ParseCommandTimeout(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (v.empty()) return base::Error::New("--timeout 不能为空");
  const std::string invalid = "--timeout 无效: " + std::string(v);
  if (auto secs = base::ParseInt(v, 10, 64); secs.ok()) {
    if (*secs <= 0) return base::Error::New("--timeout 必须大于 0");
    // A count of seconds whose nanoseconds do not fit is refused rather
    // than wrapped into a negative or tiny deadline.
    if (*secs > std::numeric_limits<int64_t>::max() / 1'000'000'000) {
      return base::Error::New(invalid);
    }
    return nanoseconds(seconds(*secs));
  }
  auto d = base::ParseDuration(v);
  if (!d.ok() || *d <= nanoseconds::zero()) return base::Error::New(invalid);
  return *d;
}

nanoseconds DefaultTimeoutFor(const Args& args) {
  if (IsSubscriptionMutation(args)) return nanoseconds::zero();
  if (args.size() >= 2) {
    const std::string& group = args[0];
    const std::string& verb = args[1];
    if (group == "service" && (verb == "start" || verb == "restart" || verb == "reload")) {
      return seconds(120);
    }
    if (group == "config" && verb == "apply") return seconds(120);
  }
  return seconds(30);
}

bool SkipActivity(const Args& args, int status) {
  if (status == contract::kExitUsage) return true;
  if (args.size() >= 2 && args[0] == "api" && args[1] != "start") return true;
  for (const std::string& a : args) {
    if (IsHelp(a)) return true;
  }
  if (args.size() >= 2) {
    if (args[0] == "service" && args[1] == "check") return true;
    if (args[0] == "config" && (args[1] == "check" || args[1] == "validate")) return true;
  }
  return false;
}

std::string WithRootHint(const base::Error& cause, std::string message) {
  if (::geteuid() == 0 || !cause.Is(base::kCodePermission)) return message;
  return "此命令需要 Root 权限: " + message;
}

base::Error UsageError(std::string message) {
  return contract::NewError(contract::Error{.Status = contract::kExitUsage,
                                            .HTTPStatus = 0,
                                            .Code = std::string(contract::kCodeUsage),
                                            .Message = std::move(message),
                                            .Data = std::nullopt});
}

std::unique_ptr<base::FlagSet> NewFlagSet(std::string name) {
  return std::make_unique<base::FlagSet>(std::move(name));
}

std::string First(const Args& args) { return args.empty() ? std::string() : args[0]; }

Reference SplitReference(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {};
  Reference r{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)), false};
  r.valid = !r.group.empty() && !r.tag.empty();
  return r;
}

}  // namespace travolenctl
