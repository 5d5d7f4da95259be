#include "internal/module/configapply/policy_references.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>

#include "internal/base/file.h"
#include "internal/catalog/metadata.h"
#include "internal/catalog/query.h"
#include "internal/module/configapply/config_documents.h"
#include "internal/service/errors.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

bool IsPolicyGroup(const std::string& type) {
  return type == "selector" || type == "urltest" || type == "loadbalance";
}

base::Error ServiceError(std::string code, std::string message) {
  return service::NewError({.Code = std::move(code), .Message = std::move(message)});
}

// The elements of the member `name` of `config`; null or missing is none.
base::Result<Value::Array> MemberArray(const Value& config, std::string_view name,
                                       std::string_view go_type) {
  const Value* raw = config.Find(name);
  if (raw == nullptr) return Value::Array{};
  auto v = decodedValue(*raw);
  if (!v.ok()) return v.error();
  if (v->is_null()) return Value::Array{};
  if (!v->is_array()) return json::TypeError(json::KindName(*v), go_type, {});
  return std::move(v->array());
}

// The texts of the elements of the member `name` of `config`, as
// MemberArray reads them but without building them: the outbounds of a large
// configuration are many records of which only a few members matter. The
// texts point into `config`, or into `storage` for a member that is not raw.
base::Result<std::vector<std::string_view>> MemberElements(const Value& config,
                                                           std::string_view name,
                                                           std::string_view go_type,
                                                           std::string& storage) {
  const Value* member = config.Find(name);
  if (member == nullptr) return std::vector<std::string_view>{};
  return elementTexts(*member, go_type, storage);
}

// The "tag" of each element of the member `name`.
base::Result<std::vector<std::string>> Tags(const Value& config, std::string_view name) {
  std::string storage;
  auto list = MemberElements(config, name, "[]module.taggedEntry", storage);
  std::vector<std::string> tags;
  base::Error err = list.ok() ? base::Error() : list.error();
  if (list.ok()) {
    std::string* tag = nullptr;
    const std::vector<json::MemberReader> readers = {
        {"tag", [&](const Value& v) {
           return json::ReadString(v, *tag, json::Field{}.Member("taggedEntry", "tag"));
         }}};
    tags.reserve(list->size());
    for (std::string_view entry : *list) {
      tag = &tags.emplace_back();
      err = json::ReadObjectText(entry, readers, false, "module.taggedEntry", {});
      if (!err.ok()) break;
    }
  }
  if (!err.ok()) return err.Wrap("invalid " + std::string(name));
  return tags;
}

// Reads the entries of "outbounds" of `config` in order, each into `entry`
// (reset first), and hands each to `visit`: a large configuration's many
// outbounds need not all be held as records at once. `count`, when given,
// learns the number of entries first, so that a caller keeping something of
// each makes room once. The first decoding failure, or the first failure of
// `visit`, ends the reading.
base::Error eachPolicyReference(const json::Value& config,
                                const std::function<base::Error(PolicyReference& entry)>& visit,
                                const std::function<void(size_t entries)>& count = nullptr) {
  std::string storage;
  auto list = MemberElements(config, "outbounds", "[]module.PolicyReference", storage);
  if (!list.ok()) return list.error();
  if (count) count(list->size());
  PolicyReference r;
  const json::Field at;
  const std::vector<json::MemberReader> readers = {
      {"tag",
       [&](const Value& v) {
         return json::ReadString(v, r.Tag, at.Member("PolicyReference", "tag"));
       }},
      {"type",
       [&](const Value& v) {
         return json::ReadString(v, r.Type, at.Member("PolicyReference", "type"));
       }},
      {"use_all_providers",
       [&](const Value& v) {
         return json::ReadBool(v, r.UseAllProviders,
                               at.Member("PolicyReference", "use_all_providers"));
       }},
      {"providers",
       [&](const Value& v) {
         return json::ReadStrings(v, r.Providers, at.Member("PolicyReference", "providers"));
       }},
      {"outbounds",
       [&](const Value& v) {
         return json::ReadStrings(v, r.Outbounds, at.Member("PolicyReference", "outbounds"));
       }},
      {"default", [&](const Value& v) {
         return json::ReadString(v, r.Default, at.Member("PolicyReference", "default"));
       }}};
  for (std::string_view entry : *list) {
    r = PolicyReference();
    base::Error e = json::ReadObjectText(entry, readers, false, "module.PolicyReference", {});
    if (!e.ok()) return e;
    if (e = visit(r); !e.ok()) return e;
  }
  return {};
}

}  // namespace

base::Result<std::vector<PolicyReference>> readPolicyReferences(const json::Value& config) {
  std::vector<PolicyReference> refs;
  base::Error e = eachPolicyReference(
      config,
      [&](PolicyReference& r) {
        refs.push_back(std::move(r));
        return base::Error();
      },
      [&](size_t entries) { refs.reserve(entries); });
  if (!e.ok()) return e;
  return refs;
}

