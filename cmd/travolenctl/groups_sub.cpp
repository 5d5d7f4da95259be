// The "sub" group: URL subscription groups. "add", "update", "edit",
// "update-all" and "remove" run the module's subscription operations;
// "cancel" asks a running update (in any process) to stop; "history" and
// "list"/"show" read the catalog.
#include <chrono>
#include <map>
#include <string>

#include "cmd/travolenctl/cli.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/metadata.h"
#include "internal/catalog/query.h"
#include "internal/module/catalogops/subscription_ops.h"
#include "internal/subscription/progress.h"

namespace travolenctl {
namespace {

// The options every "sub" verb parses (after the verb).
struct SubFlags {
  std::unique_ptr<base::FlagSet> set = NewFlagSet("sub");
  std::string* name = set->String("name", "", "订阅名称");
  std::string* url = set->String("url", "", "订阅 URL");
  std::string* user_agent = set->String("user-agent", "", "订阅 User-Agent");
  std::string* hwid = set->String("hwid", "", "订阅 HWID");
  std::string* headers_file = set->String("headers-file", "", "请求头 JSON 文件");
  std::string* interval = set->String("interval", "24h", "更新周期");
  bool* auto_update = set->Bool("auto-update", true, "自动更新");
  std::string* via_proxy = set->String("via-proxy", "auto", "更新代理模式");
  std::string* include = set->String("include", "", "节点包含表达式");
  std::string* exclude = set->String("exclude", "", "节点排除表达式");
  bool* allow_insecure = set->Bool("allow-insecure", false, "跳过 TLS 校验");
  int64_t* download_timeout = set->Int("download-timeout", 60, "下载超时秒数");
  bool* show_private = set->Bool("private", false, "返回订阅私有设置");
};

// A JSON object whose members are all texts, as Go decodes one into a map
// of strings (null members read as empty texts). Every failure names the
// file, and a member of the wrong kind its name: the file is the user's.
base::Result<std::map<std::string, std::string>> ReadHeadersFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(base::kCodeNotFound)) {
      return text.error().Rewrap("请求头文件不存在: " + path);
    }
    return text.error().Wrap("读取请求头文件 " + path + " 失败");
  }
  const std::string where = "请求头文件 " + path;
  auto parsed = base::json::Parse(*text);
  if (!parsed.ok()) return parsed.error().Wrap(where + " 不是有效的 JSON");
  std::map<std::string, std::string> headers;
  if (parsed->is_null()) return headers;
  if (!parsed->is_object()) {
    return base::json::TypeError(base::json::KindName(*parsed), "map[string]string", {})
        .Wrap(where);
  }
  for (const base::json::Member& m : parsed->object()) {
    if (m.value.is_null()) {
      headers[m.key] = "";
    } else if (m.value.is_string()) {
      headers[m.key] = m.value.as_string();
    } else {
      return base::json::TypeError(base::json::KindName(m.value), "string",
                                   base::json::Field{.path = m.key})
          .Wrap(where);
    }
  }
  return headers;
}

// One line per stage of a download on standard error, so that a long one is
// not silent: "订阅 <name>：正在下载订阅（经代理 127.0.0.1:7080）…". Standard
// output keeps its one envelope. A proxy is shown by its address alone: its
// URL may carry credentials.
subscription::StageFunc StageLines(const Writer& err) {
  return [err](const subscription::Stage& s) {
    std::string text(s.message);
    if (s.attempt == 1) {
      if (s.proxy_url.empty()) {
        text += "（直连）";
      } else if (auto proxy = base::url::Parse(s.proxy_url); proxy.ok()) {
        text += "（经代理 " + base::url::HostPort(*proxy) + "）";
      } else {
        text += "（经代理）";
      }
    }
    const std::string_view who = s.group_name.empty() ? s.group_id : s.group_name;
    err("订阅 " + std::string(who) + "：" + text + "…\n");
  };
}

// Why a download of `url` can never succeed, or "" when it might: a URL that
// does not parse, no scheme, a scheme other than http and https, or no host.
std::string UnusableURL(const std::string& url) {
  auto parsed = base::url::Parse(url);
  if (!parsed.ok()) return "URL 格式无效";
  if (parsed->scheme.empty()) return "URL 缺少 http:// 或 https://";
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return "不支持 " + parsed->scheme + " 协议，只支持 http 与 https";
  }
  if (parsed->Hostname().empty()) return "URL 缺少主机名";
  return "";
}

