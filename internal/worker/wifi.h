// The Wi-Fi networks saved on the phone, read from Android's `cmd wifi
// list-networks`, whose table has a fixed layout: a header line
// "Network Id  SSID  Security type", then one line per network with the id
// in columns 0-11, a blank in column 12, and from column 13 the SSID, blanks
// and the security type as the last word. A malformed table fails as a
// whole; a name that is not a valid SSID is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace worker {

// The saved SSIDs, unique, in ascending byte order ([] when none). The tool
// runs for at most 3 s; its failure: "读取已保存 Wi-Fi 失败: <cause>".
base::Result<std::vector<std::string>> SavedWiFiNetworks(const base::Context& ctx);

// The table's SSIDs. Failures: "系统未返回有效的已保存 Wi-Fi 列表" (header),
// "系统返回的 Wi-Fi 名称列表格式无效" (a network line).
base::Result<std::vector<std::string>> parseSavedWiFiNetworks(std::string_view output);

// Runs `program` (found on PATH) with `args` under a 3 s limit, standard
// input empty; its standard output, or the limit's error once it passed, or
// the run's failure or non-zero exit.
base::Result<std::string> androidCommand(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace worker
