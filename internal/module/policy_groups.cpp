/*
 * Answers reads of the policy groups through the service layer, and computes the configuration
 * text in which one selector defaults to a given member. The rewrite splits "outbounds" into one
 * text per entry, decodes the entries to find the group, replaces just that entry's text and puts
 * the list into a copy of the configuration. The result goes back to the caller as text, and
 * nothing here stores it.
 */
#include "internal/module/policy_groups.h"

#include <map>

#include "internal/module/config_documents.h"
#include "internal/module/control_options.h"
#include "internal/service/errors.h"

namespace module {

namespace json = base::json;

namespace {

base::Error PolicyError(std::string_view outcome, std::string_view message) {
  return service::NewError(service::Error{
      .Code = "policy." + std::string(outcome), .Message = std::string(message), .Data = {}});
}

// An object's members sorted by name, each written compactly as it stands.
std::string SortedCompact(const json::Value& object) {
  // The map orders the keys, so the same members give the same text whatever order they stood in.
  std::map<std::string, json::Value> sorted;
  for (const json::Member& m : object.object()) sorted.emplace(m.key, m.value);
  return json::Write(json::Value::SortedObject(std::move(sorted)));
}

}  // namespace

base::Result<service::PolicySnapshot> ReadPolicyGroups(const base::Context& ctx,
                                                       const Options& opts) {
  return service::ReadPolicyGroups(ctx, networkControlOptions(opts));
}

base::Result<std::optional<std::string>> updateSelectorDefault(const json::Value& config,
                                                               std::string_view group,
                                                               std::string_view member) {
  std::vector<json::Value> entries;
  if (const json::Value* raw = config.Find("outbounds")) {
    // The member may be raw text or a decoded value; both are brought to text first so that one
    // parse handles either. A missing or null list leaves no entries and ends in group_not_found.
    auto list = json::Parse(raw->is_raw() ? raw->raw_text() : json::Write(*raw));
    if (!list.ok()) return list.error();
    if (!list->is_null() && !list->is_array()) {
      return json::TypeError(json::KindName(*list), "[]json.RawMessage", {});
    }
    if (list->is_array()) {
      // Each entry keeps its own text so that untouched entries are written back as they were.
      for (const json::Value& v : list->array())
        entries.push_back(json::Value::Raw(json::Write(v)));
    }
  }
  // An empty kept has two meanings, told apart by found: no such group is an error, while a group
  // already on the member is nullopt.
  std::optional<size_t> kept;
  json::Value kept_object;
  bool found = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Members stay raw, so only the three read below are decoded and the rest are written back
    // from their own text.
    auto entry = json::Parse(entries[i].raw_text(), {.raw_members = true});
    if (!entry.ok()) return entry.error();
    std::string tag, type, current;
    auto text = [](const json::Value* v, std::string& out, const char* name) -> base::Error {
      if (v == nullptr) return {};
      auto parsed = json::Parse(v->is_raw() ? v->raw_text() : json::Write(*v));
      if (!parsed.ok()) return parsed.error();
      return json::ReadString(*parsed, out, {"outboundEntry", name});
    };
    if (!entry->is_object() && !entry->is_null()) {
      return json::TypeError(json::KindName(*entry), "outboundEntry", {});
    }
    // All three are read before the tag is compared, so a member that does not decode fails the
    // call even in an unrelated entry.
    for (auto [name, out] : {std::pair{"tag", &tag}, {"type", &type}, {"default", &current}}) {
      if (base::Error e = text(entry->Find(name), *out, name); !e.ok()) return e;
    }
    if (tag != group) continue;
    if (found) return PolicyError("config_invalid", "原生策略组标签重复");
    found = true;
    if (type != "selector") return PolicyError("not_selectable", "只有 Selector 支持手动选择");
    // Goes on instead of returning, because a later entry with the same tag must still be found:
    // two entries tagged "auto" give config_invalid even when the first already has the wanted
    // default.
    if (current == member) continue;
    kept = i;
    kept_object = std::move(*entry);
  }
  if (!found) return PolicyError("group_not_found", "配置中没有这个策略组");
  if (!kept) return std::optional<std::string>();
  kept_object.Set("default", json::Value(std::string(member)));
  entries[*kept] = json::Value::Raw(SortedCompact(kept_object));
  json::Value out = config;
  out.Set("outbounds", json::Value::Raw(json::Write(json::Value(std::move(entries)))));
  return std::optional<std::string>(documentText(out));
}

}  // namespace module
