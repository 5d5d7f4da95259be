// The resource routes of the service, the catalog and the nodes, the checks
// and request members every resource route shares, and the registration of
// all of them. Each handler checks its query and body
// first and then hands a copy of the Server's options to one operation;
// exclusion between operations is the operations' own.
#include "internal/httpapi/resources.h"

#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/catalog/mutation.h"
#include "internal/catalog/query.h"
#include "internal/convert/convert.h"
#include "internal/httpapi/result.h"
#include "internal/httpapi/server.h"
#include "internal/module/catalogops/catalog_change.h"
#include "internal/module/lifecycle/service_manager.h"
#include "internal/module/options/control_options.h"
#include "internal/provider/document.h"
#include "internal/service/nodes.h"
#include "internal/sharelink/export.h"

namespace httpapi {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

bool AlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Content that holds no node the system can take is the client's to mend, as
// blank content is: "usage.invalid" (400) with the conversion's text, which
// names what is wrong and where, instead of a failure of the host.
base::Error nodeContentFailure(const base::Error& e) {
  if (e.As<convert::DiagnosticsError>() != nullptr) return invalid(e.ToString());
  return e;
}

Value List(const auto& items) {
  Value::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(ToJSON(item));
  return Value(std::move(out));
}

struct NodeContent {
  std::string group_id;
  std::string content;
  bool allow_insecure = false;
  std::string node_tag;  // only in the edit's body
};

// The bodies of "POST /api/v1/nodes" and "PUT /api/v1/nodes".
Record NodeContentRecord(NodeContent& n, bool edit) {
  Record r{edit ? "httpapi.resourceNodeEdit" : "httpapi.resourceNodeContent",
           {StringMember("group_id", n.group_id), StringMember("content", n.content),
            BoolMember("allow_insecure", n.allow_insecure)}};
  if (edit) r.members.push_back(StringMember("node_tag", n.node_tag));
  return r;
}

void RegisterService(Server& s) {
  s.route("GET /api/v1/service", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto result = module::ManageService(ctx, "status", s.options());
            if (!result.ok()) return result.error();
            return resourceSuccess("service.status", "服务状态", ToJSON(result->Status));
          });
  for (std::string_view verb : {"start", "stop", "restart", "reload", "check"}) {
    // A stop must get through while the expensive actions fill their slots.
    bool expensive = verb != "stop";
    s.route("POST /api/v1/service/" + std::string(verb), 120s, expensive,
            [&s, verb](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
              if (base::Error e = resourceEmptyRequest(r); !e.ok()) return e;
              auto result = module::ManageService(ctx, verb, s.options());
              if (!result.ok()) return result.error();
              return resourceSuccess("service." + std::string(verb), "服务操作完成",
                                     ToJSON(*result));
            });
  }
}

void RegisterCatalog(Server& s) {
  s.route("GET /api/v1/catalog", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (auto q = resourceQuery(r, {}); !q.ok()) return q.error();
            auto summaries = s.catalogSummaries(ctx);
            if (!summaries.ok()) return summaries.error();
            return resourceSuccess("catalog.groups", "Catalog 分组快照", List(*summaries));
          });
}

void RegisterNodes(Server& s) {
  s.route("GET /api/v1/nodes", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            auto group = resourceGroupQuery(r);
            if (!group.ok()) return group.error();
            auto groups = service::ReadNodes(ctx, *group, s.controlOptions());
            if (!groups.ok()) return groups.error();
            return resourceSuccess("node.list", "节点列表", List(*groups));
          });
  s.route("GET /api/v1/nodes/get", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            auto target = resourceNodeQuery(r);
            if (!target.ok()) return target.error();
            auto doc = catalog::GroupNode(ctx, s.options().CatalogRoot, target->group_id,
                                          target->node_tag);
            if (!doc.ok()) return doc.error();
            auto text = provider::Marshal(ctx, *doc);
            if (!text.ok()) return text.error();
            return resourceSuccess("node.loaded", "节点配置已读取", Value::Raw(std::move(*text)));
          });
  s.route("GET /api/v1/nodes/export", 30s, false,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            auto target = resourceNodeQuery(r);
            if (!target.ok()) return target.error();
            auto link = catalog::ExportGroupNode(ctx, s.options().CatalogRoot, target->group_id,
                                                 target->node_tag);
            if (!link.ok()) return link.error();
            return resourceSuccess("node.exported", "节点分享链接已生成", ToJSON(*link));
          });
  s.route("POST /api/v1/nodes", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            NodeContent body;
            if (base::Error e = resourceDecode(r, NodeContentRecord(body, false)); !e.ok())
              return e;
            if (body.group_id.empty()) body.group_id = "default";
            if (base::Error e = resourceGroupID(body.group_id, false); !e.ok()) return e;
            if (Blank(body.content)) return invalid("节点内容不能为空");
            auto result = module::NodeAppendContent(ctx, body.group_id, body.content,
                                                    body.allow_insecure, s.options());
            if (!result.ok()) return nodeContentFailure(result.error());
            return resourceSuccess("node.added", "节点已加入本地配置", ToJSON(*result));
          });
  s.route("PUT /api/v1/nodes", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            NodeContent body;
            if (base::Error e = resourceDecode(r, NodeContentRecord(body, true)); !e.ok()) return e;
            if (base::Error e = resourceNodeTarget(body.group_id, body.node_tag); !e.ok()) return e;
            if (Blank(body.content)) return invalid("节点内容不能为空");
            auto result = module::NodeEditContent(ctx, body.group_id + "/" + body.node_tag,
                                                  body.content, body.allow_insecure, s.options());
            if (!result.ok()) return nodeContentFailure(result.error());
            return resourceSuccess("node.edited", "节点已更新", ToJSON(*result));
          });
  s.route("DELETE /api/v1/nodes", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            if (base::Error e = resourceEmptyBody(r); !e.ok()) return e;
            auto target = resourceNodeQuery(r);
            if (!target.ok()) return target.error();
            auto result =
                module::NodeRemove(ctx, target->group_id + "/" + target->node_tag, s.options());
            if (!result.ok()) return result.error();
            return resourceSuccess("node.removed", "节点已删除", ToJSON(*result));
          });
  s.route("POST /api/v1/nodes/import", 120s, true,
          [&s](const base::Context& ctx, Request& r) -> base::Result<contract::Result> {
            std::string content;
            bool allow_insecure = false;
            Record record{
                "httpapi.resourceNodeImport",
                {StringMember("content", content), BoolMember("allow_insecure", allow_insecure)}};
            if (base::Error e = resourceDecode(r, record); !e.ok()) return e;
            if (Blank(content)) return invalid("导入内容不能为空");
            auto result = module::NodeImportContent(ctx, content, allow_insecure, s.options());
            if (!result.ok()) return nodeContentFailure(result.error());
            return resourceSuccess("node.imported", "文件节点已加入本地配置", ToJSON(*result));
          });
}