// A failed first download (nothing committed) keeps the new group, empty. Adding again would make a
// second group "<name> (2)", so the message says that it was saved and what
// to do with it: download again, or, when a retry cannot help (a URL that
// can never be downloaded, filters that leave no node), change the setting
// at fault or remove the group. The code and data stay as the API gives them.
base::Error KeptGroupHint(const base::Error& err, const std::string& url) {
  const subscription::Error* found = err.As<subscription::Error>();
  if (found == nullptr || !found->Data || !found->Data->is_object()) return err;
  const base::json::Value* id_value = found->Data->Find("group_id");
  const base::json::Value* name = found->Data->Find("group_name");
  if (id_value == nullptr || !id_value->is_string()) return err;
  const std::string& id = id_value->as_string();
  const std::string label =
      name != nullptr && name->is_string() ? "“" + name->as_string() + "”" : id;
  std::string hint = "，请使用 travolenctl sub update " + id + " 重新下载，无需再次添加";
  const std::string remove = "，或使用 travolenctl sub remove " + id + " 删除";
  if (std::string why = UnusableURL(url); !why.empty()) {
    hint = "，但" + why + "：请使用 travolenctl sub edit " + id + " --url <订阅 URL> 修改" + remove;
  } else if (found->Code == "provider.empty") {
    // Only the filters leave a download that converted without a node.
    hint = "，但过滤条件没有留下任何节点：请使用 travolenctl sub edit " + id +
           " --include <表达式> 或 --exclude <表达式> 修改" + remove;
  }
  return subscription::NewError(
      {found->Code, found->Message + "；订阅已保存为 " + label + hint, found->Data});
}

base::json::Value IDData(const std::string& id) {
  base::json::Value::Object o;
  o.push_back({"id", base::json::Value(id)});
  return base::json::Value(std::move(o));
}

// The EditOptions of "sub edit": a setting is present exactly when its
// option was given (also with its default value).
base::Result<subscription::EditOptions> EditOptionsFrom(const SubFlags& f) {
  subscription::EditOptions e;
  const base::FlagSet& set = *f.set;
  if (!f.headers_file->empty()) {
    auto headers = ReadHeadersFile(*f.headers_file);
    if (!headers.ok()) return headers.error();
    e.CustomHeaders = std::move(*headers);
  }
  if (set.WasSet("interval")) {
    auto seconds = catalog::DurationToSeconds(*f.interval);
    if (!seconds.ok()) return seconds.error();
    e.UpdateInterval = *seconds;
  }
  if (set.WasSet("name")) e.Name = *f.name;
  if (set.WasSet("url")) e.URL = *f.url;
  if (set.WasSet("user-agent")) e.UserAgent = *f.user_agent;
  if (set.WasSet("hwid")) e.HWID = *f.hwid;
  if (set.WasSet("auto-update")) e.AutoUpdate = *f.auto_update;
  if (set.WasSet("via-proxy")) e.UpdateViaProxy = *f.via_proxy;
  if (set.WasSet("include")) e.Include = *f.include;
  if (set.WasSet("exclude")) e.Exclude = *f.exclude;
  if (set.WasSet("allow-insecure")) e.AllowInsecure = *f.allow_insecure;
  if (set.WasSet("download-timeout")) e.Timeout = *f.download_timeout;
  e.Now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now());
  return e;
}

}  // namespace

