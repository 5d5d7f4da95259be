/*
 * Turns the plain records into JSON values by building objects as lists of name and value pairs.
 * The order in which the code adds the pairs is the order in the written text, so moving a
 * push_back changes the output. Groups reuse the conversion of their items, and optional members
 * are tested one by one just before the place they would take.
 */
#include "internal/serviceapi/records.h"

#include <utility>

#include "internal/base/json.h"

namespace serviceapi {

using base::json::Member;
using base::json::Value;

Value ToJSON(const Status& s) {
  // The casts give the fixed-width 64-bit fields the same built-in type on platforms where int64_t
  // is long and where it is long long. All nine counters are written, zeros included.
  return Value(Value::Object{
      {"memory", Value(static_cast<unsigned long long>(s.memory))},
      {"goroutines", Value(s.goroutines)},
      {"connections_in", Value(s.connections_in)},
      {"connections_out", Value(s.connections_out)},
      {"traffic_available", Value(s.traffic_available)},
      {"uplink", Value(static_cast<long long>(s.uplink))},
      {"downlink", Value(static_cast<long long>(s.downlink))},
      {"uplink_total", Value(static_cast<long long>(s.uplink_total))},
      {"downlink_total", Value(static_cast<long long>(s.downlink_total))},
  });
}

Value ToJSON(const Mode& m) {
  Value::Array available;
  for (const std::string& name : m.available) available.emplace_back(name);
  return Value(Value::Object{
      {"available", Value(std::move(available))},
      {"current", Value(m.current)},
  });
}

Value ToJSON(const StartedAt& s) {
  return Value(Value::Object{{"unix_milli", Value(static_cast<long long>(s.unix_milli))}});
}

Value ToJSON(const GroupItem& item) {
  Value::Object o{{"tag", Value(item.tag)}, {"type", Value(item.type)}};
  if (!item.display_name.empty()) o.push_back({"display_name", Value(item.display_name)});
  // The test is for exactly 0, so a negative time would still be written.
  if (item.url_test_time != 0) {
    o.push_back({"url_test_time", Value(static_cast<long long>(item.url_test_time))});
  }
  if (item.url_test_delay != 0) o.push_back({"url_test_delay", Value(item.url_test_delay)});
  return Value(std::move(o));
}

Value ToJSON(const Group& g) {
  Value::Object o{
      {"tag", Value(g.tag)},
      {"type", Value(g.type)},
      {"selectable", Value(g.selectable)},
  };
  if (!g.selected.empty()) o.push_back({"selected", Value(g.selected)});
  o.push_back({"expanded", Value(g.expanded)});
  // Built even for a group without items, which then shows an empty array.
  Value::Array items;
  for (const GroupItem& item : g.items) items.push_back(ToJSON(item));
  o.push_back({"items", Value(std::move(items))});
  if (!g.configured_default.empty()) {
    o.push_back({"configured_default", Value(g.configured_default)});
  }
  if (!g.unavailable_providers.empty()) {
    Value::Array providers;
    for (const std::string& p : g.unavailable_providers) providers.emplace_back(p);
    o.push_back({"unavailable_providers", Value(std::move(providers))});
  }
  return Value(std::move(o));
}

}  // namespace serviceapi
