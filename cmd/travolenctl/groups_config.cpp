// The "config" group: listing and reading configuration documents with their
// revisions. Validation, apply and the whole-configuration check fail plainly
// until the configuration apply and the core's check are part of the program.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/module/service_lifecycle.h"
#include "internal/module/config_documents.h"

namespace travolenctl {

base::Error Cli::Config(const base::Context& ctx, const Args& args) {
  if (args.empty()) return base::Error::New("缺少 config 操作");
  const std::string& verb = args[0];
  auto flags = NewFlagSet("config");
  flags->String("revision", "", "读取配置时返回的 revision，阻止覆盖并发修改");
  if (base::Error e = flags->Parse(Args(args.begin() + 1, args.end())); !e.ok()) return e;

  if (verb == "list") {
    auto docs = module::ListConfigs(options);
    if (!docs.ok()) return docs.error();
    base::json::Value::Array list;
    for (const module::ConfigDocument& d : *docs) list.push_back(module::ToJSON(d));
    PrintSuccess("config.list", "sing-box 配置列表", base::json::Value(std::move(list)));
    return {};
  }
  if (verb == "read") {
    if (flags->NArg() < 1) return base::Error::New("config read 需要目标");
    auto doc = module::ReadConfig(flags->Arg(0), options);
    if (!doc.ok()) return doc.error();
    std::map<std::string, base::json::Value> data;
    for (auto& [k, v] : *doc) data.emplace(k, base::json::Value(v));
    PrintSuccess("config.read", "配置内容", base::json::Value::SortedObject(std::move(data)));
    return {};
  }
  if (verb == "validate" || verb == "apply") {
    if (flags->NArg() < 2) return base::Error::New("config 操作需要目标和内容文件");
    return base::Error::New("config " + verb + " 暂不可用");
  }
  if (verb == "check") {
    if (base::Error err = module::CheckService(ctx, options); !err.ok()) return err;
    PrintSuccess("config.checked", "sing-box 配置检查通过", base::json::Value(base::json::Value::Object{}));
    return {};
  }
  return base::Error::New("未知 config 操作 " + base::Quote(verb));
}

}  // namespace travolenctl
