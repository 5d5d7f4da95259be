// The configuration routes (the documents listed, read, validated and
// applied) and the network, app-policy, eBPF and log routes. The diagnostics
// download streams a file and registers itself.
#include <utility>

#include "internal/base/text.h"
#include "internal/httpapi/resources.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/configapply/config_apply.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/module/diagnostics/logs.h"
#include "internal/module/policy/app_policy.h"
#include "internal/module/policy/ebpf_probe.h"
#include "internal/worker/wifi.h"

namespace httpapi {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// "service" when the key is absent, else exactly "service" or "core".
base::Result<std::string> LogKind(const base::url::Values& q) {
  if (!q.contains("kind")) return std::string(module::kServiceLogKind);
  std::string kind = base::url::Get(q, "kind");
  if (kind != module::kServiceLogKind && kind != module::kCoreLogKind)
    return invalid("日志类型应为 service 或 core");
  return kind;
}

// 200 when the key is absent, else a base-10 integer from 1 to 2000.
base::Result<int> LogLines(const base::url::Values& q) {
  if (!q.contains("lines")) return module::kDefaultLogLines;
  auto n = base::ParseInt(base::url::Get(q, "lines"), 10, 64);
  if (!n.ok() || *n < 1 || *n > 2000) return invalid("日志行数必须在 1 到 2000 之间");
  return static_cast<int>(*n);
}

// saveConfig and validateConfig.
base::Result<contract::Result> applyConfigContent(Server& s, const base::Context& ctx, Request& r,
                                                  bool validate) {
  auto target = configTarget(r, s.options());
  if (!target.ok()) return target.error();
  std::string revision;
  std::optional<std::string> content;
  Record record{"httpapi.resourceConfigContent",
                {StringMember("revision", revision), OptionalString("content", content)}};
  if (base::Error e = decodeRequestLimit(r, record, kBodyLimit); !e.ok()) return e;
  if (base::TrimSpace(revision).empty() || !content) {
    return invalid("必须提供读取时的 revision 与 content 字符串");
  }
  auto applied =
      module::ApplyConfigContent(ctx, *target, *content, validate, revision, s.options());
  if (!applied.ok()) return applied.error();
  return resourceSuccess(validate ? "config.validate" : "config.apply", "配置检查通过",
                         Value::SortedObject({{"target", *target}, {"revision", *applied}}));
}

}  // namespace

base::Result<std::string> configTarget(const Request& r, const module::Options& opts) {
  auto q = resourceQuery(r, {"target"});
  if (!q.ok()) return q.error();
  std::string target = base::url::Get(*q, "target");
  if (target.empty()) return invalid("配置目标不能为空");
  if (!module::ResolveConfig(target, opts).ok()) return invalid("配置目标无效");
  return target;
}

void registerConfigRoutes(Server& s) {
  s.route("GET /api/v1/configs", 30s, false,
          [&s](const base::Context&, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto docs = module::ListConfigs(s.options());
            if (!docs.ok()) return docs.error();
            Value::Array list;
            for (const module::ConfigDocument& d : *docs) list.push_back(ToJSON(d));
            return resourceSuccess("config.list", "sing-box 配置列表", Value(std::move(list)));
          });
  s.route("GET /api/v1/config", 30s, false,
          [&s](const base::Context&, Request& r) -> base::Result<contract::Result> {
            auto target = configTarget(r, s.options());
            if (!target.ok()) return target.error();
            auto doc = module::ReadConfig(*target, s.options());
            if (!doc.ok()) return doc.error();
            std::map<std::string, Value> members(doc->begin(), doc->end());
            return resourceSuccess("config.read", "配置内容",
                                   Value::SortedObject(std::move(members)));
          });
  s.route("PUT /api/v1/config", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, false);
  });
  s.route("POST /api/v1/config/validate", 120s, true, [&s](const base::Context& ctx, Request& r) {
    return applyConfigContent(s, ctx, r, true);
  });
  s.route("GET /api/v1/network/wifi-list", 30s, false,
          [](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto ssids = worker::SavedWiFiNetworks(ctx);
            if (!ssids.ok()) return ssids.error();
            Value::Array list(ssids->begin(), ssids->end());
            return resourceSuccess("network.wifi_list", "已保存 Wi-Fi",
                                   Value::SortedObject({{"ssids", Value(std::move(list))}}));
          });
  s.route("GET /api/v1/app-policy", 30s, false,
          [&s](const base::Context&, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto policy = module::LoadAppPolicy(s.options().InboundConfig);
            if (!policy.ok()) return policy.error();
            return resourceSuccess("app.list", "分应用代理配置", ToJSON(*policy));
          });
  s.route("POST /api/v1/diagnostics/ebpf", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            std::string mode = "configured";
            bool raw = false;
            if (r.has_body()) {
              Record record{"httpapi.resourceEBPFProbe",
                            {StringMember("mode", mode), BoolMember("raw", raw)}};
              if (base::Error e = decodeRequestLimit(r, record, kBodyLimit); !e.ok()) return e;
            }
            if (mode != "configured" && mode != "all" && mode != "local" && mode != "shared") {
              return invalid("eBPF 检查模式应为 configured、all、local 或 shared");
            }
            auto probe = module::ProbeEBPF(ctx, mode, raw, s.options());
            if (!probe.ok()) return probe.error();
            return resourceSuccess("ebpf.status", "eBPF 能力检查完成", std::move(*probe));
          });
  s.route("GET /api/v1/logs", 30s, false,
          [&s](const base::Context&, Request& r) -> base::Result<contract::Result> {
            auto q = resourceQuery(r, {"kind", "lines"});
            if (!q.ok()) return q.error();
            auto kind = LogKind(*q);
            if (!kind.ok()) return kind.error();
            auto lines = LogLines(*q);
            if (!lines.ok()) return lines.error();
            auto snapshot = module::ReadLog(*kind, *lines, s.options());
            if (!snapshot.ok()) return snapshot.error();
            return resourceSuccess("logs.show", "日志内容", ToJSON(*snapshot));
          });
  s.route("DELETE /api/v1/logs", 30s, false,
          [&s](const base::Context&, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyBody(r); !e.ok()) return e;
            auto q = resourceQuery(r, {"kind"});
            if (!q.ok()) return q.error();
            auto kind = LogKind(*q);
            if (!kind.ok()) return kind.error();
            if (base::Error e = module::ClearLog(*kind, s.options()); !e.ok()) return e;
            return resourceSuccess("logs.cleared", "日志已清空",
                                   Value::SortedObject({{"kind", *kind}}));
          });
}

}  // namespace httpapi