base::Error Cli::Subscription(const base::Context& ctx, const Args& args) {
  SubFlags flags;
  if (HelpRequested(args, flags.set.get())) return base::ErrHelp();
  if (args.empty()) return base::Error::New("缺少 sub 操作");
  const std::string& verb = args[0];
  if (base::Error e = flags.set->Parse(Args(args.begin() + 1, args.end())); !e.ok()) return e;
  const Args& positionals = flags.set->Args();

  // The argument checks of every verb, in their fixed order.
  std::string add_url = *flags.url;
  std::string add_name = *flags.name;
  if (verb == "add") {
    if (!positionals.empty() && add_url.empty()) {
      add_url = positionals.back();
      if (positionals.size() >= 2 && add_name.empty()) add_name = positionals.front();
    }
    if (add_url.empty()) return base::Error::New("sub add 需要 URL");
  }
  if (verb == "update" && positionals.empty()) return base::Error::New("sub update 需要订阅");
  if (verb == "edit" && positionals.empty()) return base::Error::New("sub edit 需要订阅");
  if (verb == "remove") {
    if (positionals.empty()) return base::Error::New("sub remove 需要订阅");
    if (positionals.size() > 1) return UsageError("sub remove <资源 ID>");
  }
  if (verb == "cancel" && positionals.empty()) return base::Error::New("sub cancel 需要订阅");
  if ((verb == "show" || verb == "history") && positionals.empty()) {
    return base::Error::New("sub 操作需要订阅");
  }
  if (verb != "list" && verb != "add" && verb != "update" && verb != "edit" &&
      verb != "update-all" && verb != "remove" && verb != "cancel" && verb != "show" &&
      verb != "history") {
    return UsageError("未知 sub 操作 " + base::Quote(verb));
  }

  const std::string& root = options.CatalogRoot;
  // The verbs that download tell their stages as they go.
  module::Options staged = options;
  staged.SubscriptionStages = StageLines(err);
  if (verb == "list") {
    auto groups =
        catalog::Scan(ctx, root, options.ProgressDir,
                      catalog::ScanFilter{.type = std::string(catalog::kTypeSubscription)});
    if (!groups.ok()) return groups.error();
    base::json::Value::Array summaries;
    for (const catalog::GroupSnapshot& g : *groups) summaries.push_back(catalog::ToJSON(g.group));
    PrintSuccess("subscription.list", "订阅列表",
                 summaries.empty() ? base::json::Value::EmptyArray()
                                   : base::json::Value(std::move(summaries)));
    return {};
  }
  if (verb == "add") {
    auto interval = catalog::DurationToSeconds(*flags.interval);
    if (!interval.ok()) return interval.error();
    module::SubscriptionRequest req{.options = staged,
                                    .Name = add_name,
                                    .URL = add_url,
                                    .UserAgent = *flags.user_agent,
                                    .HWID = *flags.hwid,
                                    .CustomHeaders = {},
                                    .AutoUpdate = *flags.auto_update,
                                    .UpdateInterval = *interval,
                                    .IntervalSource = "user",
                                    .UpdateViaProxy = *flags.via_proxy,
                                    .Include = *flags.include,
                                    .Exclude = *flags.exclude,
                                    .AllowInsecure = *flags.allow_insecure,
                                    .Timeout = *flags.download_timeout};
    if (!flags.headers_file->empty()) {
      auto headers = ReadHeadersFile(*flags.headers_file);
      if (!headers.ok()) return headers.error();
      req.CustomHeaders = std::move(*headers);
    }
    subscription::Outcome out = module::AddSubscription(ctx, req);
    if (!out.error.ok()) {
      return out.result.revision == 0 ? KeptGroupHint(out.error, add_url) : out.error;
    }
    PrintSuccess("subscription.added", "订阅已添加", subscription::ToJSON(out.result));
    return {};
  }
  if (verb == "update-all") {
    module::UpdateAllOutcome out = module::UpdateAllSubscriptions(ctx, staged);
    if (!out.error.ok()) return out.error;
    PrintSuccess("subscription.updated_all", "全部订阅更新完成", worker::ToJSON(out.summary));
    return {};
  }
  if (verb == "remove") {
    if (base::Error e = module::RemoveSubscription(ctx, positionals[0], options); !e.ok()) return e;
    PrintSuccess("subscription.removed", "订阅已删除", IDData(positionals[0]));
    return {};
  }
  if (verb == "update") {
    subscription::Outcome out = module::UpdateSubscription(ctx, positionals[0], staged);
    if (!out.error.ok()) return out.error;
    PrintSuccess("subscription.updated", "订阅更新完成", subscription::ToJSON(out.result));
    return {};
  }
  if (verb == "edit") {
    auto edit = EditOptionsFrom(flags);
    if (!edit.ok()) return edit.error();
    subscription::EditOutcome out =
        module::EditSubscription(ctx, positionals[0], options, std::move(*edit));
    if (!out.error.ok()) return out.error;
    PrintSuccess("subscription.edited", "订阅设置已更新", subscription::ToJSON(out.result));
    return {};
  }

  auto id = catalog::ResolveGroup(ctx, root, positionals[0]);
  if (!id.ok()) return id.error();
  if (verb == "cancel") {
    auto asked = subscription::RequestCancel(root, *id, options.ProgressDir);
    if (!asked.ok()) return asked.error();
    // The answer is the same whether or not an update was running.
    PrintSuccess("subscription.cancelled", "已请求取消订阅更新", IDData(*id));
    return {};
  }
  if (verb == "history") {
    auto records = subscription::LoadHistory(
        catalog::JoinPath(catalog::GroupDir(root, *id), catalog::kHistoryFile));
    if (!records.ok()) return records.error();
    PrintSuccess("subscription.history", "订阅更新历史",
                 records->empty() ? base::json::Value::EmptyArray()
                                  : base::json::Value(std::move(*records)));
    return {};
  }
  // "show": the private option also counts when written after the reference,
  // where the parser leaves it as a positional.
  if (*flags.show_private || (positionals.size() >= 2 && positionals[1] == "--private")) {
    auto meta = catalog::PrivateMetadata(ctx, root, *id);
    if (!meta.ok()) return meta.error();
    auto bytes = catalog::MarshalMetadata(*meta);
    if (!bytes.ok()) return bytes.error();
    PrintSuccess("subscription.show", "订阅详情", base::json::Value::Raw(std::move(*bytes)));
    return {};
  }
  auto groups = catalog::Scan(ctx, root, options.ProgressDir,
                              catalog::ScanFilter{.type = "", .with_nodes = true, .group_id = *id});
  if (!groups.ok()) return groups.error();
  if (groups->empty()) return base::Error::New("订阅不存在");
  PrintSuccess("subscription.show", "订阅详情", catalog::ToJSON(groups->front()));
  return {};
}

}  // namespace travolenctl
