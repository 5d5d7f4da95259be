#include "testing/fakecore/core_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "testing/fakecore/scenario.h"

namespace fakecore {

State g_state;
// Each stream compares this with the value it read at its start, so raising it ends the open
// streams and spares later ones. Being atomic, it can be read without the state's mutex.
std::atomic<uint64_t> g_stream_drops{0};

// Adds names in order of first appearance and skips empty ones and exact repeats: ["Global",
// "Direct"] followed by "Global" gives two entries. A logical rule contributes only through its
// nested rules, which are walked recursively; a clash_mode on the logical rule itself is passed
// over.
void CollectModes(const json::value& rules, std::vector<std::string>* out) {
  if (!rules.is_array()) return;
  for (const json::value& r : rules.as_array()) {
    if (!r.is_object()) continue;
    const json::object& o = r.as_object();
    if (Str(&o, "type") == "logical") {
      if (auto it = o.find("rules"); it != o.end()) CollectModes(it->value(), out);
      continue;
    }
    auto it = o.find("clash_mode");
    if (it == o.end()) continue;
    std::vector<std::string> names;
    if (it->value().is_string()) names.emplace_back(it->value().as_string());
    if (it->value().is_array()) {
      for (const json::value& n : it->value().as_array()) {
        if (n.is_string()) names.emplace_back(n.as_string());
      }
    }
    for (auto& n : names) {
      if (!n.empty() && std::find(out->begin(), out->end(), n) == out->end()) out->push_back(n);
    }
  }
}

std::string DefaultMode(const json::object& config) {
  const json::object* exp = Obj(config, "experimental");
  const json::object* clash = exp ? Obj(*exp, "clash_api") : nullptr;
  std::string m = Str(clash, "default_mode");
  // An empty default_mode counts as unset.
  return m.empty() ? "Rule" : m;
}

// Locked.
Mode ModesLocked() {
  Mode m;
  std::string def = DefaultMode(g_state.config);
  std::vector<std::string> names;
  if (const json::object* route = Obj(g_state.config, "route")) {
    if (auto it = route->find("rules"); it != route->end()) CollectModes(it->value(), &names);
  }
  if (const json::object* dns = Obj(g_state.config, "dns")) {
    if (auto it = dns->find("rules"); it != dns->end()) CollectModes(it->value(), &names);
  }
  // Guarantees that the list holds the default and is never empty. Rules naming Global and Direct
  // with the default Rule give Rule, Global, Direct; a default that some rule names keeps its
  // place.
  if (std::find(names.begin(), names.end(), def) == names.end()) names.insert(names.begin(), def);
  m.available = names;
  m.current = g_state.mode;
  return m;
}

// The pointer leads into g_state.config and is good only until LoadConfig replaces it. Null stands
// for a missing list as well as for one that is not an array.
const json::array* Outbounds() {
  auto it = g_state.config.find("outbounds");
  return it != g_state.config.end() && it->value().is_array() ? &it->value().as_array() : nullptr;
}

// The first outbound with the tag decides; a group member that no outbound defines comes out as
// "unknown".
std::string TypeOf(const std::string& tag) {
  if (const json::array* obs = Outbounds()) {
    for (const json::value& v : *obs) {
      if (v.is_object() && Str(&v.as_object(), "tag") == tag) return Str(&v.as_object(), "type");
    }
  }
  return "unknown";
}

GroupItem ItemLocked(const std::string& tag) {
  GroupItem item{.tag = tag, .type = TypeOf(tag)};
  // The stored pair is the test's time and its delay; an untested tag leaves both fields at their
  // initial values.
  if (auto it = g_state.tested.find(tag); it != g_state.tested.end()) {
    item.url_test_time = it->second.first;
    item.url_test_delay = it->second.second;
  }
  return item;
}

std::vector<Group> GroupsLocked() {
  std::vector<Group> out;
  const json::array* obs = Outbounds();
  if (!obs) return out;
  for (const json::value& v : *obs) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    std::string type = Str(&o, "type");
    if (type != "selector" && type != "urltest") continue;
    Group g{.tag = Str(&o, "tag"), .type = type, .selectable = type == "selector"};
    if (auto it = o.find("outbounds"); it != o.end() && it->value().is_array()) {
      for (const json::value& m : it->value().as_array()) {
        if (m.is_string()) g.items.push_back(ItemLocked(std::string(m.as_string())));
      }
    }
    // The order of precedence is an explicit selection, a selector's configured default, the
    // fastest tested member of a urltest group, and last the first member.
    if (auto it = g_state.selected.find(g.tag); it != g_state.selected.end()) {
      g.selected = it->second;
    } else if (type == "selector" && !Str(&o, "default").empty()) {
      g.selected = Str(&o, "default");
    } else if (type == "urltest") {
      int32_t best = 0;
      for (const GroupItem& item : g.items) {
        // Only positive delays count as results, and a tie keeps the earlier member: 120, 80, 80
        // selects the second.
        if (item.url_test_delay > 0 && (best == 0 || item.url_test_delay < best)) {
          best = item.url_test_delay;
          g.selected = item.tag;
        }
      }
    }
    // Covers a urltest group before its first test. A group without members keeps an empty
    // selection.
    if (g.selected.empty() && !g.items.empty()) g.selected = g.items.front().tag;
    out.push_back(std::move(g));
  }
  return out;
}

