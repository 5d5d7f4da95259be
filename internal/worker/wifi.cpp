#include "internal/worker/wifi.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/config/module_config.h"

namespace worker {
namespace {

const RE2& SecurityType() {
  static const RE2 re("^[A-Za-z][A-Za-z0-9_/^-]*$");
  return re;
}

std::string_view TrimRight(std::string_view s, std::string_view cut) {
  size_t end = s.find_last_not_of(cut);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

base::Error BadLine() { return base::Error::New("系统返回的 Wi-Fi 名称列表格式无效"); }

}  // namespace

base::Result<std::string> androidCommand(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  auto limited = base::WithTimeout(ctx, std::chrono::seconds(3));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto got = base::Run(limited.ctx, base::RunOptions{.argv = argv});
  base::Error ended = limited.ctx.Err();
  limited.cancel();
  if (!ended.ok()) return ended;
  if (!got.ok()) return got.error();
  if (base::Error e = base::ExitError(got->status); !e.ok()) return e;
  return std::move(got->std_out);
}

base::Result<std::vector<std::string>> SavedWiFiNetworks(const base::Context& ctx) {
  auto out = androidCommand(ctx, "cmd", {"wifi", "list-networks"});
  if (!out.ok()) return out.error().Rewrap("读取已保存 Wi-Fi 失败: " + out.error().ToString());
  return parseSavedWiFiNetworks(*out);
}

base::Result<std::vector<std::string>> parseSavedWiFiNetworks(std::string_view output) {
  std::string_view text = base::TrimSpace(output);
  std::vector<std::string_view> lines = base::Split(text, '\n');
  if (lines.size() == 1 && base::TrimSpace(lines[0]) == "No networks")
    return std::vector<std::string>{};

  std::string_view header = lines[0];
  std::string_view trimmed_header = base::TrimSpace(header);
  if (header.size() < 10 || !header.starts_with("Network Id") ||
      header.find("SSID") == std::string_view::npos || trimmed_header.size() < 13 ||
      !trimmed_header.ends_with("Security type")) {
    return base::Error::New("系统未返回有效的已保存 Wi-Fi 列表");
  }

  std::vector<std::string> ssids;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (base::TrimSpace(line).empty()) continue;
    if (line.size() < 14) return BadLine();
    if (!base::ParseUint(base::TrimSpace(line.substr(0, 12)), 10, 32).ok()) return BadLine();
    if (line[12] != ' ') return BadLine();
    std::string_view rest = TrimRight(line.substr(13), " \r");
    size_t blank = rest.rfind(' ');
    if (blank == std::string_view::npos) return BadLine();
    std::string_view security = rest.substr(blank + 1);
    if (!RE2::FullMatch(re2::StringPiece(security.data(), security.size()), SecurityType())) {
      return BadLine();
    }
    std::string ssid(TrimRight(rest.substr(0, blank), " "));
    if (!config::ValidateSSID(ssid).ok()) continue;
    if (std::find(ssids.begin(), ssids.end(), ssid) == ssids.end())
      ssids.push_back(std::move(ssid));
  }
  std::sort(ssids.begin(), ssids.end());
  return ssids;
}

}  // namespace worker
