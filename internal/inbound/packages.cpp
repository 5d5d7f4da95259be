#include "internal/inbound/packages.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/inbound/errors.h"

namespace inbound {
namespace {

constexpr std::string_view kListInvalid = "Android package service 返回了无效的应用 UID";
constexpr uint32_t kFirstAppUID = 10000;
constexpr size_t kMaxLineBytes = 64 * 1024;

bool ValidPackageName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
  });
}

base::Error ListFailed(std::string message) {
  return validationError("inbound.package_list_failed", "app", std::move(message));
}

base::Error ListInvalid(std::string_view message) {
  return validationError("inbound.package_list_invalid", "app", std::string(message));
}

}  // namespace

std::string PackageRef::String() const { return std::to_string(UserID) + ":" + Package; }

base::Result<PackageRef> ParsePackageRef(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view user = colon == std::string_view::npos ? text : text.substr(0, colon);
  std::string_view package = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (colon == std::string_view::npos || user.empty() || !ValidPackageName(package)) {
    return validationError("inbound.package_invalid", "app", "应用必须使用 <用户ID>:<包名> 格式");
  }
  if (!std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return validationError("inbound.android_user_invalid", "app",
                           "应用用户 ID 必须是非负十进制整数");
  }
  auto n = base::ParseUint(user, 10, 32);
  if (!n.ok()) {
    return validationError("inbound.android_user_invalid", "app",
                           "应用用户 ID 必须是 0 到 4294967295 的整数");
  }
  return PackageRef{static_cast<uint32_t>(*n), std::string(package)};
}

base::Result<std::vector<PackageRef>> packageRefs(const std::vector<std::string>& texts) {
  std::vector<PackageRef> out;
  for (const std::string& t : texts) {
    auto ref = ParsePackageRef(t);
    if (!ref.ok()) return ref.error();
    if (std::find(out.begin(), out.end(), *ref) == out.end()) out.push_back(std::move(*ref));
  }
  return out;
}

std::vector<uint32_t> uniqueUint32(const std::vector<uint32_t>& in) {
  std::vector<uint32_t> out = in;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<Resolution> resolvePackageUIDs(const std::vector<PackageRef>& refs,
                                            const PackageLookup& lookup) {
  if (refs.empty()) return Resolution{};
  std::vector<std::pair<uint32_t, PackageTable>> tables;  // in first-occurrence order
  for (const PackageRef& ref : refs) {
    bool seen = std::any_of(tables.begin(), tables.end(),
                            [&](const auto& t) { return t.first == ref.UserID; });
    if (seen) continue;
    auto table = lookup(ref.UserID);
    if (!table.ok()) return table.error();
    tables.emplace_back(ref.UserID, std::move(*table));
  }
  Resolution r;
  for (const PackageRef& ref : refs) {
    const PackageTable& table = std::find_if(tables.begin(), tables.end(), [&](const auto& t) {
                                  return t.first == ref.UserID;
                                })->second;
    auto it = table.find(ref.Package);
    if (it != table.end()) {
      r.UIDs.push_back(it->second);
    } else {
      r.NotFound.push_back(ref);
    }
  }
  r.UIDs = uniqueUint32(r.UIDs);
  return r;
}

base::Result<Resolution> ResolvePackageUIDs(const base::Context& ctx,
                                            const std::vector<PackageRef>& refs) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  return resolvePackageUIDs(refs, [&ctx](uint32_t user) { return listPackageUIDs(ctx, user); });
}

base::Result<PackageTable> listPackageUIDs(const base::Context& ctx, uint32_t user) {
  base::RunOptions opts{
      .argv = {"cmd", "package", "list", "packages", "--user", std::to_string(user), "-U"},
      .max_output_bytes = kMaxPackageListBytes,
      // Whatever the tool starts dies with it when the caller gives up.
      .new_process_group = true,
  };
  auto run = base::Run(ctx, opts);
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  return parsePackageUIDCommandResult(user, run);
}

base::Result<PackageTable> parsePackageUIDCommandResult(uint32_t user,
                                                        const base::Result<base::RunResult>& run) {
  std::string prefix = "读取 Android 用户 " + std::to_string(user) + " 的应用 UID 失败: ";
  if (!run.ok()) return ListFailed(prefix + run.error().ToString());
  std::string_view err = base::TrimSpace(run->std_err);
  if (!run->status.Success()) {
    std::string message = prefix + run->status.ToString();
    if (!err.empty()) message += ": " + std::string(err);
    return ListFailed(std::move(message));
  }
  if (!err.empty()) return ListFailed(prefix + std::string(err));
  if (run->std_out_truncated) {
    return ListFailed("解析 Android package service 应用 UID 失败: output exceeds " +
                      std::to_string(kMaxPackageListBytes) + " bytes");
  }
  return parsePackageUIDs(run->std_out);
}

base::Result<PackageTable> parsePackageUIDs(std::string_view output) {
  PackageTable table;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMaxLineBytes) {
      return ListFailed("解析 Android package service 应用 UID 失败: 输出中有一行超过 64 KiB");
    }
    line = base::TrimSpace(line);
    if (!line.starts_with("package:")) continue;
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2 || !fields[1].starts_with("uid:")) {
      return ListInvalid("Android package service 返回了无法识别的应用 UID 数据");
    }
    std::string_view name = fields[0].substr(std::string_view("package:").size());
    auto uid = base::ParseUint(fields[1].substr(std::string_view("uid:").size()), 10, 32);
    if (!uid.ok() || !ValidPackageName(name)) return ListInvalid(kListInvalid);
    auto [it, inserted] = table.emplace(std::string(name), static_cast<uint32_t>(*uid));
    if (!inserted && it->second != *uid) {
      return ListInvalid("Android package service 返回了冲突的应用 UID");
    }
  }
  return table;
}

std::set<uint32_t> exclusivePackageUIDs(const PackageTable& table,
                                        const std::vector<std::string>& packages) {
  std::set<uint32_t> out;
  for (const std::string& p : packages) {
    auto it = table.find(p);
    if (it != table.end() && it->second >= kFirstAppUID) out.insert(it->second);
  }
  // A UID shared with any package outside the given ones is not theirs alone.
  for (const auto& [name, uid] : table) {
    if (out.count(uid) && std::find(packages.begin(), packages.end(), name) == packages.end()) {
      out.erase(uid);
    }
  }
  return out;
}

base::Result<std::set<uint32_t>> ResolveExclusivePackageUIDs(
    const base::Context& ctx, uint32_t user, const std::vector<std::string>& packages) {
  auto table = listPackageUIDs(ctx, user);
  if (!table.ok()) return table.error();
  return exclusivePackageUIDs(*table, packages);
}

}  // namespace inbound
