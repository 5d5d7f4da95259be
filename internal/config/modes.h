// The outbound modes of the proxy core's main configuration: the names of the
// core's clash modes that its route and DNS rules use, and the configured
// default (the clash API's "default_mode", else "Rule"). The mode commands,
// the service's mode state and the network policy read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace config {

struct Modes {
  std::string Mode;                    // the default mode
  std::vector<std::string> Available;  // the mode names in list order

  bool operator==(const Modes&) const = default;
};

// {"mode":...,"available":[...]}.
base::json::Value ToJSON(const Modes& m);

// Reads the core's main configuration (failures returned as they are) and
// returns ParseModes of its bytes.
base::Result<Modes> LoadModes(const std::string& path);

// Decodes plain JSON (no comments; repeated member names and text that is not
// UTF-8 fail; unknown members ignored at every level). A document that is
// null fails with "主配置必须是 JSON 对象"; a rule of a type other than "",
// "default" and "logical" with "未知规则类型: <type>". The list: the names
// of the route rules, then the DNS rules (a logical rule contributes only the
// names of its nested rules), each once, empty names dropped; names other than
// Rule, Global and Direct sorted by bytes, then those three that occur in that
// order; the default mode in front when it is not among them.
base::Result<Modes> ParseModes(std::string_view data);

// ParseModes of a text that its caller already read as an object of raw
// members, repeated names and text that is not UTF-8 refused (the module's
// reading of the main configuration): the same answer without a second
// reading of a large text.
base::Result<Modes> ModesOfObject(const base::json::Value& object);

}  // namespace config
