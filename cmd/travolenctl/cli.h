// The command line of travolenctl for one-shot commands and the entry to the
// internal entries. Run removes the global options wherever they stand,
// prints the usage text, sets the command's time-out, dispatches the twelve
// command groups by exact name, turns a failed command into one result
// envelope on standard output with its exit status, and afterwards records
// user activity for telemetry. Each command group is a handler of the Cli:
// on success it has printed its own envelope; on failure it prints nothing
// and returns the error. Group handlers live in groups_*.cpp, one file per
// family; the helpers they share are declared here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flag.h"
#include "internal/base/json.h"
#include "internal/module/options/options.h"

namespace travolenctl {

using Args = std::vector<std::string>;
// A group handler: the command context and the arguments after the group name.
using Handler = std::function<base::Error(const base::Context&, const Args&)>;
// Where the command line writes; the default writes to a file descriptor.
using Writer = std::function<void(std::string_view)>;

class Cli {
 public:
  // `options` is copied into every operation the groups call.
  explicit Cli(module::Options options);
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // The one-shot flow over the arguments after the program name; returns
  // the exit status (0, 1, 2, 124, or a typed failure's own status).
  int Run(const base::Context& ctx, const Args& args);
  // The internal entries ("__internal" already removed): failures go to
  // standard error as envelopes and always exit 1.
  int RunInternal(const base::Context& ctx, const Args& args);
  // Runs `handler`; an error becomes Failure's envelope on standard output
  // and Failure's status, except a help request (base::ErrHelp()), which
  // prints the usage text of `group` (the top-level text when it names no
  // group) and gives 0.
  int RunCommand(const base::Context& ctx, const Handler& handler, const Args& args,
                 std::string_view group = {});

  // Writes a success envelope on standard output.
  void PrintSuccess(std::string code, std::string message, std::optional<base::json::Value> data);
  // Writes a failure envelope with `data` on standard output; returns
  // `status`, raised to 1 when below.
  int FailData(std::string code, std::string message, base::json::Value data, int status);
  // FailData with data {}.
  int Fail(std::string code, std::string message, int status);

  // The command groups (groups_*.cpp).
  base::Error Service(const base::Context& ctx, const Args& args);
  base::Error Catalog(const base::Context& ctx, const Args& args);
  base::Error Node(const base::Context& ctx, const Args& args);
  base::Error Policy(const base::Context& ctx, const Args& args);
  base::Error Subscription(const base::Context& ctx, const Args& args);
  base::Error Mode(const base::Context& ctx, const Args& args);
  base::Error Network(const base::Context& ctx, const Args& args);
  base::Error App(const base::Context& ctx, const Args& args);
  base::Error Ebpf(const base::Context& ctx, const Args& args);
  base::Error Config(const base::Context& ctx, const Args& args);
  base::Error Logs(const base::Context& ctx, const Args& args);
  base::Error Api(const base::Context& ctx, const Args& args);

  // The internal entries (internal.cpp).
  base::Error ModuleBoot(const base::Context& ctx, const Args& args);
  base::Error GoogleFirewallRepair(const base::Context& ctx, const Args& args);
  base::Error Worker(const base::Context& ctx, const Args& args);

  module::Options options;
  Writer out;  // standard output
  Writer err;  // standard error
  // The group handlers by exact name, bound to this Cli by the constructor.
  std::map<std::string, Handler, std::less<>> groups;
  // The internal entries by name.
  std::map<std::string, Handler, std::less<>> internal_entries;
  // Records activity after a command; module::RecordActivity by default.
  std::function<void(const base::Context&, bool ensure_worker, const module::Options&)>
      record_activity;

 private:
  bool out_failed_ = false;  // a write of the default standard output failed
};

// The Cli of this process: the module options of the default layout, with
// the progress directory from DefaultProgressDir.
std::unique_ptr<Cli> NewCLI();

// $SUB_RUNTIME_DIR, trimmed and cleaned, when it is not blank; else the
// progress directory of the default layout.
std::string DefaultProgressDir();

// Compact JSON and one "\n"; "<", ">" and "&" as they are; text that is not
// UTF-8 as U+FFFD, so the line is always complete.
void WriteJSON(const Writer& w, const base::json::Value& v);

// Writes the usage text of `group`, or the top-level one when it names no
// group, and "\n".
void Help(const Writer& w, std::string_view group = {});

// The global options removed: every "--json" dropped; "--timeout <v>" and
// "--timeout=<v>" read, the last one winning. `timeout` is set only when one
// was given.
struct CommandArgs {
  Args rest;
  std::optional<std::chrono::nanoseconds> timeout;
};
base::Result<CommandArgs> ParseCommandArgs(const Args& args);

// A time-out value: whole seconds (base 10) or a duration text, above 0.
// Errors: "--timeout 不能为空", "--timeout 必须大于 0", "--timeout 无效: <text>".
base::Result<std::chrono::nanoseconds> ParseCommandTimeout(std::string_view text);

// The time-out of a command without "--timeout": none (0) for subscription
// changes, 120 s for service start/restart/reload and config apply, else 30 s.
std::chrono::nanoseconds DefaultTimeoutFor(const Args& args);

// Whether `arg` is exactly "help", "-h" or "--help" (what suppresses the
// activity record wherever it stands).
bool IsHelp(std::string_view arg);

// Whether `arg` is one of the ways of asking for help: "help", "-h", "-help",
// "--h" or "--help", each also with "=" and any value after it.
bool IsHelpForm(std::string_view arg);

// Whether a group's words (the arguments after the group name, the verb
// first) ask for the usage text instead of an action: a help form
// (IsHelpForm) anywhere before a "--", whether or not the group has an
// option parser. When the group reads options after the verb with `flags`
// (nullptr when it has none), a word that an option takes as its value
// ("--name help", "--ssid -h") is no request. A handler asked for help
// returns base::ErrHelp() before it does anything else; RunCommand answers
// that with the group's usage text and status 0.
bool HelpRequested(const Args& words, const base::FlagSet* flags);

// Whether no activity is recorded after the command (`args` without the
// global options, `status` its exit status).
bool SkipActivity(const Args& args, int status);

// Helpers shared by the groups.
// `message` told as needing root when the process is not root and `cause`
// failed for lack of permission (a module file owned by root); else as it is.
// Nothing is refused up front: a user may run the program on a module of
// their own.
std::string WithRootHint(const base::Error& cause, std::string message);
// A typed usage failure: status 2, "usage.invalid", no data.
base::Error UsageError(std::string message);
// An option parser for one group or entry; errors are returned, not printed.
std::unique_ptr<base::FlagSet> NewFlagSet(std::string name);
// The first of `args`, or "".
std::string First(const Args& args);
// "<group-id>/<tag>" cut at the first "/"; valid when both sides are
// non-empty (nothing is trimmed; the tag may contain "/").
struct Reference {
  std::string group;
  std::string tag;
  bool valid = false;
};
Reference SplitReference(std::string_view text);

}  // namespace travolenctl
