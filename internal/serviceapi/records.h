// The records of the core's control API as the rest of the system sees them:
// the core's runtime counters, its outbound modes, its start time and its
// policy groups with their members. They are plain values decoded from the
// core's answers (see wire.h) and written to JSON with fixed member order where
// they reach status snapshots, policy listings and the event stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Callers of ToJSON include internal/base/json.h.
namespace base::json {
class Value;
}  // namespace base::json

namespace serviceapi {

// The core's runtime counters.
struct Status {
  uint64_t memory = 0;  // bytes in use
  int32_t goroutines = 0;
  int32_t connections_in = 0;
  int32_t connections_out = 0;
  bool traffic_available = false;
  int64_t uplink = 0;
  int64_t downlink = 0;
  int64_t uplink_total = 0;
  int64_t downlink_total = 0;
  bool operator==(const Status&) const = default;
};

// The core's outbound modes: the names it offers and the one in force.
struct Mode {
  std::vector<std::string> available;
  std::string current;
  bool operator==(const Mode&) const = default;
};

// A core instance's start time; the holder of a start-time read.
struct StartedAt {
  int64_t unix_milli = 0;
  bool operator==(const StartedAt&) const = default;
};

// A member of a policy group, or one outbound of the core.
struct GroupItem {
  std::string tag;
  std::string type;
  std::string display_name;  // never filled by the decoder
  int64_t url_test_time = 0;
  int32_t url_test_delay = 0;
  bool operator==(const GroupItem&) const = default;
};

// A policy group as the core reports it. The last two members are never
// filled by the decoder; the configured-groups view adds them.
struct Group {
  std::string tag;
  std::string type;
  bool selectable = false;
  std::string selected;
  bool expanded = false;
  std::vector<GroupItem> items;
  std::string configured_default;
  std::vector<std::string> unavailable_providers;
  bool operator==(const Group&) const = default;
};

// JSON forms with the members in their fixed order. Empty optional members
// ("selected", "configured_default", "unavailable_providers", "display_name",
// and "url_test_time"/"url_test_delay" when 0) are left out; "items" is always
// an array.
base::json::Value ToJSON(const Status& s);
base::json::Value ToJSON(const Mode& m);
base::json::Value ToJSON(const StartedAt& s);
base::json::Value ToJSON(const GroupItem& item);
base::json::Value ToJSON(const Group& g);

}  // namespace serviceapi
