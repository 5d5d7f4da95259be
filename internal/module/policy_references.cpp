/*
 * Decodes the parts of the main configuration that tie policy groups to providers, and checks a
 * set of catalog providers against them. MemberArray turns a top-level member into a list, and
 * Tags and readPolicyReferences decode its entries through member readers that write into the
 * entry being read. The validation builds on both: it gathers the native tags, tests the catalog's
 * tags for conflicts, and then looks up the providers that the groups name. It stops at the first
 * failure, so the order of its checks decides which error the user sees.
 */
#include "internal/module/policy_references.h"

#include <set>

#include "internal/catalog/metadata.h"
#include "internal/module/config_documents.h"
#include "internal/service/errors.h"

namespace module {
namespace {

namespace json = base::json;
using json::Value;

// The validation applies its provider rules to these types alone; an outbound of another type may
// carry "providers" without being checked.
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
  // The array belongs to the local v, so it can be moved out instead of copied.
  return std::move(v->array());
}

// The "tag" of each element of the member `name`.
base::Result<std::vector<std::string>> Tags(const Value& config, std::string_view name) {
  auto list = MemberArray(config, name, "[]module.taggedEntry");
  std::vector<std::string> tags;
  base::Error err = list.ok() ? base::Error() : list.error();
  if (list.ok()) {
    // The reader captures this pointer by reference, so one reader serves the whole list: the loop
    // points it at a new string before each entry is read.
    std::string* tag = nullptr;
    const std::vector<json::MemberReader> readers = {
        {"tag", [&](const Value& v) {
           return json::ReadString(v, *tag, json::Field{}.Member("taggedEntry", "tag"));
         }}};
    tags.reserve(list->size());
    for (const Value& entry : *list) {
      tag = &tags.emplace_back();
      err = json::ReadObject(entry, readers, false, "module.taggedEntry", {});
      if (!err.ok()) break;
    }
  }
  // A bad list and a bad entry meet here and get the same prefix, such as "invalid providers" for
  // that member.
  if (!err.ok()) return err.Wrap("invalid " + std::string(name));
  return tags;
}

}  // namespace

// Entries that are no policy group are returned as well: the validation takes the native outbound
// tags from this result and filters by type itself.
base::Result<std::vector<PolicyReference>> readPolicyReferences(const json::Value& config) {
  auto list = MemberArray(config, "outbounds", "[]module.PolicyReference");
  if (!list.ok()) return list.error();
  std::vector<PolicyReference> refs;
  refs.reserve(list->size());
  // One set of readers for every entry; they fill the entry being read.
  PolicyReference* r = nullptr;
  const json::Field at;
  const std::vector<json::MemberReader> readers = {
      {"tag",
       [&](const Value& v) {
         return json::ReadString(v, r->Tag, at.Member("PolicyReference", "tag"));
       }},
      {"type",
       [&](const Value& v) {
         return json::ReadString(v, r->Type, at.Member("PolicyReference", "type"));
       }},
      {"use_all_providers",
       [&](const Value& v) {
         return json::ReadBool(v, r->UseAllProviders,
                               at.Member("PolicyReference", "use_all_providers"));
       }},
      {"providers",
       [&](const Value& v) {
         return json::ReadStrings(v, r->Providers, at.Member("PolicyReference", "providers"));
       }},
      {"outbounds",
       [&](const Value& v) {
         return json::ReadStrings(v, r->Outbounds, at.Member("PolicyReference", "outbounds"));
       }},
      {"default", [&](const Value& v) {
         return json::ReadString(v, r->Default, at.Member("PolicyReference", "default"));
       }}};
  for (const Value& entry : *list) {
    // The pointer has to move to the new element before ReadObject runs, since the readers write
    // through it. An entry without some member keeps that field's default.
    r = &refs.emplace_back();
    base::Error e = json::ReadObject(entry, readers, false, "module.PolicyReference", {});
    if (!e.ok()) return e;
  }
  return refs;
}

base::Result<std::vector<std::string>> configNativeTags(const json::Value& config) {
  // This name is in the list even when the configuration defines nothing.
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
  auto groups = readPolicyReferences(config);
  if (!groups.ok()) return groups.error();

  // Without catalog providers, a group that uses all of them can only draw on the configuration's
  // own. A "providers" member that fails to decode counts as empty here; if no group is refused
  // for it, Tags below returns the decoding error.
  if (providers.empty()) {
    auto own = MemberArray(config, "providers", "[]json.RawMessage");
    if (!own.ok() || own->empty()) {
      for (const PolicyReference& g : *groups) {
        if (IsPolicyGroup(g.Type) && g.UseAllProviders && g.Outbounds.empty()) {
          return ServiceError("catalog.provider_missing", "策略组需要至少一个出站或可用 Provider");
        }
      }
    }
  }

  // The outbounds' tags are the policy references' own: reading them again
  // would parse the largest list of the configuration twice.
  std::vector<std::string> native = {"Compatible"};
  for (std::string_view member : {"providers", "outbounds", "endpoints"}) {
    if (member == "outbounds") {
      for (const PolicyReference& g : *groups) native.push_back(g.Tag);
      continue;
    }
    auto t = Tags(config, member);
    if (!t.ok()) return t.error();
    native.insert(native.end(), t->begin(), t->end());
  }
  std::set<std::string> available;
  for (const Value& p : providers) {
    std::string tag;
    // A record that does not decode, or whose tag is missing or no string, leaves the tag empty,
    // and the name check below judges that empty tag.
    if (auto v = decodedValue(p); v.ok()) {
      if (const Value* t = v->Find("tag"); t != nullptr && t->is_string()) tag = t->as_string();
    }
    if (!catalog::ValidProviderName(tag)) {
      return ServiceError("catalog.provider_conflict", "资源名称无效，请修改资源名称: " + tag);
    }
    for (const std::string& n : native) {
      // rfind from position 0 matches only at the start, so this is a prefix test. A catalog tag
      // "hk" conflicts with the native tags "hk" and "hk/01", but not with "hk2" or "my/hk".
      if (n == tag || n.rfind(tag + "/", 0) == 0) {
        return ServiceError("catalog.provider_conflict", "资源 Provider 与原生配置标签冲突: " + n);
      }
    }
    available.insert(tag);
  }
  // The configuration's own providers join only after the conflict checks, so a group may name
  // providers from either side.
  auto own = Tags(config, "providers");
  if (!own.ok()) return own.error();
  available.insert(own->begin(), own->end());

  for (const PolicyReference& g : *groups) {
    // For a group that uses all providers, the names in its "providers" are not looked up.
    if (!IsPolicyGroup(g.Type) || g.UseAllProviders) continue;
    for (const std::string& name : g.Providers) {
      if (available.count(name) == 0) {
        return ServiceError("catalog.provider_missing",
                            "引用的 Provider 不存在或没有节点: " + name);
      }
    }
  }
  return {};
}

}  // namespace module
