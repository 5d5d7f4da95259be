// The "catalog" and "node" groups: group summaries, one group with its
// nodes, one node as a provider document or as a share link. Listing the
// running core's view of the nodes and changing nodes need the core control
// and the catalog change lock, which this program does not have yet: those
// verbs pass their checks and then fail with a plain error.
#include <string>
#include <vector>

#include "cmd/travolenctl/cli.h"
#include "internal/base/text.h"
#include "internal/catalog/query.h"
#include "internal/contract/contract.h"
#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/options/control_options.h"
#include "internal/provider/diagnostic.h"
#include "internal/provider/document.h"
#include "internal/service/nodes.h"
#include "internal/sharelink/export.h"

namespace travolenctl {
namespace {

constexpr char kCatalogShowUsage[] = "用法: travolenctl catalog show <分组>";
constexpr char kCatalogUsage[] = "用法: travolenctl catalog list|show";
constexpr char kNodeMissingArgument[] = "node 操作缺少参数";
constexpr char kNodeImportUsage[] = "用法: travolenctl node import <文件>";
constexpr char kNodeUsage[] =
    "用法: travolenctl node list|show|get|export|add|import|edit|remove；切换和测速使用 policy";

// Every group of any type; with `id` only that exact group, with its nodes.
base::Result<std::vector<catalog::GroupSnapshot>> CatalogSnapshot(const base::Context& ctx,
                                                                  const module::Options& opts,
                                                                  bool with_nodes,
                                                                  const std::string& id) {
  return catalog::Scan(ctx, opts.CatalogRoot, opts.ProgressDir,
                       catalog::ScanFilter{.type = "", .with_nodes = with_nodes, .group_id = id});
}

// One line of standard error per finding of a node change that succeeded:
// the nodes it stored are in the result, and the user must also learn, not
// only from the JSON, which of the input's nodes were left out and why.
void WarnFindings(const Cli& cli, const std::vector<provider::Diagnostic>& findings) {
  for (const provider::Diagnostic& d : findings) {
    std::string line = "警告: " + d.code;
    if (d.index > 0) line += " #" + std::to_string(d.index);
    if (!d.source.empty()) line += " " + d.source;
    line += ": " + d.message;
    // A message quotes what the user wrote; keep one finding on one line.
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    cli.err(line + "\n");
  }
}

// "catalog show" and "node show": the first snapshot of that exact id.
base::Error ShowGroup(Cli& cli, const base::Context& ctx, const std::string& id) {
  auto groups = CatalogSnapshot(ctx, cli.options, true, id);
  if (!groups.ok()) return groups.error();
  if (groups->empty()) return base::Error::New("Catalog 分组不存在: " + id);
  cli.PrintSuccess("catalog.show", "Catalog 分组快照", catalog::ToJSON(groups->front()));
  return {};
}

base::Error NodeReferenceError() {
  return contract::NewError(contract::Error{.Status = contract::kExitUsage,
                                            .HTTPStatus = 0,
                                            .Code = "node.ref_invalid",
                                            .Message = "节点引用格式应为 <group-id>/<tag>",
                                            .Data = std::nullopt});
}

}  // namespace

base::Error Cli::Catalog(const base::Context& ctx, const Args& args) {
  if (HelpRequested(args, nullptr)) return base::ErrHelp();
  std::string verb = args.empty() ? "list" : args[0];
  if (verb == "list") {
    auto groups = CatalogSnapshot(ctx, options, false, "");
    if (!groups.ok()) return groups.error();
    base::json::Value::Array summaries;
    for (const catalog::GroupSnapshot& g : *groups) summaries.push_back(catalog::ToJSON(g.group));
    PrintSuccess("catalog.groups", "Catalog 分组快照", base::json::Value(std::move(summaries)));
    return {};
  }
  if (verb == "show") {
    // The id is checked for blanks but used as typed: a group is found by
    // its exact id, never by its display name.
    if (args.size() < 2 || base::TrimSpace(args[1]).empty()) return UsageError(kCatalogShowUsage);
    return ShowGroup(*this, ctx, args[1]);
  }
  return UsageError(kCatalogUsage);
}

base::Error Cli::Node(const base::Context& ctx, const Args& args) {
  std::string verb = args.empty() ? "list" : args[0];
  auto flags = NewFlagSet("node " + verb);
  // Read by the verbs that change nodes; every verb parses the same options.
  bool* allow_insecure = flags->Bool("allow-insecure", false, "跳过节点 TLS 校验");
  if (HelpRequested(args, flags.get())) return base::ErrHelp();
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (base::Error e = flags->Parse(rest); !e.ok()) return e;
  const Args& positionals = flags->Args();

  const bool known = verb == "list" || verb == "show" || verb == "get" || verb == "export" ||
                     verb == "add" || verb == "import" || verb == "edit" || verb == "remove";
  const bool needs_argument =
      verb == "add" || verb == "import" || verb == "edit" || verb == "show" || verb == "remove";
  if (needs_argument && positionals.empty()) return UsageError(kNodeMissingArgument);
  Reference ref;
  if (verb == "get" || verb == "export") {
    ref = SplitReference(First(positionals));
    if (!ref.valid) return NodeReferenceError();
  }
  if (verb == "import" && positionals.size() > 1) return UsageError(kNodeImportUsage);
  if (verb == "edit" && positionals.size() == 1) {
    return base::Error::New("node edit 需要节点引用和节点内容");
  }
  if (!known) return UsageError(kNodeUsage);

  if (verb == "show") return ShowGroup(*this, ctx, positionals[0]);
  if (verb == "get") {
    auto doc = catalog::GroupNode(ctx, options.CatalogRoot, ref.group, ref.tag);
    if (!doc.ok()) return doc.error();
    auto text = provider::Marshal(ctx, *doc);
    if (!text.ok()) return text.error();
    PrintSuccess("node.loaded", "节点配置已读取", base::json::Value::Raw(std::move(*text)));
    return {};
  }
  if (verb == "export") {
    auto link = catalog::ExportGroupNode(ctx, options.CatalogRoot, ref.group, ref.tag);
    if (!link.ok()) return link.error();
    PrintSuccess("node.exported", "节点分享链接已生成", sharelink::ToJSON(*link));
    return {};
  }
  if (verb == "list") {
    // The core and inbound configurations play no part in listing nodes.
    service::ControlOptions control = module::networkControlOptions(options);
    control.ConfigPath.clear();
    control.InboundConfig.clear();
    auto groups = service::ReadNodes(ctx, First(positionals), control);
    if (!groups.ok()) return groups.error();
    base::json::Value::Array list;
    for (const catalog::GroupSnapshot& g : *groups) list.push_back(catalog::ToJSON(g));
    PrintSuccess("node.list", "节点列表", base::json::Value(std::move(list)));
    return {};
  }
  struct Change {
    const char* code;
    const char* message;
  };
  base::Result<catalog::MutationResult> result = base::Error::New("");
  Change done{};
  if (verb == "add") {
    const std::string group = positionals.size() > 1 ? positionals[1] : "default";
    result = module::NodeAppend(ctx, group, positionals[0], *allow_insecure, options);
    done = {"node.added", "节点已加入本地配置"};
  } else if (verb == "import") {
    result = module::NodeImport(ctx, positionals[0], *allow_insecure, options);
    done = {"node.imported", "文件节点已加入本地配置"};
  } else if (verb == "edit") {
    result = module::NodeEdit(ctx, positionals[0], positionals[1], *allow_insecure, options);
    done = {"node.edited", "节点已更新"};
  } else {
    result = module::NodeRemove(ctx, positionals[0], options);
    done = {"node.removed", "节点已删除"};
  }
  if (!result.ok()) return result.error();
  PrintSuccess(done.code, done.message, catalog::ToJSON(*result));
  WarnFindings(*this, result->diagnostics);
  return {};
}

}  // namespace travolenctl
