/*
 * Builds a snapshot of policy groups from the configuration or from a running core, and sends
 * selections and latency tests to that core. The configured path makes two passes: the first
 * collects tags, types and provider references, the second lists each group's members using the
 * catalog scan those references call for. The live path opens one client and checks the instance
 * against the state file, the process and the core's reported start time, before the work and
 * again after reading groups. Once a selection or test has been sent, failures are reported as an
 * unknown outcome, not as a refusal.
 */
#include "internal/service/policy.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <set>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/catalog/query.h"
#include "internal/service/errors.h"
#include "internal/service/process.h"
#include "internal/service/state.h"

namespace service {

namespace json = base::json;
using serviceapi::Group;
using serviceapi::GroupItem;

json::Value ToJSON(const PolicySnapshot& s) {
  json::Value::Array groups;
  for (const Group& g : s.Groups) groups.push_back(serviceapi::ToJSON(g));
  json::Value::Object o{{"groups", json::Value(std::move(groups))},
                        {"live", s.Live},
                        {"core_started_at_millis", static_cast<long long>(s.CoreStartedAtMillis)}};
  if (!s.ConfigRevision.empty()) o.push_back({"config_revision", s.ConfigRevision});
  return json::Value(std::move(o));
}

namespace {

base::Error PolicyError(std::string_view outcome, std::string_view message) {
  return NewError(
      Error{.Code = "policy." + std::string(outcome), .Message = std::string(message), .Data = {}});
}

// ---- configured groups ----

base::Error ConfigInvalid(std::string_view message) {
  return PolicyError("config_invalid", message);
}

struct Definition {
  std::string tag;
  std::string type;
};

base::Error ReadDefinition(const json::Value& v, Definition& out) {
  return json::ReadObject(v,
                          {{"tag",
                            [&](const json::Value& m) {
                              return json::ReadString(m, out.tag, {"outboundDefinition", "tag"});
                            }},
                           {"type",
                            [&](const json::Value& m) {
                              return json::ReadString(m, out.type, {"outboundDefinition", "type"});
                            }}},
                          false, "outboundDefinition", {});
}

struct Members {
  std::vector<std::string> outbounds;
  std::vector<std::string> providers;
  bool use_all = false;
  std::string default_member;
  std::string include;
  std::string exclude;
};

base::Error ReadMembers(const json::Value& v, Members& out) {
  const char* rec = "groupMembers";
  return json::ReadObject(v,
                          {{"outbounds",
                            [&](const json::Value& m) {
                              return json::ReadStrings(m, out.outbounds, {rec, "outbounds"});
                            }},
                           {"providers",
                            [&](const json::Value& m) {
                              return json::ReadStrings(m, out.providers, {rec, "providers"});
                            }},
                           {"use_all_providers",
                            [&](const json::Value& m) {
                              return json::ReadBool(m, out.use_all, {rec, "use_all_providers"});
                            }},
                           {"default",
                            [&](const json::Value& m) {
                              return json::ReadString(m, out.default_member, {rec, "default"});
                            }},
                           {"include",
                            [&](const json::Value& m) {
                              return json::ReadString(m, out.include, {rec, "include"});
                            }},
                           {"exclude",
                            [&](const json::Value& m) {
                              return json::ReadString(m, out.exclude, {rec, "exclude"});
                            }}},
                          false, rec, {});
}

// Reads an array member as its list of entries; absent or null is empty.
base::Error ReadArray(const json::Value& doc, std::string_view key, std::vector<json::Value>& out) {
  const json::Value* v = doc.Find(key);
  if (v == nullptr || v->is_null()) return {};
  // A wrong kind is an error, not an empty list, so a mistyped section cannot pass for one without
  // groups.
  if (!v->is_array())
    return json::TypeError(json::KindName(*v), "[]json.RawMessage",
                           {"policyConfig", std::string(key)});
  out = v->array();
  return {};
}

bool IsGroupType(std::string_view type) {
  return type == "selector" || type == "urltest" || type == "loadbalance";
}

// Returns an object even for a bad pattern, so ok has to be checked before matching. Logging is
// off because ok carries the failure. An empty pattern compiles, which lets groups without filters
// take the same path.
std::unique_ptr<RE2> CompileFilter(const std::string& pattern, bool& ok) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  ok = re->ok();
  return re;
}

// nodes points into the scan result, which must stay alive and unchanged while the index is used.
// ambiguous marks a runtime tag shared by several groups with nodes, where nothing tells which of
// them a reference means.
struct IndexedGroup {
  const std::vector<provider::NodeSummary>* nodes = nullptr;
  bool ambiguous = false;
};

}  // namespace

