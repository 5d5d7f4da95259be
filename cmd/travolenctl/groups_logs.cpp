// The "logs" group: the redacted tail of the service or core log, emptying a
// log, and writing the diagnostics archive to a file.
#include <cstdint>
#include <limits>
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/module/diagnostics/log_export.h"
#include "internal/module/diagnostics/logs.h"

namespace travolenctl {
namespace {

// A line count far beyond what the tail budget can hold still asks for
// "everything there is" rather than wrapping into a small or negative count.
int ClampLines(int64_t lines) {
  if (lines > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (lines < 0) return 0;
  return static_cast<int>(lines);
}

}  // namespace

base::Error Cli::Logs(const base::Context& ctx, const Args& args) {
  std::string verb = args.empty() ? "show" : args[0];
  auto flags = NewFlagSet("logs");
  std::string* manager_version = flags->String("manager-version", "unknown", "Android 管理器版本");
  std::string* manager_version_code =
      flags->String("manager-version-code", "unknown", "Android 管理器版本号");
  int64_t* lines = flags->Int("lines", 200, "显示行数");
  std::string* output =
      flags->String("output", "/sdcard/Download/travolen-diagnostics.tar.gz", "诊断包路径");
  std::string* format = flags->String("format", "json", "输出格式");
  if (HelpRequested(args, flags.get())) return base::ErrHelp();
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (base::Error e = flags->Parse(rest); !e.ok()) return e;

  module::Options opts = options;
  opts.ManagerVersion = *manager_version;
  opts.ManagerVersionCode = *manager_version_code;
  std::string kind = flags->NArg() > 0 ? flags->Arg(0) : std::string(module::kServiceLogKind);

  if (verb == "show") {
    auto snapshot = module::ReadLog(kind, ClampLines(*lines), opts);
    if (!snapshot.ok()) return snapshot.error();
    if (*format == "text") {
      out(snapshot->content);
      return {};
    }
    PrintSuccess("logs.show", "日志内容", module::ToJSON(*snapshot));
    return {};
  }
  if (verb == "clear") {
    if (base::Error e = module::ClearLog(kind, opts); !e.ok()) return e;
    PrintSuccess("logs.cleared", "日志已清空", base::json::Value::SortedObject({{"kind", kind}}));
    return {};
  }
  if (verb == "export") {
    std::string path = flags->NArg() > 0 ? flags->Arg(0) : *output;
    if (base::Error e = module::ExportLogs(ctx, path, opts); !e.ok()) return e;
    PrintSuccess("logs.exported", "诊断包已导出",
                 base::json::Value::SortedObject({{"path", path}}));
    return {};
  }
  return base::Error::New("未知 logs 操作 " + base::Quote(verb));
}

}  // namespace travolenctl