base::Result<std::vector<std::string>> configNativeTags(const json::Value& config) {
  std::vector<std::string> tags = {"Compatible"};
  for (std::string_view member : {"providers", "outbounds", "endpoints"}) {
    auto t = Tags(config, member);
    if (!t.ok()) return t.error();
    tags.insert(tags.end(), t->begin(), t->end());
  }
  return tags;
}

base::Error validateConfiguredCatalogProviders(const json::Value& config,
                                               const std::vector<json::Value>& providers) {
  // The native tags are those of "providers", "outbounds" and "endpoints",
  // in that order. The lists around the outbounds are read first so that the
  // outbounds' tags, most of a large configuration's, go straight to their
  // place; their failures still come in the order of the checks.
  auto own_tags = Tags(config, "providers");
  auto endpoint_tags = Tags(config, "endpoints");
  std::vector<std::string> native = {"Compatible"};
  if (own_tags.ok()) native.insert(native.end(), own_tags->begin(), own_tags->end());
  // One reading of the outbounds gives both what the checks need: every tag,
  // and the policy groups, which are few; other entries are not kept.
  std::vector<PolicyReference> groups;
  base::Error read = eachPolicyReference(
      config,
      [&](PolicyReference& r) {
        if (IsPolicyGroup(r.Type)) groups.push_back(r);
        native.push_back(std::move(r.Tag));
        return base::Error();
      },
      [&](size_t entries) {
        native.reserve(native.size() + entries + (endpoint_tags.ok() ? endpoint_tags->size() : 0));
      });
  if (!read.ok()) return read;

  if (providers.empty()) {
    auto own = MemberArray(config, "providers", "[]json.RawMessage");
    if (!own.ok() || own->empty()) {
      for (const PolicyReference& g : groups) {
        if (g.UseAllProviders && g.Outbounds.empty()) {
          return ServiceError("catalog.provider_missing", "策略组需要至少一个出站或可用 Provider");
        }
      }
    }
  }

  if (!own_tags.ok()) return own_tags.error();
  if (!endpoint_tags.ok()) return endpoint_tags.error();
  native.insert(native.end(), std::make_move_iterator(endpoint_tags->begin()),
                std::make_move_iterator(endpoint_tags->end()));
  std::set<std::string> available;
  for (const Value& p : providers) {
    std::string tag;
    if (auto v = decodedValue(p); v.ok()) {
      if (const Value* t = v->Find("tag"); t != nullptr && t->is_string()) tag = t->as_string();
    }
    if (base::Error e = validateProviderNamespace(tag, native); !e.ok()) return e;
    available.insert(tag);
  }
  available.insert(own_tags->begin(), own_tags->end());

  for (const PolicyReference& g : groups) {
    if (g.UseAllProviders) continue;
    for (const std::string& name : g.Providers) {
      if (available.count(name) == 0) {
        return ServiceError("catalog.provider_missing",
                            "引用的 Provider 不存在或没有节点: " + name);
      }
    }
  }
  return {};
}

base::Result<json::Value> readCatalogConfig(const Options& opts) {
  auto bytes = base::ReadFile(opts.SingBoxDir + "/config.json");
  if (!bytes.ok()) return bytes.error();
  return configObject(*bytes);
}

base::Error validateProviderNamespace(std::string_view name,
                                      const std::vector<std::string>& native_tags) {
  if (!catalog::ValidProviderName(name)) {
    return ServiceError("catalog.provider_conflict",
                        "资源名称无效，请修改资源名称: " + std::string(name));
  }
  for (const std::string& n : native_tags) {
    if (n == name ||
        (n.size() > name.size() && n.compare(0, name.size(), name) == 0 && n[name.size()] == '/')) {
      return ServiceError("catalog.provider_conflict", "资源 Provider 与原生配置标签冲突: " + n);
    }
  }
  return {};
}