base::Result<PolicySnapshot> ReadConfiguredPolicyGroups(const base::Context& ctx,
                                                        ControlOptions opts) {
  // An ended context is returned as it is, before the file is read, so that callers can tell it
  // from a bad configuration.
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  opts = Normalize(std::move(opts));
  auto text = base::ReadFile(opts.ConfigPath);
  if (!text.ok()) return ConfigInvalid("无法读取原生策略组配置");
  auto doc = json::Parse(*text, {.refuse_duplicate_names = true});
  if (!doc.ok() || doc->is_null() || !doc->is_object())
    return ConfigInvalid("无法读取原生策略组配置");

  std::vector<json::Value> outbounds, endpoints, providers;
  if (!ReadArray(*doc, "outbounds", outbounds).ok() ||
      !ReadArray(*doc, "endpoints", endpoints).ok() ||
      !ReadArray(*doc, "providers", providers).ok()) {
    return ConfigInvalid("无法读取原生策略组配置");
  }
  std::vector<std::string> config_providers;
  for (const json::Value& p : providers) {
    std::string tag;
    base::Error e = json::ReadObject(p,
                                     {{"tag",
                                       [&](const json::Value& m) {
                                         return json::ReadString(m, tag, {"providerTag", "tag"});
                                       }}},
                                     false, "providerTag", {});
    if (!e.ok()) return ConfigInvalid("无法读取原生策略组配置");
    config_providers.push_back(tag);
  }
  std::set<std::string> config_provider_set(config_providers.begin(), config_providers.end());

  // Native tags with their types; the definitions of "outbounds" in order.
  std::map<std::string, std::string> native;
  // defs[i] describes outbounds[i], untagged entries included, and the loops below rely on that;
  // endpoints are therefore not added.
  std::vector<Definition> defs;
  auto remember = [&](const std::vector<json::Value>& list, bool keep) -> base::Error {
    for (const json::Value& v : list) {
      Definition d;
      if (!ReadDefinition(v, d).ok()) return ConfigInvalid("无法读取原生出站");
      // Untagged entries cannot collide, so several are allowed. The map spans outbounds and
      // endpoints, so a tag used in both lists is refused.
      if (!d.tag.empty()) {
        if (!native.emplace(d.tag, d.type).second) return ConfigInvalid("原生出站标签重复");
      }
      if (keep) defs.push_back(d);
    }
    return {};
  };
  if (base::Error e = remember(outbounds, true); !e.ok()) return e;
  if (base::Error e = remember(endpoints, false); !e.ok()) return e;
  // A tag without a type does not count, so a reference spelled like it, such as "sub/HK 01", may
  // still be looked up in the catalog.
  auto native_typed = [&](const std::string& tag) {
    auto it = native.find(tag);
    return it != native.end() && !it->second.empty();
  };

  // The members of every group, and the catalog groups they refer to.
  std::vector<Members> members(outbounds.size());
  bool use_all = false;
  std::map<std::string, bool> referenced;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    if (!IsGroupType(defs[i].type)) continue;
    if (!ReadMembers(outbounds[i], members[i]).ok()) return ConfigInvalid("无法读取原生策略组成员");
    use_all = use_all || members[i].use_all;
    for (const std::string& p : members[i].providers) referenced[p] = true;
    for (const std::string& m : members[i].outbounds) {
      // The part before the first slash names a catalog group, so "sub/HK 01" refers to "sub". A
      // typed native tag that contains a slash is taken whole and adds no reference.
      size_t slash = m.find('/');
      if (slash != std::string::npos && !native_typed(m)) referenced[m.substr(0, slash)] = true;
    }
  }

  std::vector<catalog::GroupSnapshot> scanned;
  if (!opts.CatalogRoot.empty() && (use_all || !referenced.empty())) {
    catalog::ScanFilter filter{
        .type = "", .with_nodes = true, .group_id = "", .names = std::nullopt};
    if (!use_all) filter.names = referenced;
    auto got = catalog::Scan(ctx, opts.CatalogRoot, "", filter);
    if (got.ok()) {
      scanned = std::move(*got);
    } else if (!got.error().Is(base::kCodeNotFound)) {
      // A not-found catalog skips this branch and leaves scanned empty, so its groups later show
      // as unavailable. For other errors the context is checked first, or a cancelled scan would
      // be reported as a bad configuration.
      if (base::Error e = ctx.Err(); !e.ok()) return e;
      return ConfigInvalid("无法读取 Catalog 策略组成员");
    }
  }
  std::map<std::string, IndexedGroup> indexed;
  std::vector<std::string> catalog_order;
  for (const catalog::GroupSnapshot& g : scanned) {
    // Groups without nodes are dropped before indexing, so they neither make a name ambiguous nor
    // join use_all; a policy group that names one lists it as unavailable.
    if (g.nodes.empty()) continue;
    auto [it, fresh] = indexed.emplace(g.group.runtime_tag, IndexedGroup{&g.nodes, false});
    if (fresh) {
      catalog_order.push_back(g.group.runtime_tag);
    } else {
      it->second.ambiguous = true;
    }
  }
  // Null means unknown, ambiguous or also declared as a provider in the configuration. In the last
  // case the name belongs to that provider, so the catalog's nodes must not stand in for it.
  auto expandable = [&](const std::string& name) -> const std::vector<provider::NodeSummary>* {
    auto it = indexed.find(name);
    if (it == indexed.end() || it->second.ambiguous || config_provider_set.count(name) != 0)
      return nullptr;
    return it->second.nodes;
  };

  PolicySnapshot out;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Definition& d = defs[i];
    if (!IsGroupType(d.type)) continue;
    if (d.tag.empty()) return ConfigInvalid("策略组缺少标签");
    const Members& m = members[i];
    Group g{.tag = d.tag, .type = d.type};
    if (d.type == "selector") g.configured_default = m.default_member;
    std::set<std::string> listed;
    // The first mention of a tag wins. Explicit members are added before provider nodes and
    // therefore keep their place when a provider brings the same reference again.
    auto add = [&](GroupItem item) {
      if (listed.insert(item.tag).second) g.items.push_back(std::move(item));
    };
    for (const std::string& ref : m.outbounds) {
      GroupItem item{.tag = ref};
      if (auto it = native.find(ref); it != native.end()) item.type = it->second;
      size_t slash = ref.find('/');
      // "sub/HK 01" looks for the node "HK 01" in "sub"; a node tag may hold further slashes,
      // since the split is at the first. Without a match the reference is still listed, with an
      // empty type and display name.
      if (!native_typed(ref) && slash != std::string::npos) {
        if (const auto* nodes = expandable(ref.substr(0, slash))) {
          std::string node_tag = ref.substr(slash + 1);
          for (const provider::NodeSummary& n : *nodes) {
            if (n.tag == node_tag) {
              item.type = n.protocol;
              item.display_name = n.tag;
              break;
            }
          }
        }
      }
      add(std::move(item));
    }
    std::vector<std::string> group_providers = m.providers;
    // This replaces the group's own provider list. With "remote" configured and "sub" then "twin"
    // scanned, the order becomes remote, sub, twin.
    if (m.use_all) {
      group_providers = config_providers;
      group_providers.insert(group_providers.end(), catalog_order.begin(), catalog_order.end());
    }
    // Both filters are compiled even for a group without providers, so a bad pattern fails the
    // read wherever it stands.
    bool inc_ok = true, exc_ok = true;
    auto include = CompileFilter(m.include, inc_ok);
    auto exclude = CompileFilter(m.exclude, exc_ok);
    if (!inc_ok || !exc_ok) return ConfigInvalid("策略组成员过滤规则无效");
    std::set<std::string> seen;
    for (const std::string& p : group_providers) {
      // A repeated provider is handled once, which also keeps it from being listed as unavailable
      // twice.
      if (!seen.insert(p).second) continue;
      const auto* nodes = expandable(p);
      if (nodes == nullptr) {
        g.unavailable_providers.push_back(p);
        continue;
      }
      for (const provider::NodeSummary& n : *nodes) {
        // The filters match anywhere in the full reference, so a pattern can select by provider as
        // well as by node. Include "HK" with exclude "01" drops "sub/HK 01" and keeps "sub/HK 02".
        // Explicit members are not filtered.
        std::string ref = p + "/" + n.tag;
        if (!m.include.empty() && !RE2::PartialMatch(ref, *include)) continue;
        if (!m.exclude.empty() && RE2::PartialMatch(ref, *exclude)) continue;
        add(GroupItem{.tag = ref, .type = n.protocol, .display_name = n.tag});
      }
    }
    out.Groups.push_back(std::move(g));
  }
  return out;
}

