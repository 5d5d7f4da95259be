// What the running stand-in holds: the scenario and configuration it runs
// with, the current mode, the selections and delay tests, and the groups and
// local providers as the control API shows them. Every member and every
// "Locked" function is guarded by g_state.mu.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/serviceapi/records.h"

namespace fakecore {

namespace json = boost::json;
using namespace serviceapi;

struct State {
  std::mutex mu;
  json::object scenario;
  json::object config;
  std::string config_path;
  std::string mode;                                           // current mode
  std::map<std::string, std::string> selected;                // selector tag -> member
  std::map<std::string, std::pair<int64_t, int32_t>> tested;  // member -> time, delay
  int64_t started_at = 0;
  uint64_t version = 0;  // bumped on every change of groups or mode
};
extern State g_state;
// Raised by a SIGHUP whose action is "drop_streams": every stream open at
// that moment ends at once, without a trailer, as a broken connection does.
extern std::atomic<uint64_t> g_stream_drops;

std::string DefaultMode(const json::object& config);
Mode ModesLocked();
const json::array* Outbounds();
std::vector<Group> GroupsLocked();
std::vector<GroupItem> OutboundsLocked();
bool LoadConfig(std::string* why);

}  // namespace fakecore