namespace {

base::Error ProviderInUse(std::string_view name) {
  return ServiceError("catalog.provider_in_use",
                      "原生配置仍引用 " + std::string(name) + " 或其中的节点，请先修改引用");
}

// A reference to "<name>/<tag>" whose tag the group will no longer hold.
bool Broken(std::string_view ref, std::string_view name, const std::set<std::string>* candidates) {
  if (ref.size() <= name.size() || ref.compare(0, name.size(), name) != 0 ||
      ref[name.size()] != '/') {
    return false;
  }
  if (candidates == nullptr) return true;
  return candidates->count(std::string(ref.substr(name.size() + 1))) == 0;
}

// Only texts that name an outbound by key count: a plain list of texts may be
// anything (domains, rule-set names) and is left alone.
bool WalkBroken(const Value& v, std::string_view name, const std::set<std::string>* candidates) {
  if (v.is_object()) {
    for (const json::Member& m : v.object()) {
      if (m.value.is_string()) {
        if ((m.key == "detour" || m.key == "outbound" || m.key == "final") &&
            Broken(m.value.as_string(), name, candidates)) {
          return true;
        }
      } else if (WalkBroken(m.value, name, candidates)) {
        return true;
      }
    }
  } else if (v.is_array()) {
    for (const Value& e : v.array()) {
      if (!e.is_string() && WalkBroken(e, name, candidates)) return true;
    }
  }
  return false;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Error validateProviderReferences(const json::Value& config,
                                       const std::vector<PolicyReference>& refs,
                                       std::string_view name,
                                       const std::set<std::string>* candidates) {
  const bool filled = candidates != nullptr && !candidates->empty();
  const std::set<std::string>* set = filled ? candidates : nullptr;
  for (const PolicyReference& r : refs) {
    const bool still_takes = filled && (r.UseAllProviders || Contains(r.Providers, name));
    if (!IsPolicyGroup(r.Type)) continue;
    if (!r.UseAllProviders && !filled && Contains(r.Providers, name)) return ProviderInUse(name);
    for (const std::string& o : r.Outbounds) {
      if (Broken(o, name, set)) return ProviderInUse(name);
    }
    if (r.Type == "selector" && !still_takes && Broken(r.Default, name, set)) {
      return ProviderInUse(name);
    }
  }
  for (std::string_view member :
       {"route", "dns", "outbounds", "endpoints", "providers", "http_clients", "services"}) {
    const Value* raw = config.Find(member);
    if (raw == nullptr) continue;
    auto v = decodedValue(*raw);
    if (!v.ok()) return v.error();
    if (WalkBroken(*v, name, set)) return ProviderInUse(name);
  }
  return {};
}

base::Error validateResourceCandidate(std::string_view group_id,
                                      const std::vector<corefmt::Outbound>& outbounds,
                                      const std::vector<corefmt::Endpoint>& endpoints,
                                      const Options& opts) {
  std::vector<std::string_view> tags;
  tags.reserve(outbounds.size() + endpoints.size());
  for (const corefmt::Outbound& o : outbounds) tags.push_back(o.tag);
  for (const corefmt::Endpoint& e : endpoints) tags.push_back(e.tag);
  return validateResourceTags(group_id, tags, opts);
}

base::Error validateResourceTags(std::string_view group_id,
                                 const std::vector<std::string_view>& tags, const Options& opts) {
  auto config = readCatalogConfig(opts);
  if (!config.ok()) return config.error();
  const std::string dir = opts.CatalogRoot + "/" + std::string(group_id);
  auto meta = catalog::LoadMetadataLocked(dir + "/meta.json", group_id);
  if (!meta.ok()) return meta.error();
  const std::string& name = meta->name;
  auto native = configNativeTags(*config);
  if (!native.ok()) return native.error();
  const std::set<std::string> candidates(tags.begin(), tags.end());
  if (!candidates.empty()) {
    if (base::Error e = validateProviderNamespace(name, *native); !e.ok()) return e;
    auto allocated = catalog::AllocateNameLocked(opts.CatalogRoot, group_id, name, *native);
    if (!allocated.ok()) return allocated.error();
    if (*allocated != name) {
      return ServiceError("catalog.provider_conflict",
                          "资源 Provider 名称重复，请修改资源名称: " + name);
    }
  }
  auto refs = readPolicyReferences(*config);
  if (!refs.ok()) return refs.error();
  if (candidates.empty()) {
    auto own = MemberArray(*config, "providers", "[]json.RawMessage");
    if (!own.ok() || own->empty()) {
      const bool needs_any = std::any_of(refs->begin(), refs->end(), [](const PolicyReference& r) {
        return IsPolicyGroup(r.Type) && r.UseAllProviders && r.Outbounds.empty();
      });
      if (needs_any) {
        auto other = catalog::HasOtherProviderLocked(opts.CatalogRoot, group_id);
        if (!other.ok()) return other.error();
        if (!*other) return ProviderInUse(name);
      }
    }
  }
  return validateProviderReferences(*config, *refs, name, &candidates);
}

bool runtimeHasProvider(const base::Context& ctx, std::string_view group_id, const Options& opts) {
  auto bytes = base::ReadFile(opts.RuntimeDir + "/config.json");
  if (!bytes.ok()) return false;
  auto config = configObject(*bytes);
  if (!config.ok()) return false;
  auto tag = catalog::RuntimeTag(ctx, opts.CatalogRoot, group_id);
  if (!tag.ok()) return false;
  auto providers = MemberArray(*config, "providers", "[]module.taggedEntry");
  if (!providers.ok()) return false;
  for (const Value& p : *providers) {
    auto v = decodedValue(p);
    if (!v.ok() || !v->is_object()) continue;
    if (const Value* t = v->Find("tag"); t != nullptr && t->is_string() && t->as_string() == *tag) {
      return true;
    }
  }
  return false;
}

}  // namespace module