namespace {

// ---- live operations ----

base::Error Changed() { return PolicyError("core_changed", "核心尚未就绪或已变化，请刷新后再试"); }

// A pid can be reused by a later process, so the start time must match as well; an unreadable
// record never matches.
bool SameInstance(const StateRead& read, int64_t pid, int64_t started) {
  return read.err.ok() && read.state.State == "ready" && read.state.PID == pid &&
         read.state.CoreStartedAtMillis == started;
}

// The local checks on the record and the process come first, and the core is asked for its start
// time only when they agree with seen.
base::Error ConfirmPolicyCore(const OperationClient& op, const ControlOptions& opts,
                              const RecordedState& seen) {
  const int64_t pid = seen.PID, started = seen.CoreStartedAtMillis;
  if (pid <= 0 || started <= 0) return Changed();
  if (!SameInstance(ReadRecordedState(opts.StateFile), pid, started)) return Changed();
  if (FindProcess(opts.SingBoxPath, pid) != static_cast<pid_t>(pid)) return Changed();
  auto reported = op.client().StartedAt(op.ctx());
  if (!reported.ok()) return PolicyError("api_failed", "无法确认核心实例");
  // The record is read a second time because the core may have been replaced during the request. A
  // recorded start time that differs from the core's own answer is caught here too.
  if (*reported != started || !SameInstance(ReadRecordedState(opts.StateFile), pid, started)) {
    return PolicyError("core_changed", "核心已变化，请刷新后再试");
  }
  return {};
}

base::Result<PolicySnapshot> ReadLivePolicy(const OperationClient& op, const ControlOptions& opts,
                                            const RecordedState& seen) {
  // The groups are fetched before the check: confirming afterwards shows that the instance in seen
  // was still in place, so its start time may label them.
  auto groups = op.client().Groups(op.ctx());
  if (!groups.ok()) return PolicyError("api_failed", "无法读取核心策略组快照");
  if (base::Error e = ConfirmPolicyCore(op, opts, seen); !e.ok()) return e;
  return PolicySnapshot{
      .Groups = std::move(*groups), .Live = true, .CoreStartedAtMillis = seen.CoreStartedAtMillis};
}

// live runs after the instance is confirmed and has to confirm again after its own requests. The
// client lives in op, so what live returns must not refer to it. Errors from here are converted to
// live's return type.
template <typename Operation>
auto WithPolicyCore(const base::Context& ctx, const ControlOptions& opts, const RecordedState& seen,
                    Operation live) -> decltype(live(std::declval<const OperationClient&>())) {
  auto op = OperationClient::New(ctx, opts, opts.RequestTimeout);
  if (!op.ok()) return PolicyError("api_failed", "核心策略组接口不可用");
  if (base::Error e = ConfirmPolicyCore(*op, opts, seen); !e.ok()) return e;
  return live(*op);
}

const Group* FindGroup(const PolicySnapshot& s, std::string_view tag) {
  for (const Group& g : s.Groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

// An empty `member` asks for a latency test, which gives an empty snapshot.
base::Result<PolicySnapshot> OperatePolicyGroup(const base::Context& ctx, int64_t started,
                                                std::string_view group, std::string_view member,
                                                const ControlOptions& opts) {
  // A configured snapshot carries a start time of 0, so a request built from one is turned away
  // here, before the state file is read.
  if (base::TrimSpace(group).empty() || started <= 0) {
    return PolicyError("invalid", "必须提供策略组标签及核心实例标识");
  }
  StateRead read = ReadRecordedState(opts.StateFile);
  if (!read.err.ok()) return read.err;
  if (read.state.State != "ready" || read.state.CoreStartedAtMillis != started) return Changed();
  // Later checks compare against this copy; comparing against a newly read record would let a
  // replaced core pass as the expected one.
  const RecordedState seen = read.state;
  return WithPolicyCore(
      ctx, opts, seen, [&](const OperationClient& op) -> base::Result<PolicySnapshot> {
        auto before = ReadLivePolicy(op, opts, seen);
        if (!before.ok()) return before.error();
        const Group* g = FindGroup(*before, group);
        if (g == nullptr) return PolicyError("group_not_found", "核心中没有这个策略组");
        if (member.empty()) {
          // A failed call does not prove that the core ignored the request, so the code changes
          // from a refusal to outcome_unknown at this point.
          if (!op.client().URLTest(op.ctx(), group).ok()) {
            return PolicyError("outcome_unknown", "无法确认测速请求是否已接受，请刷新后核对");
          }
          if (!ConfirmPolicyCore(op, opts, seen).ok()) {
            return PolicyError("outcome_unknown", "核心已接受测速请求，但实例状态未能确认");
          }
          return PolicySnapshot{};
        }
        if (!g->selectable) return PolicyError("not_selectable", "该策略组不支持手动选择");
        bool has = false;
        for (const GroupItem& item : g->items) has = has || item.tag == member;
        if (!has) return PolicyError("member_not_found", "策略组中没有这个成员");
        if (g->selected == member) return before;
        if (!op.client().Select(op.ctx(), group, member).ok()) {
          return PolicyError("outcome_unknown", "无法确认节点选择结果，请刷新后核对");
        }
        // Acceptance alone does not count as success: a fresh snapshot must show the member as
        // selected. A failed read, a vanished group or another selection all fall through to
        // outcome_unknown.
        auto after = ReadLivePolicy(op, opts, seen);
        if (after.ok()) {
          if (const Group* now = FindGroup(*after, group);
              now != nullptr && now->selected == member)
            return after;
        }
        return PolicyError("outcome_unknown", "核心已接受选择，但快照未能确认，请刷新后核对");
      });
}

}  // namespace

base::Result<PolicySnapshot> ReadPolicyGroups(const base::Context& ctx, ControlOptions opts) {
  opts = Normalize(std::move(opts));
  StateRead read = ReadRecordedState(opts.StateFile);
  if (!read.err.ok()) return read.err;
  if (read.state.State != "ready") return ReadConfiguredPolicyGroups(ctx, opts);
  const RecordedState seen = read.state;
  return WithPolicyCore(ctx, opts, seen,
                        [&](const OperationClient& op) { return ReadLivePolicy(op, opts, seen); });
}

base::Result<PolicySnapshot> SelectPolicyGroup(const base::Context& ctx,
                                               int64_t core_started_at_millis,
                                               std::string_view group, std::string_view member,
                                               ControlOptions opts) {
  // OperatePolicyGroup takes an empty member as a latency test, so a blank one has to be stopped
  // here.
  if (base::TrimSpace(member).empty()) return PolicyError("invalid", "必须提供成员标签");
  return OperatePolicyGroup(ctx, core_started_at_millis, group, member, Normalize(std::move(opts)));
}

base::Error RequestPolicyDelay(const base::Context& ctx, int64_t core_started_at_millis,
                               std::string_view group, ControlOptions opts) {
  auto r = OperatePolicyGroup(ctx, core_started_at_millis, group, "", Normalize(std::move(opts)));
  return r.ok() ? base::Error{} : r.error();
}

}  // namespace service