// A local provider as the core holds it: the file's content when the core
// last took it, and a change it has seen but not yet taken.
struct ProviderView {
  std::string content;
  std::vector<GroupItem> nodes;  // "<provider>/<node>" items
  std::string pending;           // a newer content, not yet taken
  int64_t seen_at = 0;           // when `pending` was first seen (Unix ms)
};
std::map<std::string, ProviderView> g_providers;  // by provider tag; cleared by each (re)load

// Text that does not parse gives no nodes instead of an error. The provider's tag goes in front,
// so node "a" of provider "p" is "p/a" and equal names in two providers stay apart.
std::vector<GroupItem> ProviderNodes(const std::string& tag, const std::string& text) {
  std::vector<GroupItem> out;
  std::error_code ec;
  json::value v = ParseLoose(text, &ec);
  if (ec || !v.is_object()) return out;
  for (const char* list : {"outbounds", "endpoints"}) {
    auto it = v.as_object().find(list);
    if (it == v.as_object().end() || !it->value().is_array()) continue;
    for (const json::value& n : it->value().as_array()) {
      if (!n.is_object()) continue;
      out.push_back(GroupItem{.tag = tag + "/" + Str(&n.as_object(), "tag"),
                              .type = Str(&n.as_object(), "type")});
    }
  }
  return out;
}

// The nodes of the configuration's local providers. Like the real core, the
// stand-in reads each provider's file by itself and takes a changed file on
// a later read; the scenario file (read again each time) can delay that by
// "provider_delay_ms" or withhold it for the tags in "provider_withhold".
void AppendProviderNodesLocked(std::vector<GroupItem>* out) {
  auto it = g_state.config.find("providers");
  if (it == g_state.config.end() || !it->value().is_array()) return;
  json::object scenario = LoadScenario();
  const int64_t delay_ms = Int(&scenario, "provider_delay_ms");
  std::set<std::string> withheld;
  if (auto w = scenario.find("provider_withhold"); w != scenario.end() && w->value().is_array()) {
    for (const json::value& t : w->value().as_array()) {
      if (t.is_string()) withheld.insert(std::string(t.as_string()));
    }
  }
  for (const json::value& p : it->value().as_array()) {
    if (!p.is_object() || Str(&p.as_object(), "type") != "local") continue;
    const std::string tag = Str(&p.as_object(), "tag");
    auto text = base::ReadFile(Str(&p.as_object(), "path"));
    // An unreadable file counts as empty, so removing it is a change like any other and its nodes
    // disappear once that change is taken.
    const std::string now_text = text.ok() ? *text : "";
    auto [view_it, fresh] = g_providers.try_emplace(tag);
    ProviderView& view = view_it->second;
    // The first read after a load is taken at once; the delay and withholding apply only to later
    // changes.
    if (fresh) {
      view.content = now_text;
      view.nodes = ProviderNodes(tag, now_text);
    } else if (now_text != view.content && !withheld.count(tag)) {
      // Another change restarts the wait: with a delay of 500, a change seen at 1000 and a
      // different one at 1300, the content is taken on the first read from 1800 on. The test for 0
      // is needed for a file that became empty, since its text equals the initial pending value.
      if (view.pending != now_text || view.seen_at == 0) {
        view.pending = now_text;
        view.seen_at = NowMillis();
      }
      // Checked only when outbounds are read, as no timer runs; a delay of 0 takes the change in
      // the same read.
      if (NowMillis() - view.seen_at >= delay_ms) {
        view.content = now_text;
        view.nodes = ProviderNodes(tag, now_text);
        view.pending.clear();
        view.seen_at = 0;
      }
    }
    // While a change is waiting or withheld, these are still the nodes of the older content.
    out->insert(out->end(), view.nodes.begin(), view.nodes.end());
  }
}

std::vector<GroupItem> OutboundsLocked() {
  std::vector<GroupItem> out;
  if (const json::array* obs = Outbounds()) {
    for (const json::value& v : *obs) {
      if (v.is_object()) out.push_back(ItemLocked(Str(&v.as_object(), "tag")));
    }
  }
  AppendProviderNodesLocked(&out);
  return out;
}

// The configuration and the provider views are replaced only after the text has parsed as an
// object, so a failed reload leaves the previous ones in use and puts the reason in why.
bool LoadConfig(std::string* why) {
  auto text = base::ReadFile(g_state.config_path);
  if (!text.ok()) {
    *why = "read config at " + g_state.config_path + ": open " + g_state.config_path +
           ": no such file or directory";
    return false;
  }
  std::error_code ec;
  json::value v = ParseLoose(*text, &ec);
  if (ec || !v.is_object()) {
    *why = "decode config at " + g_state.config_path + ": " + (ec ? ec.message() : "not an object");
    return false;
  }
  g_state.config = v.as_object();
  g_providers.clear();  // a start or reload reads every provider afresh
  return true;
}

}  // namespace fakecore