template <typename T>
base::json::MemberReader Member(std::string_view name, T& out,
                                base::Error (*read)(const Value&, T&, const base::json::Field&)) {
  return {name, [&out, read](const Value& v) { return read(v, out, {}); }};
}

base::Error ReadInt64(const Value& v, int64_t& out, const base::json::Field& at) {
  return base::json::ReadInt(v, out, at);
}

}  // namespace

base::Error resourceGroupID(std::string_view id, bool allow_empty) {
  if (id.empty()) return allow_empty ? base::Error() : invalid(std::string(kGroupIDMessage));
  bool ok = id != "staging" && id.find("..") == std::string_view::npos && AlphaNumeric(id[0]);
  for (char c : id.substr(1)) ok = ok && (AlphaNumeric(c) || c == '-' || c == '.' || c == '_');
  return ok ? base::Error() : invalid(std::string(kGroupIDMessage));
}

base::Error resourceNodeTarget(std::string_view group_id, std::string_view node_tag) {
  if (base::Error e = resourceGroupID(group_id, false); !e.ok()) return e;
  if (Blank(node_tag)) return invalid(std::string(kNodeTagMessage));
  return {};
}

base::Result<std::string> resourceGroupQuery(const Request& r) {
  auto q = resourceQuery(r, {"group_id"});
  if (!q.ok()) return q.error();
  std::string id = base::url::Get(*q, "group_id");
  if (base::Error e = resourceGroupID(id, true); !e.ok()) return e;
  return id;
}

base::Result<NodeQuery> resourceNodeQuery(const Request& r) {
  auto q = resourceQuery(r, {"group_id", "node_tag"});
  if (!q.ok()) return q.error();
  NodeQuery out{base::url::Get(*q, "group_id"), base::url::Get(*q, "node_tag")};
  if (base::Error e = resourceNodeTarget(out.group_id, out.node_tag); !e.ok()) return e;
  return out;
}

base::json::MemberReader StringMember(std::string_view name, std::string& out) {
  return Member<std::string>(name, out, base::json::ReadString);
}

base::json::MemberReader BoolMember(std::string_view name, bool& out) {
  return Member<bool>(name, out, base::json::ReadBool);
}

base::json::MemberReader IntMember(std::string_view name, int64_t& out) {
  return Member<int64_t>(name, out, ReadInt64);
}

base::json::MemberReader OptionalString(std::string_view name, std::optional<std::string>& out) {
  return {name, [&out](const Value& v) {
            std::string s;
            base::Error e = base::json::ReadString(v, s, {});
            if (e.ok()) out = std::move(s);
            return e;
          }};
}

base::json::MemberReader OptionalBool(std::string_view name, std::optional<bool>& out) {
  return {name, [&out](const Value& v) {
            bool b = false;
            base::Error e = base::json::ReadBool(v, b, {});
            if (e.ok()) out = b;
            return e;
          }};
}

base::json::MemberReader OptionalInt(std::string_view name, std::optional<int64_t>& out) {
  return {name, [&out](const Value& v) {
            int64_t n = 0;
            base::Error e = base::json::ReadInt(v, n, {});
            if (e.ok()) out = n;
            return e;
          }};
}

base::json::MemberReader OptionalStringMap(std::string_view name,
                                           std::optional<std::map<std::string, std::string>>& out) {
  return {name, [&out](const Value& v) -> base::Error {
            if (!v.is_object()) return base::json::TypeError("object", "map[string]string", {});
            std::map<std::string, std::string> m;
            for (const base::json::Member& member : v.object()) {
              std::string s;
              if (base::Error e = base::json::ReadString(member.value, s, {}); !e.ok()) return e;
              m[member.key] = std::move(s);
            }
            out = std::move(m);
            return {};
          }};
}

service::ControlOptions Server::controlOptions() const {
  return module::networkControlOptions(options_);
}

void Server::registerResources() {
  RegisterService(*this);
  RegisterCatalog(*this);
  registerModePolicyRoutes(*this);
  RegisterNodes(*this);
  registerSubscriptionRoutes(*this);
  registerConfigRoutes(*this);
}

}  // namespace httpapi
