// The "config" group: listing and reading configuration documents with their
// revisions, validating and applying new content, and the whole-configuration
// check.
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/contract/contract.h"
#include "internal/module/configapply/config_apply.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/lifecycle/service_actions.h"
#include "internal/module/options/errors.h"

namespace travolenctl {

base::Error Cli::Config(const base::Context& ctx, const Args& args) {
  auto flags = NewFlagSet("config");
  std::string* revision_flag =
      flags->String("revision", "", "读取配置时返回的 revision，阻止覆盖并发修改");
  if (HelpRequested(args, flags.get())) return base::ErrHelp();
  if (args.empty()) return base::Error::New("缺少 config 操作");
  const std::string& verb = args[0];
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
    const bool validate_only = verb == "validate";
    auto revision = module::ApplyConfig(ctx, flags->Arg(0), flags->Arg(1), validate_only,
                                        *revision_flag, options);
    if (!revision.ok()) {
      if (revision.error().Is(module::ErrConfigConflict())) {
        return contract::NewError(
            {.Code = "config.conflict", .Message = revision.error().ToString()});
      }
      return revision.error();
    }
    PrintSuccess(validate_only ? "config.validate" : "config.apply", "配置检查通过",
                 base::json::Value::SortedObject({{"revision", base::json::Value(*revision)},
                                                  {"target", base::json::Value(flags->Arg(0))}}));
    return {};
  }
  if (verb == "check") {
    if (base::Error err = module::CheckService(ctx, options); !err.ok()) return err;
    PrintSuccess("config.checked", "sing-box 配置检查通过",
                 base::json::Value(base::json::Value::Object{}));
    return {};
  }
  return base::Error::New("未知 config 操作 " + base::Quote(verb));
}

}  // namespace travolenctl
